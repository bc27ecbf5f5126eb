/*
 * Builds the error for a partner page without an address and recovers its case from a general
 * error reference.
 */
#include "Domain/Partner/GetPartnerURLError.h"

#include <string>

namespace tessel {

namespace {
// Every case but missingSupportURL gets the upgrade name, so a new case needs its own branch here.
std::string describe(GetPartnerURLError::Case errorCase) {
    const char* name =
        errorCase == GetPartnerURLError::missingSupportURL ? "missingSupportURL" : "missingUpgradeURL";
    return std::string("The operation couldn't be completed. (GetPartnerURLError.") + name + ")";
}
}  // namespace

GetPartnerURLError::GetPartnerURLError(Case errorCase)
    : Error(kGetPartnerURLErrorDomain, static_cast<std::int64_t>(errorCase), describe(errorCase)),
      case_(errorCase) {}

std::shared_ptr<const platform::foundation::Error> GetPartnerURLError::clone() const {
    return std::make_shared<GetPartnerURLError>(*this);
}

// The pointer form of dynamic_cast gives null on a mismatch instead of throwing, which suits
// noexcept.
std::optional<GetPartnerURLError::Case> GetPartnerURLError::caseOf(
    const platform::foundation::Error& error) noexcept {
    if (const auto* partner = dynamic_cast<const GetPartnerURLError*>(&error)) return partner->errorCase();
    return std::nullopt;
}

}  // namespace tessel
