#pragma once
// Errors of the File Provider domain (kFileProviderErrorDomain): the codes the host understands
// when the extension fails a request, and the host's builders for the errors that name an item.

#include <cstdint>

#include "FileProvider/ItemIdentifier.h"
#include "Foundation/Error.h"

namespace platform::fileprovider {

enum class FileProviderErrorCode : std::int64_t {
    notAuthenticated = -1000,
    filenameCollision = -1001,
    syncAnchorExpired = -1002,
    pageExpired = -1003,
    serverUnreachable = -1004,
    noSuchItem = -1005,
    deletionRejected = -1006,
    directoryNotEmpty = -1007,
    providerNotFound = -2001,
    providerTranslocated = -2002,
    olderExtensionVersionRunning = -2003,
    newerExtensionVersionFound = -2004,
    cannotSynchronize = -2005,
    nonEvictableChildren = -2006,
    unsyncedEdits = -2007,
    nonEvictable = -2008,
    versionNoLongerAvailable = -2009,
    excludedFromSync = -2010,
    domainDisabled = -2011,
};

// User-info key naming the item a collision is with (its identifier).
inline constexpr const char* kCollidingItemKey = "NSFileProviderErrorCollidingItem";

// A File Provider error with `code` and no user info.
foundation::Error fileProviderError(FileProviderErrorCode code);

// The "no such item" error (-1005) naming the missing item.
foundation::Error errorForNonExistentItem(const ItemIdentifier& identifier);

// The "filename collision" error (-1001) naming the item that already holds the name.
foundation::Error errorForCollision(const ItemIdentifier& collidingItem);

inline bool isFileProviderError(const foundation::Error& error, FileProviderErrorCode code) noexcept {
    return error.is(foundation::kFileProviderErrorDomain, static_cast<std::int64_t>(code));
}

}  // namespace platform::fileprovider
