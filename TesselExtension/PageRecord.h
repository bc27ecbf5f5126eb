#pragma once
// The byte forms of the extension's enumeration pages and sync anchors. The host stores them and
// hands them back unchanged; these functions are their only definition.
//   page record:        page number (int64, little-endian), then the sort byte (SortingType
//                       position: 0 name, 1 date, 2 type) -- 9 bytes;
//   folder anchor:      the UTF-8 bytes of the folder's modification date text, as the service
//                       sent it (compared byte for byte);
//   working-set anchor: a change id of the change feed (int64, little-endian) -- 8 bytes.

#include <cstdint>
#include <string>
#include <utility>

#include "Domain/SortingType.h"
#include "FileProvider/Enumeration.h"

namespace tessel {

// The page number and sort order of a page: the host's two initial pages are page 0 by date and
// by name; anything else is read as a page record, its missing bytes as zero and bytes past the
// ninth ignored. A sort byte above 2 reads as name. Never fails.
std::pair<std::int64_t, SortingType> decodePage(const platform::fileprovider::Page& page);

// The 9-byte page record.
platform::fileprovider::Page pageRecord(std::int64_t pageNumber, SortingType sorting);

platform::fileprovider::SyncAnchor folderAnchor(const std::string& modificationDate);

platform::fileprovider::SyncAnchor workingSetAnchor(std::int64_t changeId);
// The change id of a working-set anchor; missing bytes read as zero, bytes past the eighth are
// ignored.
std::int64_t changeId(const platform::fileprovider::SyncAnchor& anchor);

}  // namespace tessel
