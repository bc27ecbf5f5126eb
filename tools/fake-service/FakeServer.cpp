/*
 * Runs the fake service over HTTPS on top of httplib. Construction prepares a root folder,
 * restores saved state, loads or creates the TLS identity and installs the routes; after that
 * bind() must come before run(), which blocks until stop(). API requests pass through a wrapper
 * that applies injected faults, authenticates, calls the handler and turns thrown errors into JSON
 * answers. With a state folder, a background thread writes changes to disk and the destructor
 * writes once more; without one, everything lives in a temporary folder that is deleted at the
 * end.
 */
#include "FakeServer.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string_view>

#include "ApiError.h"
#include "Certificates.h"
#include "Text.h"

namespace fakeservice {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Route patterns are regular expressions, so a base path such as "/v1.0" must become "/v1\.0" or
// its dot would match any character.
std::string escapeRegex(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// An empty error gives the bare challenge, used when no token was sent at all. The texts go
// between quotes unescaped, so they must not contain quotes themselves.
std::string bearerChallenge(const std::string& error, const std::string& description) {
    std::string value = "Bearer realm=\"tessel\"";
    if (!error.empty()) value += ", error=\"" + error + "\", error_description=\"" + description + "\"";
    return value;
}

bool isLoopback(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1" || address.rfind("::ffff:127.", 0) == 0;
}

}  // namespace

FakeServer::FakeServer(FakeOptions options) : options_(std::move(options)) {
    if (options_.stateDir) {
        root_ = *options_.stateDir;
        fs::create_directories(root_);
    } else {
        std::string pattern = (fs::temp_directory_path() / "tessel-fake-XXXXXX").string();
        // mkdtemp replaces the X characters inside the string's own buffer, so pattern holds the
        // real path afterwards.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
        root_ = pattern;
        // Marks the folder for deletion by the destructor. A folder given with --state is never
        // marked and so survives.
        ownsRoot_ = true;
    }
    ::chmod(root_.c_str(), 0700);
    state_ = std::make_unique<ServiceState>(root_ / "blobs");
    tokens_.setLifetime(options_.tokenLifetime);
    loadState();
    // Comes after loadState so that the accounts from the command line are added to the restored
    // state.
    for (auto& [email, password] : options_.users) state_->addUser(email, password);

    if (options_.certFile) {
        server_ = std::make_unique<httplib::SSLServer>(options_.certFile->c_str(), options_.keyFile->c_str());
        // With a supplied certificate there is no separate CA, so the certificate file itself is
        // what clients are pointed to for trust.
        caPath_ = *options_.certFile;
    } else {
        // Lies under the root folder: with --state the same CA is found again after a restart,
        // while a temporary folder gets a new one each run.
        CertificateFiles files = ensureCertificates(root_ / "tls");
        server_ = std::make_unique<httplib::SSLServer>(files.serverCert.c_str(), files.serverKey.c_str());
        caPath_ = files.caCert;
    }
    if (!server_->is_valid()) throw std::runtime_error("the TLS certificate or key cannot be used");

    int threads = options_.threads;
    // httplib takes ownership of the pool and deletes it. The count is captured by value, so the
    // factory does not depend on this constructor's locals.
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(size_t(threads)); };
    server_->set_keep_alive_max_count(1000);
    // An idle kept-alive connection holds a pool thread: a short idle time keeps the threads for
    // live requests and lets a stop finish quickly.
    server_->set_keep_alive_timeout(2);
    server_->set_read_timeout(60);
    server_->set_write_timeout(60);
    server_->set_tcp_nodelay(true);

