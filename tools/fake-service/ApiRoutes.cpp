// The REST routes of the fake, under the base path: items, transfers, account, configuration,
// change feed, partner properties, token validation and device ban.

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>

#include "ApiError.h"
#include "FakeServer.h"
#include "Text.h"

namespace fakeservice {

using nlohmann::json;

namespace {

// Group 0 of the match is the whole path, so the id in the route's pattern is group 1. An id that
// cannot be read is answered as an item that does not exist, with 404 and not 400.
int64_t pathId(const httplib::Request& req, size_t index = 1) {
    auto id = parseInt64(req.matches[index].str());
    if (!id) throw ApiError(404, "no such item");
    return *id;
}

// The fallback is for an absent parameter only. One that is present but unreadable, such as
// "page=abc", is refused with 400, so a client's mistake is not hidden behind a default.
int64_t queryNumber(const httplib::Request& req, const char* name, int64_t fallback) {
    if (!req.has_param(name)) return fallback;
    auto value = parseInt64(req.get_param_value(name));
    if (!value) throw ApiError(400, std::string("bad number in ") + name);
    return *value;
}

// Ids travel as decimal texts inside JSON bodies; a JSON number is refused like the client's
// own decoder would refuse it.
int64_t idText(const json& value) {
    if (!value.is_string()) throw ApiError(400, "ids are sent as decimal texts");
    auto id = parseInt64(value.get<std::string>());
    if (!id) throw ApiError(400, "ids are sent as decimal texts");
    return *id;
}

// An empty body is refused too, since empty text is not JSON. The parser's exception is translated
// so that the client gets a 400 with the fake's own message.
json parseBody(const httplib::Request& req) {
    try {
        return json::parse(req.body);
    } catch (const json::exception&) {
        throw ApiError(400, "the body is not JSON");
    }
}

// "attachment; filename=<encoded name>": the client encodes with the URL-host set, which leaves
// ";", "=" and "&" literal, and puts the name last without quotes, so the name runs to the end
// of the value. A quoted name and the RFC 5987 form are accepted too. The HTTP library has
// already percent-decoded every header value once (cpp-httplib 0.11 does so while parsing), so
// the text is not decoded again: a second pass would turn a name such as "a%41" into "aA".
std::string attachmentName(const std::string& disposition) {
    // "filename=" does not occur inside "filename*=", because the star stands between, so the two
    // searches do not confuse the forms. When both are present the plain one wins. The offsets 9
    // and 10 are the lengths of the two keys.
    auto plain = disposition.find("filename=");
    if (plain != std::string::npos) {
        std::string value = disposition.substr(plain + 9);
        // The size test keeps a name that is a single quotation mark from being taken as both the
        // opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            return value.substr(1, value.size() - 2);
        return value;
    }
    auto extended = disposition.find("filename*=");
    if (extended == std::string::npos) return {};
    std::string value = disposition.substr(extended + 10);
    // The extended form is a character set, two quotation marks and the name, as in
    // "UTF-8''a.txt". Without the two marks the result is empty, which `upload` refuses as a
    // missing name.
    auto quote = value.find("''");
    return quote == std::string::npos ? std::string() : value.substr(quote + 2);
}

// Paces a transfer to a byte rate, for the "slow transfer" faults.
class Pacer {
public:
    // The clock starts here, so a pacer is created just before its transfer begins. A rate of 0 or
    // less means no pacing.
    explicit Pacer(int64_t bytesPerSecond)
        : rate_(bytesPerSecond), start_(std::chrono::steady_clock::now()) {}
    // Blocks the calling thread until the bytes passed so far are due. The due time is counted
    // from the start and not from the last call, so delays do not add up and a transfer already
    // behind does not sleep. At 1000 bytes per second, 500 bytes give 500 * 1000000 / 1000 =
    // 500000 microseconds, half a second after the start.
    void account(size_t bytes) {
        if (rate_ <= 0) return;
        done_ += bytes;
        auto due = start_ + std::chrono::microseconds(done_ * 1000000 / rate_);
        std::this_thread::sleep_until(due);
    }

private:
    int64_t rate_;
    std::chrono::steady_clock::time_point start_;
    int64_t done_ = 0;
};

}  // namespace

// Registers the REST routes. The handlers go through `api` or `apiWithReader`, which supply the
// user's id as the last argument. The item patterns accept only digits with an optional minus
// sign, so fixed paths such as "/item/search" and "/item/special" cannot be taken for an item id.
void FakeServer::installApiRoutes() {
    httplib::SSLServer& s = *server_;

    s.Get(route("/authentication/validate"), api([](const Request&, Response& res, int64_t) {
              res.status = 200;  // an empty 200 is what the client's validation expects
          }));

    s.Get(route("/config"), api([this](const Request& req, Response& res, int64_t user) {
              sendJson(req, res, state_->config(user), "config");
          }));

    s.Get(route("/account"), api([this](const Request& req, Response& res, int64_t user) {
              sendJson(req, res, state_->account(user), "account");
          }));

    s.Get(route("/account/modification"), api([this](const Request& req, Response& res, int64_t user) {
              // The parameter is checked first, so the fallback of 0 below is never used: a client
              // that forgets it gets an error instead of a change list from the beginning.
              if (!req.has_param("since")) throw ApiError(400, "since is required");
              sendJson(req, res, state_->modifications(user, queryNumber(req, "since", 0)), "modification");
          }));

    s.Put(route("/account/device/ban"), api([this](const Request& req, Response& res, int64_t) {
              tokens_.ban(req.get_header_value("X-DeviceId"));
              // Skips the seven characters of "Bearer " to leave the token itself. `substr` throws
              // when the header is shorter than that.
              tokens_.revoke(req.get_header_value("Authorization").substr(7));
              res.status = 204;
          }));

    s.Get(route("/partner/properties"), api([this](const Request& req, Response& res, int64_t) {
              json document;
              {
                  // The document is copied under the lock and sent after it is released, so a slow
                  // client does not hold up the admin route that replaces it. A null document
                  // stands for the default one.
                  std::lock_guard lock(partnerMutex_);
                  document = partner_;
              }
              sendJson(req, res, document.is_null() ? defaultPartner() : document, "partner");
          }));

    s.Get(route("/items"), api([this](const Request& req, Response& res, int64_t user) {
              sendJson(req, res,
                       state_->items(user, queryNumber(req, "page", 0), queryNumber(req, "size", 200)),
                       "items");
          }));

    s.Get(route("/item/search"), api([this](const Request& req, Response& res, int64_t user) {
              if (!req.has_param("q")) throw ApiError(400, "q is required");
              sendJson(req, res, state_->search(user, req.get_param_value("q")), "search");
          }));

    s.Get(route("/item/special"), api([this](const Request& req, Response& res, int64_t user) {
              sendJson(req, res, state_->special(user), "item");
          }));

    s.Delete(route("/item/bin"), api([this](const Request&, Response& res, int64_t user) {
                 state_->emptyBin(user);
                 res.status = 200;  // empty: the client accepts an empty bin answer only with 200
             }));

    s.Post(route("/item/delete"), api([this](const Request& req, Response& res, int64_t user) {
               json body = parseBody(req);
               if (!body.is_array() || body.empty()) throw ApiError(400, "a list of ids is required");
               std::vector<int64_t> ids;
               // All ids are read before anything is removed, so one bad id refuses the whole
               // request and leaves the items untouched.
               for (auto& id : body) ids.push_back(idText(id));
               sendJson(req, res, state_->remove(user, ids), "items");
           }));

    s.Post(route("/item/move"), api([this](const Request& req, Response& res, int64_t user) {
               json body = parseBody(req);
               // The keys are tested before use because `operator[]` on a JSON object that is not
               // const would insert a missing key as null. As with deletion, every id, the
               // destination included, is converted before the move starts.
               if (!body.is_object() || !body.contains("destination") || !body.contains("items") ||
                   !body["items"].is_array() || body["items"].empty()) {
                   throw ApiError(400, "destination and items are required");
               }
               std::vector<int64_t> ids;
               for (auto& id : body["items"]) ids.push_back(idText(id));
               sendJson(req, res, state_->move(user, ids, idText(body["destination"])), "items");
           }));

    s.Post(route(R"(/item/(-?\d+)/folder)"), api([this](const Request& req, Response& res, int64_t user) {
               json body = parseBody(req);
               if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
                   throw ApiError(400, "name is required");
               }
               sendJson(req, res, state_->createFolder(user, pathId(req), body["name"].get<std::string>()),
                        "item", 201);
           }));

