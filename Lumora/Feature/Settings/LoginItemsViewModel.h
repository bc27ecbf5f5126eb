#pragma once
// The launch-at-login checkbox's state: a mirror of the login item's real state, never stored by
// the application, and the switch that changes it.

#include <QtCore/QObject>

#include "DI/ServiceRegistry.h"
#include "Environments/AppEnvironment.h"
#include "Managers/LoginItemsService.h"

namespace tessel {

class LoginItemsViewModel : public QObject {
    Q_OBJECT
public:
    explicit LoginItemsViewModel(QObject* parent = nullptr);

    Injected<AppEnvironmentKey> appEnvironment;
    Injected<LoginItemsService> loginItemsService;

    bool isLoginItemEnabled() const { return isLoginItemEnabled_; }
    // Publishes every assignment.
    void setIsLoginItemEnabled(bool value);

    // Switches launch at login on or off, then mirrors the real state whether that worked or
    // not; rethrows the failure.
    void toggle(bool enabled);

signals:
    void isLoginItemEnabledChanged(bool value);

private:
    bool isLoginItemEnabled_ = false;
};

}  // namespace tessel
