// Reading files that a user names to be sent, which need not be files at all: a device
// ("/dev/zero" never ends), a FIFO (opening it waits for a writer) or a folder.
#pragma once

#include <cstdio>
#include <string>

namespace plover::platform {

// Opens the file at `utf8Path` (UTF-8, as openFile takes it) for reading as bytes when it
// is a regular file, without ever waiting in the open: anything else (a FIFO, a device, a
// folder), a missing file or one that cannot be read gives null. `notRegular`, when given,
// is set to whether the path was found but is no regular file.
std::FILE* openRegularFile(const std::string& utf8Path, bool* notRegular = nullptr);

}  // namespace plover::platform
