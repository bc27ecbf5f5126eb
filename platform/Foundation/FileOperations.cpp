/*
 * Lists folders and moves items, reporting failures through fileReadError. moveItem first tries a
 * single rename, and only when the kernel answers that the paths lie on different file systems
 * does it copy and then delete.
 */
#include "Foundation/FileOperations.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "Foundation/FileManager.h"

namespace platform::foundation {

std::vector<std::filesystem::path> contentsOfDirectory(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) throw fileReadError(folder, error.value());
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) throw fileReadError(folder, error.value());
        entries.push_back(it->path());
    }
    // A failed increment turns the iterator into the end one, so the loop stops as if the listing
    // were complete; this check tells the two apart.
    if (error) throw fileReadError(folder, error.value());
    std::sort(entries.begin(), entries.end());
    return entries;
}

void moveItem(const std::filesystem::path& source, const std::filesystem::path& destination) {
    // RENAME_NOREPLACE: a plain rename would silently replace an empty folder at the destination.
    if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EXDEV) throw fileReadError(errno == EEXIST ? destination : source, errno);
    std::error_code error;
    // symlink_status does not follow links, so even a dangling link counts as an existing
    // destination.
    if (std::filesystem::symlink_status(destination, error).type() != std::filesystem::file_type::not_found)
        throw fileReadError(destination, EEXIST);
    std::filesystem::copy(
        source, destination,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove_all(destination, ignored);
        throw fileReadError(source, error.value());
    }
    // Runs only after a complete copy. When it fails, the copy stays and part of the source may
    // already be gone.
    std::filesystem::remove_all(source, error);
    if (error) throw fileReadError(source, error.value());
}

}  // namespace platform::foundation
