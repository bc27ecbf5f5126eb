// Downloads: the pass that fetches every file whose contents on disk are not the service's (a
// bounded number of fetches outstanding, records read ahead, placed files recorded in batches),
// the checks of what came, placing or adopting it on disk, and the backoff of each item's retries.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <unordered_map>

#include "FileProvider/FileProviderError.h"
#include "FileProvider/Host/SafeFileName.h"
#include "FileProvider/Host/ServiceCall.h"
#include "FileProvider/Host/SyncDriver.h"
#include "FileProvider/Host/SyncDriverSupport.h"
#include "Foundation/Error.h"

namespace platform::fileprovider {

namespace {

constexpr std::int64_t kCocoaUserCancelled = 3072;
// A batch of placed downloads is recorded at this size or age: few enough flushes and
// transactions for thousands of small files, a short window of unrecorded files after a kill.
constexpr std::size_t kPlacedBatchSize = 256;
constexpr Milliseconds kPlacedBatchAge{250};
// Attempts of a download, failed in a row, after which a file the user has at its path is kept
// beside under a conflict name (with the default backoff, about half a minute).
constexpr int kFailedDownloadsBeforeKeepingBoth = 5;
// Candidates of a download pass whose records are read in one query.
constexpr std::size_t kRecordsReadAhead = 64;

}  // namespace

void SyncDriver::requestDownload(const ItemIdentifier&) {
    // The extension asks for every item it lists, before the host applied the listing; the next
    // download pass reads what needs fetching from the state anyway, so a request only wakes it
    // (one state lookup per listed item bought nothing), and only when not asked already.
    std::lock_guard lock(shared_->mutex);
    if (std::exchange(shared_->downloadsRequested, true)) return;
    shared_->notifyAll();
}

void SyncDriver::downloadNow(const ItemIdentifier& identifier) {
    std::lock_guard lock(shared_->mutex);
    shared_->itemRetries.erase(identifier);
    shared_->downloadsRequested = true;
    shared_->notifyAll();
}

std::optional<SyncDriver::PlaceGone> SyncDriver::placeGoneHere(const HostItemRecord& record) const {
    if (!record.path) return std::nullopt;
    try {
        const auto parent = ReplicaFolder::split(*record.path).first;
        if (!parent.empty()) {
            auto folder = state_->item(record.parent);
            if (!folder || !folder->path || !folderOnDisk(*folder)) {
                if (belowAnUnsentItem(*record.path))
                    return PlaceGone{"a link stands where its folder was here", true};
                return PlaceGone{"its folder was moved or removed here"};
            }
        }
        if (record.identity && !replica_->status(*record.path))
            return PlaceGone{"it was moved or removed here"};
    } catch (const foundation::Error&) {
        // Unreadable now: the download looks again when it places the file.
    }
    return std::nullopt;
}

bool SyncDriver::belowAnUnsentItem(const std::string& path) const {
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        auto status = replica_->status(path.substr(0, slash));
        if (!status || S_ISREG(status->st_mode)) return false;
        if (!S_ISDIR(status->st_mode)) return true;
    }
    return false;
}

int SyncDriver::retryDownloadLater(const ItemIdentifier& identifier, bool failed) {
    std::lock_guard lock(shared_->mutex);
    auto& retry = shared_->itemRetries[identifier];
    retry.delay = std::min(options_.backoffCap, std::max(options_.backoffBase, retry.delay * 2));
    retry.at = Clock::now() + retry.delay;
    if (failed) ++retry.failures;
    return retry.failures;
}

void SyncDriver::keepLocalFileBeside(const HostItemRecord& record) {
    // Only a file the record does not claim: what the user has at the path while the service's
    // version waits to be compared with it (an edit made over a version not brought down yet).
    if (record.isFolder || record.excluded || !record.path || record.identity) return;
    auto status = replica_->status(*record.path);
    if (!status || !S_ISREG(status->st_mode)) return;
    log("the service's version of " + *record.path +
        " cannot be downloaded; the local file goes up beside it");
    moveAside(*record.path);
}

