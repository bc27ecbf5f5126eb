/*
 * Finds the text for an error in steps: the concrete type is recovered from the exception
 * reference, a shared case selects a catalogue key, and the key is translated.
 */
#include "Presentation/ErrorTexts.h"

#include "Presentation/UiServiceKeys.h"
#include "Utils/StringExtensions.h"

namespace tessel {

std::string_view errorDescriptionKey(CommonError::Case errorCase) {
    switch (errorCase) {
        case CommonError::banishedDevice:
            return "common_error_banished_device";
        case CommonError::emptyData:
        case CommonError::emptyFile:
        case CommonError::invalidToken:
        case CommonError::noURL:
            return "Error";
        case CommonError::existingFolderName:
            return "error_existing_folder_name";
        case CommonError::expiredToken:
            return "common_error_expired_token";
        case CommonError::fileSizeInvalid:
            return "common_error_fileSizeInvalid";
        case CommonError::invalidFilename:
            return "common_error_invalidFilename";
        case CommonError::maxDevices:
            return "common_error_max_devices";
        case CommonError::noItem:
            return "common_error_no_item";
        case CommonError::notValideFolderName:
            return "error_not_valid_folder_name";
        case CommonError::waitingValidationDevice:
            return "common_error_max_waiting_validation";
    }
    // Reached only by a value outside the listed cases. The switch has no default label, so a
    // compiler can warn when a new case is left out.
    return "Error";
}

std::string errorDescription(const CommonError& error) {
    return localized(errorDescriptionKey(error.errorCase()));
}

// Needs the original exception by reference: a copy sliced to std::exception would fail both casts
// and show only what().
std::string localizedDescription(const std::exception& error) {
    if (const auto* common = dynamic_cast<const CommonError*>(&error)) return errorDescription(*common);
    if (const auto* platformError = dynamic_cast<const platform::foundation::Error*>(&error)) {
        // A platform error that matches a shared case gets that case's translated text instead of
        // its own description.
        if (auto errorCase = CommonError::caseOf(*platformError))
            return errorDescription(CommonError(*errorCase));
        return platformError->description();
    }
    return error.what();
}

// Goes straight to the presenter, without AlertGate's test for an open alert.
void presentError(const std::exception& error) {
    ServiceRegistry::shared().get<ErrorPresenterKey>()->presentError(localizedDescription(error));
}

}  // namespace tessel
