/*
 * Runs the menu's alerts and confirmations under one shared flag. Both entry points test the flag
 * before raising it, and a scope guard lowers it again when the dialog call returns or throws.
 */
#include "Presentation/AlertGate.h"

#include "Presentation/ErrorTexts.h"
#include "Presentation/UiServiceKeys.h"
#include "Utils/ErrorClassification.h"
#include "Utils/StringExtensions.h"

namespace tessel {

namespace {

class Presenting {
public:
    // The flag must be false on entry: the destructor writes false instead of restoring the old
    // value, so a nested guard would open the gate too early.
    explicit Presenting(bool& flag) : flag_(flag) { flag_ = true; }
    ~Presenting() { flag_ = false; }
    Presenting(const Presenting&) = delete;
    Presenting& operator=(const Presenting&) = delete;

private:
    bool& flag_;
};

}  // namespace

bool isExpectedFailure(const std::exception_ptr& error) {
    return serverUnreachable(error) || isCancelled(error) || notAuthenticated(error);
}

AlertGate& AlertGate::shared() {
    static AlertGate gate;
    return gate;
}

void AlertGate::presentError(const std::exception_ptr& error) {
    if (!error) return;
    std::string message;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        message = localizedDescription(caught);
    } catch (...) {
        message = localized("Error");
    }
    // Tested after the text is built, so that a dropped error can still be logged in words.
    if (presenting_) {
        logger.error("Not shown while another alert is open: " + message);
        return;
    }
    Presenting presenting(presenting_);
    ServiceRegistry::shared().get<ErrorPresenterKey>()->presentError(message);
}

bool AlertGate::confirm(const platform::ui::Confirmation& confirmation) {
    if (presenting_) return false;
    Presenting presenting(presenting_);
    return ServiceRegistry::shared().get<ConfirmerKey>()->confirm(confirmation);
}

}  // namespace tessel
