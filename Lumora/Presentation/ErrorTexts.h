#pragma once
// The texts the application shows for errors. The shared error's cases each have a key of the
// application's translation catalogue (several share the generic "Error"); an entry missing
// from the catalogue shows the key itself. Other errors show their own description. Only the
// desktop application gives the shared error these texts; the other executables log its
// generic description.

#include <exception>
#include <string>
#include <string_view>

#include "TesselAuth/ErrorDescriber.h"
#include "Utils/CommonError.h"

namespace tessel {

std::string_view errorDescriptionKey(CommonError::Case errorCase);

// The translated text of the case's key.
std::string errorDescription(const CommonError& error);

// What an alert shows for `error`.
std::string localizedDescription(const std::exception& error);

// Shows `error` in the application's modal error alert (the registry's error presenter).
void presentError(const std::exception& error);

// The application's texts for the alerts of the modules it links (the sign-in), installed in the
// registry at start.
class LocalizedErrorDescriber final : public ErrorDescriber {
public:
    std::string describe(const std::exception& error) const override { return localizedDescription(error); }
};

}  // namespace tessel
