#pragma once
// A scripted NetworkManager on a test's bus: it owns a name there, answers the properties the
// network path monitor reads (State, Connectivity, PrimaryConnectionType) and changes them with
// the signals NetworkManager sends.

#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Reachability/NetworkPathMonitor.h"

namespace tessel::testing {

class NetworkManagerDouble {
public:
    // The bus it serves on and the name it owns there.
    struct Where {
        std::function<std::unique_ptr<sdbus::IConnection>()> connect;
        std::string name;
    };

    // A name of this process's own on the session bus (the test processes share that bus).
    static std::string uniqueName() {
        return "org.freedesktop.NetworkManager.Test.p" + std::to_string(::getpid());
    }
    static Where onTheSessionBus() {
        return {[] { return sdbus::createSessionBusConnection(); }, uniqueName()};
    }

    // `serving` false: it owns its name but answers nothing until serve().
    NetworkManagerDouble(std::uint32_t state, std::uint32_t connectivity, std::string type,
                         bool serving = true, Where where = onTheSessionBus())
        : name_(std::move(where.name)), state_(state), connectivity_(connectivity), type_(std::move(type)) {
        using platform::reachability::kNetworkManagerInterface;
        connection_ = where.connect();
        object_ = sdbus::createObject(*connection_, platform::reachability::kNetworkManagerPath);
        object_->registerProperty("State").onInterface(kNetworkManagerInterface).withGetter([this] {
            return state_.load();
        });
        object_->registerProperty("Connectivity").onInterface(kNetworkManagerInterface).withGetter([this] {
            return connectivity_.load();
        });
        object_->registerProperty("PrimaryConnectionType")
            .onInterface(kNetworkManagerInterface)
            .withGetter([this] {
                std::lock_guard lock(mutex_);
                return type_;
            });
        object_->registerSignal("StateChanged")
            .onInterface(kNetworkManagerInterface)
            .withParameters<std::uint32_t>();
        object_->finishRegistration();
        appear();
        if (serving) serve();
    }
    ~NetworkManagerDouble() {
        connection_->leaveEventLoop();
        object_.reset();
    }
    NetworkManagerDouble(const NetworkManagerDouble&) = delete;
    NetworkManagerDouble& operator=(const NetworkManagerDouble&) = delete;

    void serve() { connection_->enterEventLoopAsync(); }
    void appear() { connection_->requestName(name_); }
    void vanish() { connection_->releaseName(name_); }

    // Changes what NetworkManager says, with the signals it sends: StateChanged for a new state,
    // then PropertiesChanged for every changed property.
    void set(std::uint32_t state, std::uint32_t connectivity, std::string type) {
        using platform::reachability::kNetworkManagerInterface;
        std::vector<std::string> changed;
        if (state_.exchange(state) != state) changed.push_back("State");
        if (connectivity_.exchange(connectivity) != connectivity) changed.push_back("Connectivity");
        {
            std::lock_guard lock(mutex_);
            if (type_ != type) changed.push_back("PrimaryConnectionType");
            type_ = std::move(type);
        }
        if (std::find(changed.begin(), changed.end(), "State") != changed.end())
            object_->emitSignal("StateChanged").onInterface(kNetworkManagerInterface).withArguments(state);
        if (!changed.empty()) object_->emitPropertiesChangedSignal(kNetworkManagerInterface, changed);
    }

private:
    const std::string name_;
    std::atomic<std::uint32_t> state_, connectivity_;
    std::mutex mutex_;
    std::string type_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
};

}  // namespace tessel::testing