    s.Get(route(R"(/item/(-?\d+)/information)"), api([this](const Request& req, Response& res, int64_t user) {
              sendJson(req, res, state_->information(user, pathId(req)), "item");
          }));

    s.Get(route(R"(/item/(-?\d+)/children)"), api([this](const Request& req, Response& res, int64_t user) {
              std::string sort = req.has_param("sort") ? req.get_param_value("sort") : "name,asc";
              json page = state_->children(user, pathId(req), queryNumber(req, "page", 0),
                                           queryNumber(req, "size", 200), sort);
              sendJson(req, res, page, "items");
          }));

    s.Put(route(R"(/item/(-?\d+))"), api([this](const Request& req, Response& res, int64_t user) {
              int64_t id = pathId(req);
              // Only the start of the value is compared, so parameters after the media type, such
              // as a character set, are accepted.
              if (req.get_header_value("Content-Type").rfind("application/vnd.tessel.rename+json", 0) != 0) {
                  throw ApiError(415, "a rename is sent as application/vnd.tessel.rename+json");
              }
              // An absent or unreadable header gives no value, and no value is never equal to an
              // id, so the header is in effect required.
              if (parseInt64(req.get_header_value("itemId")) != id) {
                  throw ApiError(400, "the itemId header names another item");
              }
              json body = parseBody(req);
              if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
                  throw ApiError(400, "the item's name is required");
              }
              if (body.contains("id") && body["id"] != id) throw ApiError(400, "the body names another item");
              sendJson(req, res, state_->rename(user, id, body["name"].get<std::string>()), "item");
          }));

    s.Get(route(R"(/item/(-?\d+))"),
          api([this](const Request& req, Response& res, int64_t user) { download(req, res, user); }));

    s.Post(route(R"(/item/(-?\d+)/file)"),
           apiWithReader([this](const Request& req, Response& res, const Reader& reader, int64_t user) {
               upload(req, res, reader, user);
           }));
}

