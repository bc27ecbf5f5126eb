/*
 * Issues, checks and withdraws codes and tokens, all held in memory maps keyed by the digest of
 * the secret. The plain secret goes to the caller once; later calls hash what they are given and
 * look that up. One non-recursive mutex guards all state, so a method must not call another
 * locking method while holding it. Each mutation also raises the generation counter under that
 * lock, which lets a caller notice changes by comparing numbers.
 */
#include "TokenStore.h"

#include <openssl/sha.h>

#include "Text.h"

namespace fakeservice {

using nlohmann::json;

namespace {
constexpr std::time_t kCodeLifetime = 600;
}

// Hashing without a salt gives the same 64-character key for the same secret, which the map
// lookups rely on.
std::string TokenStore::digest(const std::string& secret) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), out);
    return hex(out, sizeof out);
}

std::string TokenStore::issueCode(int64_t user, const std::string& clientId, const std::string& redirectUri) {
    std::string code = randomToken(16);
    std::lock_guard lock(mutex_);
    ++generation_;
    std::time_t now = std::time(nullptr);
    // Abandoned codes are cleared here, whenever a new one is issued, so they do not pile up.
    std::erase_if(codes_, [&](const auto& entry) { return entry.second.expires < now; });
    codes_[digest(code)] = {user, clientId, redirectUri, now + kCodeLifetime};
    return code;
}

std::optional<int64_t> TokenStore::redeemCode(const std::string& code, const std::string& clientId,
                                              const std::string& redirectUri) {
    std::lock_guard lock(mutex_);
    auto found = codes_.find(digest(code));
    if (found == codes_.end()) return std::nullopt;
    // Copied because erase destroys the entry. Erasing before the checks is what spends the code
    // even when the client or redirect URI is wrong.
    Code grant = found->second;
    codes_.erase(found);
    ++generation_;
    // A code still works in its expiry second: issued at 1000, it is accepted at 1600 and refused
    // at 1601.
    if (grant.expires < std::time(nullptr) || grant.clientId != clientId ||
        grant.redirectUri != redirectUri) {
        return std::nullopt;
    }
    return grant.user;
}

TokenStore::Tokens TokenStore::issue(int64_t user) {
    Tokens tokens{randomToken(), randomToken(), 0};
    std::lock_guard lock(mutex_);
    ++generation_;
    // Read under the lock, so the reported lifetime is the one used for the expiry below. Later
    // setLifetime calls do not alter tokens already issued.
    tokens.expiresIn = lifetime_;
    access_[digest(tokens.accessToken)] = {user, std::time(nullptr) + lifetime_};
    refresh_[digest(tokens.refreshToken)] = user;
    return tokens;
}

std::optional<TokenStore::Tokens> TokenStore::refresh(const std::string& refreshToken) {
    int64_t user;
    {
        std::lock_guard lock(mutex_);
        auto found = refresh_.find(digest(refreshToken));
        if (found == refresh_.end()) return std::nullopt;
        user = found->second;
        refresh_.erase(found);
        ++generation_;
    }
    return issue(user);
}

TokenStore::Check TokenStore::check(const std::string& accessToken) const {
    std::lock_guard lock(mutex_);
    auto found = access_.find(digest(accessToken));
    if (found == access_.end()) return {Status::unknown};
    // Unlike codes, a token is already expired in its expiry second. Expired entries stay in the
    // map, so they are told apart from unknown ones and still name their user.
    if (found->second.expires <= std::time(nullptr)) return {Status::expired, found->second.user};
    return {Status::valid, found->second.user};
}

void TokenStore::revoke(const std::string& accessToken) {
    std::lock_guard lock(mutex_);
    ++generation_;
    access_.erase(digest(accessToken));
}

void TokenStore::expireAll(int64_t user) {
    std::lock_guard lock(mutex_);
    ++generation_;
    std::time_t past = std::time(nullptr) - 1;
    for (auto& [key, access] : access_) {
        // min keeps an earlier expiry from being moved forward to the new time.
        if (user == 0 || access.user == user) access.expires = std::min(access.expires, past);
    }
}

void TokenStore::setLifetime(int64_t seconds) {
    std::lock_guard lock(mutex_);
    ++generation_;
    lifetime_ = seconds;
}

int64_t TokenStore::lifetime() const {
    std::lock_guard lock(mutex_);
    return lifetime_;
}

void TokenStore::ban(const std::string& deviceId) {
    std::lock_guard lock(mutex_);
    ++generation_;
    banned_.insert(deviceId);
}

void TokenStore::unban(const std::string& deviceId) {
    std::lock_guard lock(mutex_);
    ++generation_;
    banned_.erase(deviceId);
}

void TokenStore::unbanAll() {
    std::lock_guard lock(mutex_);
    ++generation_;
    banned_.clear();
}

bool TokenStore::isBanned(const std::string& deviceId) const {
    std::lock_guard lock(mutex_);
    // The "*" entry is separate, so unbanning one device has no effect while it stands.
    return banned_.count("*") || banned_.count(deviceId);
}

json TokenStore::snapshot() const {
    std::lock_guard lock(mutex_);
    // Starts as an object so that an empty store gives {} rather than null. Authorization codes
    // are not part of the snapshot.
    json access = json::object();
    for (auto& [key, value] : access_) access[key] = {value.user, value.expires};
    return {{"access", access}, {"refresh", refresh_}, {"banned", banned_}, {"lifetime", lifetime_}};
}

void TokenStore::restore(const json& snapshot) {
    std::lock_guard lock(mutex_);
    ++generation_;
    access_.clear();
    // Each value is the pair written by snapshot(): user first, then expiry. Keys are already
    // digests and must not be hashed again.
    for (auto& [key, value] : snapshot.at("access").items()) access_[key] = {value[0], value[1]};
    refresh_ = snapshot.at("refresh").get<std::map<std::string, int64_t>>();
    banned_ = snapshot.at("banned").get<std::set<std::string>>();
    lifetime_ = snapshot.at("lifetime");
}

}  // namespace fakeservice

namespace fakeservice {

uint64_t TokenStore::generation() const {
    // The counter also rises on calls that change nothing, such as revoking an unknown token, so a
    // new number does not prove that the data differs.
    std::lock_guard lock(mutex_);
    return generation_;
}

}  // namespace fakeservice
