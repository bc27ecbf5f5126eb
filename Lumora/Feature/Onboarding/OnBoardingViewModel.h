#pragma once
// The tour's state: which page is shown, moving between pages, and what ending the tour records
// (the onboarding was seen, launch at login switched on).

#include <QtCore/QObject>

#include "DI/ServiceRegistry.h"
#include "Feature/Onboarding/OnBoardingStep.h"
#include "Managers/LoginItemsService.h"
#include "Managers/UserDefaultsManager.h"

namespace tessel {

class OnBoardingViewModel : public QObject {
    Q_OBJECT
public:
    explicit OnBoardingViewModel(QObject* parent = nullptr);

    Injected<UserDefaultsManagerKey> userDefaultsManager;
    Injected<LoginItemsService> loginItemsService;

    OnBoardingStep currentStep() const { return currentStep_; }
    void setCurrentStep(OnBoardingStep step);

    // The previous page; nothing on the first.
    void goBack();
    // The next page; nothing on the last.
    void goNext();
    // Records that the tour was seen, switches launch at login on (a failure there does not stop
    // the tour) and goes back to the first page.
    void finish();

signals:
    void currentStepChanged(OnBoardingStep step);

private:
    OnBoardingStep currentStep_ = OnBoardingStep::intro;
};

}  // namespace tessel
