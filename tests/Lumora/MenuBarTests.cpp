// The menu panel: its rows signed in and signed out, the row actions through the desktop's
// services, the full synchronisation behind its confirmation, and screenshots of the panel.

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtGui/QImage>
#include <QtGui/QKeyEvent>
#include <QtGui/QShortcut>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QMenu>

#include "Domain/Partner/GetPartnerURLError.h"
#include "Feature/Sync/ForcedSyncButton.h"
#include "MenuTestSupport.h"
#include "Presentation/MenuBarPanel.h"
#include "Presentation/MenuItemModels.h"
#include "SystemLog/LogFiles.h"
#include "TesselDesign/SpaceUsageCategoryView.h"
#include "TesselDesign/SpaceUsageView.h"

namespace tessel::testing {
namespace {

class MenuBarTest : public MenuFixture {
protected:
    // Finds a row by its Qt object name, which does not change with the translation or the
    // edition's name. A missing row is recorded with EXPECT_NE because the ASSERT macros need a
    // function returning void; the caller then receives null.
    QAbstractButton* row(TesselMenuBarContentView& content, const char* name) {
        auto* button = content.findChild<QAbstractButton*>(QString::fromLatin1(name));
        EXPECT_NE(button, nullptr) << name;
        return button;
    }
    // Read from the registry, so expected titles follow whichever edition record SetUp installed.
    std::string appName() { return ServiceRegistry::shared().get<AppEnvironmentKey>()->appName(); }
};

TEST_F(MenuBarTest, RowsSignedInAndSignedOut) {
    AppState appState;
    TesselMenuBarContentView content(appState);
    const QString name = QString::fromStdString(appName());
    EXPECT_EQ(content.visibleRowTitles(), (QStringList{"Connect", "Preferences…", "-", "Quit"}));

    appState.setIsLoggedIn(true);
    EXPECT_EQ(content.visibleRowTitles(),
              (QStringList{"Open the " + name + " folder", "Go to the " + name + " website", "-", "[Storage]",
                           "Empty trash", "-", "Refresh the " + name + " folder", "Preferences…", "-",
                           "Send feedback", "Notification Center", "-", "Quit"}));

    // Alt held shows the log-folder row above the divider; released, it goes again.
    QKeyEvent altDown(QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier);
    QCoreApplication::sendEvent(&content, &altDown);
    // The signed-in list has 13 entries, and index 11 is the divider before "Quit". With Alt held,
    // the log-folder row takes index 11 and pushes the divider to 12, so mid(11) covers just the
    // part that changes.
    EXPECT_EQ(content.visibleRowTitles().mid(11), (QStringList{"Open Log Folder", "-", "Quit"}));
    QKeyEvent altUp(QEvent::KeyRelease, Qt::Key_Alt, Qt::NoModifier);
    QCoreApplication::sendEvent(&content, &altUp);
    EXPECT_EQ(content.visibleRowTitles().mid(11), (QStringList{"-", "Quit"}));
}

TEST_F(MenuBarTest, RowsOpenTheirWindowsPagesAndFolders) {
    AppState appState;
    appState.setIsLoggedIn(true);
    TesselMenuBarContentView content(appState);
    int stepsAside = 0;
    QObject::connect(&content, &TesselMenuBarContentView::actionTriggered, [&] { ++stepsAside; });

    row(content, "NotificationCenterMenuButton")->click();
    row(content, "PreferencesMenuContentView")->click();
    EXPECT_EQ(windows->opened, (std::vector<std::string>{"transferCenter", "settings"}));

    row(content, "MenuOpenWebsiteButton")->click();
    ASSERT_EQ(opener->opened.size(), 1u);
    EXPECT_EQ(opener->opened[0], ServiceRegistry::shared().get<AppEnvironmentKey>()->webHomeURL());

    fileProvider->root = "/srv/replica";
    row(content, "MenuOpenFolderButton")->click();
    // Finding the folder is a task, so its outcome shows only after drain(). The window and
    // website rows above have acted by the time click() returns.
    drain();
    EXPECT_EQ(opener->folders, (std::vector<std::filesystem::path>{"/srv/replica"}));

    fileProvider->rootError =
        errorOf(platform::foundation::Error("NSFileProviderErrorDomain", -1004, "gone"));
    row(content, "MenuOpenFolderButton")->click();
    drain();
    EXPECT_EQ(errors->messages.size(), 1u) << "any failure to find the folder is shown";

    row(content, "QuitButton")->click();
    EXPECT_EQ(terminator->terminations, 1);
    // Six clicks so far: two windows, the website, the folder twice and "Quit". The folder click
    // that failed counts too, so the signal does not depend on the action's success.
    EXPECT_EQ(stepsAside, 6);

    // Ctrl+Q anywhere in the panel's window quits as the row does.
    auto* quitShortcut = content.findChild<QShortcut*>();
    ASSERT_NE(quitShortcut, nullptr);
    EXPECT_EQ(quitShortcut->key(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    EXPECT_EQ(quitShortcut->context(), Qt::WindowShortcut);
    // Emitting the signal directly tests the connection without needing a focused window to
    // receive the key press. The key and the context are therefore checked separately above.
    emit quitShortcut->activated();
    EXPECT_EQ(terminator->terminations, 2);

    appState.setIsLoggedIn(false);
    row(content, "OnBoardingButton")->click();
    // The list still holds the two windows opened earlier, so only its last entry is compared.
    EXPECT_EQ(windows->opened.back(), "onboarding");
}

TEST_F(MenuBarTest, FeedbackOpensEachLoadedAddressAndOnlyWebAddresses) {
    AppState appState;
    appState.setIsLoggedIn(true);
    TesselMenuBarContentView content(appState);
    auto* feedback = row(content, "MenuSupportButton");

    feedback->click();
    drain();
    feedback->click();
    drain();
    EXPECT_EQ(opener->opened, (std::vector<std::string>{supportURL->address, supportURL->address}))
        << "the same address opens on every click";

    struct Case {
        const char* name;
        std::string address;
        bool opened;
    };
    // The https case is covered by the two clicks above, which use the double's default address.
    // The last two rows load without an error, so it is the address itself that must keep them
    // from being opened.
    const Case cases[] = {
        {"http with a host", "http://support.example.com/", true},
        {"a local file", "file:///etc/passwd", false},
        {"a custom handler", "lumora-cmd://run", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        opener->opened.clear();
        supportURL->address = c.address;
        feedback->click();
        drain();
        EXPECT_EQ(opener->opened.size(), c.opened ? 1u : 0u);
    }

    opener->opened.clear();
    supportURL->error = errorOf(GetPartnerURLError(GetPartnerURLError::missingSupportURL));
    feedback->click();
    drain();
    EXPECT_TRUE(opener->opened.empty());
    // The messages are not cleared anywhere in this test, so a count of one also shows that the
    // refused addresses above raised no alert.
    EXPECT_EQ(errors->messages.size(), 1u) << "a partner without a support page is reported";
    // Earlier loads succeeded, so this checks that a failed load leaves no previous address
    // behind.
    EXPECT_FALSE(content.viewModel().url().has_value());

    supportURL->error = errorOf(platform::http::HttpError::explicitlyCancelled());
    feedback->click();
    drain();
    EXPECT_EQ(errors->messages.size(), 1u) << "a cancelled load is not";
}

TEST_F(MenuBarTest, OneUpgradeCheckPerOpeningTheLatestAlone) {
    AppState appState;
    TesselMenuBarContentView content(appState);
    // Both checks are held in the gate and both will fail with 500. A single alert at the end can
    // then only mean that one of the two failures was dropped.
    upgrade->gated = true;
    upgrade->error = httpStatus(500);
    appState.setIsMenuPresented(true);
    // Wait until the first check is inside the gate before reopening. Otherwise the second could
    // arrive first, and the gate's numbers 0 and 1 would no longer match the order of the
    // openings.
    upgrade->gate.waitForEntries(1);
    appState.setIsMenuPresented(false);
    appState.setIsMenuPresented(true);
    upgrade->gate.waitForEntries(2);
    EXPECT_EQ(upgrade->calls, 2) << "one check per opening, none on closing";
    upgrade->gate.release(0);
    upgrade->gate.release(1);
    drain();
    EXPECT_EQ(errors->messages.size(), 1u) << "the overtaken check reports nothing";

    struct Case {
        const char* name;
        std::exception_ptr error;
        std::size_t alerts;
        bool available;
    };
    // The order matters: the first row has no error and sets the flag to true, and the three
    // failures after it must leave it so. Of those, only the 502 raises an alert; being offline
    // and a 403 stay silent.
    const Case cases[] = {
        {"an offer", nullptr, 0, true},
        {"offline", offline(), 0, true},
        {"signed out", httpStatus(403), 0, true},
        {"a server error", httpStatus(502), 1, true},
    };
    upgrade->gated = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errors->messages.clear();
        upgrade->error = c.error;
        // The menu is not closed between rows, so setting true while it is already true has to
        // start a check as well. The alert expected for the 502 row depends on it.
        appState.setIsMenuPresented(true);
        drain();
        EXPECT_EQ(errors->messages.size(), c.alerts);
        EXPECT_EQ(content.viewModel().isPartnerUpgradeAvailable(), c.available) << "a failure keeps the flag";
    }
}

TEST_F(MenuBarTest, ForcedSynchronisation) {
    struct Case {
        const char* name;
        bool confirmed;
        std::exception_ptr error;
        int requests;
        std::size_t alerts;
    };
    const Case cases[] = {
        {"a refused confirmation sends nothing", false, nullptr, 0, 0},
        {"a confirmed one asks for a full synchronisation", true, nullptr, 1, 0},
        {"offline shows nothing", true, offline(), 1, 0},
        {"another failure is shown", true, httpStatus(500), 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fileProvider->calls = 0;
        // Calls that are not gated all read entry 0, so a single entry decides the row's outcome.
        // A null pointer there means that the request succeeds.
        fileProvider->errors = {c.error};
        errors->messages.clear();
        confirmer->asked.clear();
        confirmer->answer = c.confirmed;
        ForcedSyncButton button;
        EXPECT_EQ(button.text().toStdString(), "Refresh the " + appName() + " folder");
        button.forceSync();
        drain();
        // The question is asked once in every row, also when the answer is no. An ASSERT is needed
        // because the lines below read the first entry.
        ASSERT_EQ(confirmer->asked.size(), 1u);
        EXPECT_EQ(confirmer->asked[0].message, "Are you sure you want to start a full synchronisation?");
        EXPECT_EQ(confirmer->asked[0].informativeText, "This background process is time consuming");
        EXPECT_EQ(confirmer->asked[0].firstButton, "Synchronize");
        EXPECT_EQ(confirmer->asked[0].secondButton, "Cancel");
        EXPECT_EQ(fileProvider->calls, c.requests);
        EXPECT_EQ(errors->messages.size(), c.alerts);
        // A task exists only after a confirmation; refusing leaves the new button's task null.
        EXPECT_EQ(button.task() != nullptr, c.confirmed);
    }
}

TEST_F(MenuBarTest, ASecondForcedSynchronisationCancelsTheFirst) {
    fileProvider->gated = true;
    // The entries go by arrival: request 0 fails with 500 and request 1 succeeds. An alert could
    // therefore come only from the first, cancelled request.
    fileProvider->errors = {httpStatus(500), nullptr};
    confirmer->answer = true;
    ForcedSyncButton button;
    button.forceSync();
    // The first request must already be inside the service when the second click comes, so that a
    // running request is cancelled and not one that has yet to start.
    fileProvider->gate.waitForEntries(1);
    auto first = button.task();
    button.forceSync();
    // Cancelling only marks the task here. Its request is still blocked in the gate and goes on to
    // throw once released.
    EXPECT_TRUE(first->isCancelled());
    EXPECT_NE(button.task(), first);
    // The first request is let go before waiting for the second to arrive, so the test does not
    // hang if requests run one after another.
    fileProvider->gate.release(0);
    fileProvider->gate.waitForEntries(2);
    fileProvider->gate.release(1);
    drain();
    // The cancelled request still counts, because it reached the service and ran to its end.
    EXPECT_EQ(fileProvider->calls, 2);
    EXPECT_TRUE(errors->messages.empty()) << "the cancelled request's failure is not shown";
    EXPECT_FALSE(button.task()->isCancelled());
}

TEST_F(MenuBarTest, LogFoldersOfEachExecutable) {
    AppState appState;
    TesselMenuBarContentView content(appState);
    const auto state = platform::systemlog::userStateFolder();
    ASSERT_TRUE(state);
    const auto base = *state / appName();
    MenuOpenLogFolderModel model;
    EXPECT_EQ(model.logFolder(MenuOpenLogFolderModel::Executable::application), base / "lumora" / "Logs");
    EXPECT_EQ(model.logFolder(MenuOpenLogFolderModel::Executable::extension),
              base / "lumora-extension" / "Logs");

    const auto actions = content.logFolderMenu().actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), "Application");
    EXPECT_EQ(actions[1]->text(), "Extension");
    // Triggered in the reverse of the menu's order, so the recorded folders show that each action
    // opens its own and not simply the next in a fixed sequence.
    actions[1]->trigger();
    actions[0]->trigger();
    EXPECT_EQ(opener->folders, (std::vector<std::filesystem::path>{base / "lumora-extension" / "Logs",
                                                                   base / "lumora" / "Logs"}));
}

TEST(MenuBarPanelPlacementTest, StaysWholeOnTheScreen) {
    // QRect::right() is 1279 for this screen, one less than left plus width. The expected 1022
    // below therefore catches a placement that is off by one at the edge.
    const QRect screen(0, 0, 1280, 800);
    const QSize panel(258, 400);
    struct Case {
        const char* name;
        QPoint anchor;
        QPoint expected;
    };
    // The arithmetic, row by row: 100 + 258 and 24 + 400 both fit, so the anchor is kept. 1270 +
    // 258 = 1528 passes 1280, so x becomes 1280 - 258 = 1022. 780 + 400 = 1180 passes 800, so the
    // panel's bottom goes to the anchor and y becomes 780 - 400 = 380. Negative coordinates are
    // raised to 0.
    const Case cases[] = {
        {"below and right of a top-left icon", {100, 24}, {100, 24}},
        {"pulled left at the right edge", {1270, 24}, {1022, 24}},
        {"opened upwards from a bottom panel", {600, 780}, {600, 380}},
        {"inside when the pointer is off screen", {-50, -50}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MenuBarPanel::placement(c.anchor, panel, screen), c.expected);
    }
}

// Writes the panel to a PNG beside the test binary's working folder, for a person to look at.
QImage screenshot(MenuBarPanel& panel, const char* name) {
    // toggle() opens only a hidden panel, so the caller must pass it closed; the hide() at the end
    // leaves it ready for the next call.
    panel.toggle(QPoint(40, 30));
    MenuFixture::drain();
    auto* gauge = panel.findChild<design::SpaceUsageView*>();
    // Wait for the gauge to come to rest, so the picture shows the final figures and not a moment
    // of the animation.
    MenuFixture::runUntil([&] { return !gauge->isAnimating(); });
    // An entry narrower than its size hint would have its text cut off in the panel.
    for (auto* entry : panel.findChildren<design::SpaceUsageCategoryView*>())
        EXPECT_GE(entry->width(), entry->sizeHint().width()) << entry->label().toStdString();
    const QImage image = panel.grab().toImage();
    // QImage::save() does not create missing folders, so the folder is made first.
    QDir().mkpath(QStringLiteral("screenshots"));
    image.save(QStringLiteral("screenshots/%1.png").arg(QString::fromLatin1(name)));
    panel.hide();
    return image;
}

TEST_F(MenuBarTest, PanelScreenshotsSignedInAndSignedOut) {
    // 1 << 30 is 1073741824 bytes, or 1 GiB. The 64-bit cast is needed because 20 times that is
    // 21474836480, beyond the range of a 32-bit int.
    spaceUsage->answers = {
        {1 * (std::int64_t(1) << 30), 20 * (std::int64_t(1) << 30), 5 * (std::int64_t(1) << 30)}};
    AppState appState;
    MenuBarPanel panel(appState);
    const QImage signedOut = screenshot(panel, "menu-signed-out");
    EXPECT_EQ(panel.content().width(), TesselMenuBarContentView::kWidth);
    EXPECT_FALSE(appState.isMenuPresented());

    appState.setIsLoggedIn(true);
    panel.toggle(QPoint(40, 30));
    EXPECT_TRUE(appState.isMenuPresented());
    drain();  // the storage figures of this opening
    // The counter is never reset, so a value of one also shows that the signed-out opening above
    // asked for no figures.
    EXPECT_EQ(spaceUsage->calls, 1) << "one refresh per opening";
    // Without this, the toggle() inside screenshot() would close the panel instead of opening it.
    panel.hide();
    const QImage signedIn = screenshot(panel, "menu-signed-in");
    EXPECT_EQ(panel.content().width(), TesselMenuBarContentView::kWidth);
    EXPECT_GT(signedIn.height(), signedOut.height());
    // The panel and the state are locals and are gone before TearDown drains, so outstanding
    // outcomes are delivered here, while both still exist.
    drain();
}

TEST_F(MenuBarTest, OpeningThePanelReappliesTheTaskBarPolicy) {
    // Something left the application regular with no ordinary window open; opening the menu puts
    // it back to tray-only.
    auto app = std::static_pointer_cast<platform::ui::QtApplication>(
        ServiceRegistry::shared().get<ApplicationKey>());
    using platform::application::ActivationPolicy;
    app->setActivationPolicy(ActivationPolicy::regular);
    AppState appState;
    drain();
    // Set to regular a second time, after the work queued by the state's construction has run.
    // Otherwise that work, and not the opening of the panel, could be what restores the accessory
    // policy.
    app->setActivationPolicy(ActivationPolicy::regular);
    MenuBarPanel panel(appState);
    panel.toggle(QPoint(40, 30));
    EXPECT_TRUE(processEventsUntil([&] { return app->activationPolicy() == ActivationPolicy::accessory; }));
    panel.hide();
    EXPECT_FALSE(appState.isMenuPresented());
    drain();
}

}  // namespace
}  // namespace tessel::testing