void SyncDriver::recordPlaced(std::vector<HostItemRecord>& placed) {
    if (placed.empty()) return;
    // The files' contents and names reach the disk before any record naming them can: after a
    // power loss the state never names a file that did not survive (it would look like a local
    // edit or removal and be sent to the service). One flush for the whole batch; a kill before
    // the commit leaves placed files without records, which the next pass adopts by digest.
    replica_->synchronize();
    std::vector<HostItemRecord> recorded;
    try {
        state_->write([&](HostStateDatabase::Transaction& t) {
            for (const auto& record : placed) t.put(record);
        });
        recorded = std::move(placed);
    } catch (const std::exception&) {
        // One record the state refuses must not cost the others theirs: each on its own, as if
        // not batched.
        for (const auto& record : placed) {
            try {
                state_->write([&](HostStateDatabase::Transaction& t) { t.put(record); });
                recorded.push_back(record);
            } catch (const std::exception& e) {
                log("download of " + record.identifier + " not recorded: " + e.what());
            }
        }
    }
    placed.clear();
    std::lock_guard lock(shared_->mutex);
    for (const auto& record : recorded) shared_->itemRetries.erase(record.identifier);
    shared_->statistics.downloads += static_cast<int>(recorded.size());
    shared_->notifyAll();
}

// One download pass: every file whose contents on disk are not the service's is fetched, a
// bounded number at a time, and placed as its answer comes; the placed files are recorded in
// batches. The local pass runs between its steps whenever it comes due.
class SyncDriver::DownloadPass {
public:
    explicit DownloadPass(SyncDriver& driver)
        : driver_(driver),
          shared_(*driver.shared_),
          // Identifiers only: after a listing of a large account every file is a candidate, and
          // each record is read when its turn comes (by then it may have changed or gone).
          candidates_(driver.state_->identifiersNeedingDownload()),
          now_(Clock::now()) {}
    DownloadPass(const DownloadPass&) = delete;
    DownloadPass& operator=(const DownloadPass&) = delete;

    void run();

private:
    struct Candidate {
        HostItemRecord record;
        // The state's generation the record was read at.
        std::uint64_t readAt = 0;
    };
    // The candidate at `index`, when it is to be fetched now.
    std::optional<Candidate> fetchable(std::size_t index);
    // Its record, read with the next few candidates' in one query.
    std::optional<HostItemRecord> candidateRecord(std::size_t index);
    // Waits until a fetch may be issued; false when stopping or paused.
    bool roomForAFetch();
    void issue(Candidate candidate);
    // Every answer is awaited, also when stopping: the extension answers a cancelled fetch too,
    // and its file must not be left behind.
    void awaitTheRest();
    void applyAnswers(std::unique_lock<std::mutex>& lock);
    // Waits for an answer, running the local pass whenever it comes due meanwhile (unless
    // `whileStopping`, when only the answers are awaited).
    void awaitAnswer(std::unique_lock<std::mutex>& lock, bool whileStopping);
    void yieldWithRecords();
    std::optional<Clock::time_point> passHeldUntil() const;
    void recorded();
    void recordInBackground();
    void recordIfDue();

    SyncDriver& driver_;
    Shared& shared_;
    const std::vector<ItemIdentifier> candidates_;
    const Clock::time_point now_;
    // Fetched in this pass: a retry due for anything else is dropped at its end.
    std::set<ItemIdentifier> issued_;
    // Placed files waiting for their records: written in one transaction once the batch is big or
    // old enough, and always before the pass ends.
    std::vector<HostItemRecord> placed_;
    Clock::time_point placedSince_{};
    // A batch is recorded on a thread of its own: the flush of the disk and the transaction take
    // milliseconds, which the driver spends issuing fetches and placing files meanwhile. One batch
    // at a time, in order; every one is recorded before anything reads the records it writes (a
    // local pass, the end of this pass), and its failure surfaces there as if recorded here.
    std::future<void> recording_;
    // Opened once for the pass: every answer's file is moved out of it.
    std::optional<ReplicaFolder::Handle> temporaryFolder_;
    // The records of the next candidates are read together, and kept while the state is not
    // written meanwhile: one query for many files instead of one each.
    std::unordered_map<ItemIdentifier, HostItemRecord> ahead_;
    std::size_t aheadEnd_ = 0;
    std::uint64_t aheadGeneration_ = 0;
};

