#pragma once
// The application as tests see it: scheduled work waits until the test drains the queue, and the
// presentation calls are recorded.

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "Application/Application.h"

namespace tessel::testing {

class FakeApplication final : public platform::application::Application {
public:
    void async(std::function<void()> work) override { queue.push_back(std::move(work)); }
    void setActivationPolicy(platform::application::ActivationPolicy policy) override {
        calls.push_back(policy == platform::application::ActivationPolicy::regular ? "regular" : "accessory");
    }
    void activate() override { calls.push_back("activate"); }

    void drain() {
        while (!queue.empty()) {
            auto work = std::move(queue.front());
            queue.pop_front();
            work();
        }
    }

    std::deque<std::function<void()>> queue;
    std::vector<std::string> calls;
};

}  // namespace tessel::testing
