#pragma once
// The reverse direction of enumeration: the extension's own code drives any enumerator (its own,
// or the host's enumerators of materialised and pending items) one page at a time and waits for
// the answer. The observer ends its wait exactly once: the first finish or error wins and later
// calls are ignored (an enumerator that finishes a page twice cannot resume a wait twice).

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "FileProvider/Enumeration.h"

namespace tessel {

// One page of a listing.
struct EnumeratedPage {
    std::vector<platform::fileprovider::FileProviderItem> items;
    std::optional<platform::fileprovider::Page> nextPage;
};

class EnumerationObserver final : public platform::fileprovider::FileProviderEnumerationObserver {
public:
    using ErrorPtr = platform::fileprovider::ErrorPtr;
    // Receives the page (items reported so far, the next page or none), or the error.
    using Completion = std::function<void(std::optional<EnumeratedPage>, ErrorPtr)>;

    explicit EnumerationObserver(Completion completion);
    EnumerationObserver() = delete;

    void didEnumerate(std::vector<platform::fileprovider::FileProviderItem> items) override;
    void finishEnumerating(std::optional<platform::fileprovider::Page> nextPage) override;
    void finishEnumeratingWithError(ErrorPtr error) override;

    const std::vector<platform::fileprovider::FileProviderItem>& updatedItems() const {
        return updatedItems_;
    }

private:
    std::mutex mutex_;
    Completion completion_;
    std::vector<platform::fileprovider::FileProviderItem> updatedItems_;
    bool finished_ = false;
};

// Asks `enumerator` for `page` and waits for it. Throws the enumerator's error unchanged, or a
// CancellationError as soon as `stop` is requested (the enumerator may still finish later; its
// answer is dropped).
EnumeratedPage enumerateItems(platform::fileprovider::FileProviderEnumerator& enumerator,
                              const platform::fileprovider::Page& page, std::stop_token stop = {});

}  // namespace tessel
