// Text encodings and small codecs shared by the protocol client and the plug-in.
//
// Ownership: every returned text is allocated with malloc and belongs to the caller, who
// releases it with free(). Null means failure; errno then holds the reason (12 out of
// memory, 22 invalid input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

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

// Receives one byte at a time into `buffer` until a line feed has been stored (it stays)
// or size - 1 bytes are stored, and terminates the text. Returns buffer, or null at the
// end of the stream or on a receive error; the bytes received so far stay in the buffer,
// terminated, in both cases. Interrupted receives are repeated.
char* gg_read_line(int socket, char* buffer, int size);

// Removes one trailing line feed, then one trailing carriage return.
void gg_chomp(char* line);

// A new blocking TCP socket bound to gg_local_ip and connected to address:port (network
// order address), or -1 with the socket layer's code in errno. `nonblocking` must be 0.
int gg_connect(uint32_t address, int port, int nonblocking);

// The first IPv4 address of a host name in a new 4-byte buffer (network order), or null.
uint32_t* gg_gethostbyname(const char* name);

// With gg_proxy_enabled and both gg_proxy_username and gg_proxy_password set, a new line
// "Proxy-Authorization: Basic <base64 of user:password>\r\n"; otherwise null. The line is
// a credential: send it to the proxy only, never to the debug log, and release it with
// gg_free_secret.
char* gg_proxy_auth();
// The same line for one login's settings (null: the library-wide values).
struct gg_settings;
char* gg_proxy_auth(const gg_settings* settings);

// Overwrites a text with zero bytes and releases it. Null is ignored.
void gg_free_secret(char* text);
