/*
 * Exercises the account settings tab through its own widgets: the name and address labels and the
 * unlink button. Each test first sets the fixture's shared doubles (stored configuration,
 * confirmer, unlink call, terminator, error list), then shows a view, which starts a load. Results
 * arrive through the event loop, so the tests pump events until a signal or a counter reports the
 * outcome and only then compare.
 */
#include <gtest/gtest.h>

#include <QtWidgets/QLabel>

#include "Feature/Settings/AccountView.h"
#include "WindowTestSupport.h"

namespace tessel {
namespace {

class AccountTest : public testing::WindowFixture {
protected:
    // Shows the tab and waits for its first load.
    std::unique_ptr<AccountView> shownView() {
        auto view = std::make_unique<AccountView>();
        bool loaded = false;
        // Connected before show(), so a load that finishes at once is still noticed.
        auto connection =
            QObject::connect(&view->viewModel(), &AccountViewModel::loaded, [&] { loaded = true; });
        view->show();
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void; after a
        // timeout the view is still returned.
        EXPECT_TRUE(testing::processEventsUntil([&] { return loaded; }));
        // The lambda refers to a local of this function while the view lives on, so a later load
        // would write to a dead variable if the connection stayed.
        QObject::disconnect(connection);
        return view;
    }
};

TEST_F(AccountTest, TheCardShowsTheAccountOrWhyItCannot) {
    struct Case {
        const char* name;
        std::optional<std::string> userName;
        std::optional<std::string> userMail;
        bool fails;
        const char* firstLine;
        const char* secondLine;
    };
    // A name without an address, or the reverse, counts as an error: the message takes the name's
    // label and the address label stays empty.
    const Case cases[] = {
        {"both known", "Camille Dupré", "camille@example.com", false, "Camille Dupré",
         "(camille@example.com)"},
        {"no address", "Camille Dupré", std::nullopt, false, "Connexion error", ""},
        {"no name", std::nullopt, "camille@example.com", false, "Connexion error", ""},
        {"nothing stored and no connection", std::nullopt, std::nullopt, true,
         "Error while getting account parameters on server", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared by all the cases, so the previous configuration is dropped first;
        // a failing case leaves it empty.
        rootConfiguration->configuration.reset();
        if (!c.fails) {
            rootConfiguration->configuration = RootConfiguration{};
            rootConfiguration->configuration->userName = c.userName;
            rootConfiguration->configuration->userMail = c.userMail;
        }
        auto view = shownView();
        EXPECT_EQ(view->userNameLabel()->text().toStdString(), c.firstLine);
        EXPECT_EQ(view->emailLabel()->text().toStdString(), c.secondLine);
    }
}

TEST_F(AccountTest, EveryAppearanceLoadsAgain) {
    rootConfiguration->configuration = RootConfiguration{};
    rootConfiguration->configuration->userName = "Before";
    rootConfiguration->configuration->userMail = "before@example.com";
    auto view = shownView();
    ASSERT_EQ(view->userNameLabel()->text(), "Before");

    // Showing a widget that is already visible does nothing, so it must be hidden for the next
    // show() to load again.
    view->hide();
    rootConfiguration->configuration->userName = "After";
    bool loaded = false;
    QObject::connect(&view->viewModel(), &AccountViewModel::loaded, [&] { loaded = true; });
    view->show();
    ASSERT_TRUE(testing::processEventsUntil([&] { return loaded; }));
    EXPECT_EQ(view->userNameLabel()->text(), "After");
}

TEST_F(AccountTest, UnlinkingAsksFirstAndEndsTheApplication) {
    auto view = shownView();
    auto& button = view->unlinkDeviceButton();

    confirmer->answer = false;
    button.click();
    ASSERT_EQ(confirmer->asked.size(), 1u);
    // Read in full before the next click, which adds another entry and could move this one.
    const auto& asked = confirmer->asked[0];
    EXPECT_EQ(asked.message, "Are you sure you want to unlink this computer?");
    EXPECT_EQ(asked.informativeText,
              "This will stop synchronizing your files, but won't delete the files in the folder on this "
              "computer.");
    EXPECT_EQ(asked.firstButton, "Unlink");
    EXPECT_EQ(asked.secondButton, "Cancel");
    EXPECT_EQ(asked.style, platform::ui::Confirmation::Style::warning);
    // Gives queued work a chance to run, so that a count of zero means more than "not yet".
    QCoreApplication::processEvents();
    EXPECT_EQ(unlink->callCount(), 0) << "cancelled: nothing happens";
    EXPECT_FALSE(button.isUnlinking());

    confirmer->answer = true;
    button.click();
    ASSERT_TRUE(testing::processEventsUntil([&] { return terminator->terminations > 0; }));
    EXPECT_EQ(unlink->callCount(), 1);
    EXPECT_EQ(terminator->terminations, 1);
    EXPECT_TRUE(errors->messages.empty());
}

TEST_F(AccountTest, ASecondUnlinkWhileOneRunsIsAskedButNotStarted) {
    auto view = shownView();
    auto& button = view->unlinkDeviceButton();
    confirmer->answer = true;
    // Holds the unlink call open until release(), which keeps the button in its unlinking state
    // for the second click.
    unlink->released = false;

    button.click();
    // The first call must have begun before the second click, or the test would not show two
    // overlapping attempts.
    ASSERT_TRUE(testing::processEventsUntil([&] { return unlink->callCount() == 1; }));
    EXPECT_TRUE(button.isUnlinking());
    button.click();
    EXPECT_EQ(confirmer->asked.size(), 2u) << "the second click still asks";

    unlink->release();
    ASSERT_TRUE(testing::processEventsUntil([&] { return terminator->terminations > 0; }));
    // Counted once the first unlink has ended the application: two confirmed clicks, one call.
    EXPECT_EQ(unlink->callCount(), 1);
    EXPECT_EQ(terminator->terminations, 1);
}

TEST_F(AccountTest, AFailedUnlinkIsShownUnlessCancelledAndTheButtonWorksAgain) {
    struct Case {
        const char* name;
        // An exception pointer lets one table hold unrelated exception types.
        std::exception_ptr failure;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"the service cannot be reached",
         std::make_exception_ptr(platform::foundation::Error(
             "NSURLErrorDomain", -1009, "The Internet connection appears to be offline.")),
         {"The Internet connection appears to be offline."}},
        {"a cancellation shows nothing",
         std::make_exception_ptr(platform::foundation::CancellationError()),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errors->messages.clear();
        // The count carries over between cases: without this reset the second case would end at 4
        // instead of 2.
        unlink->calls = 0;
        unlink->failure = c.failure;
        auto view = shownView();
        auto& button = view->unlinkDeviceButton();
        confirmer->answer = true;

        button.click();
        // A failed unlink never reaches the terminator, so the button leaving its unlinking state
        // is what marks the end.
        ASSERT_TRUE(testing::processEventsUntil([&] { return !button.isUnlinking(); }));
        EXPECT_EQ(errors->messages, c.shown);
        EXPECT_EQ(terminator->terminations, 0);

        // The failure is still set, so this attempt fails as well; the messages are compared
        // before it because it could add another.
        button.click();
        ASSERT_TRUE(testing::processEventsUntil([&] { return !button.isUnlinking(); }));
        EXPECT_EQ(unlink->callCount(), 2) << "the button can be used again";
    }
}

}  // namespace
}  // namespace tessel
