/*
 * Turns page positions and sync anchors into bytes and back. Numbers pass through one pair of
 * little-endian helpers, so writing and reading must change together, or values the host still
 * holds would decode wrongly. Folder anchors are plain text bytes and have no decoder here.
 */
#include "PageRecord.h"

#include <algorithm>
#include <array>

namespace tessel {

namespace fp = platform::fileprovider;

namespace {

// Little-endian, whatever the machine's byte order.
std::int64_t readInt64(const std::vector<std::byte>& bytes) {
    // Bits are gathered unsigned and cast at the end, so negative numbers survive the round trip.
    // The bytes 02 01 read as 2 + 256 = 258.
    std::uint64_t value = 0;
    const std::size_t count = std::min<std::size_t>(bytes.size(), 8);
    for (std::size_t i = 0; i < count; ++i)
        value |= std::uint64_t(std::to_integer<std::uint8_t>(bytes[i])) << (8 * i);
    return static_cast<std::int64_t>(value);
}

void appendInt64(std::vector<std::byte>& bytes, std::int64_t number) {
    const auto value = static_cast<std::uint64_t>(number);
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
}

}  // namespace

std::pair<std::int64_t, SortingType> decodePage(const fp::Page& page) {
    // The initial pages are compared first, since otherwise their bytes would be read as a page
    // number.
    if (page == fp::initialPageSortedByDate()) return {0, SortingType::date};
    if (page == fp::initialPageSortedByName()) return {0, SortingType::name};
    const std::uint8_t sortByte = page.size() > 8 ? std::to_integer<std::uint8_t>(page[8]) : 0;
    SortingType sorting = SortingType::name;
    if (sortByte == 1) sorting = SortingType::date;
    if (sortByte == 2) sorting = SortingType::type;
    return {readInt64(page), sorting};
}

fp::Page pageRecord(std::int64_t pageNumber, SortingType sorting) {
    fp::Page page;
    page.reserve(9);
    appendInt64(page, pageNumber);
    page.push_back(static_cast<std::byte>(static_cast<std::uint8_t>(sorting)));
    return page;
}

fp::SyncAnchor folderAnchor(const std::string& modificationDate) {
    fp::SyncAnchor anchor;
    anchor.reserve(modificationDate.size());
    for (char c : modificationDate) anchor.push_back(static_cast<std::byte>(c));
    return anchor;
}

fp::SyncAnchor workingSetAnchor(std::int64_t id) {
    fp::SyncAnchor anchor;
    appendInt64(anchor, id);
    return anchor;
}

// Nothing in the bytes marks their kind: a folder anchor passed here would give a meaningless
// number instead of an error.
std::int64_t changeId(const fp::SyncAnchor& anchor) {
    return readInt64(anchor);
}

}  // namespace tessel
