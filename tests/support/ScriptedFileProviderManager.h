#pragma once
// A File Provider manager for tests of the extension: no disk and no host. It records every
// signal, resolved error and download request, serves the materialised and pending sets from
// vectors (one inner vector per page), and answers each call at once with the scripted error (none
// by default), download requests later when asked to hold them. Tests wait on its records with
// waitFor..., never on a sleep.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FileProvider/FileProviderManager.h"
#include "FileProvider/Host/VectorEnumerator.h"

namespace tessel::testing {

class ScriptedFileProviderManager final : public platform::fileprovider::FileProviderManager {
public:
    using ItemIdentifier = platform::fileprovider::ItemIdentifier;
    using ErrorPtr = platform::fileprovider::ErrorPtr;
    using Items = std::vector<std::vector<platform::fileprovider::FileProviderItem>>;

    explicit ScriptedFileProviderManager(std::filesystem::path temporaryDirectory = {})
        : temporaryDirectory_(std::move(temporaryDirectory)) {}

    // ---- Script ----
    // temporaryDirectoryURL() throws this error when set.
    void failTemporaryDirectory(ErrorPtr error) { set(temporaryDirectoryError_, std::move(error)); }
    void answerSignalsWith(ErrorPtr error) { set(signalError_, std::move(error)); }
    void setMaterializedItems(Items pages, std::map<std::size_t, ErrorPtr> failing = {}) {
        std::lock_guard lock(mutex_);
        materialized_ =
            std::make_shared<platform::fileprovider::VectorEnumerator>(std::move(pages), std::move(failing));
    }
    // Any enumerator as the materialised set (one that holds its answer, for instance).
    void setMaterializedEnumerator(
        std::shared_ptr<platform::fileprovider::FileProviderEnumerator> enumerator) {
        std::lock_guard lock(mutex_);
        materialized_ = std::move(enumerator);
    }
    void setPendingItems(Items pages, std::map<std::size_t, ErrorPtr> failing = {}) {
        std::lock_guard lock(mutex_);
        pending_ =
            std::make_shared<platform::fileprovider::VectorEnumerator>(std::move(pages), std::move(failing));
    }
    // Download requests for `item` are answered with `error` (recorded all the same).
    void failDownloadRequests(const ItemIdentifier& item, ErrorPtr error) {
        std::lock_guard lock(mutex_);
        downloadErrors_[item] = std::move(error);
    }
    // Download requests wait for answerHeldDownload() instead of being answered at once.
    void holdDownloadAnswers() {
        std::lock_guard lock(mutex_);
        holdDownloads_ = true;
    }
    // Answers the oldest held download request with its scripted error; false when none is held.
    bool answerHeldDownload() {
        std::function<void()> answer;
        {
            std::lock_guard lock(mutex_);
            if (heldDownloads_.empty()) return false;
            answer = std::move(heldDownloads_.front());
            heldDownloads_.erase(heldDownloads_.begin());
        }
        answer();
        return true;
    }
    // The next request for the pending set throws `error` (a host whose state cannot be read);
    // the requests after it are answered again.
    void failNextPendingRequest(ErrorPtr error) { set(pendingError_, std::move(error)); }
    // Any enumerator as the pending set (one that holds its answer, for instance).
    void setPendingEnumerator(std::shared_ptr<platform::fileprovider::FileProviderEnumerator> enumerator) {
        std::lock_guard lock(mutex_);
        pending_ = std::move(enumerator);
    }
    // Called (outside the lock) on every signal, before it is answered.
    void onSignal(std::function<void(const ItemIdentifier&)> hook) {
        std::lock_guard lock(mutex_);
        onSignal_ = std::move(hook);
    }

    // ---- Records ----
    std::vector<ItemIdentifier> signals() const { return get(signals_); }
    std::vector<std::pair<std::string, std::int64_t>> resolvedErrors() const { return get(resolvedErrors_); }
    std::vector<ItemIdentifier> downloadRequests() const { return get(downloadRequests_); }

    bool waitForSignals(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return signals_.size() >= count; });
    }
    bool waitForDownloadRequests(std::size_t count,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return downloadRequests_.size() >= count; });
    }

    // ---- FileProviderManager ----
    std::filesystem::path temporaryDirectoryURL() override {
        std::lock_guard lock(mutex_);
        if (temporaryDirectoryError_) throw *temporaryDirectoryError_;
        return temporaryDirectory_;
    }
    void signalEnumerator(const ItemIdentifier& container, Completion completion) override {
        std::function<void(const ItemIdentifier&)> hook;
        ErrorPtr error;
        {
            std::lock_guard lock(mutex_);
            hook = onSignal_;
            error = signalError_;
        }
        if (hook) hook(container);
        {
            std::lock_guard lock(mutex_);
            signals_.push_back(container);
            changed_.notify_all();
        }
        if (completion) completion(error);
    }
    void signalErrorResolved(const platform::foundation::Error& error, Completion completion) override {
        {
            std::lock_guard lock(mutex_);
            resolvedErrors_.emplace_back(error.domain(), error.code());
            changed_.notify_all();
        }
        if (completion) completion(nullptr);
    }
    void requestDownload(const ItemIdentifier& item, Completion completion) override {
        ErrorPtr error;
        {
            std::lock_guard lock(mutex_);
            downloadRequests_.push_back(item);
            if (auto found = downloadErrors_.find(item); found != downloadErrors_.end())
                error = found->second;
            changed_.notify_all();
            if (holdDownloads_) {
                heldDownloads_.push_back([completion, error] {
                    if (completion) completion(error);
                });
                return;
            }
        }
        if (completion) completion(error);
    }
    std::shared_ptr<platform::fileprovider::FileProviderEnumerator> enumeratorForMaterializedItems()
        override {
        std::lock_guard lock(mutex_);
        return materialized_;
    }
    std::shared_ptr<platform::fileprovider::FileProviderEnumerator> enumeratorForPendingItems() override {
        std::lock_guard lock(mutex_);
        if (auto error = std::exchange(pendingError_, nullptr)) throw *error;
        return pending_;
    }

private:
    template <class T>
    void set(T& field, T value) {
        std::lock_guard lock(mutex_);
        field = std::move(value);
    }
    template <class T>
    T get(const T& field) const {
        std::lock_guard lock(mutex_);
        return field;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::filesystem::path temporaryDirectory_;
    ErrorPtr temporaryDirectoryError_;
    ErrorPtr signalError_;
    ErrorPtr pendingError_;
    std::function<void(const ItemIdentifier&)> onSignal_;
    std::vector<ItemIdentifier> signals_;
    std::vector<std::pair<std::string, std::int64_t>> resolvedErrors_;
    std::vector<ItemIdentifier> downloadRequests_;
    std::map<ItemIdentifier, ErrorPtr> downloadErrors_;
    bool holdDownloads_ = false;
    std::vector<std::function<void()>> heldDownloads_;
    std::shared_ptr<platform::fileprovider::FileProviderEnumerator> materialized_ =
        std::make_shared<platform::fileprovider::VectorEnumerator>();
    std::shared_ptr<platform::fileprovider::FileProviderEnumerator> pending_ =
        std::make_shared<platform::fileprovider::VectorEnumerator>();
};

}  // namespace tessel::testing
