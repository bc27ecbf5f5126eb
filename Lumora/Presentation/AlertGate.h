#pragma once
// The menu's alerts, one at a time. Each opening of the panel starts requests whose failures
// may arrive while an alert is already on screen (its modal loop keeps delivering them); a
// second alert stacked on the first would only repeat the news, so it is logged and dropped.
// Confirmations pass through the same gate: none starts while another alert is open.

#include <exception>

#include "Logger/TesselLogger.h"
#include "Ui/Confirmer.h"

namespace tessel {

// The failures the menu never shows: the server cannot be reached, the request was cancelled
// (a newer one replaced it), or the user is signed out (the icon already says so).
bool isExpectedFailure(const std::exception_ptr& error);

class AlertGate {
public:
    // The main thread's gate.
    static AlertGate& shared();

    // Shows `error` in the application's error alert, unless another alert is open.
    void presentError(const std::exception_ptr& error);
    // Asks for `confirmation`; a refusal when another alert is open.
    bool confirm(const platform::ui::Confirmation& confirmation);

    bool isPresenting() const { return presenting_; }

private:
    TesselLogger logger{"AlertGate"};
    bool presenting_ = false;
};

}  // namespace tessel