void SyncDriver::runDownloads() {
    DownloadPass(*this).run();
}

void SyncDriver::DownloadPass::run() {
    for (std::size_t index = 0; index < candidates_.size(); ++index) {
        yieldWithRecords();
        {
            std::lock_guard lock(shared_.mutex);
            if (shared_.stopping || !shared_.pauses.empty()) break;
        }
        auto candidate = fetchable(index);
        if (!candidate) continue;
        if (!roomForAFetch()) break;
        issue(std::move(*candidate));
    }
    awaitTheRest();
    {
        // A retry that came due for an item no longer needing its download (gone, or sent from
        // here meanwhile) has nothing left to retry; kept, it would ask for a download pass at
        // every turn.
        std::lock_guard lock(shared_.mutex);
        std::erase_if(shared_.itemRetries, [&](const auto& entry) {
            return entry.second.at <= now_ && !issued_.count(entry.first);
        });
    }
    recorded();
    driver_.recordPlaced(placed_);
}

std::optional<SyncDriver::DownloadPass::Candidate> SyncDriver::DownloadPass::fetchable(std::size_t index) {
    const auto& identifier = candidates_[index];
    {
        std::lock_guard lock(shared_.mutex);
        if (shared_.inFlight.count(identifier)) return std::nullopt;
        auto retry = shared_.itemRetries.find(identifier);
        if (retry != shared_.itemRetries.end() && retry->second.at > now_) return std::nullopt;
    }
    auto found = candidateRecord(index);
    if (!found || !found->needsDownload()) return std::nullopt;
    const HostItemRecord& record = *found;
    // Changed since we wrote it: the local side sends it first. A file with no recorded identity
    // is compared with the download instead (adopted, or both kept).
    if (record.dirtyFields.intersects(ItemFields::contents)) return std::nullopt;
    try {
        if (record.identity && driver_.hasUnsentChanges(record)) return std::nullopt;
    } catch (const foundation::Error& e) {
        // Its place cannot be looked at (a folder on the way unreadable): nothing is fetched for
        // it now, and the others go on.
        if (e.domain() != foundation::kPosixErrorDomain) throw;
        driver_.log("not placing " + *record.path + " yet: " + e.description());
        driver_.retryDownloadLater(record.identifier, false);
        return std::nullopt;
    }
    // Its place on disk went (its folder, or the file placed before, moved or removed here) and
    // the local side has not sent that yet: fetched now, the contents would be thrown away whole,
    // and fetched again at every retry while the local change waits. Looked at again after a
    // while; the local side's answer asks for the download at once. Below a link, nothing is
    // tried until the local side finds the folder back.
    if (auto gone = driver_.placeGoneHere(record)) {
        driver_.log("not placing " + *record.path + ": " + gone->reason);
        if (!gone->untilTheFolderIsBack) driver_.retryDownloadLater(record.identifier, false);
        return std::nullopt;
    }
    return Candidate{std::move(*found), aheadGeneration_};
}

std::optional<HostItemRecord> SyncDriver::DownloadPass::candidateRecord(std::size_t index) {
    if (index >= aheadEnd_ || aheadGeneration_ != driver_.state_->generation()) {
        aheadGeneration_ = driver_.state_->generation();
        aheadEnd_ = std::min(candidates_.size(), index + kRecordsReadAhead);
        ahead_.clear();
        const auto first = candidates_.begin() + static_cast<std::ptrdiff_t>(index);
        for (auto& record :
             driver_.state_->items({first, candidates_.begin() + static_cast<std::ptrdiff_t>(aheadEnd_)}))
            ahead_.emplace(record.identifier, std::move(record));
    }
    auto entry = ahead_.find(candidates_[index]);
    if (entry == ahead_.end()) return std::nullopt;
    return std::move(entry->second);
}

