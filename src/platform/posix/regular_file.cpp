#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace plover::platform {

std::FILE* openRegularFile(const std::string& utf8Path, bool* notRegular) {
    if (notRegular) *notRegular = false;
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer; the type is then
    // read from what was opened, so nothing can be swapped in between.
    const int fd = ::open(nativePath(utf8Path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (notRegular) *notRegular = true;
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "rb");
    if (!file) ::close(fd);
    return file;
}

}  // namespace plover::platform
