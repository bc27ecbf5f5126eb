#pragma once
// A stand-in for a domain's host process on the session bus: owns the bus name equal to the
// domain identifier and records the error-resolved calls the client programs make, so a test
// can wait for one.

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FileProvider/DomainHostProtocol.h"

namespace tessel::testing {

class DomainHostDouble {
public:
    explicit DomainHostDouble(const std::string& domainIdentifier)
        : connection_(sdbus::createSessionBusConnection(domainIdentifier)) {
        namespace protocol = platform::fileprovider::hostprotocol;
        object_ = sdbus::createObject(*connection_, protocol::kManagerObjectPath);
        object_->registerMethod(protocol::kSignalErrorResolved)
            .onInterface(protocol::kManagerInterface)
            .implementedAs([this](const std::string& domain, std::int64_t code) {
                std::lock_guard lock(mutex_);
                resolved_.emplace_back(domain, code);
                changed_.notify_all();
            });
        object_->finishRegistration();
        connection_->enterEventLoopAsync();
    }
    ~DomainHostDouble() {
        connection_->leaveEventLoop();
        object_.reset();
    }

    using Resolution = std::pair<std::string, std::int64_t>;

    // The calls so far, once there are at least `count` of them (or at the deadline).
    std::vector<Resolution> waitForResolutions(std::size_t count,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return resolved_.size() >= count; });
        return resolved_;
    }
    std::vector<Resolution> resolutions() {
        std::lock_guard lock(mutex_);
        return resolved_;
    }

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Resolution> resolved_;
};

}  // namespace tessel::testing