// Stores a file while its body arrives. The headers are checked first, then `beginUpload` names a
// part file, which is written and hashed chunk by chunk. The upload ends in `commitUpload`, or in
// `abortUpload` when the body stops early or a write fails.
void FakeServer::upload(const Request& req, Response& res, const Reader& reader, int64_t user) {
    int64_t parentId = pathId(req);
    if (req.get_header_value("Content-Type").rfind("multipart/", 0) == 0) {
        throw ApiError(415, "contents are sent as application/octet-stream");
    }
    std::string name = attachmentName(req.get_header_value("Content-Disposition"));
    if (name.empty()) throw ApiError(400, "the file name is missing from Content-Disposition");
    std::string date = req.get_header_value("X-Modification-Date");
    // The date is kept as sent: clients compare it with their own text of the same instant.
    if (!date.empty() && !looksLikeIsoDate(date)) throw ApiError(400, "X-Modification-Date is not ISO 8601");
    // 0 when the client sends no readable length. It is only the announced size; the size that is
    // committed is counted from the bytes received.
    int64_t announced = parseInt64(req.get_header_value("Content-Length")).value_or(0);

    ServiceState::UploadTarget target = state_->beginUpload(user, parentId, name, announced);
    std::FILE* file = std::fopen(target.partPath.c_str(), "wb");
    if (!file) throw ApiError(500, "cannot store the contents");
    // stdio writes through this buffer until the file is closed, so it must outlive `file`, and it
    // has to be set before the first write.
    std::vector<char> buffer(1 << 20);
    std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    EVP_MD_CTX* sha1 = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha1, EVP_sha1(), nullptr);

    // Without a matching fault the rate is 0, which turns pacing off, and the cut is -1, which
    // turns cutting off. A cut at 0 is a real one: it refuses the first byte.
    auto fault = faults_.matchTransfer(req.method, req.path, deviceOf(req));
    Pacer pacer(fault ? fault->bytesPerSecond : 0);
    int64_t cutAfter = fault ? fault->cutAfterBytes : -1;
    int64_t size = 0;
    bool written = true;
    bool complete = reader([&](const char* data, size_t length) {
        // A chunk that would pass the limit is dropped whole, so the cut can come early. With a
        // limit of 1000 and chunks of 600 bytes the first is stored and the second, which would
        // reach 1200, ends the transfer. `written` stays true here, which is how a cut is told
        // from a storage error below.
        if (cutAfter >= 0 && size + int64_t(length) > cutAfter) return false;  // drop the connection
        // Once a write has failed, `written` stays false and no more is written; returning it
        // stops the reader.
        written = written && std::fwrite(data, 1, length, file) == length;
        EVP_DigestUpdate(sha1, data, length);
        size += int64_t(length);
        pacer.account(length);
        return written;
    });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    // Finished and freed before the outcome is looked at, so the failure paths do not leak the
    // context.
    EVP_DigestFinal_ex(sha1, digest, &digestSize);
    EVP_MD_CTX_free(sha1);
    // `fclose` stands first so that it runs even after a failed write. It also flushes the buffer,
    // so a full disk may show only here.
    written = std::fclose(file) == 0 && written;
    if (!complete || !written) {
        state_->abortUpload(target);
        if (!written) throw ApiError(500, "cannot store the contents");
        // The rest of the body is never read: the connection ends with this answer, or the client's
        // next request on it would be read from the middle of this body.
        res.status = 400;
        res.set_header("Connection", "close");
        return;
    }
    json item = state_->commitUpload(user, parentId, name, target, size, base64(digest, digestSize), date);
    sendJson(req, res, item, "item", 201);
}

