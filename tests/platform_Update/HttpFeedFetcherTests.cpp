#include <gtest/gtest.h>

#include <future>

#include "TlsTestServer.h"
#include "Update/HttpFeedFetcher.h"
#include "UpdaterTestSupport.h"

namespace platform::update {
namespace {

class HttpFeedFetcherTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new TlsTestServer();
        server->server().Get("/home/rest/client/updater/appcast.xml", [](const auto&, auto& response) {
            response.set_content(testing::feedOf({{"1.4.0", ""}}), "application/rss+xml");
        });
        server->server().Get("/moved.xml", [](const auto&, auto& response) {
            response.status = 302;
            response.set_header("Location", "/home/rest/client/updater/appcast.xml");
        });
        server->server().Get("/page.html", [](const auto&, auto& response) {
            response.set_content("<html></html>", "text/html");
        });
        server->start();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    static FeedFetcher::Result fetch(HttpFeedFetcher& fetcher, const std::string& path) {
        std::promise<FeedFetcher::Result> done;
        fetcher.fetch(server->base() + path,
                      [&](FeedFetcher::Result result) { done.set_value(std::move(result)); });
        return done.get_future().get();
    }

    static TlsTestServer* server;
};
TlsTestServer* HttpFeedFetcherTest::server = nullptr;

TEST_F(HttpFeedFetcherTest, ReadsTheFeedOverVerifiedTls) {
    HttpFeedFetcher fetcher(server->caFile());
    auto result = fetch(fetcher, "/home/rest/client/updater/appcast.xml");
    ASSERT_EQ(result.error, nullptr) << result.error->description();
    EXPECT_EQ(parseAppcast(result.body).items.at(0).version.text(), "1.4.0");
}

TEST_F(HttpFeedFetcherTest, RefusesAnUntrustedServerARedirectAndAnotherMediaType) {
    HttpFeedFetcher untrusting;
    EXPECT_NE(fetch(untrusting, "/home/rest/client/updater/appcast.xml").error, nullptr);

    HttpFeedFetcher fetcher(server->caFile());
    for (const char* path : {"/moved.xml", "/page.html", "/missing.xml"}) {
        SCOPED_TRACE(path);
        auto result = fetch(fetcher, path);
        EXPECT_NE(result.error, nullptr);
        EXPECT_TRUE(result.body.empty());
    }
}

}  // namespace
}  // namespace platform::update
