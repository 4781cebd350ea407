// The compression of the contact list stored on the server: one zlib stream holding the
// UTF-8 ContactBook text. Failures throw std::runtime_error carrying the text the user is
// shown (the server import catches it and shows it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The most a stored list may inflate to, and the most compressed bytes a fetch collects.
// XML compresses far better than ten to one, so the limit is absolute, not a ratio. 16 MiB
// holds 50,000 contacts of about 300 bytes each, more than a host holds; the parse and the
// texts beside it stay within a few times that in a 32-bit host.
inline constexpr size_t kListLimit = size_t{16} << 20;

// The fixed stream stored by "Usuń listę z serwera": a single blank compressed at the
// highest level.
inline constexpr unsigned char kEmptyStoredList[9] = {0x78, 0xDA, 0x53, 0x00, 0x00,
                                                      0x00, 0x21, 0x00, 0x21};

// One-shot compression at zlib's default level into 2 * n + 12 bytes of room. Throws
// "There was not enough room in the output buffer", "There was not enough memory" or
// "The level parameter is invalid".
std::string compressList(const char* data, size_t length);

// Inflates one zlib stream, growing the output as it goes up to `limit` bytes; bytes after
// the end of the stream are ignored. Throws "There was not enough room in the output
// buffer" past the limit, "The input data was corrupted." for a damaged, truncated or
// dictionary stream, "There was not enough memory".
std::string inflateList(const char* data, size_t length, size_t limit = kListLimit);
