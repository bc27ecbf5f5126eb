#pragma once
// Copies a file's contents to another file, keeping its holes: a sparse file (a disk image, a
// database preallocated to its full size) takes only the room of its data in the copy, never
// its whole length in zeros.

#include <cstdint>

namespace platform::fileprovider {

// Copies all of the open file `source` into the empty open file `target`: by sharing its blocks
// where the file system can clone them, else by copying only its data ranges (found with
// SEEK_DATA/SEEK_HOLE) in the kernel, else by reading and writing those ranges; the holes
// between them stay holes. Answers the size of the copy, which is `source`'s size when the copy
// began (a file changing meanwhile may give any mix: callers check the file's identity around
// the copy). Throws std::system_error.
std::int64_t copyFileContents(int source, int target);

}  // namespace platform::fileprovider