bool SyncDriver::DownloadPass::roomForAFetch() {
    std::unique_lock lock(shared_.mutex);
    while (shared_.inFlight.size() >= driver_.options_.maximumOutstandingFetches && !shared_.stopping) {
        applyAnswers(lock);
        if (shared_.inFlight.size() >= driver_.options_.maximumOutstandingFetches) awaitAnswer(lock, false);
    }
    return !shared_.stopping && shared_.pauses.empty();
}

void SyncDriver::DownloadPass::issue(Candidate candidate) {
    const ItemIdentifier identifier = candidate.record.identifier;
    const ItemVersion version = candidate.record.version;
    {
        std::lock_guard lock(shared_.mutex);
        shared_.inFlight[identifier] = nullptr;
    }
    issued_.insert(identifier);
    std::weak_ptr<Shared> weak = driver_.shared_;
    auto progress = driver_.extension_->fetchContents(
        identifier, version, Request::system(),
        [weak, issued = std::move(candidate.record), readAt = candidate.readAt](
            std::optional<std::filesystem::path> file, std::optional<FileProviderItem> item,
            ErrorPtr error) mutable {
            auto shared = weak.lock();
            if (!shared) {
                if (file) {
                    std::error_code ignored;
                    std::filesystem::remove(*file, ignored);
                }
                return;
            }
            std::lock_guard lock(shared->mutex);
            // Answered once: the record is the answer's now.
            shared->fetched.push_back(
                {std::move(issued), readAt, std::move(file), std::move(item), std::move(error)});
            shared->answered.notify_all();
        });
    std::unique_lock lock(shared_.mutex);
    if (auto entry = shared_.inFlight.find(identifier); entry != shared_.inFlight.end())
        entry->second = progress;
    if (shared_.stopping && progress) progress->cancel();
    // Written while the fetches just issued run, so the flush holds up no transfer.
    if (shared_.inFlight.size() >= driver_.options_.maximumOutstandingFetches) {
        lock.unlock();
        recordIfDue();
    }
}

void SyncDriver::DownloadPass::awaitTheRest() {
    std::unique_lock lock(shared_.mutex);
    while (!shared_.inFlight.empty()) {
        applyAnswers(lock);
        if (!shared_.inFlight.empty()) {
            lock.unlock();
            recordIfDue();
            lock.lock();
            awaitAnswer(lock, shared_.stopping);
        }
    }
}

void SyncDriver::DownloadPass::applyAnswers(std::unique_lock<std::mutex>& lock) {
    if (shared_.fetched.empty()) return;
    while (!shared_.fetched.empty()) {
        auto answer = std::move(shared_.fetched.front());
        shared_.fetched.pop_front();
        lock.unlock();
        // Kept apart from the answer, which gives its file away: a failure must not leave the
        // fetched file behind in the temporary folder.
        const auto fetchedFile = answer.file;
        const ItemIdentifier identifier = answer.issued.identifier;
        try {
            const bool wasEmpty = placed_.empty();
            // The record read for the fetch stands while nothing was written since.
            const auto tag = answer.issued.contentTag();
            auto record = answer.generation == driver_.state_->generation()
                              ? std::optional<HostItemRecord>(std::move(answer.issued))
                              : driver_.state_->item(identifier);
            driver_.applyDownload(identifier, std::move(record), tag, std::move(answer.file),
                                  std::move(answer.item), std::move(answer.error), temporaryFolder_, placed_);
            if (wasEmpty && !placed_.empty()) placedSince_ = Clock::now();
        } catch (const std::exception& e) {
            // The disk refused it (its folder unreadable, the disk full): tried again on its own
            // backoff, as its place may take it later; the others go on.
            driver_.log("download of " + identifier + " not applied: " + e.what());
            if (fetchedFile) {
                std::error_code ignored;
                std::filesystem::remove(*fetchedFile, ignored);
            }
            driver_.retryDownloadLater(identifier, false);
        }
        lock.lock();
        shared_.inFlight.erase(identifier);
    }
    // Once for all the answers applied: a waiter for what they changed need not wake for each.
    shared_.notifyAll();
}

