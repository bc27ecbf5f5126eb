// The partner addresses against the local fake service: the language choice, which texts count
// as addresses, the cache that only grows, forced refreshes, errors and cancellation.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "Auth/TokenManager.h"
#include "DI/ServiceRegistry.h"
#include "Data/Repository/PartnerRepository.h"
#include "Domain/Coding/DecodingError.h"
#include "Domain/Partner/GetPartnerSupportURLUseCase.h"
#include "Domain/Partner/GetPartnerURLError.h"
#include "Domain/Partner/GetPartnerUpgradeURLUseCase.h"
#include "Domain/Partner/IsPartnerUpgradeAvailableUseCase.h"
#include "FakeService.h"
#include "InMemoryKeychain.h"
#include "TestAppEnvironment.h"
#include "Utils/ErrorClassification.h"
#include "Utils/RemoteLogUtil.h"

namespace tessel {
namespace {

using nlohmann::json;
using test::FakeService;

// A partner document whose support and upgrade entries are the given LocaliseUrl objects
// (null: the entry is left out).
json document(const json& support, const json& upgrade) {
    // Starts as an empty object, so leaving out both entries yields "urls": {} and not null. A
    // null argument drops the entry, whereas an empty object keeps it without texts; the tests use
    // both. The application name is filled in because a config without it is refused as a whole.
    json urls = json::object();
    if (!support.is_null()) urls["support"] = support;
    if (!upgrade.is_null()) urls["upgrade"] = upgrade;
    return {{"id", "lumora"}, {"config", {{"applicationName", "Lumora"}, {"urls", urls}}}};
}

// Turns the addresses into plain texts, so that whole results can be compared or looked up by key.
std::map<PartnerURLKey, std::string> texts(const PartnerRepository::URLs& urls) {
    std::map<PartnerURLKey, std::string> out;
    for (const auto& [key, url] : urls) out.emplace(key, url.absoluteString());
    return out;
}

// Runs the repository against one fake service shared by the suite, with a fresh registry,
// keychain and list of reports for each test. A test sets the answer with serve, calls the
// repository, and counts the requests that reached the service.
class PartnerRepositoryTest : public ::testing::Test {
protected:
    // Runs once before the first test, so the variable is set before a session of this suite is
    // built. The last argument of setenv replaces a value already present in the environment.
    static void SetUpTestSuite() {
        fake = new FakeService();
        // Read once per process when the first session is built: trust the fake's CA.
        setenv("TESSEL_CA_FILE", fake->caPath().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete fake;
        fake = nullptr;
    }

    void SetUp() override {
        // The order matters from here on: reset first, then the environment and the keychain, and
        // the token manager last. Fetched earlier, it could not save its token in the keychain
        // installed for this test.
        auto& registry = ServiceRegistry::shared();
        registry.resetForTesting();
        registry.install<AppEnvironmentKey>(std::make_shared<testing::TestAppEnvironment>(
            testing::TestAppEnvironment::Names{.apiBaseURL = fake->baseUrl()}));
        // The token store is the keychain's: test processes running at once keep theirs apart.
        registry.install<KeychainKey>(std::make_shared<testing::InMemoryKeychain>());
        registry.get<TokenManagerKey>()->saveToken({fake->accessToken(), "refresh", std::nullopt});
        // The service outlives a single test, so faults and recorded requests from the one before
        // are dropped here. That is why partnerRequests can be compared with exact counts.
        fake->clearFaults();
        fake->clearRequests();
        // The recorder captures this and may be called from another thread, hence the mutex.
        // TearDown takes it out again before the fixture is destroyed.
        RemoteLogUtil::setRecorderForTesting([this](const std::string& name, const std::string&) {
            std::lock_guard lock(reportsMutex);
            reports.push_back(name);
        });
    }
    void TearDown() override {
        RemoteLogUtil::setRecorderForTesting(nullptr);
        ServiceRegistry::shared().resetForTesting();
    }

    // Returns a copy made under the lock, so the caller can inspect it while reports may still
    // arrive.
    std::vector<std::string> reportNames() {
        std::lock_guard lock(reportsMutex);
        return reports;
    }

    // Changes the document for later requests. What a repository has already cached is not
    // affected, and several tests rely on that difference.
    void serve(const json& partner) { fake->adminPost("/__admin/settings", {{"partner", partner}}); }

    // Counts requests that reached the service, including those answered by a fault. Matching the
    // end of the path leaves out other requests, whatever prefix the base address adds.
    int partnerRequests() {
        int count = 0;
        for (const auto& entry : fake->requests())
            if (entry["path"].get<std::string>().ends_with("/partner/properties")) ++count;
        return count;
    }

    // Static because the suite-wide set-up has no fixture object to work with; the reports below
    // belong to one test.
    static FakeService* fake;
    std::mutex reportsMutex;
    std::vector<std::string> reports;
};

FakeService* PartnerRepositoryTest::fake = nullptr;

TEST(PartnerPageURL, AcceptsOnlyAbsoluteWebAddressesWithAHost) {
    struct Case {
        const char* name;
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"https address", "https://partner.example/support?lang=fr", true},
        {"http address with a port", "http://partner.example:8080/upgrade", true},
        {"upper-case scheme", "HTTPS://partner.example/", true},
        {"a file", "file:///etc/passwd", false},
        {"a script", "javascript:alert(1)", false},
        {"a custom scheme", "lumora://oauth-callback", false},
        {"no host", "https://", false},
        {"relative reference", "/support", false},
        {"scheme-relative reference", "//partner.example/support", false},
        {"plain words", "not an address", false},
        {"empty text", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(partnerPageURL(c.text).has_value(), c.accepted);
    }
}

TEST_F(PartnerRepositoryTest, PrefersTheFrenchTextAndNeverFallsBackFromAnUnusableOne) {
    struct Case {
        const char* name;
        json support;
        std::optional<std::string> expected;
    };
    // The choice of language comes before the check of the address. With "not an address" in
    // French and a valid Portuguese text, the French one is chosen, fails the check, and the page
    // is left out. The Portuguese text counts when there is no French one.
    const Case cases[] = {
        {"both texts give the French one",
         {{"fr", "https://partner.example/fr"}, {"pt", "https://partner.example/pt"}},
         "https://partner.example/fr"},
        {"only Portuguese gives it", {{"pt", "https://partner.example/pt"}}, "https://partner.example/pt"},
        {"an unusable French text hides a valid Portuguese one",
         {{"fr", "not an address"}, {"pt", "https://partner.example/pt"}},
         std::nullopt},
        {"a French file address is refused",
         {{"fr", "file:///home/user/.ssh/id_rsa"}, {"pt", "https://partner.example/pt"}},
         std::nullopt},
        {"an entry without texts gives nothing", json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The upgrade address is valid in each case, so the check at the end shows that an
        // unusable support text costs only its own entry.
        serve(document(c.support, {{"fr", "https://partner.example/upgrade"}}));
        // A new repository for each case: the upgrade address fills the cache, and a reused
        // repository would answer the next case from it.
        PartnerRepository repository;
        auto urls = texts(repository.urls(false));
        auto support = urls.find(PartnerURLKey::support);
        EXPECT_EQ(support == urls.end() ? std::nullopt : std::optional(support->second), c.expected);
        EXPECT_EQ(urls.at(PartnerURLKey::upgrade), "https://partner.example/upgrade");
    }
}

TEST_F(PartnerRepositoryTest, AFilledCacheIsAnsweredWithoutAskingAgainEvenForAMissingPage) {
    serve(document(nullptr, {{"fr", "https://partner.example/upgrade"}}));
    // The three use cases share the registry's one repository.
    EXPECT_TRUE((*ServiceRegistry::shared().get<IsPartnerUpgradeAvailableUseCase>())());
    EXPECT_EQ((*ServiceRegistry::shared().get<GetPartnerUpgradeURLUseCase>())().absoluteString(),
              "https://partner.example/upgrade");
    // From now on the service offers a support page and no upgrade. The cache already holds the
    // upgrade address, so the next call must still answer from the old document.
    serve(document({{"fr", "https://partner.example/support"}}, nullptr));
    try {
        (*ServiceRegistry::shared().get<GetPartnerSupportURLUseCase>())();
        FAIL() << "a support address appeared without a refresh";
    } catch (const GetPartnerURLError& e) {
        EXPECT_EQ(e.errorCase(), GetPartnerURLError::missingSupportURL);
    }
    // One request served all three use cases. A page missing from a filled cache is reported as
    // missing and does not lead to a fetch.
    EXPECT_EQ(partnerRequests(), 1);
}

TEST_F(PartnerRepositoryTest, AnEmptyCacheAsksOnEveryCall) {
    serve({{"id", "lumora"}});  // no config at all
    PartnerRepository repository;
    EXPECT_TRUE(repository.urls(false).empty());
    serve({{"config", {{"applicationName", "Lumora"}}}});  // a config without addresses
    EXPECT_TRUE(repository.urls(false).empty());
    // Both answers were valid but gave no address, so nothing was cached and the second call had
    // to ask again.
    EXPECT_EQ(partnerRequests(), 2);

    // The use cases work on the registry's repository, not on the local one above. Its cache is
    // empty as well, and the document without addresses is still being served.
    auto& registry = ServiceRegistry::shared();
    EXPECT_FALSE((*registry.get<IsPartnerUpgradeAvailableUseCase>())());
    try {
        (*registry.get<GetPartnerUpgradeURLUseCase>())();
        FAIL() << "an upgrade address without a configured one";
    } catch (const GetPartnerURLError& e) {
        EXPECT_EQ(e.errorCase(), GetPartnerURLError::missingUpgradeURL);
    }
    // Two requests from the local repository and one from each of the two use cases make four.
    EXPECT_EQ(partnerRequests(), 4);
}

TEST_F(PartnerRepositoryTest, AForcedRefreshReplacesWhatItFindsAndKeepsTheRest) {
    serve(
        document({{"fr", "https://partner.example/support-1"}}, {{"fr", "https://partner.example/upgrade"}}));
    PartnerRepository repository;
    repository.urls(false);
    // The partner drops its upgrade offer and moves its support page; one text is now unusable.
    serve(document({{"pt", "https://partner.example/support-2"}}, {{"fr", "mailto:sales@partner.example"}}));
    auto urls = texts(repository.urls(true));
    // The old support text was French and the new one is Portuguese. The refresh replaces the
    // address of the page, whichever language it came from.
    EXPECT_EQ(urls.at(PartnerURLKey::support), "https://partner.example/support-2");
    // The mailto text is no web address, so the refresh finds nothing for this page and the
    // earlier address stays. A withdrawn offer therefore remains visible for as long as this
    // repository lives.
    EXPECT_EQ(urls.at(PartnerURLKey::upgrade), "https://partner.example/upgrade");
    EXPECT_EQ(urls.size(), 2u);
    EXPECT_EQ(partnerRequests(), 2);
}

TEST_F(PartnerRepositoryTest, AFailedFetchIsPassedOnAndLeavesTheCacheAsItWas) {
    serve(document({{"fr", "https://partner.example/support"}}, nullptr));
    PartnerRepository repository;
    // Fills the cache, which gives the failures below something they could damage.
    const auto before = texts(repository.urls(false));

    // The forced call is needed for the fault to be met at all, since a plain call would be
    // answered from the cache.
    fake->addFault({{"path", "/partner/properties$"}, {"status", 500}, {"body", "{}"}});
    try {
        repository.urls(true);
        FAIL() << "a 500 answer was taken for a configuration";
    } catch (const platform::foundation::Error& e) {
        EXPECT_EQ(getHttpCode(e), 500);
    }
    // A document whose config lacks its required name is refused whole.
    fake->addFault({{"path", "/partner/properties$"},
                    {"status", 200},
                    {"body", R"({"config":{"urls":{"support":{"fr":"https://evil.example/"}}}})"}});
    EXPECT_THROW(repository.urls(true), coding::DecodingError);
    // An answer without content is a success by its status, but there is no document to decode, so
    // it ends in the same error as an incomplete one.
    fake->addFault({{"path", "/partner/properties$"}, {"status", 204}});
    EXPECT_THROW(repository.urls(true), coding::DecodingError);

    EXPECT_EQ(texts(repository.urls(false)), before);
    // The first fetch and the three forced ones make four. The comparison just above adds none
    // because it reads the cache.
    EXPECT_EQ(partnerRequests(), 4);
    // Only the refused request is a request failure to report; the bodies that did not decode are not.
    auto names = reportNames();
    // ASSERT and not EXPECT, because the next line reads the first element and an empty list has
    // none.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].ends_with(" - performJsonRequest")) << names[0];
}

TEST_F(PartnerRepositoryTest, AStopDuringTheFetchEndsInTheCancellationErrorWithTheCacheUntouched) {
    serve(document({{"fr", "https://partner.example/support"}}, nullptr));
    // The delay of 2000 ms is longer than the limit checked below. With the stop after 200 ms, a
    // call that ends within 1500 ms was ended by the stop and did not wait for the answer.
    fake->addFault({{"path", "/partner/properties$"}, {"delayMs", 2000}});
    PartnerRepository repository;
    // Declared before the thread that uses it by reference, so it is destroyed after that thread
    // has been joined.
    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    // The platform's own cancellation error, not the aborted request's transport error.
    EXPECT_THROW(repository.urls(false, stop.get_token()), platform::foundation::CancellationError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    canceller.join();
    EXPECT_TRUE(reportNames().empty());  // a cancelled request is no failure to report

    // The stopped fetch wrote nothing: the next call asks again and fills the cache.
    fake->clearFaults();
    // A cache filled by the stopped fetch could give this answer too, but the fetch was cut off
    // before the service replied. The lookup with at throws if the page is absent, which fails the
    // test.
    EXPECT_EQ(texts(repository.urls(false)).at(PartnerURLKey::support), "https://partner.example/support");
}

TEST_F(PartnerRepositoryTest, ConcurrentCallersShareOneConsistentCache) {
    serve(document({{"fr", "https://partner.example/support"}}, {{"fr", "https://partner.example/upgrade"}}));
    auto repository = std::make_shared<PartnerRepository>();
    std::vector<std::jthread> callers;
    // Counts answers from all threads, so it has to be atomic.
    std::atomic<int> complete{0};
    for (int i = 0; i < 6; ++i) {
        // The index is captured by value because the loop changes it while earlier threads run.
        // Everything else is shared by reference and has to live until the threads are joined.
        callers.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                auto urls = repository->urls(i % 2 == 0);  // refreshes and cached reads interleave
                // Both pages are served throughout, so an answer with fewer than two would show a
                // cache seen half filled.
                if (urls.size() == 2) ++complete;
            }
        });
    }
    callers.clear();  // joins
    // Six callers with five rounds each give 30 answers, and each must be complete. The three
    // callers with an even index force a refresh every round.
    EXPECT_EQ(complete.load(), 30);
}

}  // namespace
}  // namespace tessel
