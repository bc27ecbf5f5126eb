// An import into the replica: the items it places are created with "may already exist", and the
// extension hears when the import is over.

#include <exception>
#include <string>
#include <unordered_set>

#include "FileProvider/Host/DiskScanner.h"
#include "FileProvider/Host/LocalChange.h"
#include "FileProvider/Host/LocalChangeSender.h"
#include "FileProvider/Host/SyncDriver.h"

namespace platform::fileprovider {

void LocalChangeSender::beginImport() {
    std::lock_guard lock(mutex_);
    importActive_ = true;
    importCopying_ = true;
    ++importEpoch_;
}

void LocalChangeSender::importItem(std::uint64_t inode) {
    std::lock_guard lock(mutex_);
    importing_.insert(inode);
}

void LocalChangeSender::endImport() {
    {
        std::lock_guard lock(mutex_);
        importCopying_ = false;
        ++importEpoch_;
        rescan_ = true;
    }
    if (driver_) driver_->scheduleLocalPass(Clock::now());
}

bool LocalChangeSender::isImported(std::uint64_t inode) const {
    std::lock_guard lock(mutex_);
    return importing_.count(inode) > 0;
}

void LocalChangeSender::importAnswered(std::uint64_t inode) {
    std::lock_guard lock(mutex_);
    importing_.erase(inode);
}

void LocalChangeSender::settleImport(const DiskScan& scan, const std::vector<SyncedRecord>& synced,
                                     bool wholeFolder, std::uint64_t epoch) {
    {
        std::lock_guard lock(mutex_);
        // A copy began or ended since the scan: the pass endImport() asked for settles it.
        if (!importActive_ || importCopying_ || epoch != importEpoch_) return;
    }
    // Only a pass over the whole folder shows that an imported item has left it.
    std::unordered_set<std::uint64_t> onDisk;
    for (const auto& entry : scan.entries) onDisk.insert(entry.identity.inode);
    std::unordered_set<std::uint64_t> adopted;
    for (const auto& record : synced) adopted.insert(record.identity.inode);
    const bool paused = driver_->isPaused();
    {
        std::lock_guard lock(mutex_);
        if (importCopying_ || epoch != importEpoch_) return;  // began again meanwhile
        std::erase_if(importing_, [&](std::uint64_t inode) {
            return (wholeFolder && !onDisk.count(inode)) || adopted.count(inode);
        });
        // What is left waits for a retry or for a folder whose creation failed: the import as
        // such is over once no path waits for its quiet period or for a change run. A creation
        // held until a run has read the service (which may hold the item already, as after a stop
        // cut the import short) is sent after that run, and what the folder holds with it.
        const bool over = importing_.empty() || (!paused && quiet_.empty() && !rescan_ && postponed_.empty());
        if (!over) return;
        importing_.clear();
        importActive_ = false;
    }
    log("import finished");
    try {
        state_->write(
            [](HostStateDatabase::Transaction& t) { t.removeAnchor(HostStateDatabase::kImportSourceKey); });
    } catch (const std::exception& e) {
        log(std::string("cannot record the end of the import: ") + e.what());
    }
    extension_->importDidFinish([] {});
}

}  // namespace platform::fileprovider
