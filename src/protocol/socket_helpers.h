// Socket helpers of the protocol client: line reading, connecting, name resolution and the
// proxy authorization line. Ownership and errno follow protocol/protocol.h.
#pragma once

#include <cstdint>

// Receives one byte at a time into `buffer` until a line feed has been stored (it stays)
// or size - 1 bytes are stored, and terminates the text. Returns buffer, or null at the
// end of the stream or on a receive error; the bytes received so far stay in the buffer,
// terminated, in both cases. Interrupted receives are repeated.
char* gg_read_line(int socket, char* buffer, int size);

// Removes one trailing line feed, then one trailing carriage return.
void gg_chomp(char* line);

// A new blocking TCP socket bound to gg_local_ip and connected to address:port (network
// order address), with TCP_NODELAY set, or -1 with the socket layer's code in errno. A
// signal during the connect does not fail it. `nonblocking` must be 0.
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
