#pragma once
// The three pages of the first-run tour, in order, with the text and picture of each.

#include <QtCore/QString>
#include <optional>
#include <string_view>

#include "TesselDesign/ImageAsset.h"

namespace tessel {

enum class OnBoardingStep : int {
    intro = 0,
    files = 1,
    install = 2,
};

// None for any value outside 0 to 2.
std::optional<OnBoardingStep> onBoardingStep(int rawValue);

// The catalogue key of the page text: a format with one placeholder for the edition's name.
std::string_view textKey(OnBoardingStep step);

// The page's picture, from the main edition's design resources.
const design::ImageAsset& picture(OnBoardingStep step);

// The translated page text with the installed edition's name filled in.
QString text(OnBoardingStep step);

}  // namespace tessel
