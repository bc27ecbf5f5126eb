#pragma once
// The registrations of the desktop's services that view models call: alerts, confirmations,
// URL and folder opening, termination and the windows. Their live values are the Qt ones; tests
// install doubles, so view models run without a display.

#include <memory>

#include "DI/ServiceRegistry.h"
#include "Ui/QtConfirmer.h"
#include "Ui/QtErrorPresenter.h"
#include "Ui/QtTerminator.h"
#include "Ui/QtURLOpener.h"
#include "Ui/QtWindowManager.h"

namespace tessel {

struct ErrorPresenterKey {
    using Value = platform::ui::ErrorPresenter;
    static std::shared_ptr<Value> liveValue() { return std::make_shared<platform::ui::QtErrorPresenter>(); }
};

struct ConfirmerKey {
    using Value = platform::ui::Confirmer;
    static std::shared_ptr<Value> liveValue() { return std::make_shared<platform::ui::QtConfirmer>(); }
};

struct URLOpenerKey {
    using Value = platform::ui::URLOpener;
    static std::shared_ptr<Value> liveValue() { return std::make_shared<platform::ui::QtURLOpener>(); }
};

struct TerminatorKey {
    using Value = platform::ui::Terminator;
    static std::shared_ptr<Value> liveValue() { return std::make_shared<platform::ui::QtTerminator>(); }
};

// The application registers each window's factory on the live value at start.
struct WindowManagerKey {
    using Value = platform::ui::WindowManager;
    static std::shared_ptr<Value> liveValue() { return std::make_shared<platform::ui::QtWindowManager>(); }
};

}  // namespace tessel