// Answers with an item's contents, streamed from its file. The descriptor opened here is closed in
// this method only for an empty file; otherwise it passes to the callbacks registered at the end,
// which run after this method has returned.
void FakeServer::download(const Request& req, Response& res, int64_t user) {
    ServiceState::Download found = state_->download(user, pathId(req));
    int fd = ::open(found.path.c_str(), O_RDONLY | O_CLOEXEC);
    // An empty item may have no file behind it, so a failed open matters only when there are bytes
    // to send.
    if (fd < 0 && found.size > 0) throw ApiError(404, "no such item");
    res.set_header("Content-Disposition", "attachment; filename*=UTF-8''" + percentEncode(found.name));
    // No content provider is registered in this case, so the descriptor, if there is one, has to
    // be closed here. Transfer faults are not consulted for an empty file.
    if (found.size == 0) {
        if (fd >= 0) ::close(fd);
        res.set_content("", "application/octet-stream");
        return;
    }
    auto fault = faults_.matchTransfer(req.method, req.path, deviceOf(req));
    // Shared because the provider is stored as a copyable function and called many times, and all
    // those calls must count into one pacer.
    auto pacer = std::make_shared<Pacer>(fault ? fault->bytesPerSecond : 0);
    int64_t cutAfter = fault ? fault->cutAfterBytes : -1;
    // The provider is called again with a growing offset until the whole length is sent, so each
    // call may send less than it is asked for. Everything is captured by value because the locals
    // are gone by then. The last callback closes the descriptor when the response is finished,
    // whether or not it succeeded.
    res.set_content_provider(
        size_t(found.size), "application/octet-stream",
        [fd, pacer, cutAfter](size_t offset, size_t length, httplib::DataSink& sink) {
            char buffer[256 * 1024];
            size_t want = std::min(length, sizeof buffer);
            if (cutAfter >= 0) {
                if (int64_t(offset) >= cutAfter) return false;  // drop the connection mid-body
                // Shortens the last piece so that the cut falls on the exact byte. With a cut at
                // 300000 and a larger file, the first call can send 262144 bytes and the second at
                // most 37856; the call at offset 300000 then returns false.
                want = std::min<size_t>(want, size_t(cutAfter - int64_t(offset)));
            }
            // Reads at the given offset without using the descriptor's position, so the calls need
            // no seek between them.
            ssize_t got = ::pread(fd, buffer, want, off_t(offset));
            // Covers a read error and a file shorter than the announced size. Returning false ends
            // the transfer, where sending nothing and going on would repeat the same offset.
            if (got <= 0) return false;
            pacer->account(size_t(got));
            return sink.write(buffer, size_t(got));
        },
        [fd](bool) { ::close(fd); });
}

}  // namespace fakeservice
