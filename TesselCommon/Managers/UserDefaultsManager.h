#pragma once
// The one access point to the App Group's shared defaults suite, which every executable reads and
// writes: the onboarding flag, the change-feed position, the last full synchronisation, tuning
// values, and per-domain offline flags, versions and feature flags. Per-domain secrets live in the
// keychain. Every read-change-write of a dictionary is one atomic step of the suite, so writers in
// other processes never lose an update. Operations never fail: a failing suite is logged and
// reads give the documented default.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DI/ServiceRegistry.h"
#include "Defaults/Suite.h"
#include "Domain/Account.h"
#include "Environments/AppEnvironment.h"
#include "FileProvider/DomainVersion.h"
#include "Foundation/Date.h"
#include "Logger/TesselLogger.h"
#include "Managers/FeatureFlag.h"
#include "Managers/KeychainKey.h"
#include "Managers/UserDefaultsKeys.h"

namespace tessel {

class UserDefaultsManager {
public:
    // The process's instance; it opens the suite on first use.
    static std::shared_ptr<UserDefaultsManager> shared();

    UserDefaultsManager();
    // Bound to a suite already open (tests, tools).
    explicit UserDefaultsManager(std::shared_ptr<platform::defaults::Suite> suite);
    virtual ~UserDefaultsManager() = default;

    // The suite of the installed edition's App Group. A refused App Group name stops the process:
    // nothing shared can work without it. Any other failure to open (a busy file, a full disk, a
    // permission error), once the suite's bounded retries are spent, is logged and thrown, and the
    // next call tries again.
    virtual platform::defaults::Suite& userDefaults();

    virtual bool hasSeenOnboarding();
    virtual void setHasSeenOnboarding(bool seen);
    virtual void setLastChangeId(std::int64_t id);
    virtual std::int64_t lastChangeId();
    virtual void setFullSyncDate(platform::foundation::Date date);
    virtual std::optional<platform::foundation::Date> fullSyncDate();

    // The JSON of the user's account under "account"; none when absent or unreadable.
    std::optional<Account> account();

    virtual std::vector<std::string> ignoreLoggingForEndpoints();
    virtual bool ignoreContentVersionOnDeletion();
    virtual bool contentStoredInline();
    virtual bool syncChildrenBeforeParentMove();
    virtual bool uploadNewFilesInChunks();
    virtual std::optional<std::int64_t> outgoingBandwidth();
    // 200 when unset or 0; 1 for 1 and below; otherwise the stored number.
    virtual std::int64_t batchSize();
    // Bytes: an in-memory override when set, else the stored MiB (positive ones only).
    virtual std::optional<std::int64_t> accountQuota();
    // Sets the process-wide override only; the suite is never written.
    virtual void setAccountQuota(std::optional<std::int64_t> bytes);

    virtual std::optional<std::string> secret(const std::string& domain);
    virtual void set(const std::optional<std::string>& secret, const std::string& domain);
    // Removes the secret of every domain the suite holds per-domain values for, and of each of
    // `domains`; a secret already gone counts as removed. Unlike set(), a keychain failure is
    // thrown: the caller must not go on as if the secrets were gone.
    void removeSecrets(const std::vector<std::string>& domains);
    virtual bool offline(const std::string& domain);
    // true is stored; false and none remove the domain's entry.
    virtual void offline(std::optional<bool> value, const std::string& domain);

    virtual platform::fileprovider::DomainVersion domainVersion(const std::string& domain);
    virtual void bumpDomainVersion(const std::string& domain);
    virtual bool featureFlag(const std::string& domain, const FeatureFlag& flag);
    virtual void toggleFeatureFlag(const std::string& domain, const FeatureFlag& featureFlag);

    virtual bool supportBRM();
    virtual std::int64_t minSizeFileForBRM();
    // One-shot: a stored true is read once, by one reader of any process.
    virtual bool isUnalignedBRMResponse();
    virtual std::int64_t BRMChunkSize();

    std::optional<std::int64_t> intValue(UserDefaultsKeys key);
    std::optional<platform::foundation::Date> dateValue(UserDefaultsKeys key);
    // Stores the value (none removes the key), then asks the suite to synchronise.
    void setValue(const std::optional<platform::defaults::Value>& value, UserDefaultsKeys key);

    // The keychain item of a domain's secret.
    platform::keychain::GenericPassword secretItem(const std::string& domain) const;

protected:
    virtual platform::defaults::Dictionary domainVersions();
    virtual void setFeatureFlag(const std::string& domain, const FeatureFlag& flag, bool value);

private:
    std::optional<platform::defaults::Value> object(const std::string& key);
    bool boolean(const std::string& key);
    std::int64_t integer(const std::string& key);
    void write(const std::string& key, const std::optional<platform::defaults::Value>& value);
    void update(const std::string& key, const platform::defaults::Suite::Change& change);

    InjectedMember<AppEnvironmentKey, std::string> userDefaultsAppGroupIdentifier{
        [](const AppEnvironment& environment) { return environment.userDefaultsAppGroupIdentifier(); }};
    InjectedMember<AppEnvironmentKey, std::string> keychainAccessGroupIdentifier{
        [](const AppEnvironment& environment) { return environment.keychainAccessGroupIdentifier(); }};
    Injected<KeychainKey> keychain;

    std::once_flag opened_;
    std::shared_ptr<platform::defaults::Suite> suite_;
    TesselLogger logger_{"UserDefaultsManager"};
};

// The registration of the shared defaults manager: the process's instance.
struct UserDefaultsManagerKey {
    using Value = UserDefaultsManager;
    static std::shared_ptr<UserDefaultsManager> liveValue() { return UserDefaultsManager::shared(); }
};

// A number of MiB as bytes, or none when the byte count does not fit 64 bits.
std::optional<std::int64_t> mebibytesToBytes(std::int64_t mebibytes);

}  // namespace tessel
