/*
 * Reads the feed through one HTTP session, made in the constructor and reused by later fetches,
 * and reduces a finished request to a body or an error.
 */
#include "Update/HttpFeedFetcher.h"

namespace platform::update {

HttpFeedFetcher::HttpFeedFetcher(std::optional<std::filesystem::path> extraCAFile) {
    http::Session::Configuration configuration;
    configuration.label = "update";
    configuration.timeoutInterval = 30;
    configuration.extraCAFile = std::move(extraCAFile);
    configuration.maxConnectionsPerHost = 1;
    session_ = http::Session::make(std::move(configuration));
}

void HttpFeedFetcher::fetch(const std::string& url, std::function<void(Result)> completion) {
    http::URLRequest request(url);
    request.headers.set("Accept", "application/rss+xml, application/xml, text/xml");
    session_->request(std::move(request), [completion = std::move(completion)](const http::Request& done) {
        // With an error the body is left empty, so data received before a failure is not passed
        // on.
        completion(Result{done.error() ? std::string() : done.data(), done.error()});
    });
}

}  // namespace platform::update
