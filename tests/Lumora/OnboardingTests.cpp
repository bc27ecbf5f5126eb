/*
 * Drives the onboarding tour through its real window: tests find buttons by object name, click
 * them and read the page from the view model. The fixture puts a fresh AppState on top of the
 * window fixture and gives the scene a callback that writes the sign-in request into it. Leaving
 * by Skip or Finish must record the tour, try the login item, request the sign-in and close the
 * window, while closing the window directly must do none of the recording. Changes that arrive
 * later, such as deletion, task bar policy and page animation, are awaited through the event loop.
 */
#include <gtest/gtest.h>

#include <QtWidgets/QPushButton>

#include "Feature/Onboarding/OnBoardingView.h"
#include "Feature/Onboarding/OnboardingScene.h"
#include "Presentation/AppState.h"
#include "Ui/QtWindowManager.h"
#include "WindowTestSupport.h"

namespace tessel {
namespace {

using platform::loginitems::Status;

class OnboardingTest : public testing::WindowFixture {
protected:
    // The base fixture is set up first and torn down last, so the AppState is built and destroyed
    // while the base's test doubles are in place.
    void SetUp() override {
        WindowFixture::SetUp();
        state = std::make_unique<AppState>();
    }
    void TearDown() override {
        state.reset();
        WindowFixture::TearDown();
    }

    QPushButton* button(QWidget& window, const char* name) {
        auto* found = window.findChild<QPushButton*>(name);
        EXPECT_TRUE(found) << name;
        return found;
    }
    // Shown buttons of the bar, in its order.
    std::vector<std::string> shownButtons(QWidget& window) {
        std::vector<std::string> shown;
        // isVisible() is true only when the parents are shown too, so the window must be shown
        // before this is called; otherwise the list is empty.
        for (const char* name : {"goBack", "skipTour", "continue", "finish"})
            if (button(window, name)->isVisible())
                shown.push_back(button(window, name)->text().toStdString());
        return shown;
    }
    OnBoardingView& content(QWidget& window) { return *window.findChild<OnBoardingView*>(); }

