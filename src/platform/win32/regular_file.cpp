#include "platform/regular_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/win32/wide_text.h"

namespace plover::platform {

std::FILE* openRegularFile(const std::string& utf8Path, bool* notRegular) {
    if (notRegular) *notRegular = false;
    // CreateFile opens a pipe or a device without waiting for it; the type is read from
    // the handle that was opened.
    const std::wstring path = wide(nativePath(utf8Path));
    HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // A folder cannot be opened this way: it is there, and no file.
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (notRegular && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            *notRegular = true;
        }
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (::GetFileType(handle) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandle(handle, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (notRegular) *notRegular = true;
        ::CloseHandle(handle);
        errno = EINVAL;
        return nullptr;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = ::_fdopen(fd, "rb");
    if (!file) ::_close(fd);
    return file;
}

}  // namespace plover::platform
