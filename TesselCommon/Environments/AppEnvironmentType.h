#pragma once
// The stages of the service's infrastructure, named by their raw texts.

#include <optional>
#include <string_view>

namespace tessel {

enum class AppEnvironmentType { development, validation, preproduction, production };

std::string_view toString(AppEnvironmentType type);
// Exact, case-sensitive match of one of the four raw texts; anything else is absent.
std::optional<AppEnvironmentType> appEnvironmentTypeFromString(std::string_view text);

}  // namespace tessel
