/*
 * Keeps the automatic-check flag and the last check time as two keys of an INI file. Each call
 * opens its own QSettings on the stored path, so the object itself caches no values.
 */
#include "Update/QSettingsUpdaterSettings.h"

#include <QtCore/QSettings>

namespace platform::update {

namespace {
constexpr const char* kAutomaticChecks = "Updates/automaticallyChecksForUpdates";
constexpr const char* kLastCheck = "Updates/lastCheckTime";  // seconds since the epoch

// QSettings cannot be copied; returning it works because the object is built directly in the
// caller's variable.
QSettings open(const std::filesystem::path& file) {
    return QSettings(QString::fromStdString(file.string()), QSettings::IniFormat);
}
}  // namespace

QSettingsUpdaterSettings::QSettingsUpdaterSettings(std::filesystem::path file) : file_(std::move(file)) {}

std::optional<bool> QSettingsUpdaterSettings::automaticallyChecksForUpdates() const {
    auto settings = open(file_);
    // Absent is kept apart from false, so that StandardUpdater can fall back to its default.
    if (!settings.contains(kAutomaticChecks)) return std::nullopt;
    return settings.value(kAutomaticChecks).toBool();
}

void QSettingsUpdaterSettings::setAutomaticallyChecksForUpdates(bool value) {
    auto settings = open(file_);
    settings.setValue(kAutomaticChecks, value);
    // Writes to the file now instead of at some later point.
    settings.sync();
}

std::optional<std::chrono::system_clock::time_point> QSettingsUpdaterSettings::lastCheckTime() const {
    auto settings = open(file_);
    bool ok = false;
    qlonglong seconds = settings.value(kLastCheck).toLongLong(&ok);
    // A missing key and text that is not a number both end here.
    if (!ok) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

void QSettingsUpdaterSettings::setLastCheckTime(std::chrono::system_clock::time_point time) {
    auto settings = open(file_);
    // The fraction of a second is cut off: 12:00:00.7 is stored as 12:00:00.
    settings.setValue(kLastCheck,
                      static_cast<qlonglong>(
                          std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count()));
    settings.sync();
}

}  // namespace platform::update
