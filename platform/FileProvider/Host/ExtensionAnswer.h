#pragma once
// What the host's workers wait on while the extension answers a call on threads of its own, and
// what they read of its answers.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FileProvider/Enumeration.h"
#include "FileProvider/FileProviderError.h"

namespace platform::fileprovider {

// The first answer of one asynchronous call; later ones are ignored.
template <class T>
class Awaited {
public:
    void set(T value) {
        std::lock_guard lock(mutex_);
        if (value_) return;
        value_ = std::move(value);
        ready_.notify_all();
    }
    // The answer, or none when `stopping` turned true first (it is looked at every 50 ms).
    std::optional<T> wait(const std::function<bool()>& stopping) {
        std::unique_lock lock(mutex_);
        while (!value_) {
            if (stopping()) return std::nullopt;
            ready_.wait_for(lock, std::chrono::milliseconds(50));
        }
        return value_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<T> value_;
};

// One page of an enumeration: its items and the next page, or the error that ended it.
struct PageResult {
    std::vector<FileProviderItem> items;
    std::optional<Page> next;
    ErrorPtr error;
};

class PageObserver final : public FileProviderEnumerationObserver {
public:
    PageObserver() = default;
    // Asks for pages of up to `pageSize` items.
    explicit PageObserver(std::int64_t pageSize) : pageSize_(pageSize) {}
    void didEnumerate(std::vector<FileProviderItem> items) override {
        std::lock_guard lock(mutex_);
        for (auto& item : items) items_.push_back(std::move(item));
    }
    void finishEnumerating(std::optional<Page> nextPage) override {
        std::lock_guard lock(mutex_);
        answer.set({std::move(items_), std::move(nextPage), nullptr});
    }
    void finishEnumeratingWithError(ErrorPtr error) override {
        answer.set({{}, std::nullopt, std::move(error)});
    }
    std::optional<std::int64_t> suggestedPageSize() const override { return pageSize_; }
    Awaited<PageResult> answer;

private:
    std::mutex mutex_;
    std::vector<FileProviderItem> items_;
    std::optional<std::int64_t> pageSize_;
};

inline bool isFileProvider(const ErrorPtr& error, FileProviderErrorCode code) {
    return error && isFileProviderError(*error, code);
}

// For the log: an answer's error, by its domain and code, with its description and that of the
// error under it.
inline std::string describe(const ErrorPtr& error) {
    if (!error) return "no error";
    std::string text = error->domain() + " " + std::to_string(error->code());
    if (!error->description().empty()) text += " (" + error->description() + ")";
    if (error->underlying() && !error->underlying()->description().empty())
        text += ": " + error->underlying()->description();
    return text;
}

// The host keeps dates as nanoseconds since the epoch, as the disk has them.
inline std::int64_t nanosecondsOf(const foundation::Date& date) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
}

inline foundation::Date dateOf(std::int64_t nanoseconds) {
    return foundation::Date(foundation::Seconds(static_cast<double>(nanoseconds) / 1e9));
}

// The service's date of the item's contents, when it has one.
inline std::optional<std::int64_t> contentDateOf(const FileProviderItem& item) {
    if (item.contentModificationDate && *item.contentModificationDate)
        return nanosecondsOf(**item.contentModificationDate);
    return std::nullopt;
}

}  // namespace platform::fileprovider
