/*
 * Gives typed access to the settings suite shared between processes, and to one keychain secret
 * per domain. Most getters read through `object`, which logs a failure and reports it as no value,
 * so they fall back to their defaults. Plain writes go through `write`; changes that depend on the
 * stored value go through `update`, which reads and writes in one step. Both log failures and
 * return normally. The suite is opened on first use by `userDefaults()`, whose errors do reach
 * code that calls it directly.
 */
#include "Managers/UserDefaultsManager.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <span>
#include <utility>

#include "Domain/Coding/JsonCodec.h"
#include "Logger/FileLogger.h"

namespace tessel {

using platform::defaults::Array;
using platform::defaults::Data;
using platform::defaults::Dictionary;
using platform::defaults::Value;
using platform::fileprovider::DomainVersion;

namespace {

// These are stored names: changing one would leave values already saved under the old name unread.
// `kSecrets` goes into keychain items, the others are suite keys.
constexpr const char* kSecrets = "secrets";
constexpr const char* kOffline = "offline";
constexpr const char* kDomainVersions = "domainVersions";
constexpr const char* kFeatureFlag = "featureFlag";
constexpr const char* kAccountQuota = "accountQuota";
constexpr const char* kBRMChunkSize = "BRMChunkSizeMB";
constexpr const char* kUnalignedBRMResponse = "unalignedBRMResponse";

// The process-wide override of the account quota: shared by every instance, never stored.
std::mutex quotaMutex;
std::optional<std::int64_t> quotaOverride;

// An absent value and one of another type both read as empty, so an update built on the result
// replaces such a value with a fresh dictionary.
Dictionary dictionaryOf(const std::optional<Value>& value) {
    if (value && value->dictionary()) return *value->dictionary();
    return {};
}

// A dictionary of flag name to Boolean, or none when any entry is not a Boolean.
std::optional<std::map<std::string, bool>> flagsOf(const Value& value) {
    const Dictionary* entries = value.dictionary();
    if (!entries) return std::nullopt;
    std::map<std::string, bool> flags;
    for (const auto& [name, flag] : *entries) {
        if (!flag.boolean()) return std::nullopt;
        flags.emplace(name, *flag.boolean());
    }
    return flags;
}

// A missing entry, an entry that is not data and data that cannot be unarchived all give a
// default-constructed version.
DomainVersion versionIn(const Dictionary& versions, const std::string& domain) {
    auto entry = versions.find(domain);
    if (entry == versions.end() || !entry->second.data()) return DomainVersion();
    return DomainVersion::unarchived(*entry->second.data()).value_or(DomainVersion());
}

}  // namespace

std::optional<std::int64_t> mebibytesToBytes(std::int64_t mebibytes) {
    std::int64_t bytes = 0;
    // The factor is 1,048,576, so 3 gives 3,145,728. The largest input that fits is
    // 8,796,093,022,207 (2^43 - 1); one more overflows and gives none. Negative input is
    // multiplied as it is, so callers that need a positive size check for it themselves.
    if (__builtin_mul_overflow(mebibytes, std::int64_t{1} << 20, &bytes)) return std::nullopt;
    return bytes;
}

std::shared_ptr<UserDefaultsManager> UserDefaultsManager::shared() {
    static auto* instance = new std::shared_ptr<UserDefaultsManager>(std::make_shared<UserDefaultsManager>());
    return *instance;
}

UserDefaultsManager::UserDefaultsManager() = default;

UserDefaultsManager::UserDefaultsManager(std::shared_ptr<platform::defaults::Suite> suite)
    : suite_(std::move(suite)) {
    // Uses up the flag, so that `userDefaults()` does not open the App Group's suite over the one
    // given here. That suite must not be null, as it is later dereferenced without a check.
    std::call_once(opened_, [] {});
}

platform::defaults::Suite& UserDefaultsManager::userDefaults() {
    // A failed open leaves the flag unset, so the next use tries again.
    std::call_once(opened_, [this] {
        const std::string name = userDefaultsAppGroupIdentifier();
        // A refused name ends the process instead of throwing. The file logger is flushed first
        // because `abort` runs no destructors or exit handlers that could still write pending
        // lines.
        if (!platform::defaults::isValidAppGroupIdentifier(name)) {
            const std::string message =
                "Cannot open the shared defaults suite \"" + name + "\": the App Group name is refused";
            logger_.log(LogType::fault, message);
            TesselLogger::sharedFileLogger().flush();
            std::fprintf(stderr, "%s\n", message.c_str());
            std::abort();
        }
        try {
            suite_ = platform::defaults::Suite::open(name);
        } catch (const std::exception& error) {
            logger_.error("Cannot open the shared defaults suite \"" + name + "\": " + error.what());
            // The exception has to leave the callable: if it were swallowed, `call_once` would
            // count the suite as opened and the dereference below would meet a null pointer.
            throw;
        }
    });
    return *suite_;
}

// The result does not tell a failed read from an absent key. Code that needs the difference, such
// as `removeSecrets`, asks the suite directly.
std::optional<Value> UserDefaultsManager::object(const std::string& key) {
    try {
        return userDefaults().object(key);
    } catch (const std::exception& error) {
        logger_.error("Cannot read " + key + ": " + error.what());
        return std::nullopt;
    }
}

bool UserDefaultsManager::boolean(const std::string& key) {
    auto value = object(key);
    return value && value->boolValue();
}

std::int64_t UserDefaultsManager::integer(const std::string& key) {
    auto value = object(key);
    return value ? value->integerValue() : 0;
}

// Only an empty optional removes the key; a `Value` holding false or 0 is stored like any other.
void UserDefaultsManager::write(const std::string& key, const std::optional<Value>& value) {
    try {
        if (value)
            userDefaults().set(key, *value);
        else
            userDefaults().remove(key);
    } catch (const std::exception& error) {
        logger_.error("Cannot write " + key + ": " + error.what());
    }
}

// Read-modify-write changes belong here: `object` followed by `write` could overwrite an entry
// that another process stored between the two calls.
void UserDefaultsManager::update(const std::string& key, const platform::defaults::Suite::Change& change) {
    try {
        userDefaults().update(key, change);
    } catch (const std::exception& error) {
        logger_.error("Cannot update " + key + ": " + error.what());
    }
}

bool UserDefaultsManager::hasSeenOnboarding() {
    return boolean(std::string(toString(UserDefaultsKeys::hasSeenOnboarding)));
}

void UserDefaultsManager::setHasSeenOnboarding(bool seen) {
    // Uses `write` rather than `setValue`, so no explicit `synchronize()` follows.
    write(std::string(toString(UserDefaultsKeys::hasSeenOnboarding)), Value(seen));
}

void UserDefaultsManager::setLastChangeId(std::int64_t id) {
    setValue(Value(id), UserDefaultsKeys::lastChangeId);
}

std::int64_t UserDefaultsManager::lastChangeId() {
    return intValue(UserDefaultsKeys::lastChangeId).value_or(0);
}

void UserDefaultsManager::setFullSyncDate(platform::foundation::Date date) {
    setValue(Value(date), UserDefaultsKeys::fullSyncDate);
}

std::optional<platform::foundation::Date> UserDefaultsManager::fullSyncDate() {
    return dateValue(UserDefaultsKeys::fullSyncDate);
}

std::optional<Account> UserDefaultsManager::account() {
    auto value = object(std::string(toString(UserDefaultsKeys::account)));
    if (!value || !value->data()) return std::nullopt;
    try {
        return coding::decodeData<Account>(std::span<const std::byte>(*value->data()));
    } catch (const std::exception&) {
        // An undecodable record reads as no account. It is left in the suite, and nothing is
        // logged for it.
        return std::nullopt;
    }
}

std::vector<std::string> UserDefaultsManager::ignoreLoggingForEndpoints() {
    auto value = object("ignoreLoggingForEndpoints");
    if (!value || !value->array()) return {};
    std::vector<std::string> endpoints;
    for (const auto& item : *value->array()) {
        // A single item that is not a string voids the whole list: "a" followed by the number 3
        // gives an empty list, not just "a".
        if (!item.string()) return {};
        endpoints.push_back(*item.string());
    }
    return endpoints;
}

bool UserDefaultsManager::ignoreContentVersionOnDeletion() {
    return boolean("ignoreContentVersionOnDeletion");
}
bool UserDefaultsManager::contentStoredInline() {
    return boolean("contentStoredInline");
}
bool UserDefaultsManager::syncChildrenBeforeParentMove() {
    return boolean("syncChildrenBeforeParentMove");
}
bool UserDefaultsManager::uploadNewFilesInChunks() {
    return boolean("uploadNewFilesInChunks");
}

// None means unset or unreadable, which stays distinct from a stored 0.
std::optional<std::int64_t> UserDefaultsManager::outgoingBandwidth() {
    auto value = object("outgoingBandwidth");
    if (!value) return std::nullopt;
    return value->integerValue();
}

std::int64_t UserDefaultsManager::batchSize() {
    const std::int64_t size = integer("batchSize");
    // Here 0 also stands for an unset or unreadable value and selects the default of 200.
    // Otherwise the result is at least 1: -5 and 1 give 1, 50 stays 50.
    if (size == 0) return 200;
    if (size <= 1) return 1;
    return size;
}

std::optional<std::int64_t> UserDefaultsManager::accountQuota() {
    {
        std::lock_guard lock(quotaMutex);
        // An override wins whatever its value, even 0; the test for a positive number below
        // applies only to the stored setting. The lock is released before the suite is read.
        if (quotaOverride) return quotaOverride;
    }
    const std::int64_t mebibytes = integer(kAccountQuota);
    if (mebibytes <= 0) return std::nullopt;
    // A quota past 8 EiB is no quota this client can count: none rather than a wrapped number.
    return mebibytesToBytes(mebibytes);
}

// Takes bytes, whereas the stored setting is in mebibytes. An empty optional lifts the override,
// and the stored setting applies again.
void UserDefaultsManager::setAccountQuota(std::optional<std::int64_t> bytes) {
    std::lock_guard lock(quotaMutex);
    quotaOverride = bytes;
}

// Reading, storing and removing all build their item here, so they address the same keychain entry
// for a domain.
platform::keychain::GenericPassword UserDefaultsManager::secretItem(const std::string& domain) const {
    return {keychainAccessGroupIdentifier(), kSecrets, domain};
}

std::optional<std::string> UserDefaultsManager::secret(const std::string& domain) {
    try {
        // A missing item is an ordinary answer and is not logged; other failures are logged and
        // then also read as none.
        return keychain->password(secretItem(domain));
    } catch (const platform::keychain::ItemNotFoundError&) {
        return std::nullopt;
    } catch (const std::exception& error) {
        logger_.error("Cannot read the secret of a domain: " + std::string(error.what()));
        return std::nullopt;
    }
}

void UserDefaultsManager::set(const std::optional<std::string>& secret, const std::string& domain) {
    try {
        // Only an empty optional removes the item; an empty string is passed on to be stored.
        if (secret)
            keychain->setPassword(secretItem(domain), *secret);
        else
            keychain->remove(secretItem(domain));
    } catch (const platform::keychain::ItemNotFoundError&) {
        // removing a secret that was never stored leaves what was asked for
    } catch (const std::exception& error) {
        logger_.error("Cannot store the secret of a domain: " + std::string(error.what()));
    }
}

void UserDefaultsManager::removeSecrets(const std::vector<std::string>& domains) {
    // The caller's domains are joined with those named in three per-domain dictionaries, so
    // secrets of domains the caller does not list are removed too. The set drops duplicates.
    std::set<std::string> all(domains.begin(), domains.end());
    // Asks the suite directly because `object` would turn a failed read into an empty dictionary
    // and leave secrets behind unnoticed. Here the error reaches the caller before anything has
    // been removed.
    for (const char* key : {kOffline, kDomainVersions, kFeatureFlag})
        for (const auto& [domain, value] : dictionaryOf(userDefaults().object(key))) all.insert(domain);
    for (const auto& domain : all) {
        // Only a missing item is passed over. Another keychain error leaves the loop at once with
        // the later domains untouched; a repeated call skips what is already gone and carries on.
        try {
            keychain->remove(secretItem(domain));
        } catch (const platform::keychain::ItemNotFoundError&) {
            // never stored, or removed by an earlier attempt
        }
    }
}

bool UserDefaultsManager::offline(const std::string& domain) {
    const Dictionary entries = dictionaryOf(object(kOffline));
    auto entry = entries.find(domain);
    // Only a stored Boolean true counts; a missing entry or one of another type reads as false.
    return entry != entries.end() && entry->second.boolean() && *entry->second.boolean();
}

void UserDefaultsManager::offline(std::optional<bool> value, const std::string& domain) {
    update(kOffline, [&](std::optional<Value>& stored) {
        Dictionary entries = dictionaryOf(stored);
        // False and none both erase the entry, which reads back as false. The dictionary therefore
        // gains entries only for domains that are offline.
        if (value.value_or(false))
            entries.insert_or_assign(domain, Value(true));
        else
            entries.erase(domain);
        stored.emplace(std::move(entries));
    });
}

Dictionary UserDefaultsManager::domainVersions() {
    return dictionaryOf(object(kDomainVersions));
}

DomainVersion UserDefaultsManager::domainVersion(const std::string& domain) {
    return versionIn(domainVersions(), domain);
}

void UserDefaultsManager::bumpDomainVersion(const std::string& domain) {
    // The current version is read inside the same step as the write, so two bumps from two
    // processes give two successive versions.
    update(kDomainVersions, [&](std::optional<Value>& stored) {
        Dictionary versions = dictionaryOf(stored);
        // An absent or unreadable version counts as the default one, so the first bump stores that
        // version's successor. Other domains' entries are carried over unchanged.
        const DomainVersion next = versionIn(versions, domain).next();
        versions.insert_or_assign(domain, Value(Data(next.archived())));
        stored.emplace(std::move(versions));
    });
}

// The flag's default applies when the domain has no entry, when its entry is malformed, or when
// the name is missing from it. With "a" true and "b" a text in one entry, even "a" gives its
// default.
bool UserDefaultsManager::featureFlag(const std::string& domain, const FeatureFlag& flag) {
    const Dictionary entries = dictionaryOf(object(kFeatureFlag));
    auto entry = entries.find(domain);
    if (entry == entries.end()) return flag.defaultIfNotPresent;
    auto flags = flagsOf(entry->second);
    if (!flags) return flag.defaultIfNotPresent;
    auto stored = flags->find(flag.name);
    return stored == flags->end() ? flag.defaultIfNotPresent : stored->second;
}

void UserDefaultsManager::setFeatureFlag(const std::string& domain, const FeatureFlag& flag, bool value) {
    update(kFeatureFlag, [&](std::optional<Value>& stored) {
        // The stored dictionary is kept only when every domain's entry is a dictionary of Booleans.
        Dictionary entries = dictionaryOf(stored);
        // One malformed entry costs every domain its flags: if A holds valid flags and B holds a
        // text, setting a flag for C leaves only C's entry, with that one flag.
        for (const auto& [name, entry] : entries) {
            if (!flagsOf(entry)) {
                entries.clear();
                break;
            }
        }
        auto domainEntry = entries.find(domain);
        // Dereferencing without a check relies on the loop above: an entry still present has
        // passed `flagsOf`, which accepts only dictionaries.
        Dictionary flags = domainEntry == entries.end() ? Dictionary{} : *domainEntry->second.dictionary();
        flags.insert_or_assign(flag.name, Value(value));
        entries.insert_or_assign(domain, Value(std::move(flags)));
        stored.emplace(std::move(entries));
    });
    // The bump comes second so that a process noticing the new version does not still find the old
    // flag. It also happens when the value set is the one already stored.
    bumpDomainVersion(domain);
}

void UserDefaultsManager::toggleFeatureFlag(const std::string& domain, const FeatureFlag& featureFlag) {
    // A flag never set toggles away from its default: with a default of true, the first toggle
    // stores false.
    setFeatureFlag(domain, featureFlag, !this->featureFlag(domain, featureFlag));
}

bool UserDefaultsManager::supportBRM() {
    return boolean("supportBRM");
}

std::int64_t UserDefaultsManager::minSizeFileForBRM() {
    return integer("minFileSizeForBRM");
}

// Not a plain query: it returns the stored flag and resets it to false in the same step, so a
// value of true is consumed by the call that reads it. An absent flag gives false and is stored as
// false.
bool UserDefaultsManager::isUnalignedBRMResponse() {
    bool stored = false;
    update(kUnalignedBRMResponse, [&](std::optional<Value>& value) {
        stored = value && value->boolValue();
        value.emplace(false);
    });
    return stored;
}

std::int64_t UserDefaultsManager::BRMChunkSize() {
    const std::int64_t mebibytes = integer(kBRMChunkSize);
    // A setting of 4 gives 4,194,304 bytes, and an unset one gives 0, the same result as a setting
    // that is too large.
    auto bytes = mebibytesToBytes(mebibytes);
    if (!bytes) {
        // Past 8 EiB the byte count does not fit: treated as unset rather than wrapped around.
        logger_.error("Ignoring BRMChunkSizeMB " + std::to_string(mebibytes) + ": too large");
        return 0;
    }
    return *bytes;
}

// Gives none for an absent value or one of another type, where `integer` would turn absence into
// 0. Callers can thus tell a stored 0 from no value and choose their own fallback.
std::optional<std::int64_t> UserDefaultsManager::intValue(UserDefaultsKeys key) {
    auto value = object(std::string(toString(key)));
    if (!value || !value->integer()) return std::nullopt;
    return *value->integer();
}

std::optional<platform::foundation::Date> UserDefaultsManager::dateValue(UserDefaultsKeys key) {
    auto value = object(std::string(toString(key)));
    if (!value || !value->date()) return std::nullopt;
    return *value->date();
}

// Adds a `synchronize()` to what `write` does and, like it, returns normally on failure. An empty
// `value` removes the key.
void UserDefaultsManager::setValue(const std::optional<Value>& value, UserDefaultsKeys key) {
    write(std::string(toString(key)), value);
    try {
        userDefaults().synchronize();
    } catch (const std::exception&) {
        // already logged by the write
    }
}

}  // namespace tessel