    std::unique_ptr<AppState> state;
    // The callback reads state when it is called, not when it is built, so the scene can be
    // constructed before SetUp fills the pointer. It may only fire between SetUp and TearDown.
    OnboardingScene scene{[this](bool value) { state->setShouldShowSignIn(value); }};
};

TEST_F(OnboardingTest, EachPageShowsItsButtonsAndTheyMoveBetweenPages) {
    std::unique_ptr<QWidget> window(scene.makeWindow());
    window->show();
    auto& model = content(*window).viewModel();

    EXPECT_EQ(model.currentStep(), OnBoardingStep::intro);
    EXPECT_EQ(shownButtons(*window), (std::vector<std::string>{"Skip Tour", "Continue"}));

    button(*window, "continue")->click();
    EXPECT_EQ(model.currentStep(), OnBoardingStep::files);
    EXPECT_EQ(shownButtons(*window), (std::vector<std::string>{"Go Back", "Skip Tour", "Continue"}));

    button(*window, "goBack")->click();
    EXPECT_EQ(model.currentStep(), OnBoardingStep::intro);
    // Two clicks from the first page: intro to files, then files to install.
    button(*window, "continue")->click();
    button(*window, "continue")->click();
    EXPECT_EQ(model.currentStep(), OnBoardingStep::install);
    EXPECT_EQ(shownButtons(*window), (std::vector<std::string>{"Go Back", "Skip Tour", "Finish"}));
    EXPECT_TRUE(button(*window, "finish")->isDefault()) << "the step forward is the prominent button";

    // The view model's own bounds: nothing before the first page or after the last.
    model.goNext();
    EXPECT_EQ(model.currentStep(), OnBoardingStep::install);
    model.setCurrentStep(OnBoardingStep::intro);
    model.goBack();
    EXPECT_EQ(model.currentStep(), OnBoardingStep::intro);
    // A number outside the three pages converts to no step, rather than to the nearest page.
    EXPECT_FALSE(onBoardingStep(3));
    EXPECT_FALSE(onBoardingStep(-1));
}

TEST_F(OnboardingTest, FinishingOrSkippingRecordsItAsksForTheSignInAndClosesTheWindow) {
    struct Case {
        const char* name;
        // Clicks on Continue before the leaving button is pressed: 0 stays on the first page, 2
        // reaches the last.
        int pagesForward;
        const char* button;
        bool registrationFails;
    };
    const Case cases[] = {
        {"skip on the first page", 0, "skipTour", false},
        {"skip on the second page", 1, "skipTour", false},
        {"finish on the last page", 2, "finish", false},
        {"skip on the last page does what finish does", 2, "skipTour", false},
        {"a login item that cannot be added does not stop the tour", 0, "skipTour", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so whatever the previous row recorded is cleared here.
        defaults->seen = false;
        state->setShouldShowSignIn(false);
        *loginItem = testing::LoginItemDouble();
        loginItem->registerFails = c.registrationFails;

        // With WA_DeleteOnClose the window deletes itself, so the test holds a QPointer, which
        // turns null on deletion. An owning pointer would delete it a second time.
        QPointer<QWidget> window(scene.makeWindow());
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->show();
        for (int i = 0; i < c.pagesForward; ++i) button(*window, "continue")->click();
        button(*window, c.button)->click();

        EXPECT_TRUE(defaults->seen);
        // One attempt is expected even in the row where registration fails; that failure also
        // raises no message.
        EXPECT_EQ(loginItem->registrations, 1);
        EXPECT_EQ(loginItem->state, c.registrationFails ? Status::notRegistered : Status::enabled);
        EXPECT_TRUE(state->shouldShowSignIn());
        EXPECT_TRUE(errors->messages.empty());
        // Qt posts the deletion to the event loop, so it has to run before the pointer clears.
        ASSERT_TRUE(testing::processEventsUntil([&] { return window.isNull(); })) << "the window closed";
    }
}

TEST_F(OnboardingTest, ClosingTheWindowRecordsNothing) {
    std::unique_ptr<QWidget> window(scene.makeWindow());
    window->show();
    button(*window, "continue")->click();
    window->close();
    EXPECT_FALSE(defaults->seen);
    EXPECT_EQ(loginItem->registrations, 0);
    EXPECT_FALSE(state->shouldShowSignIn());
}

TEST_F(OnboardingTest, OpenedByItsIdentifierItStartsAgainAtTheFirstPageAndShowsTheTaskBarEntryWhileOpen) {
    platform::ui::QtWindowManager windows;
    scene.registerWindow(windows);
    // The cast is unchecked: the registered application has to be a QtApplication for
    // activationPolicy() to be read.
    auto app = std::static_pointer_cast<platform::ui::QtApplication>(
        ServiceRegistry::shared().get<ApplicationKey>());
    using platform::application::ActivationPolicy;

    windows.openWindow("onboarding");
    QWidget* first = windows.window("onboarding");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->windowTitle(), "Lumora");
    EXPECT_EQ(first->size(), QSize(720, 480));
    ASSERT_TRUE(
        testing::processEventsUntil([&] { return app->activationPolicy() == ActivationPolicy::regular; }));

    // Moving off the first page makes a window that was merely raised distinguishable from one
    // that restarted.
    button(*first, "continue")->click();
    windows.openWindow("onboarding");
    EXPECT_EQ(windows.window("onboarding"), first) << "opening it again brings the open one forward";
    EXPECT_EQ(content(*first).viewModel().currentStep(), OnBoardingStep::files);

    button(*first, "continue")->click();
    button(*first, "finish")->click();
    ASSERT_TRUE(testing::processEventsUntil([&] { return !windows.isWindowOpen("onboarding"); }));
    ASSERT_TRUE(
        testing::processEventsUntil([&] { return app->activationPolicy() == ActivationPolicy::accessory; }));

    // The window is looked up again from here on, because the pointer taken earlier belonged to
    // the closed one.
    windows.openWindow("onboarding");
    ASSERT_TRUE(windows.window("onboarding"));
    EXPECT_EQ(content(*windows.window("onboarding")).viewModel().currentStep(), OnBoardingStep::intro);
    windows.closeWindow("onboarding");
}

TEST_F(OnboardingTest, EveryPageTextNamesTheEditionAndThePagesReadWell) {
    std::unique_ptr<QWidget> window(scene.makeWindow());
    window->show();
    auto& view = content(*window);
    for (auto step : {OnBoardingStep::intro, OnBoardingStep::files, OnBoardingStep::install}) {
        SCOPED_TRACE(textKey(step).data());
        EXPECT_TRUE(text(step).contains("Lumora")) << text(step).toStdString();
        view.viewModel().setCurrentStep(step);
        // The picture is taken only once the page change has stopped moving; otherwise it could
        // catch two pages mid-transition.
        ASSERT_TRUE(testing::processEventsUntil([&] { return !view.page().isAnimating(); }));
        testing::writeScreenshot(*window, "onboarding-" + std::string(textKey(step)));
    }
}

}  // namespace
}  // namespace tessel
