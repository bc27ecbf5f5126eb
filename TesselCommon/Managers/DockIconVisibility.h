#pragma once
// Whether the application presents itself as a regular windowed application: it does while its
// settings, transfer or onboarding window is open, so that window can be reached with the usual
// window switching, and stays a tray-only accessory otherwise.

#include <memory>

#include "DI/ServiceRegistry.h"
#include "Managers/ApplicationKey.h"

namespace tessel {

class DockIconVisibility {
public:
    using Value = DockIconVisibility;
    static std::shared_ptr<DockIconVisibility> liveValue() { return std::make_shared<DockIconVisibility>(); }

    // Each call only schedules its work on the main queue and returns; the works run in call
    // order, so the last call wins. The object must outlive the work it scheduled (the shared
    // instance lives until the process ends).
    void showSettings(bool visible);
    void showTransferCenter(bool visible);
    void showOnboarding(bool visible);
    void refresh();

private:
    void applyPolicy();  // main queue only

    // Read and written on the main queue only.
    bool settings = false;
    bool transferCenter = false;
    bool onboarding = false;
    Injected<ApplicationKey> application;
};

}  // namespace tessel
