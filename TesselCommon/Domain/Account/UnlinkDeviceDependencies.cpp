/*
 * Supplies the default callable for each unlink step. Obtaining one does no work and does not
 * fail: the request is sent, or the error thrown, only when the returned function is invoked.
 */
#include "Domain/Account/UnlinkDeviceDependencies.h"

#include "Auth/TokenManager.h"
#include "DI/ServiceRegistry.h"
#include "Foundation/Error.h"
#include "Http/URLRequest.h"
#include "Managers/NetworkManager.h"

namespace tessel {

namespace {
// The lambda keeps only the pointer, so `what` must outlive the function; the callers here pass
// string literals. With "The token store" the error reads "The token store is not available".
std::shared_ptr<std::function<void()>> unavailable(const char* what) {
    return std::make_shared<std::function<void()>>([what] {
        throw platform::foundation::Error("tessel.UnlinkDevice", 1, std::string(what) + " is not available");
    });
}
}  // namespace

std::shared_ptr<DeviceBanRequestKey::Value> DeviceBanRequestKey::liveValue() {
    // The URL is used exactly as given, so the caller must pass the complete address.
    return std::make_shared<Value>([](const std::string& url) {
        platform::http::URLRequest request(url, "PUT");
        request.timeoutInterval = 60;
        NetworkManager::send(std::move(request));
    });
}
std::shared_ptr<OperationHistoryDeletionKey::Value> OperationHistoryDeletionKey::liveValue() {
    return unavailable("The operation history");
}
std::shared_ptr<UnsyncedItemDeletionKey::Value> UnsyncedItemDeletionKey::liveValue() {
    return unavailable("The unsynchronised items");
}
std::shared_ptr<LocalItemDeletionKey::Value> LocalItemDeletionKey::liveValue() {
    return unavailable("The local items");
}
std::shared_ptr<PersistentHistoryCleaningKey::Value> PersistentHistoryCleaningKey::liveValue() {
    return unavailable("The persistent history");
}
std::shared_ptr<TokenRevocationKey::Value> TokenRevocationKey::liveValue() {
    return unavailable("The token store");
}

}  // namespace tessel
