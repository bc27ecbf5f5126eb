#pragma once
// Scripted faults and the request log of the fake, both driven through the admin endpoint.
// A rule matches requests by method and a regular expression on the path (and, when it names one,
// on the client's "X-DeviceId" header: a rule aimed at the sync client leaves a test's own calls of
// the REST API alone); after `skip` matching requests pass, the next `times` ones (-1: all) get
// its delay and either its canned answer (status, headers, body) or, for a transfer rule, a
// throttled or cut-off body. A rule with a hold lets the request be answered, then holds the answer
// before it is sent: the client receives what the service read before later changes.

#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace fakeservice {

struct FaultAction {
    int64_t ruleId = 0;
    int64_t delayMs = 0;
    int64_t holdMs = 0;  // after the answer is made, before it is sent
    int status = 0;      // 0: no canned answer
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string contentType;
    int64_t bytesPerSecond = 0;  // transfer rules: 0 means full speed
    int64_t cutAfterBytes = -1;  // transfer rules: -1 means never cut
};

class FaultInjector {
public:
    // Adds a rule from its JSON form; throws std::invalid_argument on a malformed rule.
    int64_t add(const nlohmann::json& rule);
    void clear();
    nlohmann::json list() const;

    // Request rules (canned answers and delays), consumed by the router before any handler.
    // `device`: the request's "X-DeviceId" header, none when it has none.
    std::optional<FaultAction> matchRequest(const std::string& method, const std::string& path,
                                            const std::optional<std::string>& device);
    // Transfer rules, consumed by the upload and download handlers.
    std::optional<FaultAction> matchTransfer(const std::string& method, const std::string& path,
                                             const std::optional<std::string>& device);

    // An answer of the rule made and held now, or sent: the rule lists how many are held.
    void holding(int64_t ruleId, bool held);

    void log(nlohmann::json entry);
    nlohmann::json requests(int64_t since) const;
    void clearLog();

private:
    struct Rule {
        int64_t id;
        std::string method;
        std::string pathText;
        std::regex path;
        // Empty: any request; otherwise only requests whose device header matches.
        std::string deviceText;
        std::regex device;
        int64_t skip;
        int64_t times;
        bool transfer;
        FaultAction action;
        int64_t seen = 0;
        int64_t applied = 0;
        int64_t held = 0;
    };
    std::optional<FaultAction> match(const std::string& method, const std::string& path,
                                     const std::optional<std::string>& device, bool transfer);

    mutable std::mutex mutex_;
    std::vector<Rule> rules_;
    int64_t nextRuleId_ = 1;
    std::deque<nlohmann::json> log_;
    int64_t nextSeq_ = 1;
};

}  // namespace fakeservice
