#pragma once
// A plain HTTPS client for the fake's tests: verifies the fake's certificate against its CA and
// carries a bearer token when one is set.

#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "FakeService.h"

namespace tessel::test {

class FakeServiceClient {
public:
    explicit FakeServiceClient(const FakeService& fake, std::string token = {})
        : fake_(fake), token_(std::move(token)) {}

    void setToken(std::string token) { token_ = std::move(token); }
    const std::string& token() const { return token_; }

    // Paths are relative to the base path ("/config"); absolute ones start with "//" stripped.
    httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
        return client().Get(full(path).c_str(), with(headers));
    }
    httplib::Result post(const std::string& path, const std::string& body, const std::string& type,
                         httplib::Headers headers = {}) {
        return client().Post(full(path).c_str(), with(headers), body, type.c_str());
    }
    httplib::Result put(const std::string& path, const std::string& body, const std::string& type,
                        httplib::Headers headers = {}) {
        return client().Put(full(path).c_str(), with(headers), body, type.c_str());
    }
    httplib::Result del(const std::string& path, httplib::Headers headers = {}) {
        return client().Delete(full(path).c_str(), with(headers));
    }

    // JSON of a 2xx answer; fails the calling test otherwise.
    nlohmann::json json(const httplib::Result& result);

    // Convenience calls of the REST API.
    int64_t rootId();
    nlohmann::json createFolder(int64_t parent, const std::string& name);
    nlohmann::json upload(int64_t parent, const std::string& name, const std::string& contents,
                          const std::string& date = {});
    nlohmann::json children(int64_t folder, const std::string& query = "size=1000&sort=name,asc");

    httplib::SSLClient& client();

private:
    std::string full(const std::string& path) const;
    httplib::Headers with(httplib::Headers headers) const;

    const FakeService& fake_;
    std::string token_;
    std::unique_ptr<httplib::SSLClient> client_;
};

}  // namespace tessel::test
