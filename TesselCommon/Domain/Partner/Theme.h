/*
 * Declares the partner's theme as plain data, with codingFields pairing each member with its JSON
 * key for the codec. The eight primary and secondary colour texts are listed as required, while
 * the share flag and the top bar colours may be absent.
 */
#pragma once
// The partner's colours. Every colour, the red, green and blue components included, is JSON text;
// a component sent as a number is malformed.

#include <optional>
#include <string>
#include <tuple>

#include "Domain/Coding/JsonCodec.h"

namespace tessel {

struct Theme {
    std::string primaryColor;
    std::string primaryColorR;
    std::string primaryColorG;
    std::string primaryColorB;
    std::string secondaryColor;
    std::string secondaryColorR;
    std::string secondaryColorG;
    std::string secondaryColorB;
    // These three keep absence apart from a value: no hideShareModule is not the same as false,
    // and no topbarBgColor is not the same as empty text. A reader has to choose its own fallback.
    std::optional<bool> hideShareModule;
    std::optional<std::string> topbarBgColor;
    std::optional<std::string> topbarFontColor;

    static constexpr auto codingFields() {
        using coding::optional;
        using coding::required;
        return std::tuple{required("primaryColor", &Theme::primaryColor),
                          required("primaryColorR", &Theme::primaryColorR),
                          required("primaryColorG", &Theme::primaryColorG),
                          required("primaryColorB", &Theme::primaryColorB),
                          required("secondaryColor", &Theme::secondaryColor),
                          required("secondaryColorR", &Theme::secondaryColorR),
                          required("secondaryColorG", &Theme::secondaryColorG),
                          required("secondaryColorB", &Theme::secondaryColorB),
                          optional("hideShareModule", &Theme::hideShareModule),
                          optional("topbarBgColor", &Theme::topbarBgColor),
                          optional("topbarFontColor", &Theme::topbarFontColor)};
    }
};

}  // namespace tessel
