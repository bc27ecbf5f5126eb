#pragma once
// Asks the user to confirm an action in a blocking, application-modal alert. Only the first
// button goes on; every other way out (the second button, Escape, closing the alert) is a refusal.

#include <string>

namespace platform::ui {

struct Confirmation {
    enum class Style { informational, warning };

    std::string message;
    std::string informativeText;
    std::string firstButton;   // the button that goes on
    std::string secondButton;  // the refusal
    Style style = Style::informational;
};

class Confirmer {
public:
    virtual ~Confirmer() = default;
    // Blocks until the user answers; true only when the first button was chosen.
    virtual bool confirm(const Confirmation& confirmation) = 0;
};

}  // namespace platform::ui
