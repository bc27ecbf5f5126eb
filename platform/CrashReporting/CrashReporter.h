#pragma once
// A small local crash reporter. Once configured it writes a report into its folder for a fatal
// signal or an uncaught exception (one report per crash), and a non-fatal report for each
// recorded error. Reports stay in that folder: nothing is sent anywhere.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace platform::crashreporting {

// The project of the hosted crash-reporting service the reports belong to, and where they wait.
// The project identifiers are kept for a future upload and never written into a report.
struct Options {
    Options(std::string googleAppID, std::string gcmSenderID)
        : googleAppID(std::move(googleAppID)), gcmSenderID(std::move(gcmSenderID)) {}

    std::string googleAppID;
    std::string gcmSenderID;
    std::string apiKey;
    std::string databaseURL;
    std::string projectID;
    std::string storageBucket;
    // Created with mode 0700 when missing; reports are written 0600.
    std::filesystem::path reportsFolder;
};

// A non-fatal error: a title and the reason.
struct ExceptionModel {
    std::string name;
    std::string reason;
};

// "$XDG_STATE_HOME/<appName>/CrashReports" (else "~/.local/state/<appName>/CrashReports"); absent
// when `appName` cannot be one folder name.
std::optional<std::filesystem::path> defaultReportsFolder(const std::string& appName);

class CrashReporter {
public:
    static CrashReporter& shared();

    // The one-time set-up: opens the report folder and installs the handlers of fatal signals and
    // of uncaught exceptions. Later calls change nothing. Never throws: a folder that cannot be
    // made leaves the reporter unconfigured.
    void configure(const Options& options);
    bool isConfigured() const;
    std::filesystem::path reportsFolder() const;

    // Writes a non-fatal report, its texts cleared of credentials. Does nothing before
    // configure(); never throws.
    void record(const ExceptionModel& model);

    // Puts the previous signal and exception handlers back and forgets the folder.
    void resetForTesting();

private:
    CrashReporter() = default;

    mutable std::mutex mutex_;
    std::filesystem::path folder_;
    bool configured_ = false;
};

}  // namespace platform::crashreporting
