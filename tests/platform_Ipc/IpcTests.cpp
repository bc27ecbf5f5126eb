#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Ipc/NotificationCenter.h"
#include "Ipc/StoreChangeChannel.h"

namespace platform::ipc {
namespace {

using tessel::testing::ChildProcess;
using namespace std::chrono_literals;

// Collects what observers receive on the bus thread.
class Inbox {
public:
    void add(std::string value) {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
        cv_.notify_all();
    }
    bool waitFor(const std::string& value, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(
            lock, timeout, [&] { return std::find(values_.begin(), values_.end(), value) != values_.end(); });
    }
    std::vector<std::string> values() {
        std::lock_guard lock(mutex_);
        return values_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> values_;
};

// Tests run in parallel on one bus: every name and store path carries this process's id.
const std::string kTag = std::to_string(getpid());
const std::string kName = "com.veltiq.tessel.lumora" + kTag + ".fileSyncDidStart";

TEST(NotificationCenter, ObserverReceivesOnlyItsExactNameFromAnotherProcess) {
    auto center = DBusNotificationCenter::defaultCenter();
    Inbox inbox;
    auto observer = center->addObserver(kName, [&](const std::string& name) { inbox.add(name); });
    auto done = center->addObserver("done" + kTag, [&](const std::string& name) { inbox.add(name); });

    // One sender's signals arrive in order, so once "done" is in, every earlier name has been seen.
    ChildProcess peer(TESSEL_IPC_PEER, {"post", kName + "2", kName.substr(0, kName.size() - 5),
                                        "COM" + kName.substr(3), kName, "done" + kTag});
    EXPECT_EQ(peer.wait(), 0);
    ASSERT_TRUE(inbox.waitFor("done" + kTag));
    EXPECT_EQ(inbox.values(), (std::vector<std::string>{kName, "done" + kTag}));
    center->removeObserver(observer);
    center->removeObserver(done);
}

TEST(NotificationCenter, AnotherProcessReceivesWhatThisOnePosts) {
    ChildProcess peer(TESSEL_IPC_PEER, {"observe", kName});
    ASSERT_EQ(peer.readLine(), "ready");
    DBusNotificationCenter::defaultCenter()->post(kName);
    EXPECT_EQ(peer.readLine(), "got " + kName);
    EXPECT_EQ(peer.wait(), 0);
}

TEST(NotificationCenter, PosterSeesItsOwnNotificationAndRemovedObserversSeeNothing) {
    auto center = DBusNotificationCenter::defaultCenter();
    Inbox kept, removed;
    auto keptId = center->addObserver("self.test" + kTag, [&](const std::string& n) { kept.add(n); });
    auto removedId = center->addObserver("self.test" + kTag, [&](const std::string& n) { removed.add(n); });
    center->removeObserver(removedId);
    center->post("self.test" + kTag);
    EXPECT_TRUE(kept.waitFor("self.test" + kTag));
    EXPECT_TRUE(removed.values().empty());
    center->removeObserver(keptId);
}

TEST(StoreChangeChannel, CommitReachesTheOtherProcessOfTheSameStoreOnly) {
    auto channel = DBusStoreChangeChannel::defaultChannel();
    Inbox own;
    auto id = channel->addObserver("/tmp/a" + kTag + "/Extension.sqlite", [&](std::int64_t tx, bool self) {
        own.add(std::to_string(tx) + (self ? " self" : " other"));
    });

    ChildProcess peer(TESSEL_IPC_PEER, {"store-observe", "/tmp/a" + kTag + "/Extension.sqlite"});
    ASSERT_EQ(peer.readLine(), "ready");
    channel->post("/tmp/b" + kTag + "/Extension.sqlite", 7);  // another store: nobody here cares
    channel->post("/tmp/a" + kTag + "/Extension.sqlite", 5000000000);
    EXPECT_EQ(peer.readLine(), "changed 5000000000 other");
    EXPECT_EQ(peer.wait(), 0);
    EXPECT_TRUE(own.waitFor("5000000000 self"));
    EXPECT_EQ(own.values().size(), 1u);
    channel->removeObserver(id);
}

}  // namespace
}  // namespace platform::ipc
