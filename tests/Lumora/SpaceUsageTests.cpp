// The storage figures: their maths, the legend, what the gauge draws, overlapping refreshes and
// the failures the block shows or keeps quiet.

#include <gtest/gtest.h>

#include "Domain/Partner/GetPartnerURLError.h"
#include "Feature/SpaceUsage/MenuEmptyBinButton.h"
#include "Feature/SpaceUsage/MenuSpaceUsageView.h"
#include "Feature/SpaceUsage/SpaceUsageViewModel.h"
#include "MenuTestSupport.h"
#include "Presentation/AlertGate.h"
#include "TesselDesign/SpaceUsageCategoriesView.h"
#include "TesselDesign/SpaceUsageCategoryView.h"
#include "TesselDesign/SpaceUsageView.h"
#include "WindowTestSupport.h"

namespace tessel::testing {
namespace {

// Made from a 64-bit one, so products such as 31 * GiB do not overflow a 32-bit int.
constexpr std::int64_t GiB = std::int64_t(1) << 30;

using Legend = std::vector<std::pair<std::string, std::string>>;

// Reduces the categories to pairs of id and formatted size, in display order, so a whole legend
// can be compared at once.
Legend legendOf(const SpaceUsageViewModel& model) {
    Legend legend;
    for (const auto& category : model.categories())
        legend.emplace_back(category.id.toStdString(), category.spaceUsed.toStdString());
    return legend;
}

TEST(SpaceUsageMathsTest, FiguresLegendAndBarFromOneAnswer) {
    struct Case {
        const char* name;
        SpaceUsage usage;  // bin, max, used
        // The service counts the bin inside its used figure, so the model subtracts it: 5 GiB used
        // with 1 GiB in the bin gives 4 GiB. A total of zero means no quota, and then the legend
        // has no "Available" entry.
        std::int64_t used, bin, total;
        Legend legend;
        design::SpaceUsageBarFractions bar;
    };
    // With a quota each share is divided by it: 4/20 = 0.2 and 1/20 = 0.05. Without one the two
    // shares split half the bar: 3/4 of 0.5 = 0.375 and 1/4 of 0.5 = 0.125. Out-of-range values
    // are cut, used space first: 30/20 becomes 1 and leaves 0 for the bin, while 8/10 leaves only
    // 0.2 of the bin's own 0.8. "Available" is the quota less the service's used figure, 20 - 5 =
    // 15, and never goes below zero.
    const Case cases[] = {
        {"a quota: used, bin and available add up to it",
         {1 * GiB, 20 * GiB, 5 * GiB},
         4 * GiB,
         1 * GiB,
         20 * GiB,
         {{"Used", "4 GB"}, {"Trash", "1 GB"}, {"Available", "15 GB"}},
         {0.2, 0.05}},
        {"no quota: files and bin fill half the bar",
         {1 * GiB, 0, 4 * GiB},
         3 * GiB,
         1 * GiB,
         0,
         {{"Used", "3 GB"}, {"Trash", "1 GB"}},
         {0.375, 0.125}},
        {"nothing stored and no quota",
         {0, 0, 0},
         0,
         0,
         0,
         {{"Used", "Zero KB"}, {"Trash", "Zero KB"}},
         {0, 0}},
        {"a bin larger than the used space draws no negative part",
         {2 * GiB, 10 * GiB, 1 * GiB},
         -1 * GiB,
         2 * GiB,
         10 * GiB,
         {{"Used", "Zero KB"}, {"Trash", "2 GB"}, {"Available", "9 GB"}},
         {0, 0.2}},
        {"use beyond the quota never passes the end of the bar",
         {1 * GiB, 20 * GiB, 31 * GiB},
         30 * GiB,
         1 * GiB,
         20 * GiB,
         {{"Used", "30 GB"}, {"Trash", "1 GB"}, {"Available", "Zero KB"}},
         {1, 0}},
        {"a bin filling the rest of a full quota is cut at the end of the bar",
         {8 * GiB, 10 * GiB, 16 * GiB},
         8 * GiB,
         8 * GiB,
         10 * GiB,
         {{"Used", "8 GB"}, {"Trash", "8 GB"}, {"Available", "Zero KB"}},
         {0.8, 0.2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpaceUsageViewModel model;
        model.apply(c.usage);
        EXPECT_EQ(model.usedSpace(), c.used);
        EXPECT_EQ(model.binSpace(), c.bin);
        EXPECT_EQ(model.totalSpace(), c.total);
        EXPECT_EQ(legendOf(model), c.legend);
        // The bar is given the model's raw figures, including the negative one of the oversized
        // bin, so the cutting is done in this function and not in the model.
        const auto bar =
            design::spaceUsageBarFractions(model.usedSpace(), model.binSpace(), model.totalSpace());
        EXPECT_NEAR(bar.used, c.bar.used, 1e-9);
        EXPECT_NEAR(bar.bin, c.bar.bin, 1e-9);
        EXPECT_GE(bar.used, 0);
        EXPECT_GE(bar.bin, 0);
        // The small margin allows for rounding when two fractions such as 0.8 and 0.2 are added.
        EXPECT_LE(bar.used + bar.bin, 1 + 1e-12);
    }
}

class SpaceUsageRefreshTest : public MenuFixture {};

TEST_F(SpaceUsageRefreshTest, AnOlderAnswerNeverOverwritesANewerOne) {
    // A gated service holds every request until the test releases it by its index, which lets the
    // answers come back in a chosen order.
    spaceUsage->gated = true;
    spaceUsage->answers = {{0, 10 * GiB, 1 * GiB}, {0, 10 * GiB, 2 * GiB}};
    SpaceUsageViewModel model;
    int completions = 0;
    model.refresh([&](std::exception_ptr) { ++completions; });
    // The first request must be waiting at the gate before the second starts; otherwise index 0
    // and index 1 could be swapped.
    spaceUsage->gate.waitForEntries(1);
    model.refresh([&](std::exception_ptr) { ++completions; });
    spaceUsage->gate.waitForEntries(2);

    // The newer request answers first, the older one after it.
    spaceUsage->gate.release(1);
    runUntil([&] { return completions == 1; });
    EXPECT_EQ(model.usedSpace(), 2 * GiB);
    spaceUsage->gate.release(0);
    drain();
    // The outdated refresh still calls its completion; only its figures are dropped.
    EXPECT_EQ(completions, 2);
    EXPECT_EQ(model.usedSpace(), 2 * GiB) << "the answer of the refresh started last stays";
}

TEST_F(SpaceUsageRefreshTest, AFailedRefreshKeepsTheFigures) {
    SpaceUsageViewModel model;
    model.apply({1 * GiB, 20 * GiB, 5 * GiB});
    // The figures applied above are 5 - 1 = 4 GiB used. The failing refresh has to report its
    // error and leave them alone.
    spaceUsage->error = httpStatus(500);
    std::exception_ptr reported;
    model.refresh([&](std::exception_ptr error) { reported = error; });
    drain();
    EXPECT_TRUE(reported);
    EXPECT_EQ(model.usedSpace(), 4 * GiB);
    // Three entries means the quota legend is still there, not just the used figure.
    EXPECT_EQ(legendOf(model).size(), 3u);
}

TEST(AlertFilterTest, ExpectedFailuresAreNotShown) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        // True means the failure is kept quiet. Lost connections, timeouts, cancellations and
        // missing sign-ins are expected; other HTTP errors and exceptions that are not platform
        // errors are shown.
        bool expected;
    };
    const Case cases[] = {
        {"no connection", offline(), true},
        {"timed out",
         errorOf(platform::foundation::makeURLError(platform::foundation::urlerror::kTimedOut, "slow")),
         true},
        {"cancelled by the client", errorOf(platform::http::HttpError::explicitlyCancelled()), true},
        {"cancelled task", errorOf(platform::foundation::CancellationError()), true},
        {"401", httpStatus(401), true},
        {"403", httpStatus(403), true},
        {"not authenticated for the host",
         errorOf(platform::foundation::Error("NSFileProviderErrorDomain", -1000, "")), true},
        {"server error", httpStatus(500), false},
        {"not found", httpStatus(404), false},
        {"no support address", errorOf(GetPartnerURLError(GetPartnerURLError::missingSupportURL)), false},
        {"not an error object", errorOf(std::runtime_error("broken")), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isExpectedFailure(c.error), c.expected);
    }
}

TEST_F(SpaceUsageRefreshTest, ShowingTheBlockRefreshesOnceAndShowsOnlyUnexpectedFailures) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool shown;
    };
    const Case cases[] = {
        {"offline", offline(), false},
        {"signed out", httpStatus(401), false},
        {"server error", httpStatus(500), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Messages and call counts live in the fixture's doubles, so they are reset for each row;
        // the model and the block are new each time.
        errors->messages.clear();
        spaceUsage->calls = 0;
        spaceUsage->error = c.error;
        SpaceUsageViewModel model;
        model.apply({1 * GiB, 20 * GiB, 5 * GiB});
        // The block works on the model by reference, so the model is declared first and destroyed
        // last.
        MenuSpaceUsageView block(model);
        // Showing the block is what starts the refresh; nothing else in the row asks for one.
        block.show();
        drain();
        EXPECT_EQ(spaceUsage->calls, 1);
        EXPECT_EQ(errors->messages.size(), c.shown ? 1u : 0u);
        // All three rows fail, so the figures from before the refresh must survive whether or not
        // an alert appeared.
        EXPECT_EQ(model.usedSpace(), 4 * GiB);
    }
}

TEST_F(SpaceUsageRefreshTest, OnlyOneAlertAtATime) {
    // A second failure arriving while the first alert is open (its modal loop runs the queue).
    class NestingPresenter final : public platform::ui::ErrorPresenter {
    public:
        void presentError(const std::string& message, const std::string&) override {
            messages.push_back(message);
            // Reports again from inside the first alert. The size check limits this to one nested
            // call, so a gate that let it through would give two messages instead of endless
            // recursion.
            if (messages.size() == 1) AlertGate::shared().presentError(httpStatus(500));
        }
        std::vector<std::string> messages;
    };
    auto presenter = std::make_shared<NestingPresenter>();
    // Takes the place of the fixture's presenter for this test, so the alerts are counted here and
    // not in errors.
    ServiceRegistry::shared().install<ErrorPresenterKey>(presenter);
    AlertGate::shared().presentError(httpStatus(404));
    // The nested failure is dropped, not queued for later.
    EXPECT_EQ(presenter->messages.size(), 1u);
    EXPECT_FALSE(AlertGate::shared().isPresenting());
    confirmer->answer = true;
    // Alerts and confirmations pass through the same gate, so a gate left closed by the alert
    // would make this return false.
    EXPECT_TRUE(AlertGate::shared().confirm({"go?", "", "Go", "Stop"})) << "the gate opens again afterwards";
}

TEST_F(SpaceUsageRefreshTest, EmptyingTheBin) {
    struct Case {
        const char* name;
        bool confirmed;
        std::exception_ptr error;
        // Counts attempts, so a deletion that fails still counts as one. The figures are refreshed
        // only after a deletion that worked.
        int deletions;
        int refreshes;
        std::size_t alerts;
    };
    const Case cases[] = {
        {"a refused confirmation sends nothing", false, nullptr, 0, 0, 0},
        {"a confirmed one empties and refreshes once", true, nullptr, 1, 1, 0},
        {"offline: no alert, no refresh", true, offline(), 1, 0, 0},
        {"signed out: no alert, no refresh", true, httpStatus(403), 1, 0, 0},
        {"another failure is shown", true, httpStatus(500), 1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emptyBin->calls = 0;
        emptyBin->error = c.error;
        spaceUsage->calls = 0;
        errors->messages.clear();
        confirmer->asked.clear();
        confirmer->answer = c.confirmed;
        SpaceUsageViewModel model;
        MenuEmptyBinButton button(model);
        // Called directly instead of through a mouse click. The confirmation comes first, and
        // drain() then lets the deletion and any refresh finish.
        button.emptyBin();
        drain();
        // Fatal on purpose, because the next lines read the first question.
        ASSERT_EQ(confirmer->asked.size(), 1u);
        EXPECT_EQ(confirmer->asked[0].message,
                  "Are you sure you want to permanently erase the items in the Trash?");
        EXPECT_EQ(confirmer->asked[0].informativeText, "You can\u2019t undo this action.");
        EXPECT_EQ(confirmer->asked[0].firstButton, "Empty trash");
        EXPECT_EQ(confirmer->asked[0].secondButton, "Cancel");
        EXPECT_EQ(emptyBin->calls, c.deletions);
        EXPECT_EQ(spaceUsage->calls, c.refreshes);
        EXPECT_EQ(errors->messages.size(), c.alerts);
    }
}

// The panel opens on the figures of its last opening; the refresh it starts brings new ones
// while it is on screen, and the legend's new entries must show at once, whole.
TEST_F(SpaceUsageRefreshTest, TheLegendShowsTheFiguresThatArriveWhileTheBlockIsOnScreen) {
    SpaceUsageViewModel model;
    model.apply({1 * GiB, 0, 5 * GiB});  // no quota: "Used" and "Trash"
    // The answer brings a quota where there was none, so the legend has to grow from two entries
    // to three while it is visible.
    spaceUsage->answers = {{2 * GiB, 20 * GiB, 7 * GiB}};
    MenuSpaceUsageView block(model);
    // The block gets its on-screen size, because the checks below are about what fits inside it.
    block.resize(256, MenuSpaceUsageView::kHeight);
    block.show();
    drain();
    ASSERT_EQ(model.categories().size(), 3u) << "the refresh brought the quota's figures";

    auto& legend = block.spaceUsageView().categoriesView();
    const auto entries = legend.findChildren<design::SpaceUsageCategoryView*>();
    // Exactly three also rules out entries of the old two-part legend left behind as children.
    ASSERT_EQ(entries.size(), 3);
    for (auto* entry : entries) {
        SCOPED_TRACE(entry->objectName().toStdString());
        EXPECT_TRUE(entry->isVisible());
        EXPECT_GE(legend.height(), entry->sizeHint().height()) << "the legend is tall enough for its entries";
        // visibleRegion() is clipped by the parent widgets, so it matches the entry's size only
        // when no edge is cut off.
        EXPECT_EQ(entry->visibleRegion().boundingRect().size(), entry->size()) << "drawn whole";
    }
    testing::writeScreenshot(block, "space-usage-refreshed-while-open");
}

TEST_F(SpaceUsageRefreshTest, TheGaugeDrawsClampedSharesOfTheRawFigures) {
    SpaceUsageViewModel model;
    model.apply({2 * GiB, 10 * GiB, 1 * GiB});  // a bin larger than the used space
    MenuSpaceUsageView block(model);
    // The model holds 1 - 2 = -1 GiB used. The gauge draws that as 0, and the bin as 2/10 = 0.2.
    const auto shown = block.spaceUsageView().shownFractions();
    EXPECT_EQ(shown.used, 0);
    EXPECT_NEAR(shown.bin, 0.2, 1e-9);
    EXPECT_EQ(model.usedSpace(), -1 * GiB) << "the model keeps the service's figures";
}

}  // namespace
}  // namespace tessel::testing
