/*
 * Drives StandardUpdater through a fixture that supplies its clock, timer, fetcher, settings,
 * driver and main queue, so no test waits or uses a network. A check starts from timer->fire() or
 * checkForUpdates(), takes its feed from fetcher->next and queues what the user should see. That
 * reaches the driver once the test calls drain(), so driver expectations come after it. Updaters
 * made within one test share the fixture's fakes, which lets a test replace the updater and keep
 * its settings.
 */
#include <gtest/gtest.h>

#include <deque>

#include "Update/StandardUpdater.h"
#include "UpdaterTestSupport.h"

namespace platform::update {
namespace {

using namespace std::chrono_literals;
using testing::feedOf;

class StandardUpdaterTest : public ::testing::Test {
protected:
    // The environment's functions capture the fixture, and the fakes are handed over as shared
    // pointers. A second call therefore gives an updater that sees the settings left by the first,
    // as after a restart.
    std::shared_ptr<StandardUpdater> make(const std::string& version = "1.2.0") {
        StandardUpdater::Environment environment;
        environment.currentVersion = version;
        environment.settings = settings;
        environment.fetcher = fetcher;
        environment.userDriver = driver;
        environment.timer = timer;
        environment.mainQueue = [this](std::function<void()> work) { mainQueue.push_back(std::move(work)); };
        environment.now = [this] { return now; };
        environment.log = [this](const std::string& line) { log.push_back(line); };
        return StandardUpdater::make(delegate, std::move(environment));
    }
    // Each piece of work is moved out and popped before it runs, so it can queue more work without
    // disturbing the loop, which goes on until that has run too.
    void drain() {
        while (!mainQueue.empty()) {
            auto work = std::move(mainQueue.front());
            mainQueue.pop_front();
            work();
        }
    }

