#pragma once
// Shows an error to the user in an application-modal alert and returns when it is dismissed.
// Callers hand over the text to show; choosing it (the error's own description, a translated
// text) is theirs.

#include <string>

namespace platform::ui {

class ErrorPresenter {
public:
    virtual ~ErrorPresenter() = default;
    // `message` is the alert's main text; `informativeText` the smaller line below it, if any.
    virtual void presentError(const std::string& message, const std::string& informativeText = {}) = 0;
};

}  // namespace platform::ui
