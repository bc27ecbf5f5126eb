#include "FileProvider/Host/OpenedFolderEnumerator.h"

#include <sys/stat.h>

#include <iostream>

#include "FileProvider/Host/ExtensionAnswer.h"
#include "FileProvider/Host/ServiceCall.h"
#include "FileProvider/Host/SyncDriver.h"
#include "Foundation/Error.h"

namespace platform::fileprovider {

bool FolderRequestThrottle::admit(const ItemIdentifier& folder, Clock::time_point now) {
    auto [entry, first] = last_.try_emplace(folder, now);
    if (first) return true;
    if (now - entry->second < interval_) return false;
    entry->second = now;
    return true;
}

OpenedFolderEnumerator::OpenedFolderEnumerator(std::shared_ptr<HostStateDatabase> state,
                                               std::shared_ptr<ReplicaFolder> replica, Options options)
    : state_(std::move(state)),
      replica_(std::move(replica)),
      options_(std::move(options)),
      throttle_(options_.interval) {
    if (!options_.now) options_.now = [] { return Clock::now(); };
}

OpenedFolderEnumerator::~OpenedFolderEnumerator() {
    stop();
}

void OpenedFolderEnumerator::log(const std::string& line) const {
    if (options_.log)
        options_.log(line);
    else
        std::cerr << "host: " << line << std::endl;
}

void OpenedFolderEnumerator::start(SyncDriver& driver, std::shared_ptr<ReplicatedExtension> extension) {
    std::lock_guard lock(mutex_);
    if (worker_.joinable()) return;
    driver_ = &driver;
    extension_ = std::move(extension);
    stopping_ = false;
    worker_ = std::thread([this] { work(); });
}

void OpenedFolderEnumerator::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
        changed_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
}

void OpenedFolderEnumerator::folderOpened(const std::string& relativePath) {
    ItemIdentifier folder = kRootContainerItemIdentifier;
    if (!relativePath.empty()) {
        std::optional<HostItemRecord> record;
        try {
            record = state_->itemAtPath(relativePath);
        } catch (const std::exception& e) {
            log("cannot look up the opened folder " + relativePath + ": " + e.what());
            return;
        }
        // A folder the service does not hold yet has nothing to enumerate.
        if (!record || !record->isFolder || record->excluded || isTemplateIdentifier(record->identifier))
            return;
        folder = record->identifier;
    }
    std::lock_guard lock(mutex_);
    if (stopping_ || !driver_) return;
    if (!throttle_.admit(folder, options_.now())) return;
    ++requests_;
    queue_.push_back(folder);
    changed_.notify_all();
}

int OpenedFolderEnumerator::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool OpenedFolderEnumerator::waitForAnswered(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return answered_ >= count; });
}

bool OpenedFolderEnumerator::isQuiet() const {
    std::lock_guard lock(mutex_);
    return answered_ >= requests_;
}

void OpenedFolderEnumerator::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        const ItemIdentifier folder = queue_.front();
        queue_.pop_front();
        lock.unlock();
        request(folder);
        lock.lock();
        ++answered_;
        changed_.notify_all();
        // Whoever waits on the driver for the host to settle looks again.
        auto* driver = driver_;
        lock.unlock();
        driver->noteProgress();
        lock.lock();
    }
}

void OpenedFolderEnumerator::request(const ItemIdentifier& folder) {
    auto stopping = [this] {
        std::lock_guard lock(mutex_);
        return stopping_;
    };
    std::shared_ptr<FileProviderEnumerator> enumerator;
    try {
        enumerator = extension_->enumerator(folder, Request::fileViewer());
    } catch (...) {
        log("cannot enumerate the opened folder " + folder + ": " +
            foundation::Error::from(std::current_exception())->description());
        return;
    }
    if (!enumerator) return;
    auto observer = std::make_shared<PageObserver>();
    enumerator->enumerateItems(observer, initialPageSortedByName());
    auto answer = observer->answer.wait(stopping);
    enumerator->invalidate();
    if (!answer) return;
    if (answer->error) {
        // The change runs meet the same error and pause or back off as it demands.
        log("enumerating the opened folder " + folder + " failed: " + answer->error->description());
        return;
    }
    if (answer->items.empty()) return;
    // On the driver's worker, like the items of a change run: never beside one. Only what the
    // state does not hold yet is taken: a change of a known item comes with the change runs (which
    // the extension's polling, kept alive by this request, sets off), while an item listed as it
    // was must not bring back what the user just removed or moved here and the host has not sent
    // yet (a folder being deleted is opened by the deleting program itself).
    auto* driver = driver_;
    driver->perform([driver, state = state_, replica = replica_, folder, items = std::move(answer->items)] {
        // A folder the user removed meanwhile (not sent yet) takes nothing: whatever the service
        // gained in it is what the deletion must find unseen and keep.
        auto record = state->item(folder);
        const std::string path = record && record->path ? *record->path : std::string();
        if (!record && folder != kRootContainerItemIdentifier) return;
        if (record && !record->path) return;
        auto status = replica->status(path);
        if (!status || !S_ISDIR(status->st_mode)) return;
        std::vector<FileProviderItem> unknown;
        for (const auto& item : items)
            if (!state->item(item.itemIdentifier)) unknown.push_back(item);
        if (!unknown.empty()) driver->applyRemoteItems(unknown);
    });
}

}  // namespace platform::fileprovider
