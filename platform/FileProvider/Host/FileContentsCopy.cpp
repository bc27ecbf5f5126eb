#include "FileProvider/Host/FileContentsCopy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace platform::fileprovider {

namespace {

[[noreturn]] void throwCopyError(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Copies the range [offset, end) with reads and writes; stops early where the file ends sooner.
void readAndWrite(int source, int target, off_t offset, off_t end) {
    std::vector<char> buffer(1 << 16);
    while (offset < end) {
        const auto wanted = static_cast<std::size_t>(std::min<off_t>(end - offset, buffer.size()));
        const ssize_t count = ::pread(source, buffer.data(), wanted, offset);
        if (count == 0) return;
        if (count < 0) {
            if (errno == EINTR) continue;
            throwCopyError("cannot read the file");
        }
        for (ssize_t written = 0; written < count;) {
            const ssize_t step = ::pwrite(target, buffer.data() + written,
                                          static_cast<std::size_t>(count - written), offset + written);
            if (step < 0) {
                if (errno == EINTR) continue;
                throwCopyError("cannot write the copy");
            }
            written += step;
        }
        offset += count;
    }
}

class RangeCopier {
public:
    RangeCopier(int source, int target) : source_(source), target_(target) {}

    // Copies the range [offset, end) to the same place in the target.
    void copy(off_t offset, off_t end) {
        while (inKernel_ && offset < end) {
            loff_t in = offset;
            loff_t out = offset;
            const auto length = static_cast<std::size_t>(std::min<off_t>(end - offset, 1 << 30));
            const ssize_t count = ::copy_file_range(source_, &in, target_, &out, length, 0);
            if (count > 0) {
                offset += count;
                continue;
            }
            if (count == 0) return;  // the file ended sooner
            if (errno == EINTR) continue;
            // Not between these files (another file system, an old kernel): reads and writes.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
                throwCopyError("cannot copy the file");
            inKernel_ = false;
        }
        readAndWrite(source_, target_, offset, end);
    }

private:
    int source_;
    int target_;
    bool inKernel_ = true;
};

}  // namespace

std::int64_t copyFileContents(int source, int target) {
    if (::ioctl(target, FICLONE, source) == 0) {
        struct stat status {};
        if (::fstat(target, &status) != 0) throwCopyError("cannot read the copy's size");
        return status.st_size;
    }
    struct stat status {};
    if (::fstat(source, &status) != 0) throwCopyError("cannot read the file's size");
    const off_t size = status.st_size;
    RangeCopier copier(source, target);
    for (off_t offset = 0; offset < size;) {
        off_t data = ::lseek(source, offset, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // only a hole is left
        off_t hole = data < 0 ? -1 : ::lseek(source, data, SEEK_HOLE);
        if (data < 0 || hole < 0) {
            // No way to tell holes from data here: all of it is data.
            if (errno != EINVAL && errno != EOPNOTSUPP) throwCopyError("cannot find the file's data");
            data = offset;
            hole = size;
        }
        if (data >= size) break;
        hole = std::min(hole, size);
        copier.copy(data, hole);
        offset = hole;
    }
    // A hole at the end has no data to copy: the length alone makes it.
    if (::ftruncate(target, size) != 0) throwCopyError("cannot set the copy's size");
    return size;
}

}  // namespace platform::fileprovider
