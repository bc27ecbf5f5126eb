/*
 * Returns the stored configuration when it decodes, and otherwise fetches one, saves it and hands
 * it back. Storage and coding failures end here, so `rootConfiguration` fails only when the fetch
 * does. The decoded copy in memory is a shortcut tied to the stored bytes, which are read again
 * each time, so a change made by another process is noticed.
 */
#include "Managers/RootConfigurationManager.h"

#include <span>

#include "Domain/Coding/JsonCodec.h"

namespace tessel {

using platform::defaults::Data;
using platform::defaults::Value;

std::shared_ptr<RootConfigurationManager> RootConfigurationManager::shared() {
    static auto* instance =
        new std::shared_ptr<RootConfigurationManager>(std::make_shared<RootConfigurationManager>());
    return *instance;
}

void RootConfigurationManager::save(const RootConfiguration& configuration) {
    std::string json;
    try {
        json = coding::encodeData(configuration);
    } catch (const std::exception&) {
        return;
    }
    const auto* bytes = reinterpret_cast<const std::byte*>(json.data());
    try {
        userDefaultsManager->userDefaults().set(key, Value(Data(bytes, bytes + json.size())));
    } catch (const std::exception& error) {
        TesselLogger("RootConfigurationManager")
            .error("Cannot store the configuration: " + std::string(error.what()));
    }
}

std::optional<RootConfiguration> RootConfigurationManager::getRootConfiguration() {
    try {
        auto stored = userDefaultsManager->userDefaults().object(key);
        if (!stored || !stored->data()) return std::nullopt;
        const Data& bytes = *stored->data();
        {
            // Comparing the bytes takes the place of invalidation: `save` and `clean` need not
            // touch the memo, because it is used only while the suite still holds the same bytes.
            std::lock_guard lock(decodedMutex_);
            if (decoded_ && decodedFrom_ == bytes) return decoded_;
        }
        auto configuration = coding::decodeData<RootConfiguration>(std::span<const std::byte>(bytes));
        // Decoding ran outside the lock, so two threads may both decode the same bytes. The bytes
        // and their result must be replaced together, or a later match would return the wrong
        // configuration.
        std::lock_guard lock(decodedMutex_);
        decodedFrom_ = bytes;
        decoded_ = configuration;
        return configuration;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void RootConfigurationManager::clean() {
    try {
        userDefaultsManager->userDefaults().remove(key);
    } catch (const std::exception& error) {
        TesselLogger("RootConfigurationManager")
            .error("Cannot remove the configuration: " + std::string(error.what()));
    }
}

RootConfiguration RootConfigurationManager::rootConfiguration(std::stop_token stop) {
    if (auto stored = getRootConfiguration()) return *stored;
    RootConfiguration fetched = networkManager->getConfig(stop);
    // A failed save does not fail the call: the fetched value is still returned, and a later call
    // may have to fetch again.
    save(fetched);
    return fetched;
}

std::int64_t RootConfigurationManager::getRootTesselId(std::stop_token stop) {
    return rootConfiguration(stop).rootItemId;
}

}  // namespace tessel