    // Runs before route matching, so the loopback rule covers each path starting with /__admin
    // without a check in the handlers. Returning Handled ends the request here.
    server_->set_pre_routing_handler([](const Request& req, Response& res) {
        if (req.path.rfind("/__admin", 0) == 0 && !isLoopback(req.remote_addr)) {
            sendError(res, 403, "the admin endpoint answers loopback callers only");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server_->set_error_handler([](const Request&, Response& res) {
        // httplib calls this for error statuses even when a handler has already answered. Only
        // responses with neither a body nor a streaming provider are filled in, which keeps the
        // bodies written by sendError and by injected faults.
        if (res.body.empty() && !res.content_provider_) {
            sendError(res, res.status, res.status == 404 ? "no such route" : "request refused");
        }
    });
    // Reached by exceptions that the API wrappers do not translate. The exception's text is not
    // passed on to the client.
    server_->set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
        sendError(res, 500, "internal error of the fake service");
    });
    server_->set_logger([this](const Request& req, const Response& res) {
        // Admin calls are left out, so a test reading the log finds only the traffic of the client
        // it examines.
        if (req.path.rfind("/__admin", 0) == 0) return;
        json headers = json::object();
        for (auto& [name, value] : req.headers) {
            std::string key = name;
            // Header names are case-insensitive in HTTP, so lower case gives readers of the log
            // one spelling to look up. If a header is repeated, the last value visited replaces
            // the earlier ones.
            for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
            headers[key] = value;
        }
        int64_t bodySize = int64_t(req.body.size());
        // Routes that stream their upload through a reader leave req.body empty, so the declared
        // length is logged instead. A chunked upload without that header is logged as 0.
        if (bodySize == 0 && req.has_header("Content-Length")) {
            bodySize = parseInt64(req.get_header_value("Content-Length")).value_or(0);
        }
        faults_.log({{"method", req.method},
                     {"path", req.path},
                     {"target", req.target},
                     {"headers", headers},
                     {"bodySize", bodySize},
                     {"status", res.status}});
    });

    installOAuthRoutes();
    installApiRoutes();
    installAdminRoutes();
    installPageRoutes();
}

// The order matters: the saver must be joined before the final save, because both write the same
// temporary file. That save picks up changes made since the saver's last pass. Removal uses the
// error_code form, so a failure there does not throw out of the destructor.
FakeServer::~FakeServer() {
    stop();
    if (saver_.joinable()) saver_.join();
    saveState();
    if (ownsRoot_) {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
}

int FakeServer::bind() {
    // httplib listens with room for five connections not yet accepted: a client opening eight at
    // once (the sync host's transfers do) has the rest dropped and retried by TCP a second later.
    // The listening socket is noted as it is made, and then given as much room as the system
    // allows (listening again only sets it).
    int listening = -1;
    server_->set_socket_options([&listening](socket_t socket) {
        // Installing a callback replaces httplib's own, so the default options have to be applied
        // explicitly.
        httplib::default_socket_options(socket);
        listening = socket;
    });
    if (options_.port == 0) {
        port_ = server_->bind_to_any_port(options_.host);
    } else {
        port_ = server_->bind_to_port(options_.host, options_.port) ? options_.port : -1;
    }
    // The callback above refers to a local variable, so it must be removed before this function
    // returns.
    server_->set_socket_options(httplib::default_socket_options);
    if (port_ <= 0) throw std::runtime_error("cannot listen on " + options_.host);
    ::listen(listening, SOMAXCONN);
    return port_;
}

// Needs a successful bind() first, and returns only once the server has stopped listening. The
// saver starts only with a state folder, since saveState does nothing otherwise.
bool FakeServer::run() {
    if (options_.stateDir) saver_ = std::thread([this] { saverLoop(); });
    return server_->listen_after_bind();
}

void FakeServer::stop() {
    {
        // saverLoop tests the flag under this mutex and gives it up only by waiting or while
        // saving. Setting the flag under the same lock means the saver either sees it at its next
        // test or is woken by the notification.
        std::lock_guard lock(saverMutex_);
        stopping_ = true;
    }
    saverWake_.notify_all();
    if (server_) server_->stop();
}

std::string FakeServer::baseUrl() const {
    return origin() + options_.basePath;
}

// Only the base path is escaped. The suffix remains a regular expression, so routes can use groups
// and classes in it.
std::string FakeServer::route(const std::string& suffix) const {
    return escapeRegex(options_.basePath) + suffix;
}

// ---- handler plumbing --------------------------------------------------------------------------

std::optional<std::string> FakeServer::deviceOf(const Request& req) {
    // Keeps a missing header apart from one that is present but empty.
    if (!req.has_header("X-DeviceId")) return std::nullopt;
    return req.get_header_value("X-DeviceId");
}

// Returns true when the fault has written the response, and the caller must then skip the handler.
// A status of 0 means the fault only slows the request: with delayMs 200 and status 0 this sleeps
// 200 ms, returns false, and the request is served normally. A hold is only handed back through
// held, for the caller to carry out after its handler. The sleep occupies a pool thread.
bool FakeServer::applyFault(const Request& req, Response& res, std::optional<FaultAction>* held) {
    auto fault = faults_.matchRequest(req.method, req.path, deviceOf(req));
    if (!fault) return false;
    if (fault->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
    if (held && fault->holdMs > 0) *held = fault;
    if (fault->status == 0) return false;
    res.status = fault->status;
    for (auto& [name, value] : fault->headers) res.set_header(name, value);
    res.set_content(fault->body, fault->contentType.empty() ? "text/plain" : fault->contentType);
    return true;
}

// Returns the user the token belongs to, or throws ApiError, so it has to run inside a wrapper
// that catches it.
int64_t FakeServer::authenticate(const Request& req) {
    // A banned device hears that it is banned whatever its token: the ban revokes the token it
    // was sent with, and a client retrying an unlink must still learn the ban holds.
    if (tokens_.isBanned(req.get_header_value("X-DeviceId"))) {
        throw ApiError(403, "this device has been banned", kBanishedDevice);
    }
    std::string authorization = req.get_header_value("Authorization");
    // "Bearer " is 7 characters long, so a header of exactly that size carries no token. The
    // prefix comparison is case-sensitive.
    if (authorization.rfind("Bearer ", 0) != 0 || authorization.size() == 7) {
        throw ApiError(401, "a bearer token is required", {}, bearerChallenge("", ""));
    }
    TokenStore::Check check = tokens_.check(authorization.substr(7));
    if (check.status == TokenStore::Status::unknown) {
        throw ApiError(401, "unknown access token", {},
                       bearerChallenge("invalid_token", "The access token is unknown"));
    }
    if (check.status == TokenStore::Status::expired) {
        throw ApiError(401, "expired access token", {},
                       bearerChallenge("invalid_token", "The access token expired"));
    }
    return check.user;
}

void FakeServer::sendJson(const Request& req, Response& res, const json& body, const std::string& resource,
                          int status) {
    // The service speaks its vendor types; a client that asks for plain JSON only gets that.
    std::string vendor = "application/vnd.tessel." + resource + "+json";
    std::string accept = req.get_header_value("Accept");
    std::string type = vendor;
    if (!accept.empty() && accept.find(vendor) == std::string::npos &&
        accept.find("*/*") == std::string::npos && accept.find("application/*") == std::string::npos &&
        accept.find("application/json") != std::string::npos) {
        type = "application/json";
    }
    res.status = status;
    res.set_content(body.dump(), type + ";charset=UTF-8");
}

// The code appears both as a header and in the body, and in neither when it is empty.
void FakeServer::sendError(Response& res, int status, const std::string& message, const std::string& code,
                           const std::string& wwwAuthenticate) {
    res.status = status;
    json body = {{"status", status}, {"message", message}};
    if (!code.empty()) {
        res.set_header("x-error-code", code);
        body["code"] = code;
    }
    if (!wwwAuthenticate.empty()) res.set_header("www-authenticate", wwwAuthenticate);
    res.set_content(body.dump(), "application/vnd.tessel.error+json");
}

// Wraps a handler whose request body has already been read. Faults come before authentication, so
// an injected answer reaches even a caller without a valid token. Errors thrown by the handler or
// by authenticate are turned into responses here.
httplib::Server::Handler FakeServer::api(Handler handler) {
    return [this, handler](const Request& req, Response& res) {
        try {
            std::optional<FaultAction> held;
            if (applyFault(req, res, &held)) return;
            handler(req, res, authenticate(req));
            // The handler has already taken effect and filled in the response, but httplib sends
            // it only after this function returns. Sleeping here therefore delays the answer to
            // work already done; the holding calls mark that span for the fault store.
            if (held) {
                faults_.holding(held->ruleId, true);
                std::this_thread::sleep_for(std::chrono::milliseconds(held->holdMs));
                faults_.holding(held->ruleId, false);
            }
        } catch (const ApiError& error) {
            sendError(res, error.status, error.what(), error.code, error.wwwAuthenticate);
        } catch (const json::exception& error) {
            sendError(res, 400, std::string("malformed JSON: ") + error.what());
        }
    };
}

// The streaming counterpart of api(): the handler pulls the body through the reader. authenticate
// runs as an argument, before the handler is entered, so a bad token is refused before the handler
// reads any of the upload.
httplib::Server::HandlerWithContentReader FakeServer::apiWithReader(ReaderHandler handler) {
    return [this, handler](const Request& req, Response& res, const Reader& reader) {
        auto refuse = [&](int status, const std::string& message, const std::string& code,
                          const std::string& challenge) {
            // Read the rest of the body first: a client still sending would otherwise see a reset
            // connection instead of the answer.
            reader([](const char*, size_t) { return true; });
            sendError(res, status, message, code, challenge);
        };
        try {
            std::optional<FaultAction> held;
            if (applyFault(req, res, &held)) {
                // The injected answer needs the same draining as a refusal. Returning true asks
                // the reader to continue, and the bytes are discarded.
                reader([](const char*, size_t) { return true; });
                return;
            }
            handler(req, res, reader, authenticate(req));
            // An upload taken whose answer is late: the client may give up before it comes.
            if (held) {
                faults_.holding(held->ruleId, true);
                std::this_thread::sleep_for(std::chrono::milliseconds(held->holdMs));
                faults_.holding(held->ruleId, false);
            }
        } catch (const ApiError& error) {
            refuse(error.status, error.what(), error.code, error.wwwAuthenticate);
        }
    };
}

// ---- persistence -------------------------------------------------------------------------------

void FakeServer::loadState() {
    fs::path file = root_ / "state.json";
    // The normal case on a first start, and with a temporary folder each time.
    if (!fs::exists(file)) return;
    std::ifstream in(file);
    json stored = json::parse(in);
    state_->restore(stored.at("service"));
    tokens_.restore(stored.at("tokens"));
    // Set again after the restore, so that the command line decides the lifetime whatever the
    // snapshot contained.
    tokens_.setLifetime(options_.tokenLifetime);
}

void FakeServer::saveState() {
    if (!options_.stateDir) return;
    json stored = {{"service", state_->snapshot()}, {"tokens", tokens_.snapshot()}};
    fs::path file = root_ / "state.json";
    fs::path temporary = root_ / "state.json.tmp";
    {
        // The enclosing braces close the stream, and so flush it, before the file is renamed.
        std::ofstream out(temporary, std::ios::trunc);
        out << stored.dump();
        if (!out) return;
    }
    ::chmod(temporary.c_str(), 0600);
    // Both names lie in the same folder, so the rename replaces the old snapshot in one step and a
    // reader never finds a half-written state.json.
    fs::rename(temporary, file);
}

// Writes a snapshot at most twice a second, and only when something changed.
void FakeServer::saverLoop() {
    // The two change counters are added into one number to compare: 4 and 7 give 11, and one more
    // change on either side makes it 12.
    uint64_t saved = state_->generation() + tokens_.generation();
    std::unique_lock lock(saverMutex_);
    while (!stopping_) {
        saverWake_.wait_for(lock, std::chrono::milliseconds(500));
        // Read before saving, so a change made while the file is being written still differs from
        // saved on the next pass and is written then.
        uint64_t now = state_->generation() + tokens_.generation();
        if (now != saved) {
            // Saving happens without the mutex, so stop() does not have to wait for the disk to
            // set its flag. The lock is taken again before stopping_ is tested.
            lock.unlock();
            saveState();
            saved = now;
            lock.lock();
        }
    }
}

}  // namespace fakeservice