void SyncDriver::DownloadPass::awaitAnswer(std::unique_lock<std::mutex>& lock, bool whileStopping) {
    const bool passes = driver_.options_.localPass && !driver_.inLocalPass_ && !whileStopping;
    for (;;) {
        if (!shared_.fetched.empty() || (!whileStopping && shared_.stopping)) return;
        const bool passPossible = passes && shared_.pauses.empty() && shared_.localAt;
        auto passAt = passPossible ? shared_.localAt : std::nullopt;
        if (auto held = passHeldUntil(); passAt && held) passAt = std::max(*passAt, *held);
        if (passAt && *passAt <= Clock::now()) {
            lock.unlock();
            yieldWithRecords();
            lock.lock();
            continue;
        }
        if (passAt)
            shared_.answered.wait_until(lock, *passAt);
        else
            shared_.answered.wait(lock);
    }
}

// A local pass compares the disk with the state: a file placed but not yet recorded would look
// like a local edit of the copy it replaced and be sent back. Its record goes first, so a pass
// coming due while files are being placed waits for their batch to come of age: the watcher
// reports every file placed, and recording each few for its own pass would flush the disk
// hundreds of times a second. The pass is late by a fraction of its own quiet period at most.
std::optional<SyncDriver::Clock::time_point> SyncDriver::DownloadPass::passHeldUntil() const {
    if (placed_.empty()) return std::nullopt;
    return placedSince_ + kPlacedBatchAge;
}

void SyncDriver::DownloadPass::yieldWithRecords() {
    if (!driver_.localPassDue()) return;
    if (auto held = passHeldUntil(); held && Clock::now() < *held) return;
    recorded();
    driver_.recordPlaced(placed_);
    driver_.yieldToLocalPass();
}

void SyncDriver::DownloadPass::recorded() {
    if (recording_.valid()) recording_.get();
}

void SyncDriver::DownloadPass::recordInBackground() {
    if (placed_.empty()) return;
    recorded();
    recording_ = std::async(
        std::launch::async,
        [&driver = driver_, batch = std::exchange(placed_, {})]() mutable { driver.recordPlaced(batch); });
}

void SyncDriver::DownloadPass::recordIfDue() {
    if (placed_.size() >= kPlacedBatchSize ||
        (!placed_.empty() && Clock::now() - placedSince_ >= kPlacedBatchAge))
        recordInBackground();
}

