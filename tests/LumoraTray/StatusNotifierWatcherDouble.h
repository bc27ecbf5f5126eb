/*
 * Serves the bus from the connection's own event-loop thread, which stores item names and counts
 * signals, while test threads take copies of both under one mutex. The constructor claims the bus
 * name, completes the object's interface, adds the signal match and only then starts the loop, so
 * that the first call served finds everything in place. Reading a picture touches none of this
 * state: it is a static call on a connection of its own, addressed with a name taken from the
 * registered items.
 */
#pragma once
// Stands in for the desktop's tray host on a private session bus: owns
// org.kde.StatusNotifierWatcher, says a host is registered (Qt exports its tray icon only then),
// accepts RegisterStatusNotifierItem, counts the items' NewIcon signals, and reads an item's
// exported picture (IconPixmap) the way a panel does.

#include <sdbus-c++/sdbus-c++.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessel::testing {

// One picture as the item sends it. The zero size it starts with stands for no picture at all.
struct ExportedPixmap {
    int width = 0;
    int height = 0;
    // Four bytes a pixel, alpha first, row after row without padding: a 22 by 22 picture takes
    // 1936 bytes.
    std::vector<std::uint8_t> argbBigEndian;
};

class StatusNotifierWatcherDouble {
public:
    static constexpr const char* kService = "org.kde.StatusNotifierWatcher";
    static constexpr const char* kPath = "/StatusNotifierWatcher";
    static constexpr const char* kItemPath = "/StatusNotifierItem";
    static constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

    StatusNotifierWatcherDouble() {
        // The bus gives a well-known name to one owner at a time, hence the need for a bus without
        // a real desktop's watcher.
        connection_ = sdbus::createSessionBusConnection(kService);
        object_ = sdbus::createObject(*connection_, kPath);
        object_->registerMethod("RegisterStatusNotifierItem")
            .onInterface(kService)
            .implementedAs([this](const std::string& service) {
                std::lock_guard lock(mutex_);
                // Kept as sent, because readIconPixmap() later uses it as the destination of its
                // call. A repeated registration is stored again.
                items_.push_back(service);
                changed_.notify_all();
            });
        // Accepted and ignored: a host is reported as registered in any case.
        object_->registerMethod("RegisterStatusNotifierHost")
            .onInterface(kService)
            .implementedAs([](const std::string&) {});
        object_->registerProperty("IsStatusNotifierHostRegistered").onInterface(kService).withGetter([] {
            return true;
        });
        object_->registerProperty("ProtocolVersion").onInterface(kService).withGetter([] {
            return std::int32_t(0);
        });
        object_->registerProperty("RegisteredStatusNotifierItems").onInterface(kService).withGetter([this] {
            std::lock_guard lock(mutex_);
            return items_;
        });
        object_->registerSignal("StatusNotifierItemRegistered")
            .onInterface(kService)
            .withParameters<std::string>();
        object_->registerSignal("StatusNotifierHostRegistered").onInterface(kService);
        object_->finishRegistration();
        // The rule names no sender or path, so NewIcon from any item on the bus counts. The match
        // lasts as long as the returned slot is kept.
        newIconMatch_ = connection_->addMatch(
            std::string("type='signal',interface='") + kItemInterface + "',member='NewIcon'",
            [this](sdbus::Message&) {
                std::lock_guard lock(mutex_);
                ++newIcons_;
                changed_.notify_all();
            });
        connection_->enterEventLoopAsync();
    }

    // Stops the loop and waits for its thread, so that no handler is running when the members it
    // uses are destroyed.
    ~StatusNotifierWatcherDouble() { connection_->leaveEventLoop(); }

    std::vector<std::string> items() {
        std::lock_guard lock(mutex_);
        return items_;
    }
    // The count only grows. To notice a new signal, compare it with a value taken earlier.
    int newIcons() {
        std::lock_guard lock(mutex_);
        return newIcons_;
    }

    // The largest picture the item exports now. Call it off the item's thread: the item answers
    // from the Qt event loop.
    static ExportedPixmap readIconPixmap(const std::string& service) {
        auto connection = sdbus::createSessionBusConnection();
        auto proxy = sdbus::createProxy(*connection, service, kItemPath);
        using Pixmaps = std::vector<sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>>;
        const Pixmaps pixmaps = proxy->getProperty("IconPixmap").onInterface(kItemInterface).get<Pixmaps>();
        ExportedPixmap largest;
        for (const auto& pixmap : pixmaps) {
            // Compares areas, starting from 0, so an empty picture is skipped and the first of two
            // equal ones stays: of 16 by 16 (256) and 22 by 22 (484) the latter is returned.
            if (std::get<0>(pixmap) * std::get<1>(pixmap) <= largest.width * largest.height) continue;
            largest = {std::get<0>(pixmap), std::get<1>(pixmap), std::get<2>(pixmap)};
        }
        return largest;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> items_;
    int newIcons_ = 0;
    // Declared before the object and the match, so that it is destroyed after both of them.
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    sdbus::Slot newIconMatch_;
};

}  // namespace tessel::testing
