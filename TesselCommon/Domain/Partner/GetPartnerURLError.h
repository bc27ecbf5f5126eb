#pragma once
// The partner configuration gave no address for the page asked for.

#include <cstdint>
#include <memory>
#include <optional>

#include "Foundation/Error.h"

namespace tessel {

inline constexpr const char* kGetPartnerURLErrorDomain = "tessel.GetPartnerURLError";

class GetPartnerURLError final : public platform::foundation::Error {
public:
    enum class Case : std::int64_t { missingSupportURL = 0, missingUpgradeURL = 1 };
    using enum Case;

    GetPartnerURLError(Case errorCase);  // NOLINT: implicit, like CommonError

    Case errorCase() const noexcept { return case_; }
    bool operator==(const GetPartnerURLError& other) const noexcept { return case_ == other.case_; }
    bool operator==(Case other) const noexcept { return case_ == other; }

    std::shared_ptr<const Error> clone() const override;

    // The case of an error that is a GetPartnerURLError; absent for any other error.
    static std::optional<Case> caseOf(const platform::foundation::Error& error) noexcept;

private:
    Case case_;
};

}  // namespace tessel