void SyncDriver::applyDownload(const ItemIdentifier& identifier, std::optional<HostItemRecord> record,
                               const std::vector<std::byte>& tag, std::optional<std::filesystem::path> file,
                               std::optional<FileProviderItem> item, ErrorPtr error,
                               std::optional<ReplicaFolder::Handle>& temporaryFolder,
                               std::vector<HostItemRecord>& placed) {
    auto discard = [&file] {
        if (!file) return;
        std::error_code ignored;
        std::filesystem::remove(*file, ignored);
    };
    // What came must be what the service lists: a body cut short, padded or replaced on the way
    // is never placed nor recorded as synced; it is fetched again after a while.
    if (!error && file && item && item->documentSize && *item->documentSize) {
        struct stat downloaded {};
        if (::stat(file->c_str(), &downloaded) != 0 || downloaded.st_size != **item->documentSize)
            error = std::make_shared<foundation::Error>(
                foundation::kCocoaErrorDomain, 4101,
                "The downloaded file has " + std::to_string(downloaded.st_size) + " bytes, not the " +
                    std::to_string(**item->documentSize) + " the service lists");
    }
    if (error || !file) {
        discard();
        downloadFailed(identifier, record, std::move(error));
        return;
    }
    if (record && record->contentTag() != tag) {
        // The record changed while the contents came (the local pass sent a newer version, or the
        // service reported one): what came is not what the record now names.
        discard();
        if (record->needsDownload()) {
            std::lock_guard lock(shared_->mutex);
            shared_->downloadsRequested = true;
        }
        return;
    }
    // The file is the host's now. It must be one the extension wrote into our temporary folder:
    // anything else is refused, never moved.
    const auto temporary = std::filesystem::path(options_.temporaryFolder).lexically_normal();
    const auto name = file->filename().string();
    if (file->lexically_normal().parent_path() != temporary || unsafeFileNameReason(name)) {
        log("refused a download of " + identifier + " outside the temporary folder");
        return;
    }
    if (!record || !record->path || record->excluded || record->isFolder) {
        discard();
        return;
    }
    if (item) {
        if (item->itemVersion) record->version = *item->itemVersion;
        if (auto date = contentDateOf(*item)) record->contentModificationTimeNs = date;
    }
    if (!temporaryFolder) {
        ReplicaFolder::Handle opened(
            ::open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!opened)
            throw foundation::Error(foundation::kPosixErrorDomain, errno, "Cannot open the temporary folder");
        temporaryFolder = std::move(opened);
    }
    const int source = temporaryFolder->get();

    const std::string& path = *record->path;
    auto [parent, leaf] = ReplicaFolder::split(path);
    // The folder is opened once for the look at what is there and for the move into place.
    std::optional<ReplicaFolder::Handle> opened;
    try {
        opened = replica_->openDirectory(parent);
    } catch (const foundation::Error& e) {
        if (!e.is(foundation::kPosixErrorDomain, ENOENT) && !e.is(foundation::kPosixErrorDomain, ENOTDIR) &&
            !e.is(foundation::kPosixErrorDomain, ELOOP))
            throw;
        // The folder was renamed or removed here and the local side has not sent that yet: once
        // it has, the state has the file's new place (or none), and the download is tried again.
        discard();
        log("not placing " + path + ": its folder was moved or removed here");
        retryDownloadLater(identifier, false);
        return;
    }
    const auto& directory = *opened;
    auto status = ReplicaFolder::statusIn(directory.get(), leaf);
    if (!status && record->identity) {
        // Placed here before and gone since: the user moved or removed it, which the local side
        // sends first. Placed now, it would stand beside the moved file as a second copy; the
        // local side's answer decides (a move takes this version along or keeps both, a removal
        // brings it back).
        discard();
        log("not placing " + path + ": it was moved or removed here");
        // Fetched again only after a while, should the local side have nothing to send.
        retryDownloadLater(identifier, false);
        return;
    }
    bool replace = false;
    if (status) {
        if (S_ISREG(status->st_mode) && record->identity && FileIdentity::of(*status) == *record->identity) {
            replace = true;  // our own unchanged copy
        } else if (S_ISREG(status->st_mode) && record->identity) {
            discard();  // changed locally since we wrote it: the local side sends it first
            log("not overwriting " + path + ": it has changes not yet sent");
            return;
        } else if (S_ISREG(status->st_mode)) {
            if (adoptUnclaimedFile(identifier, *record, directory.get(), leaf, *status, source, name, discard,
                                   placed))
                return;
        } else {
            moveAside(path);
        }
    }
    auto expectation = options_.expectWrite ? options_.expectWrite(path) : FolderWatcher::Expectation();
    record->identity = ReplicaFolder::placeFileIn(source, name, directory.get(), leaf,
                                                  record->contentModificationTimeNs, replace);
    expectation.complete(*record->identity);
    record->downloadedContentVersion = record->contentTag();
    record->lastError.clear();
    placed.push_back(std::move(*record));
}

