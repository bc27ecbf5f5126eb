/*
 * Builds the two initial page markers from fixed text, each once on first use, and hands out
 * references that stay valid until the program exits.
 */
#include "FileProvider/Enumeration.h"

namespace platform::fileprovider {

namespace {
Page bytesOf(const std::string& text) {
    Page page;
    for (char c : text) page.push_back(static_cast<std::byte>(c));
    return page;
}
}  // namespace

const Page& initialPageSortedByDate() {
    static const Page page = bytesOf("NSFileProviderInitialPageSortedByDate");
    return page;
}

const Page& initialPageSortedByName() {
    static const Page page = bytesOf("NSFileProviderInitialPageSortedByName");
    return page;
}

}  // namespace platform::fileprovider
