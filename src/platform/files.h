// Files and folders.
//
// Host paths use backslashes ("imgcache\\a.png"); nativePath() turns them into the
// platform's form before a path is opened here or with the runtime's file functions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace plover::platform {

// Creates one folder, as the runtime's _mkdir does: 0, or -1 with errno set (EEXIST when
// something of that name exists, ENOENT when the parent is missing).
int makeDirectory(const std::string& path);
bool isDirectory(const std::string& path);
bool fileExists(const std::string& path);
bool removeFile(const std::string& path);
// Renames a file, replacing the target when it exists; false when that failed (the source
// is left as it was).
bool replaceFile(const std::string& from, const std::string& to);
// Size in bytes, or -1.
long long fileSize(const std::string& path);
// The size of an open file in bytes, or -1.
long long fileSize(std::FILE* file);

// Sets a stream's position to `offset` bytes from its start (beyond 2 GiB too). 0 or -1.
int seekFile(FILE* file, uint64_t offset);

// A new, empty, private folder under the system's temporary folder; "" on failure.
std::string makeTempDirectory(std::string_view prefix);
// Removes a folder with everything in it; false when something could not be removed.
bool removeTree(const std::string& path);

std::string currentDirectory();
// The platform's path separator.
char pathSeparator();
// A host path in the platform's form (backslashes become the separator).
std::string nativePath(std::string_view hostPath);

// Opens a file by its UTF-8 name, as std::fopen opens one with MODE ("rb", "wb"): the
// paths of files a user picks in a dialog or sends, whatever letters their names hold. On
// Windows through the wide-character call (the runtime's narrow one reads the system's
// code page).
std::FILE* openFile(const std::string& utf8Path, const char* mode);

}  // namespace plover::platform
