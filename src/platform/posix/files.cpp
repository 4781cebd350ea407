/*
 * Wraps POSIX calls and std::filesystem so that failures come back as a plain value: false, -1 or
 * an empty string. Paths reach the system as given. Only openFile turns backslashes around itself,
 * so a host path meant for the other functions goes through nativePath first.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace plover::platform {

int makeDirectory(const std::string& path) {
    return ::mkdir(path.c_str(), 0777) == 0 ? 0 : -1;
}

bool isDirectory(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Only a regular file counts: a folder or device of that name answers false. stat follows symbolic
// links, so a dangling link counts as absent.
bool fileExists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool removeFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

bool replaceFile(const std::string& from, const std::string& to) {
    // Within one file system rename swaps the target in a single step; across two it fails.
    return ::rename(from.c_str(), to.c_str()) == 0;
}

long long fileSize(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return static_cast<long long>(info.st_size);
}

long long fileSize(std::FILE* file) {
    struct stat info;
    if (!file || ::fstat(::fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return static_cast<long long>(info.st_size);
}

int seekFile(FILE* file, uint64_t offset) {
    return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0 ? 0 : -1;
}

std::string makeTempDirectory(std::string_view prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "XXXXXX";
    // mkdtemp writes the chosen letters over the six X in place, so pattern then holds the real
    // name.
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

bool removeTree(const std::string& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    // A path that does not exist is no error to remove_all, so it answers true.
    return !error;
}

std::string currentDirectory() {
    std::error_code error;
    auto path = std::filesystem::current_path(error);
    return error ? std::string() : path.string();
}

char pathSeparator() {
    return '/';
}

std::string nativePath(std::string_view hostPath) {
    std::string path(hostPath);
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    return path;
}

std::FILE* openFile(const std::string& utf8Path, const char* mode) {
    return std::fopen(nativePath(utf8Path).c_str(), mode);
}

}  // namespace plover::platform
