// The admin endpoint under "/__admin/" (loopback callers only): scripted faults, the request
// log, token and device switches, accounts and settings. Tests drive the fake through it; the
// client never calls it.

#include "ApiError.h"
#include "FakeServer.h"
#include "Text.h"

namespace fakeservice {

using nlohmann::json;

namespace {

// An empty body counts as an empty object, so a route whose fields are all optional can be called
// without one. Parsing runs with exceptions off and gives a discarded value on bad input, which
// becomes a 400 here.
json body(const httplib::Request& req) {
    if (req.body.empty()) return json::object();
    json parsed = json::parse(req.body, nullptr, false);
    if (parsed.is_discarded()) throw ApiError(400, "the body is not JSON");
    return parsed;
}

void reply(httplib::Response& res, const json& answer, int status = 200) {
    res.status = status;
    // Replaced, not refused: the request log holds whatever bytes a client sent.
    res.set_content(answer.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

}  // namespace

// Registers each admin route on the server. The handlers are wrapped by `admin`, which turns
// exceptions into answers, so they can throw at any point instead of building error responses
// themselves.
void FakeServer::installAdminRoutes() {
    httplib::SSLServer& s = *server_;
    // The returned function holds its own copy of the handler, because the server calls it long
    // after this method has returned. ApiError is caught before std::exception, its base, or its
    // status would be lost. Whatever else is thrown becomes a 400, including the JSON library's
    // exceptions for a missing key or a wrong type.
    auto admin = [this](std::function<void(const Request&, Response&)> handler) {
        return [handler](const Request& req, Response& res) {
            try {
                handler(req, res);
            } catch (const ApiError& error) {
                sendError(res, error.status, error.what(), error.code);
            } catch (const std::exception& error) {
                sendError(res, 400, error.what());
            }
        };
    };
    // Finds the account a request is about: the one in "email", or the first configured user when
    // there is none. The default is evaluated even when an e-mail is given, so the list of
    // configured users must not be empty. Handlers capture this helper by copy, since it is local
    // to this method.
    auto userOf = [this](const json& request) {
        std::string email = request.value("email", options_.users.front().first);
        auto user = state_->findUser(email);
        if (!user) throw ApiError(404, "no such user: " + email);
        return *user;
    };

    s.Get("/__admin/health", admin([this](const Request&, Response& res) {
              reply(res, {{"ok", true}, {"baseUrl", baseUrl()}});
          }));

    s.Get("/__admin/state", admin([this](const Request&, Response& res) {
              json summary = state_->summary();
              summary["tokenLifetime"] = tokens_.lifetime();
              summary["updateVersion"] = offeredVersion();
              reply(res, summary);
          }));

    s.Get("/__admin/requests", admin([this](const Request& req, Response& res) {
              // A "since" that cannot be read counts as 0 instead of being refused.
              int64_t since =
                  req.has_param("since") ? parseInt64(req.get_param_value("since")).value_or(0) : 0;
              reply(res, faults_.requests(since));
          }));
    s.Delete("/__admin/requests", admin([this](const Request&, Response& res) {
                 faults_.clearLog();
                 reply(res, {{"ok", true}});
             }));

    s.Get("/__admin/faults", admin([this](const Request&, Response& res) { reply(res, faults_.list()); }));
    s.Post("/__admin/faults", admin([this](const Request& req, Response& res) {
               // Takes one rule or an array of rules. The answer is an array of ids either way, in
               // the order of the rules, so a single rule gives an array of one.
               json rules = body(req);
               json ids = json::array();
               if (rules.is_array()) {
                   for (auto& rule : rules) ids.push_back(faults_.add(rule));
               } else {
                   ids.push_back(faults_.add(rules));
               }
               reply(res, {{"ids", ids}}, 201);
           }));
    s.Delete("/__admin/faults", admin([this](const Request&, Response& res) {
                 faults_.clear();
                 reply(res, {{"ok", true}});
             }));

    // Signs a user in without the consent page, for suites that test something else.
    s.Post("/__admin/tokens", admin([this, userOf](const Request& req, Response& res) {
               TokenStore::Tokens issued = tokens_.issue(userOf(body(req)));
               reply(res, {{"access_token", issued.accessToken},
                           {"token_type", "bearer"},
                           {"expires_in", issued.expiresIn},
                           {"refresh_token", issued.refreshToken},
                           {"scope", "full"}});
           }));
    s.Post("/__admin/tokens/expire", admin([this](const Request& req, Response& res) {
               json request = body(req);
               // Stays 0 when the body names no e-mail. Unlike the routes that use `userOf`, this
               // one does not fall back to the first configured user.
               int64_t user = 0;
               if (request.contains("email")) {
                   auto found = state_->findUser(request["email"].get<std::string>());
                   if (!found) throw ApiError(404, "no such user");
                   user = *found;
               }
               tokens_.expireAll(user);
               reply(res, {{"ok", true}});
           }));

    s.Post("/__admin/devices/ban", admin([this](const Request& req, Response& res) {
               // Without a "deviceId" the ban is placed on "*".
               tokens_.ban(body(req).value("deviceId", "*"));
               reply(res, {{"ok", true}});
           }));
    s.Delete("/__admin/devices/ban", admin([this](const Request&, Response& res) {
                 tokens_.unbanAll();
                 reply(res, {{"ok", true}});
             }));

    s.Post("/__admin/users", admin([this](const Request& req, Response& res) {
               json request = body(req);
               // `at` throws when a field is missing, which the wrapper answers with 400. An empty
               // e-mail is refused below, while an empty password is passed on.
               std::string email = request.at("email");
               std::string password = request.at("password");
               if (email.empty()) throw ApiError(400, "email is required");
               reply(res, {{"userId", state_->addUser(email, password)}}, 201);
           }));

    s.Post("/__admin/special", admin([this, userOf](const Request& req, Response& res) {
               json request = body(req);
               reply(res, state_->setSpecialFolder(userOf(request), request.at("name").get<std::string>()));
           }));

    // Fills an account at once for load tests (see ServiceState::seed): {"folders", "files" (per
    // folder), "size" (bytes per file), optional "email", "parentId" (the root when absent) and
    // "prefix" (of the folder names, "seed" when absent)}.
    s.Post("/__admin/seed", admin([this, userOf](const Request& req, Response& res) {
               json request = body(req);
               int64_t user = userOf(request);
               // The ids are JSON numbers here, not the decimal texts of the REST routes; a text
               // makes `get` throw and gives a 400. The default parent is read from the account's
               // own configuration, so the user must be known first.
               int64_t parent = request.contains("parentId")
                                    ? request["parentId"].get<int64_t>()
                                    : state_->config(user).at("rootItemId").get<int64_t>();
               reply(res,
                     state_->seed(user, parent, request.value("prefix", std::string("seed")),
                                  request.at("folders").get<int64_t>(), request.at("files").get<int64_t>(),
                                  request.value("size", int64_t(0))),
                     201);
           }));

    s.Post("/__admin/settings", admin([this, userOf](const Request& req, Response& res) {
               // Only the settings present in the body change. They are applied one after the
               // other, so an error in a later one leaves the earlier ones in force: a body with
               // "tokenLifetime" 60 and "updateVersion" "1..2" sets the lifetime and then answers
               // 400.
               json request = body(req);
               if (request.contains("tokenLifetime"))
                   tokens_.setLifetime(request["tokenLifetime"].get<int64_t>());
               if (request.contains("fileSizeLimits")) {
                   // The settings are read, changed and stored as a whole, so that the ones not
                   // named keep their values.
                   ServiceSettings settings = state_->settings();
                   settings.fileSizeLimits = request["fileSizeLimits"];
                   state_->setSettings(settings);
               }
               if (request.contains("maxSpace"))
                   state_->setMaxSpace(userOf(request), request["maxSpace"].get<int64_t>());
               if (request.contains("partner")) {
                   // The partner properties route reads `partner_` under the same mutex. Storing
                   // null brings back the default document there.
                   std::lock_guard lock(partnerMutex_);
                   partner_ = request["partner"];
               }
               // A newer release for the update feed to offer besides the current one (dotted
               // numbers); null or "" offers none again.
               if (request.contains("updateVersion")) {
                   const json& version = request["updateVersion"];
                   std::string text = version.is_null() ? "" : version.get<std::string>();
                   // "2.0.1" and "7" pass; ".5", "2." and "2..1" are refused, because each would
                   // leave an empty part between or beside the dots. Empty text skips the check.
                   if (!text.empty() &&
                       (text.find_first_not_of("0123456789.") != std::string::npos || text.front() == '.' ||
                        text.back() == '.' || text.find("..") != std::string::npos))
                       throw ApiError(400, "updateVersion is dotted numbers, such as 2.0.1");
                   setOfferedVersion(text);
               }
               reply(res, {{"ok", true}});
           }));
}

}  // namespace fakeservice