void SyncDriver::downloadFailed(const ItemIdentifier& identifier, std::optional<HostItemRecord>& record,
                                ErrorPtr error) {
    if (!error) error = std::make_shared<foundation::Error>(foundation::kCocoaErrorDomain, 4101, "No file");
    if (isFileProvider(error, FileProviderErrorCode::notAuthenticated)) {
        pauseForAuthentication();
        return;
    }
    if (isFileProvider(error, FileProviderErrorCode::serverUnreachable)) {
        pauseUnreachable();
        return;
    }
    if (isFileProvider(error, FileProviderErrorCode::noSuchItem)) {
        applyDeletion(identifier);
        return;
    }
    if (stopping() && error->is(foundation::kCocoaErrorDomain, kCocoaUserCancelled)) return;
    log("download of " + identifier + " failed: " + describe(error));
    // A version that never comes (a digest that never matches) must not hold the user's work
    // back for good: past a few attempts, the local file takes a conflict name and goes up as
    // a new item. The download goes on being tried, into the path left free.
    if (retryDownloadLater(identifier, true) >= kFailedDownloadsBeforeKeepingBoth && record)
        keepLocalFileBeside(*record);
    if (record && record->lastError != error->description()) {
        record->lastError = error->description().empty() ? describe(error) : error->description();
        state_->write([&](HostStateDatabase::Transaction& t) { t.put(*record); });
    }
}

bool SyncDriver::adoptUnclaimedFile(const ItemIdentifier& identifier, HostItemRecord& record, int directory,
                                    const std::string& leaf, const struct stat& status, int source,
                                    const std::string& name, const std::function<void()>& discard,
                                    std::vector<HostItemRecord>& placed) {
    const std::string& path = *record.path;
    // No record of writing it: left by a kill between placing a download and recording it,
    // or made by the user. Equal contents are adopted; different ones are kept both, unless
    // the file is one this host sent as new and was killed before recording the answer,
    // edited since: the service's item holds it as it was sent, and is its base.
    const auto journaled = state_->creationUnderWay(path);
    struct statx local {};
    const FileIdentity found =
        statusWithBirth(directory, leaf.c_str(), local) ? FileIdentity::of(local) : FileIdentity::of(status);
    std::optional<std::string> downloadedDigest;
    auto digestOfDownload = [&]() -> const std::string& {
        if (!downloadedDigest) downloadedDigest = ReplicaFolder::digest(source, name);
        return *downloadedDigest;
    };
    struct stat downloaded {};
    std::optional<FileIdentity> adopted;
    if (::fstatat(source, name.c_str(), &downloaded, AT_SYMLINK_NOFOLLOW) == 0 &&
        downloaded.st_size == status.st_size &&
        digestOfDownload() == ReplicaFolder::digest(directory, leaf)) {
        adopted = found;
        log("adopted " + path);
    } else if (journaled && digestOfDownload() == journaled->digest) {
        // The service's item holds what this host sent from this path: it is that creation,
        // whatever became of the file since (edited in place, or saved over by an editor
        // under a new inode). Recorded as it was sent, the local pass finds the change and
        // sends it as an edit of this item.
        adopted = journaled->identity;
        log("adopted " + path + " as the item this host created; its changes since go up");
    }
    if (adopted) {
        discard();
        record.identity = adopted;
        record.downloadedContentVersion = record.contentTag();
        record.lastError.clear();
        if (!journaled) {
            placed.push_back(std::move(record));
            return true;
        }
        // Nothing was placed, so nothing waits for the disk: recorded at once, with the
        // journal's row.
        state_->write([&](HostStateDatabase::Transaction& t) {
            t.put(record);
            t.endCreation(path);
        });
        if (options_.compareAgain && !(*record.identity == found)) options_.compareAgain(path);
        std::lock_guard lock(shared_->mutex);
        shared_->itemRetries.erase(identifier);
        shared_->notifyAll();
        return true;
    }
    if (journaled) state_->write([&](HostStateDatabase::Transaction& t) { t.endCreation(path); });
    moveAside(path);
    return false;
}

}  // namespace platform::fileprovider
