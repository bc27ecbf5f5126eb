#pragma once
// OAuth grants of the fake: one-use authorization codes bound to their redirect URI, access and
// refresh tokens with an expiry, and the banned devices. Only digests of the secrets are kept.

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

namespace fakeservice {

class TokenStore {
public:
    struct Tokens {
        std::string accessToken;
        std::string refreshToken;
        int64_t expiresIn;
    };
    enum class Status { valid, unknown, expired };
    struct Check {
        Status status;
        int64_t user = 0;
    };

    std::string issueCode(int64_t user, const std::string& clientId, const std::string& redirectUri);
    // The user of a code that is known, unused, unexpired and was issued for this client and
    // redirect URI. A code is spent by its first redemption, successful or not.
    std::optional<int64_t> redeemCode(const std::string& code, const std::string& clientId,
                                      const std::string& redirectUri);

    Tokens issue(int64_t user);
    // Exchanges a refresh token for a new pair; the old refresh token stops working.
    std::optional<Tokens> refresh(const std::string& refreshToken);
    Check check(const std::string& accessToken) const;
    void revoke(const std::string& accessToken);
    // Makes every access token (of one user, or of all when user is 0) expire now.
    void expireAll(int64_t user);

    void setLifetime(int64_t seconds);
    int64_t lifetime() const;

    // A device is named by its whole "X-DeviceId" value; "*" bans every device.
    void ban(const std::string& deviceId);
    void unban(const std::string& deviceId);
    void unbanAll();
    bool isBanned(const std::string& deviceId) const;

    nlohmann::json snapshot() const;
    void restore(const nlohmann::json& snapshot);
    // Incremented on every change that a snapshot would show.
    uint64_t generation() const;

private:
    struct Code {
        int64_t user;
        std::string clientId;
        std::string redirectUri;
        std::time_t expires;
    };
    struct Access {
        int64_t user;
        std::time_t expires;
    };
    static std::string digest(const std::string& secret);

    mutable std::mutex mutex_;
    std::map<std::string, Code> codes_;
    std::map<std::string, Access> access_;
    std::map<std::string, int64_t> refresh_;
    std::set<std::string> banned_;
    int64_t lifetime_ = 3600;
    uint64_t generation_ = 0;
};

}  // namespace fakeservice
