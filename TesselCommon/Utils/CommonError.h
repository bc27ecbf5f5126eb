#pragma once
// The shared payload-free error of the system: the service's refusals of a device or a user,
// missing data, file checks of the synchronised folder and a few programming conditions. Thrown
// as an error object of its own domain whose code is the case's position.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Error.h"

namespace tessel {

inline constexpr const char* kCommonErrorDomain = "tessel.CommonError";

class CommonError final : public platform::foundation::Error {
public:
    enum class Case : std::int64_t {
        banishedDevice = 0,
        emptyData = 1,
        emptyFile = 2,
        existingFolderName = 3,
        expiredToken = 4,
        fileSizeInvalid = 5,
        invalidFilename = 6,
        invalidToken = 7,
        maxDevices = 8,
        noItem = 9,
        notValideFolderName = 10,
        noURL = 11,
        waitingValidationDevice = 12,
    };
    using enum Case;

    CommonError(Case errorCase);  // NOLINT: implicit, so `throw CommonError(CommonError::noItem)` reads well

    Case errorCase() const noexcept { return case_; }

    // True for the cases that mean the service no longer accepts this user or device:
    // banishedDevice, expiredToken, maxDevices, waitingValidationDevice, invalidToken.
    bool isInvalidUser() const noexcept;

    bool operator==(const CommonError& other) const noexcept { return case_ == other.case_; }
    bool operator==(Case other) const noexcept { return case_ == other; }

    std::shared_ptr<const Error> clone() const override;

    // The case of an error that is a CommonError; absent for any other error.
    static std::optional<Case> caseOf(const platform::foundation::Error& error) noexcept;

private:
    Case case_;
};

std::string_view toString(CommonError::Case errorCase);

}  // namespace tessel
