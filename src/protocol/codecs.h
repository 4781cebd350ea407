// Text encodings and small codecs shared by the protocol client and the plug-in.
//
// Ownership: every returned text is allocated with malloc and belongs to the caller, who
// releases it with free(). Null means failure; errno then holds the reason (12 out of
// memory, 22 invalid input).
#pragma once

#include <cstddef>
#include <cstdint>

// CP1250 text (NUL-terminated) to a new UTF-8 text. Bytes 0x81, 0x83, 0x88, 0x90 and
// 0x98, undefined in the code page, become "?".
char* gg_cp_to_utf8(const char* text);

// UTF-8 text to a new CP1250 text. `length` is the byte length of the input, 0 meaning up
// to its terminator. The whole input is validated first: one malformed character
// (overlong, surrogate-free 4-byte forms included) fails the whole conversion.
// Characters outside CP1250 become "?". Conversion stops at a zero byte.
char* gg_utf8_to_cp(const char* text, size_t length = 0);

// The Unicode code point of a CP1250 byte.
uint16_t gg_cp1250_to_unicode(unsigned char byte);
