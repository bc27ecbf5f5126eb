#pragma once
// The File Provider domain of the signed-in user: whether it is registered, its manager and root
// folder, adding it (migrating or importing an earlier sync folder), removing it while keeping the
// downloaded files, and asking the sync extension to synchronise.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "DI/ServiceRegistry.h"
#include "FileProvider/Domain.h"
#include "FileProvider/DomainManager.h"
#include "Foundation/FileManager.h"
#include "SystemLog/SystemLogger.h"

namespace tessel {

class FileProviderService {
public:
    using Value = FileProviderService;
    static std::shared_ptr<FileProviderService> liveValue() {
        return std::make_shared<FileProviderService>();
    }

    // Waits `duration` unless `stop` is requested first; false when stopped.
    using Sleeper = std::function<bool(std::chrono::nanoseconds duration, std::stop_token stop)>;
    using AttributesReader =
        std::function<platform::foundation::FileAttributes(const std::filesystem::path&)>;

    // What tests replace: the system logger, the wait before a walk, the attribute reads of the
    // backup search and the Desktop folder.
    struct Options {
        std::shared_ptr<const platform::systemlog::SystemLogger> logger;
        Sleeper sleeper;
        AttributesReader attributesOfItem;
        std::function<std::optional<std::filesystem::path>()> desktopDirectory;
    };

    static constexpr std::chrono::seconds kMaterializationDelay{300};

    FileProviderService();
    explicit FileProviderService(Options options);
    // Stops waiting walks and waits for running ones.
    virtual ~FileProviderService();
    FileProviderService(const FileProviderService&) = delete;
    FileProviderService& operator=(const FileProviderService&) = delete;

    // Virtual so the sign-in's tests can stand in for the domain host.
    virtual bool isDomainRegistered();
    std::shared_ptr<platform::fileprovider::Manager> getManager();
    // Virtual, like the calls below, so the menu's tests can stand in for the domain host.
    virtual std::filesystem::path domainRootFolderURL();

    virtual void addDomain();
    virtual void removeDomain();
    // The Desktop copy of an earlier domain to offer for import; never fails.
    std::optional<std::filesystem::path> getOldBackupFolder();

    virtual void requestSynchronization(bool full);

    // Tests: blocks until every walk started so far has ended.
    void waitForWalksForTesting();
    // Tests: waits until every walk has returned, without joining, and tells how many threads the
    // service still holds.
    std::size_t keptWalksAfterTheyEndForTesting();

private:
    platform::fileprovider::Domain domain();
    std::shared_ptr<platform::fileprovider::Manager> managerFor(const platform::fileprovider::Domain& domain);
    bool confirmMigration(const std::filesystem::path& folder);
    bool confirmImport(const std::filesystem::path& folder);
    void keepRemovedCopies(const std::filesystem::path& oldRoot);
    void materializeDomain();
    void walk(std::stop_token stop);
    void enumerateFolder(const std::filesystem::path& folder, bool readFiles, const std::stop_token& stop);
    void log(platform::systemlog::Level level, const std::string& message) const;

    Options options_;
    // A walk marks itself ended under the mutex as it returns; the next walk to start joins (at
    // once) and drops the ended ones, so a long-running process holds no finished threads.
    struct Walk {
        std::shared_ptr<bool> ended;
        std::jthread thread;
    };
    std::mutex walksMutex_;
    std::condition_variable walkEnded_;
    std::vector<Walk> walks_;
    // A walk that is still waiting for its delay covers every full request made meanwhile.
    bool walkPending_ = false;
};

}  // namespace tessel
