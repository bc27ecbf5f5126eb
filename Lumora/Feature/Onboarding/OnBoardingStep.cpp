/*
 * Maps each tour step to its text key and picture, and turns raw numbers into steps. The page text
 * is built on every call from the translated format and the application name held by the
 * registered environment, which must therefore be registered before text() is used.
 */
#include "Feature/Onboarding/OnBoardingStep.h"

#include "DI/ServiceRegistry.h"
#include "Design/Lumora/DesignLumora.h"
#include "Environments/AppEnvironment.h"
#include "Presentation/Translations.h"

namespace tessel {

// The empty result is what stops the tour at its ends: the view model asks for -1 or 3 there and
// stays where it is.
std::optional<OnBoardingStep> onBoardingStep(int rawValue) {
    switch (rawValue) {
        case 0:
            return OnBoardingStep::intro;
        case 1:
            return OnBoardingStep::files;
        case 2:
            return OnBoardingStep::install;
        default:
            return std::nullopt;
    }
}

std::string_view textKey(OnBoardingStep step) {
    switch (step) {
        case OnBoardingStep::intro:
            return "onboarding_intro";
        case OnBoardingStep::files:
            return "onboarding_files";
        case OnBoardingStep::install:
            return "onboarding_install";
    }
    // Reached only by a value that is none of the enumerators, such as a bad cast; it falls back
    // to the first page.
    return "onboarding_intro";
}

const design::ImageAsset& picture(OnBoardingStep step) {
    switch (step) {
        case OnBoardingStep::intro:
            return DesignLumora::Assets::guided_tour_01;
        case OnBoardingStep::files:
            return DesignLumora::Assets::guided_tour_02;
        case OnBoardingStep::install:
            return DesignLumora::Assets::guided_tour_03;
    }
    return DesignLumora::Assets::guided_tour_01;
}

QString text(OnBoardingStep step) {
    const auto appName = ServiceRegistry::shared().get<AppEnvironmentKey>()->appName();
    return localizedString(textKey(step)).arg(QString::fromStdString(appName));
}

}  // namespace tessel
