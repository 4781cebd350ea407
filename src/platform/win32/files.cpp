// Files and folders on the C runtime and the ANSI file API: host paths are texts in the
// system's code page, as the runtime's own _mkdir takes them.
#include "platform/files.h"

#include <direct.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/win32/wide_text.h"

namespace plover::platform {

namespace {

// Attributes and size come from one query, without opening the file; false when the path is
// missing or cannot be queried, which the callers below turn into false or -1.
bool attributes(const std::string& path, WIN32_FILE_ATTRIBUTE_DATA* data) {
    return ::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, data) != 0;
}

}  // namespace

int makeDirectory(const std::string& path) {
    return ::_mkdir(path.c_str()) == 0 ? 0 : -1;
}

bool isDirectory(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    return attributes(path, &data) && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool fileExists(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    return attributes(path, &data) && !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool removeFile(const std::string& path) {
    return ::_unlink(path.c_str()) == 0;
}

bool replaceFile(const std::string& from, const std::string& to) {
    // Two replacements of one file at once (two downloads of one avatar) make the second
    // fail with a sharing violation while the first holds the target: this process's
    // replacements take turns, and one that meets another program's hold (a reader of the
    // file) is tried again for a fifth of a second.
    static std::mutex turns;
    std::lock_guard lock(turns);
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
        const DWORD error = ::GetLastError();
        if (attempt >= 20 || (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED)) {
            return false;
        }
        ::Sleep(10);
    }
}

long long fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!attributes(path, &data) || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return -1;
    // The low half is unsigned, so the OR cannot spread a sign bit: high 1 and low 5 give
    // 4294967301.
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Bytes still waiting in the stream's own buffer are not counted, so a writer must flush before
// asking.
long long fileSize(std::FILE* file) {
    if (!file) return -1;
    const __int64 size = ::_filelengthi64(::_fileno(file));
    return size < 0 ? -1 : static_cast<long long>(size);
}

int seekFile(FILE* file, uint64_t offset) {
    return ::_fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0 ? 0 : -1;
}

std::string makeTempDirectory(std::string_view prefix) {
    char base[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathA(sizeof base, base);
    if (n == 0 || n > MAX_PATH) return {};
    static std::atomic<unsigned> counter{0};
    const unsigned seed = ::GetCurrentProcessId() * 2654435761u ^ ::GetTickCount();
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        // The counter gives each try within a call a new name: with seed 0x10, counts 0 and 1 give
        // 00000010 and 00009e47.
        std::snprintf(suffix, sizeof suffix, "%08x", seed + counter.fetch_add(1) * 40503u);
        std::string path = std::string(base) + std::string(prefix) + suffix;
        // CreateDirectory fails when the name exists, so the folder is ours alone.
        if (::CreateDirectoryA(path.c_str(), nullptr)) return path;
        // Only a taken name is worth another try; a missing or write-protected temp folder would
        // refuse the next name too.
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return {};
    }
    return {};
}

bool removeTree(const std::string& path) {
    // The ANSI API throughout, so a path reads the same as in every other call here.
    const DWORD attrs = ::GetFileAttributesA(path.c_str());
    // A path already gone counts as removed, but a missing parent folder reports a different error
    // and gives false.
    if (attrs == INVALID_FILE_ATTRIBUTES) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    if (attrs & FILE_ATTRIBUTE_READONLY) {
        ::SetFileAttributesA(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
    }
    // A folder link is removed itself, never followed.
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return ::DeleteFileA(path.c_str()) != 0;
    bool ok = true;
    if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAA entry;
        HANDLE find = ::FindFirstFileA((path + "\\*").c_str(), &entry);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const std::string name = entry.cFileName;
                // Following these two would recurse into the folder itself and its parent;
                // continue still runs FindNextFileA in the loop condition.
                if (name == "." || name == "..") continue;
                // The recursive call stands before && ok, so the remaining entries are still tried
                // after one has failed.
                ok = removeTree(path + "\\" + name) && ok;
            } while (::FindNextFileA(find, &entry));
            ::FindClose(find);
        }
    }
    return ::RemoveDirectoryA(path.c_str()) != 0 && ok;
}

std::string currentDirectory() {
    const DWORD n = ::GetCurrentDirectoryA(0, nullptr);
    if (n == 0) return {};
    std::string path(n, '\0');
    // The first call counts the terminating null, this one does not: C:\work gives n = 8, then
    // written = 7. A result of n or more means the directory became longer in between.
    const DWORD written = ::GetCurrentDirectoryA(n, path.data());
    if (written == 0 || written >= n) return {};
    path.resize(written);
    return path;
}

char pathSeparator() {
    return '\\';
}

std::string nativePath(std::string_view hostPath) {
    std::string path(hostPath);
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

// The path is UTF-8 here, unlike in the ANSI calls above, so it goes through the wide API. Slashes
// can be swapped before the conversion because UTF-8 never uses the slash byte inside a longer
// character.
std::FILE* openFile(const std::string& utf8Path, const char* mode) {
    return ::_wfopen(wide(nativePath(utf8Path)).c_str(), wide(mode).c_str());
}

}  // namespace plover::platform
