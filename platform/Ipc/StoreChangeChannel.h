#pragma once
// Tells the other processes that share a store file that a transaction was committed to it:
// Changed(s storePath, x transactionId) on the session bus. The signal is only a wake-up; the
// receiver reads what changed from the store itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform::ipc {

inline constexpr const char* kStoreObjectPath = "/com/veltiq/tessel/Store";
inline constexpr const char* kStoreInterface = "com.veltiq.tessel.Store";
inline constexpr const char* kStoreChangedMember = "Changed";

class StoreChangeChannel {
public:
    // `fromThisProcess` is true for the process's own commits, which it already knows about.
    using Observer = std::function<void(std::int64_t transactionId, bool fromThisProcess)>;
    using ObserverId = std::uint64_t;

    virtual ~StoreChangeChannel() = default;

    virtual void post(const std::string& storePath, std::int64_t transactionId) = 0;
    // `observer` runs on the bus's dispatch thread for every commit to the store at `storePath`.
    virtual ObserverId addObserver(const std::string& storePath, Observer observer) = 0;
    virtual void removeObserver(ObserverId id) = 0;
};

class DBusStoreChangeChannel final : public StoreChangeChannel {
public:
    // On the process's shared session-bus connection. Throws when there is no bus.
    static std::shared_ptr<DBusStoreChangeChannel> defaultChannel();

    void post(const std::string& storePath, std::int64_t transactionId) override;
    ObserverId addObserver(const std::string& storePath, Observer observer) override;
    void removeObserver(ObserverId id) override;
};

}  // namespace platform::ipc
