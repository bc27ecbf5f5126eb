/*
 * Keeps the setting and signals every assignment, even of an unchanged value; the updater is not
 * called here.
 */
#include "Feature/Update/AppUpdateViewModel.h"

namespace tessel {

AppUpdateViewModel::AppUpdateViewModel(QObject* parent) : QObject(parent) {}

void AppUpdateViewModel::setShouldAutomaticallyCheckForUpdates(bool value) {
    shouldAutomaticallyCheckForUpdates_ = value;
    emit shouldAutomaticallyCheckForUpdatesChanged(value);
}

}  // namespace tessel
