#pragma once
// Chooses the text an alert shows for an error. This one shows the error's own description: the
// sign-in sheet's process has no catalogue of texts. The desktop application installs its own
// at start, which gives the shared error the application's translated texts.

#include <exception>
#include <memory>
#include <string>

namespace tessel {

class ErrorDescriber {
public:
    virtual ~ErrorDescriber() = default;
    // An error object's `what()` is its description.
    virtual std::string describe(const std::exception& error) const { return error.what(); }
};

struct ErrorDescriberKey {
    using Value = ErrorDescriber;
    static std::shared_ptr<Value> liveValue() { return std::make_shared<ErrorDescriber>(); }
};

}  // namespace tessel
