#pragma once
// What the files of LocalChangeSender's definitions share: small helpers, and the types its
// calls to the extension are held in. Internal to this folder: included by LocalChangeSender*.cpp
// only.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "FileProvider/Host/ContentSnapshot.h"
#include "FileProvider/Host/ExtensionAnswer.h"
#include "FileProvider/Host/LocalChangeSender.h"
#include "FileProvider/Host/ServiceCall.h"
#include "Foundation/Error.h"

namespace platform::fileprovider {

// Named, not anonymous: unity builds put these files beside others with helpers of the same names.
namespace sending {

// Fields the host sends and understands in an answer's pending set.
inline constexpr ItemFields::RawValue kSentFields =
    ItemFields::contents | ItemFields::filename | ItemFields::parentItemIdentifier;

// The key a call's retries are kept under: a creation's is its path (it has no item yet), any
// other call's its item.
inline std::string retryKeyOf(const ServiceCall& call) {
    return call.kind == ServiceCall::Kind::createItem ? "path:" + call.relativePath : call.identifier;
}

// Whether a failure thrown while a call was prepared or its answer applied is the disk's at that
// item (a file that cannot be read, a folder that cannot be made, renamed or opened there): the
// item is retried alone, and the pass goes on with the others. Anything else (the state database
// failing, a fault of the host) is the pass's own.
inline bool isDiskFailure(const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const foundation::Error& e) {
        return e.domain() == foundation::kPosixErrorDomain;
    } catch (const ContentSnapshotError&) {
        return true;
    } catch (const std::system_error& e) {
        return e.code().category() == std::generic_category() ||
               e.code().category() == std::system_category();
    } catch (...) {
        return false;
    }
}

}  // namespace sending

// A call to the extension under way, listed in the pending list until it is answered.
class LocalChangeSender::InFlight {
public:
    InFlight(LocalChangeSender& sender, ItemIdentifier identifier)
        : sender_(&sender), identifier_(std::move(identifier)) {}
    InFlight(InFlight&& other) noexcept
        : sender_(std::exchange(other.sender_, nullptr)), identifier_(std::move(other.identifier_)) {}
    InFlight& operator=(InFlight&&) = delete;
    ~InFlight() {
        if (sender_) sender_->endInFlight(identifier_);
    }

private:
    LocalChangeSender* sender_;
    ItemIdentifier identifier_;
};

struct LocalChangeSender::Creation {
    ServiceCall call;
    ItemIdentifier parent;
    std::string key;
    std::optional<ContentSnapshot::Snapshot> snapshot;
    FileIdentity identity;
    std::shared_ptr<Awaited<CallResult>> answer = std::make_shared<Awaited<CallResult>>();
    bool issued = false;
    std::optional<InFlight> inFlight;

    Creation() = default;
    Creation(const Creation&) = delete;
    Creation& operator=(const Creation&) = delete;
    ~Creation() {
        // A call left unanswered (the host stopping, the pass cut short) may still read its
        // snapshot: removed under it, the upload would fail and be listed as failed. The next
        // start empties the temporary folder.
        if (!snapshot || (issued && !answer->wait([] { return true; }))) return;
        std::error_code ignored;
        std::filesystem::remove(snapshot->path, ignored);
    }
};

}  // namespace platform::fileprovider
