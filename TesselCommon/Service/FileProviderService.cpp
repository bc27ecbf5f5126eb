#include "Service/FileProviderService.h"

#include <algorithm>
#include <condition_variable>

#include "Environments/AppEnvironment.h"
#include "FileProvider/FileProviderError.h"
#include "FileProvider/ItemIdentifier.h"
#include "Foundation/FileHandle.h"
#include "Foundation/FileOperations.h"
#include "Foundation/Localization.h"
#include "Foundation/UserDirectories.h"
#include "Service/DomainFolderConfirmation.h"
#include "Service/FileProviderServiceDependencies.h"
#include "Service/FileProviderServiceError.h"
#include "Service/FileProviderServiceRemote.h"

namespace tessel {

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;
using platform::foundation::Error;
using platform::systemlog::Level;

namespace {

std::string descriptionOf(std::exception_ptr error) {
    return Error::from(error)->description();
}

// The localized text of `key` with its one "%@" replaced by `argument`.
std::string formatted(const std::string& key, const std::string& argument) {
    auto text = platform::foundation::localizedString(key);
    auto at = text.find("%@");
    if (at != std::string::npos) text.replace(at, 2, argument);
    return text;
}

// A backup of an earlier domain is named "<prefix> (<anything>)". The whole name must have that
// shape: a name that merely contains it ("Old <prefix> (1)") belongs to someone else.
bool matchesBackupPattern(const std::string& name, const std::string& prefix) {
    const auto head = prefix + " (";
    return name.size() >= head.size() + 1 && name.compare(0, head.size(), head) == 0 && name.back() == ')';
}

// The real folders of `folder` named like a backup of `prefix`, in listing order. A link is never
// taken: it could point anywhere, and moving or importing it would take over what it points at.
std::vector<fs::path> backupFolders(const fs::path& folder, const std::string& prefix) {
    std::vector<fs::path> matches;
    for (const auto& entry : platform::foundation::contentsOfDirectory(folder)) {
        if (!matchesBackupPattern(entry.filename().string(), prefix)) continue;
        std::error_code error;
        if (fs::symlink_status(entry, error).type() == fs::file_type::directory) matches.push_back(entry);
    }
    return matches;
}

bool defaultSleeper(std::chrono::nanoseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    return !cv.wait_for(lock, stop, duration, [] { return false; });
}

std::string appIdentifier() {
    return ServiceRegistry::shared().get<AppEnvironmentKey>()->appIdentifier();
}

std::string domainIdentifier() {
    return ServiceRegistry::shared().get<AppEnvironmentKey>()->fileProviderDomainIdentifier();
}

}  // namespace

FileProviderService::FileProviderService() : FileProviderService(Options{}) {}

FileProviderService::FileProviderService(Options options) : options_(std::move(options)) {
    if (!options_.logger)
        options_.logger =
            std::make_shared<platform::systemlog::SystemLogger>(appIdentifier(), "FileProviderService");
    if (!options_.sleeper) options_.sleeper = defaultSleeper;
    if (!options_.attributesOfItem) options_.attributesOfItem = platform::foundation::attributesOfItem;
    if (!options_.desktopDirectory) options_.desktopDirectory = platform::foundation::desktopDirectory;
}

FileProviderService::~FileProviderService() {
    std::vector<Walk> walks;
    {
        std::lock_guard lock(walksMutex_);
        walks.swap(walks_);
    }
    // jthread's destructor asks each walk to stop, then joins it.
}

void FileProviderService::log(Level level, const std::string& message) const {
    if (options_.logger->isEnabled(level)) options_.logger->log(level, message);
}

fp::Domain FileProviderService::domain() {
    auto identifier = domainIdentifier();
    log(Level::error, "domain: " + identifier);
    auto mail = (*ServiceRegistry::shared().get<DomainUserMailKey>())();
    return fp::Domain{identifier, mail};
}

bool FileProviderService::isDomainRegistered() {
    auto built = domain();
    for (const auto& registered : ServiceRegistry::shared().get<FileProviderDomainManagerKey>()->getDomains())
        if (registered.identifier == built.identifier) return true;
    return false;
}

std::shared_ptr<fp::Manager> FileProviderService::managerFor(const fp::Domain& domain) {
    auto manager = ServiceRegistry::shared().get<FileProviderDomainManagerKey>()->managerForDomain(domain);
    if (manager) return manager;
    log(Level::error, "Impossible to create manager instance for domain ID: " + domain.identifier);
    throw FileProviderServiceError::missingProviderManagerForDomain(domain.identifier);
}

std::shared_ptr<fp::Manager> FileProviderService::getManager() {
    return managerFor(domain());
}

fs::path FileProviderService::domainRootFolderURL() {
    return getManager()->getUserVisibleURL(fp::kRootContainerItemIdentifier);
}

// ---- Adding and removing -------------------------------------------------------------------

void FileProviderService::addDomain() {
    try {
        if (isDomainRegistered()) return;
    } catch (...) {
        log(Level::error, descriptionOf(std::current_exception()));
    }
    try {
        auto built = domain();
        auto manager = ServiceRegistry::shared().get<FileProviderDomainManagerKey>();
        bool imported = false;
        if (auto previous = (*ServiceRegistry::shared().get<PreviousSyncFolderKey>())()) {
            if (!confirmMigration(*previous))
                throw FileProviderServiceError::refuseDomainMigration(built.identifier);
            manager->importDomain(built, *previous);
            imported = true;
        } else if (auto backup = getOldBackupFolder()) {
            if (confirmImport(*backup)) {
                manager->importDomain(built, *backup);
                imported = true;
            } else {
                manager->addDomain(built);
            }
        } else {
            manager->addDomain(built);
        }
        if (imported) materializeDomain();
        // The host is started by the registration itself: there is no extension to enable.
    } catch (...) {
        log(Level::error, descriptionOf(std::current_exception()));
        throw;
    }
}

void FileProviderService::removeDomain() {
    // The domain is built from its identifier alone: removal runs after the device has been
    // banned, when the service no longer answers the e-mail lookup, and the host removes a
    // domain by its identifier.
    const fp::Domain byIdentifier{domainIdentifier(), {}};
    log(Level::error, "domain: " + byIdentifier.identifier);
    auto manager = ServiceRegistry::shared().get<FileProviderDomainManagerKey>();
    std::optional<fs::path> oldRoot;
    try {
        if (auto domainManager = manager->managerForDomain(byIdentifier))
            oldRoot = domainManager->getUserVisibleURL(fp::kRootContainerItemIdentifier);
    } catch (...) {
        // Without the old root the kept copies stay where the removal left them.
    }
    try {
        manager->removeDomain(byIdentifier, fp::DomainRemovalMode::preserveDownloadedUserData);
    } catch (const platform::foundation::Error& error) {
        // Already gone (an earlier unlink got this far): what was asked for holds, and a retry of
        // the unlink goes on to its later steps.
        if (!fp::isFileProviderError(error, fp::FileProviderErrorCode::providerNotFound)) throw;
        log(Level::info, "domain already removed: " + byIdentifier.identifier);
        return;
    }
    if (oldRoot) keepRemovedCopies(*oldRoot);
}

std::optional<fs::path> FileProviderService::getOldBackupFolder() {
    auto desktop = options_.desktopDirectory();
    if (!desktop) return std::nullopt;
    // Many Linux desktops have no Desktop folder until something is put there: then there is no
    // backup on it either, which is no error.
    std::error_code error;
    if (fs::symlink_status(*desktop, error).type() == fs::file_type::not_found) return std::nullopt;
    auto appName = ServiceRegistry::shared().get<AppEnvironmentKey>()->appName();
    if (appName.empty()) return std::nullopt;
    std::string mail;
    try {
        mail = (*ServiceRegistry::shared().get<DomainUserMailKey>())();
    } catch (...) {
        return std::nullopt;
    }
    try {
        auto matches = backupFolders(*desktop, appName + "-" + mail);
        if (matches.empty()) return std::nullopt;
        if (matches.size() == 1) return matches.front();
        std::optional<fs::path> result;
        std::optional<platform::foundation::Date> bestDate;
        for (const auto& match : matches) {
            auto created = options_.attributesOfItem(match).creationDate;
            if (!created) continue;
            // Strictly later: of equal dates the earlier entry of the listing stays.
            if (!bestDate || *created > *bestDate) {
                bestDate = created;
                result = match;
            }
        }
        return result;
    } catch (...) {
        log(Level::error,
            "Error when looking for the old backup folder: " + descriptionOf(std::current_exception()));
        return std::nullopt;
    }
}

bool FileProviderService::confirmMigration(const fs::path& folder) {
    const auto name = folder.filename().string();
    ConfirmationAlert alert{formatted("Migrate old sync folder %@", name),
                            formatted("Would you like to migrate %@", name),
                            {platform::foundation::localizedString("Start migration"),
                             platform::foundation::localizedString("Exit application")},
                            ConfirmationAlert::Style::informational};
    return ServiceRegistry::shared().get<ConfirmationPresenterKey>()->runModal(alert) ==
           ConfirmationPresenter::kFirstButtonResponse;
}

bool FileProviderService::confirmImport(const fs::path& folder) {
    const auto name = folder.filename().string();
    ConfirmationAlert alert{formatted("Import old sync folder %@", name),
                            formatted("Would you like to import %@", name),
                            {platform::foundation::localizedString("Start import"),
                             platform::foundation::localizedString("Do not import")},
                            ConfirmationAlert::Style::informational};
    return ServiceRegistry::shared().get<ConfirmationPresenterKey>()->runModal(alert) ==
           ConfirmationPresenter::kFirstButtonResponse;
}

void FileProviderService::keepRemovedCopies(const fs::path& oldRoot) {
    auto desktop = options_.desktopDirectory();
    if (!desktop) return;
    try {
        auto copies = backupFolders(oldRoot.parent_path(), oldRoot.filename().string());
        // Many Linux desktops have no Desktop folder until something is put there.
        if (!copies.empty()) {
            std::error_code error;
            fs::create_directories(*desktop, error);
        }
        for (const auto& copy : copies) {
            // The copy of an earlier unlink may hold the name on the Desktop already: this one
            // takes the next free number instead of failing, so neither is replaced, and the
            // newest (the one the next sign-in offers) is never left behind beside the old root.
            auto target = *desktop / copy.filename();
            std::error_code error;
            for (int n = 1; fs::symlink_status(target, error).type() != fs::file_type::not_found; ++n)
                target = *desktop / (oldRoot.filename().string() + " (" + std::to_string(n) + ")");
            platform::foundation::moveItem(copy, target);
        }
    } catch (...) {
        log(Level::error, "Cannot move old folder: " + descriptionOf(std::current_exception()));
    }
}

// ---- Synchronisation requests and the folder walk ------------------------------------------

void FileProviderService::requestSynchronization(bool full) {
    auto manager = getManager();
    if (auto service = manager->getService(domainIdentifier(), fp::kWorkingSetContainerItemIdentifier)) {
        auto connection = service->getFileProviderConnection();
        connection->setRemoteObjectInterface(FileProviderServiceRemote::kInterfaceName);
        connection->resume();
        // One message, then the connection goes whatever happened to the message.
        try {
            if (connection->remoteObjectAdoptsInterface())
                connection->sendOneWay(FileProviderServiceRemote::kRequestSynchronization, full);
        } catch (...) {
            connection->invalidate();
            throw;
        }
        connection->invalidate();
    } else {
        manager->signalEnumerator(fp::kWorkingSetContainerItemIdentifier);
    }
    if (full) materializeDomain();
}

void FileProviderService::materializeDomain() {
    std::lock_guard lock(walksMutex_);
    if (walkPending_) return;
    walkPending_ = true;
    // A thread stays joinable after its function returns: only the walk's own mark tells.
    std::erase_if(walks_, [](const Walk& walk) { return *walk.ended; });
    auto ended = std::make_shared<bool>(false);
    walks_.push_back({ended, std::jthread([this, ended](std::stop_token stop) {
                          walk(stop);
                          {
                              std::lock_guard lock(walksMutex_);
                              *ended = true;
                          }
                          walkEnded_.notify_all();
                      })});
}

void FileProviderService::walk(std::stop_token stop) {
    bool waited = options_.sleeper(kMaterializationDelay, stop);
    {
        std::lock_guard lock(walksMutex_);
        walkPending_ = false;
    }
    if (!waited || stop.stop_requested()) return;
    try {
        auto root = getManager()->getUserVisibleURL(fp::kRootContainerItemIdentifier);
        enumerateFolder(root, false, stop);
        enumerateFolder(root, true, stop);
    } catch (...) {
        log(Level::error, "Error when enumerating files: " + descriptionOf(std::current_exception()));
    }
}

void FileProviderService::enumerateFolder(const fs::path& folder, bool readFiles,
                                          const std::stop_token& stop) {
    for (const auto& entry : platform::foundation::contentsOfDirectory(folder)) {
        if (stop.stop_requested()) return;
        std::error_code error;
        // The entry itself, never what a link points at: a link to a parent folder would make
        // the walk endless, and a link out of the domain would read files that are not ours.
        auto type = fs::symlink_status(entry, error).type();
        if (error || type == fs::file_type::not_found || type == fs::file_type::symlink) continue;
        if (type == fs::file_type::directory) {
            if (!readFiles) log(Level::debug, "enumerate directory: " + entry.string());
            try {
                enumerateFolder(entry, readFiles, stop);
            } catch (...) {
                log(Level::error, "Error when enumerating " + entry.string() + ": " +
                                      descriptionOf(std::current_exception()));
            }
            continue;
        }
        if (!readFiles) continue;
        log(Level::debug, "read file: " + entry.string());
        try {
            auto handle = platform::foundation::FileHandle::forReadingFrom(entry);
            handle.read(1);
            handle.close();
        } catch (...) {
            log(Level::error,
                "Cannnot read file " + entry.string() + ": " + descriptionOf(std::current_exception()));
        }
    }
}

void FileProviderService::waitForWalksForTesting() {
    std::vector<Walk> walks;
    {
        std::lock_guard lock(walksMutex_);
        walks.swap(walks_);
    }
    for (auto& walk : walks) walk.thread.join();
}

std::size_t FileProviderService::keptWalksAfterTheyEndForTesting() {
    std::unique_lock lock(walksMutex_);
    walkEnded_.wait(lock, [this] {
        return std::all_of(walks_.begin(), walks_.end(), [](const Walk& walk) { return *walk.ended; });
    });
    return walks_.size();
}

}  // namespace tessel
