#pragma once
// The tour's window content: the page, and below it the button bar: "Go Back" (not on the
// first page), "Skip Tour", and "Continue" or, on the last page, "Finish". Skipping or finishing
// ends the tour: the view model records it, the tray icon is asked to start the web sign-in, and
// the window closes. Closing the window any other way records nothing.

#include <QtWidgets/QWidget>
#include <functional>

#include "Feature/Onboarding/OnBoardingPageView.h"
#include "Feature/Onboarding/OnBoardingViewModel.h"

class QPushButton;

namespace tessel {

class OnBoardingView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kButtonBarHeight = 48;
    static constexpr int kButtonBarPadding = 16;

    // `setShouldShowSignIn` is the application state's request for the web sign-in.
    explicit OnBoardingView(std::function<void(bool)> setShouldShowSignIn, QWidget* parent = nullptr);

    OnBoardingViewModel& viewModel() { return *viewModel_; }
    OnBoardingPageView& page() { return *page_; }

    // The action of "Skip Tour" and "Finish".
    void completeOnboarding();

private:
    void stepChanged(OnBoardingStep step);

    std::function<void(bool)> setShouldShowSignIn_;
    OnBoardingViewModel* viewModel_;
    OnBoardingPageView* page_;
    QPushButton* goBack_;
    QPushButton* skipTour_;
    QPushButton* continue_;
    QPushButton* finish_;
};

}  // namespace tessel