    testing::Delegate delegate;
    std::shared_ptr<testing::MemorySettings> settings = std::make_shared<testing::MemorySettings>();
    std::shared_ptr<testing::MemoryFetcher> fetcher = std::make_shared<testing::MemoryFetcher>();
    std::shared_ptr<testing::RecordingDriver> driver = std::make_shared<testing::RecordingDriver>();
    std::shared_ptr<testing::ManualTimer> timer = std::make_shared<testing::ManualTimer>();
    std::deque<std::function<void()>> mainQueue;
    // The clock stands still unless a test moves it, so delays and remembered times can be
    // compared exactly.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1'800'000'000s);
    std::vector<std::string> log;
};

TEST_F(StandardUpdaterTest, AFeedThatIsNotHttpsCannotStart) {
    // The third address has the right scheme but no host, so checking the prefix alone would not
    // be enough to refuse it.
    for (const char* feed : {"http://updates.example/appcast.xml", "file:///tmp/appcast.xml",
                             "https:///appcast.xml", "ftp://updates.example/appcast.xml", ""}) {
        SCOPED_TRACE(feed);
        delegate.feed = feed;
        auto updater = make();
        try {
            updater->startUpdater();
            // Reached only when startUpdater() returns without throwing.
            ADD_FAILURE() << "started";
        } catch (const UpdaterError& error) {
            EXPECT_EQ(error.errorCase(), UpdaterError::Case::feedNotSecure);
        }
        EXPECT_FALSE(updater->isStarted());
    }
    // The timer and fetcher are shared by all five updaters, so one look after the loop covers
    // every refused feed.
    EXPECT_TRUE(timer->delays.empty());
    EXPECT_TRUE(fetcher->urls.empty());
}

TEST_F(StandardUpdaterTest, AutomaticChecksAreOnUntilTheUserSwitchesThemOffAndTheChoiceIsKept) {
    auto updater = make();
    // Nothing is stored yet: an empty setting counts as on.
    EXPECT_TRUE(updater->automaticallyChecksForUpdates());
    updater->setAutomaticallyChecksForUpdates(false);
    EXPECT_EQ(settings->automatic, false);
    EXPECT_FALSE(make()->automaticallyChecksForUpdates());
}

TEST_F(StandardUpdaterTest, TheFirstBackgroundCheckComesADayAfterTheLastOne) {
    struct Case {
        const char* name;
        // Empty means no check was ever made; a negative value puts the last check in the future.
        std::optional<std::chrono::seconds> lastCheckAgo;
        std::chrono::milliseconds expectedDelay;
    };
    const Case cases[] = {
        {"never checked: at once", std::nullopt, 0ms},
        {"checked two hours ago", 2h, 22h},
        {"checked two days ago: at once", 48h, 0ms},
        {"last check in the future (clock set back): at once", -3h, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings->lastCheck.reset();
        // For 2h the last check is at now - 2h and the next is due 24h after it, which leaves 22h.
        // For -3h the same sum would give 27h, but a check in the future is expected to count as
        // due at once.
        if (c.lastCheckAgo) settings->lastCheck = now - *c.lastCheckAgo;
        // The timer outlives each updater, so without this delays[0] would still be the first
        // case's delay.
        timer->delays.clear();
        auto updater = make();
        updater->startUpdater();
        ASSERT_EQ(timer->delays.size(), 1u);
        EXPECT_EQ(timer->delays[0], c.expectedDelay);
    }
}

TEST_F(StandardUpdaterTest, StartRules) {
    settings->automatic = false;
    auto updater = make();
    updater->startUpdater();
    EXPECT_TRUE(updater->isStarted());
    EXPECT_TRUE(timer->delays.empty()) << "no background checks while they are off";

    updater->startUpdater();  // a started updater starts again without harm
    EXPECT_TRUE(timer->delays.empty());

    // The updater is already started, so switching on schedules the check itself, without another
    // start.
    updater->setAutomaticallyChecksForUpdates(true);
    EXPECT_EQ(timer->delays.size(), 1u);
    updater->startUpdater();
    EXPECT_EQ(timer->delays.size(), 1u) << "a second start schedules nothing more";

    updater->setAutomaticallyChecksForUpdates(false);
    // Exactly one cancel also shows that the earlier starts and the switching on cancelled
    // nothing.
    EXPECT_EQ(timer->cancels, 1);
    EXPECT_FALSE(timer->pending);
}

TEST_F(StandardUpdaterTest, SwitchingOnBeforeStartingSchedulesNothing) {
    settings->automatic = false;
    auto updater = make();
    updater->setAutomaticallyChecksForUpdates(true);
    EXPECT_TRUE(timer->delays.empty());
    EXPECT_TRUE(settings->automatic.value());
}

TEST_F(StandardUpdaterTest, ABackgroundCheckReadsTheFeedRemembersTheDayAndComesBackADayLater) {
    fetcher->next.body = feedOf({{"1.2.0", ""}});
    auto updater = make();
    updater->startUpdater();
    // The fetcher answers inside fetch(), so the whole check, including its rescheduling, is over
    // when this returns. No drain() is needed, since nothing asserted below goes through the main
    // queue.
    timer->fire();
    EXPECT_EQ(fetcher->urls, std::vector<std::string>{delegate.feed});
    EXPECT_EQ(settings->lastCheck, now);
    // One delay comes from the start and one from the finished check.
    ASSERT_EQ(timer->delays.size(), 2u);
    EXPECT_EQ(timer->delays[1], std::chrono::milliseconds(24h));
}

TEST_F(StandardUpdaterTest, OutcomesOfAFeed) {
    struct Case {
        const char* name;
        std::string body;
        std::shared_ptr<const foundation::Error> fetchError;
        bool userInitiated;
        std::vector<std::string> offered;
        int noUpdate;
        std::size_t errors;
    };
    auto transport = std::make_shared<foundation::Error>("NSURLErrorDomain", -1009, "offline");
    // "1.2" equals the running 1.2.0 because a missing number counts as 0. Version 1.9 is newer,
    // but the delegate allows no channels. An unreadable version only drops its item, so the user
    // hears "up to date", whereas an unreadable feed is an error.
    const Case cases[] = {
        {"newer release, background", feedOf({{"1.3.0", ""}}), nullptr, false, {"1.3.0"}, 0, 0},
        {"newer release, asked", feedOf({{"1.3.0", ""}}), nullptr, true, {"1.3.0"}, 0, 0},
        {"same release, background: silent", feedOf({{"1.2.0", ""}}), nullptr, false, {}, 0, 0},
        {"same release, asked: up to date", feedOf({{"1.2", ""}}), nullptr, true, {}, 1, 0},
        {"older release, asked", feedOf({{"1.1.9", ""}}), nullptr, true, {}, 1, 0},
        {"newer release of another channel only", feedOf({{"1.9", "beta"}}), nullptr, true, {}, 1, 0},
        {"malformed version only, asked", feedOf({{"1.3.0-beta", ""}}), nullptr, true, {}, 1, 0},
        {"malformed feed, background: silent", "<rss><channel>", nullptr, false, {}, 0, 0},
        {"malformed feed, asked: error", "<rss><channel>", nullptr, true, {}, 0, 1},
        {"unreachable, background: silent", "", transport, false, {}, 0, 0},
        {"unreachable, asked: error", "", transport, true, {}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *driver = testing::RecordingDriver();
        // The fakes keep their addresses and only their contents are replaced, because every
        // updater made here receives the same pointers.
        fetcher->next = {c.body, c.fetchError};
        auto updater = make();
        updater->startUpdater();
        if (c.userInitiated) {
            // Drops the background check that the start scheduled, leaving the user's check as the
            // only one.
            timer->pending = nullptr;
            updater->checkForUpdates();
        } else {
            // Runs the work whatever its delay: after the first case a last check is remembered,
            // so later starts no longer schedule at once.
            timer->fire();
        }
        EXPECT_TRUE(driver->offered.empty() && driver->noUpdate == 0 && driver->errors.empty())
            << "the outcome is shown on the main queue only";
        drain();
        EXPECT_EQ(driver->offered, c.offered);
        EXPECT_EQ(driver->noUpdate, c.noUpdate);
        EXPECT_EQ(driver->errors.size(), c.errors);
        // The fresh driver accepts offers, so each offered version must lead to one page.
        EXPECT_EQ(driver->pages.size(), c.offered.size()) << "an accepted offer opens its page";
    }
}

TEST_F(StandardUpdaterTest, ADeclinedOfferOpensNothing) {
    fetcher->next.body = feedOf({{"2.0", ""}});
    driver->acceptOffer = false;
    auto updater = make();
    // A check the user asks for needs no startUpdater() first.
    updater->checkForUpdates();
    drain();
    EXPECT_EQ(driver->offered, std::vector<std::string>{"2.0"});
    EXPECT_TRUE(driver->pages.empty());
}

TEST_F(StandardUpdaterTest, ADownloadPageThatIsNotAWebAddressIsReportedNotOpened) {
    // Written by hand because feedOf() gives every item an https link.
    fetcher->next.body =
        R"(<rss><channel><item><version>2.0</version><link>file:///usr/bin/xterm</link></item>
        </channel></rss>)";
    auto updater = make();
    updater->checkForUpdates();
    drain();
    // The driver notes the address before judging it, so it is listed here although the driver
    // answered false; that answer is what becomes the single error.
    EXPECT_EQ(driver->pages, std::vector<std::string>{"file:///usr/bin/xterm"});
    EXPECT_EQ(driver->errors.size(), 1u);
}

TEST_F(StandardUpdaterTest, AnOutcomeArrivingAfterTheUpdaterIsGoneIsDropped) {
    fetcher->next.body = feedOf({{"2.0", ""}});
    // The temporary updater dies at the end of this statement, while its outcome still waits in
    // the fixture's queue. Work that kept the updater alive, or used it without checking, would
    // show up in the drain.
    make()->checkForUpdates();
    drain();
    EXPECT_TRUE(driver->offered.empty());
}

}  // namespace
}  // namespace platform::update
