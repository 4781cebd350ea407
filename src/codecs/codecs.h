// Pure text codecs shared by the protocol client, the host interface and the features:
// CP1250/UTF-8, base64, URL encoding and CRC-32. Nothing here touches a socket or a
// setting; notes go to the log hook of codecs/log.h.
//
// Ownership: every returned text is allocated with malloc and belongs to the caller, who
// releases it with free(). Null means failure; errno then holds the reason (12 out of
// memory, 14 missing input, 22 invalid input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// CP1250 text (NUL-terminated) to a new UTF-8 text. Bytes 0x81, 0x83, 0x88, 0x90 and
// 0x98, undefined in the code page, become "?".
char* gg_cp_to_utf8(const char* text);

// UTF-8 text to a new CP1250 text. `length` is the byte length of the input, 0 meaning up
// to its terminator. Every character CP1250 cannot hold (an emoji or any other character
// beyond the BMP included) becomes "?", and so does each malformed sequence (overlong
// forms, stray continuation bytes, a character cut off by the end): one "?" for the
// longest valid beginning of the sequence, or for a single byte that can start none.
// Nothing else is dropped. Conversion stops at a zero byte. Null only for a missing text
// (14) or lack of memory (12).
char* gg_utf8_to_cp(const char* text, size_t length = 0);
// The same conversion of text[0..length) into the text itself (up to its first zero byte;
// the converted text is never longer): the converted length. For large texts, which are
// then not copied.
size_t gg_utf8_to_cp_in_place(char* text, size_t length);

// The longest prefix of the UTF-8 text text[0..length) that is at most `limit` bytes and
// ends on a character boundary (a malformed sequence counts as one character); the text
// ends at its first zero byte. Use it wherever a UTF-8 text is cut to a byte limit.
size_t gg_utf8_cut(const char* text, size_t length, size_t limit);

// The Unicode code point of a CP1250 byte.
uint16_t gg_cp1250_to_unicode(unsigned char byte);

// RFC 4648 base64 of the text's bytes up to its terminator, "=" padded. New text or null.
char* gg_base64_encode(const char* text);

// URL encoding for the hub query: A-Z, a-z, 0-9 and ".-_~" are kept, a space becomes "+",
// every other byte "%XX" (upper-case hex). New text or null.
char* gg_urlencode(const char* text);

// CRC-32 (zlib/PNG) of `length` bytes, continuing from `crc` (start with 0).
uint32_t gg_crc32(uint32_t crc, const void* data, size_t length);

// CRC-32 of a whole open file, read from its start in 4096-byte blocks; 0 when its size
// cannot be determined. The file position is left at the end.
uint32_t gg_file_crc32(FILE* file);
