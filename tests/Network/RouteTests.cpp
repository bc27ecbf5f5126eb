// Routes, header sets and the three text encodings.

#include <gtest/gtest.h>

#include "DI/ServiceRegistry.h"
#include "Environments/AppEnvironment.h"
#include "Network/HeaderManager.h"
#include "Network/PercentEncoding.h"
#include "Network/Route.h"
#include "Utils/CommonError.h"

using namespace tessel;

namespace {

// The expected URLs are built from the registered environment's base URL, so the path checks hold
// for whichever host that environment supplies.
class RouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceRegistry::shared().resetForTesting();
        // Read after the reset, so the base comes from the same registry state the routes are then
        // built under.
        base = ServiceRegistry::shared().get<AppEnvironmentKey>()->apiBaseURL();
    }
    std::string base;
};

TEST_F(RouteTest, BuildsThePathsAndQueries) {
    struct Case {
        const char* name;
        Route route;
        std::string tail;
    };
    // A page parameter appears only for positive pages: nullopt, 0 and -1 all give
    // "?size=50&sort=name,asc", while 3 puts "page=3&" in front of size.
    const Case cases[] = {
        {"children without page", Route::children("42", std::nullopt, 50, "name,asc"),
         "/item/42/children?size=50&sort=name,asc"},
        {"children page 3", Route::children("42", 3, 50, "name,asc"),
         "/item/42/children?page=3&size=50&sort=name,asc"},
        {"children page 0 omitted", Route::children("42", 0, 50, "name,asc"),
         "/item/42/children?size=50&sort=name,asc"},
        {"children page -1 omitted", Route::children("42", -1, 50, "name,asc"),
         "/item/42/children?size=50&sort=name,asc"},
        {"items page 0", Route::items(0, 200), "/items?size=200"},
        {"items page 2", Route::items(2, 200), "/items?page=2&size=200"},
        {"modification nowait", Route::modification(17, true), "/account/modification?since=17&nowait=true"},
        {"modification wait", Route::modification(17, false), "/account/modification?since=17&nowait=false"},
        {"information", Route::information("7"), "/item/7/information"},
        {"upload", Route::uploadFile("9"), "/item/9/file"},
        {"transformations", Route::transformations(), "/item/transformations"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.route.path, base + c.tail);
        // The query is already part of path, so params has to stay empty; otherwise the same
        // values could be held in two places.
        EXPECT_TRUE(c.route.params.empty());
        EXPECT_NO_THROW(c.route.url());
    }
}

TEST_F(RouteTest, AnIdThatIsNotCanonicalDecimalNeverFormsAURL) {
    // Among these are a leading zero, a sign, a trailing letter and path or query characters. The
    // twenty nines are all digits but exceed the unsigned 64-bit maximum, 18446744073709551615.
    for (const char* id : {"4 2", "../7", "007", "+7", "7a", "", "7?x=1", "99999999999999999999"}) {
        SCOPED_TRACE(id);
        try {
            Route::information(id).url();
            // Reached only when nothing was thrown. The failure is non-fatal, so the remaining ids
            // are still tried.
            ADD_FAILURE() << "formed a URL";
        } catch (const CommonError& e) {
            EXPECT_EQ(e.errorCase(), CommonError::noURL);
        }
    }
    // The id is valid here, so the raw space in the sort value is what must make the call throw.
    EXPECT_THROW(Route::children("1", std::nullopt, 10, "name asc").url(), CommonError);
}

TEST(HeaderManagerTest, SetsAndEncodings) {
    // Each "é" is two UTF-8 bytes, C3 A9, and is escaped byte by byte; the space becomes %20 and
    // the dot stays.
    auto upload = HeaderManager::headers(HeaderKind::octetStreamAttachment("été 1.jpg"));
    EXPECT_EQ(upload["Content-Disposition"], "attachment; filename=%C3%A9t%C3%A9%201.jpg");
    EXPECT_EQ(upload["Content-Type"], "application/octet-stream");
    EXPECT_EQ(HeaderManager::headers(HeaderKind::formBasicAuthorization(""))["Authorization"], "Basic ");
    EXPECT_TRUE(HeaderManager::headers(HeaderKind::plain(HeaderKind::Case::noHeaders)).empty());
    // The comparison is exact: this value has no space before charset, while the JSON one below
    // does.
    EXPECT_EQ(HeaderManager::headers(
                  HeaderKind::plain(HeaderKind::Case::categorizedPropertiesContent))["Content-Type"],
              "application/vnd.tessel.categorized-properties+json;charset=UTF-8");
    EXPECT_EQ(HeaderManager::headers(HeaderKind::plain(HeaderKind::Case::jsonUTF8Content))["Content-Type"],
              "application/json; charset=UTF-8");

    // A space becomes %20 and a literal plus %2B, so the two stay distinct; "/" and "?" pass
    // through.
    EXPECT_EQ(percentEncodeQuery("a&b+c d/e?f:g#h=i"), "a%26b%2Bc%20d/e?f%3Ag%23h%3Di");
    EXPECT_EQ(percentEncodeHostAllowed("a&b(c)=d:[e]"), "a&b(c)=d:[e]");
    EXPECT_EQ(encodeParameters({{"state", "s"}, {"redirect_uri", "x://y/z"}, {"code", "c"}}),
              "code=c&redirect_uri=x%3A//y/z&state=s");
}

}  // namespace
