#pragma once
// Reads the feed with the project's HTTP layer: TLS verified, no redirects, no credentials.

#include <filesystem>
#include <optional>

#include "Http/Session.h"
#include "Update/StandardUpdater.h"

namespace platform::update {

class HttpFeedFetcher final : public FeedFetcher {
public:
    // `extraCAFile`: a CA trusted beside the system's (development and tests only).
    explicit HttpFeedFetcher(std::optional<std::filesystem::path> extraCAFile = std::nullopt);
    void fetch(const std::string& url, std::function<void(Result)> completion) override;

private:
    std::shared_ptr<http::Session> session_;
};

}  // namespace platform::update
