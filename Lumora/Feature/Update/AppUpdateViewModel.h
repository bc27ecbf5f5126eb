#pragma once
// The settings window's copy of the automatic-check setting: the tab copies the updater's value
// in when it appears and writes each change of the checkbox back to the updater.

#include <QtCore/QObject>

#include "DI/ServiceRegistry.h"
#include "Feature/Update/AppUpdater.h"

namespace tessel {

class AppUpdateViewModel : public QObject {
    Q_OBJECT
public:
    explicit AppUpdateViewModel(QObject* parent = nullptr);

    Injected<AppUpdaterKey> appUpdater;

    bool shouldAutomaticallyCheckForUpdates() const { return shouldAutomaticallyCheckForUpdates_; }
    // Publishes every assignment.
    void setShouldAutomaticallyCheckForUpdates(bool value);

signals:
    void shouldAutomaticallyCheckForUpdatesChanged(bool value);

private:
    bool shouldAutomaticallyCheckForUpdates_ = false;
};

}  // namespace tessel
