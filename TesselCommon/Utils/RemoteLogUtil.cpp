/*
 * Composes a report name from the stored address and the operation, then sends name and reason to
 * the test recorder if one is set, otherwise to the crash reporter. The recorder is the only
 * shared state here, and recorderMutex guards it.
 */
#include "Utils/RemoteLogUtil.h"

#include <mutex>

#include "CrashReporting/CrashReporter.h"
#include "DI/ServiceRegistry.h"
#include "Managers/StoredAccountEmailKey.h"

namespace tessel {
namespace {

std::mutex recorderMutex;
RemoteLogUtil::Recorder testRecorder;

}  // namespace

std::string RemoteLogUtil::reportName(const std::string& operation) {
    std::optional<std::string> email;
    try {
        email = ServiceRegistry::shared().get<StoredAccountEmailKey>()->email();
    } catch (...) {
        // An unreadable account files the report as unknown.
    }
    // An empty address is no address: the report would otherwise be filed under " - ...".
    return (email && !email->empty() ? *email : std::string("Inconnu")) + " - " + operation;
}

void RemoteLogUtil::recordFailedRequest(const std::exception& error, const std::string& operation) {
    recordFailedRequest(reportName(operation), error.what());
}

void RemoteLogUtil::recordFailedRequest(const std::string& name, const std::string& reason) {
    Recorder recorder;
    {
        // The recorder is copied under the lock and called after its release, so a recorder that
        // itself calls setRecorderForTesting does not deadlock.
        std::lock_guard lock(recorderMutex);
        recorder = testRecorder;
    }
    if (recorder) return recorder(name, reason);
    platform::crashreporting::CrashReporter::shared().record({name, reason});
}

void RemoteLogUtil::setRecorderForTesting(Recorder recorder) {
    std::lock_guard lock(recorderMutex);
    testRecorder = std::move(recorder);
}

}  // namespace tessel
