/*
 * Assembles the tour from a view model, the page and a button bar. Back and Continue act on the
 * view model, whose step signal then updates both the page and the visible buttons, so the buttons
 * never change the page directly. Skip and Finish share one closing path.
 */
#include "Feature/Onboarding/OnBoardingView.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "Presentation/Translations.h"

namespace tessel {

// The view model is created before the page, which takes a reference to it. All these widgets are
// children of this one, so Qt deletes them with it.
OnBoardingView::OnBoardingView(std::function<void(bool)> setShouldShowSignIn, QWidget* parent)
    : QWidget(parent),
      setShouldShowSignIn_(std::move(setShouldShowSignIn)),
      viewModel_(new OnBoardingViewModel(this)),
      page_(new OnBoardingPageView(*viewModel_, this)),
      goBack_(new QPushButton(localizedString("Go Back"), this)),
      skipTour_(new QPushButton(localizedString("Skip Tour"), this)),
      continue_(new QPushButton(localizedString("Continue"), this)),
      finish_(new QPushButton(localizedString("Finish"), this)) {
    goBack_->setObjectName("goBack");
    skipTour_->setObjectName("skipTour");
    continue_->setObjectName("continue");
    finish_->setObjectName("finish");
    // The step forward is the prominent, accent-filled button that Return presses.
    for (QPushButton* forward : {continue_, finish_}) {
        // Both can be default because they are never visible together: Finish replaces Continue on
        // the last page.
        forward->setDefault(true);
        forward->setAutoDefault(true);
    }

    auto* bar = new QWidget(this);
    bar->setFixedHeight(kButtonBarHeight);
    auto* buttons = new QHBoxLayout(bar);
    buttons->setContentsMargins(kButtonBarPadding, 0, kButtonBarPadding, 0);
    buttons->addWidget(goBack_);
    buttons->addStretch(1);
    buttons->addWidget(skipTour_);
    buttons->addWidget(continue_);
    buttons->addWidget(finish_);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The stretch gives the page all the height the bar leaves: in a 480 high view, 480 - 48 =
    // 432.
    column->addWidget(page_, 1);
    column->addWidget(bar);

    connect(goBack_, &QPushButton::clicked, viewModel_, &OnBoardingViewModel::goBack);
    connect(continue_, &QPushButton::clicked, viewModel_, &OnBoardingViewModel::goNext);
    connect(skipTour_, &QPushButton::clicked, this, &OnBoardingView::completeOnboarding);
    connect(finish_, &QPushButton::clicked, this, &OnBoardingView::completeOnboarding);
    connect(viewModel_, &OnBoardingViewModel::currentStepChanged, this, &OnBoardingView::stepChanged);
    // The signal fires only on later changes, so the buttons for the first page are set here by
    // hand.
    stepChanged(viewModel_->currentStep());
}

void OnBoardingView::stepChanged(OnBoardingStep step) {
    goBack_->setVisible(step != OnBoardingStep::intro);
    continue_->setVisible(step != OnBoardingStep::install);
    finish_->setVisible(step == OnBoardingStep::install);
}

void OnBoardingView::completeOnboarding() {
    // Recording comes first, so the tour counts as seen before the sign-in request is made and the
    // window goes. It also returns the view model to the first page, which updates the buttons
    // once more.
    viewModel_->finish();
    // An empty function is allowed and simply skips the sign-in request.
    if (setShouldShowSignIn_) setShouldShowSignIn_(true);
    // This widget is only the content, so the top-level window around it has to be closed.
    window()->close();
}

}  // namespace tessel
