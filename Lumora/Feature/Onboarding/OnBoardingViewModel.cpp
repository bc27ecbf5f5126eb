#include "Feature/Onboarding/OnBoardingViewModel.h"

namespace tessel {

OnBoardingViewModel::OnBoardingViewModel(QObject* parent) : QObject(parent) {}

void OnBoardingViewModel::setCurrentStep(OnBoardingStep step) {
    currentStep_ = step;
    emit currentStepChanged(step);
}

void OnBoardingViewModel::goBack() {
    if (auto previous = onBoardingStep(static_cast<int>(currentStep_) - 1)) setCurrentStep(*previous);
}

void OnBoardingViewModel::goNext() {
    if (auto next = onBoardingStep(static_cast<int>(currentStep_) + 1)) setCurrentStep(*next);
}

void OnBoardingViewModel::finish() {
    userDefaultsManager->setHasSeenOnboarding(true);
    try {
        loginItemsService->enableLaunchAtStartup();
    } catch (const std::exception&) {
        // The service has logged it; the user can still switch it on in the settings.
    }
    setCurrentStep(OnBoardingStep::intro);
}

}  // namespace tessel
