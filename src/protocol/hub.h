// The hub query: which server to log in to.
#pragma once

#include <cstddef>
#include <cstdint>

struct gg_session;

// The size of the buffer the query is built in, and the size of the line buffer the reply
// is read with.
inline constexpr int GG_HUB_QUERY_SIZE = 1024;
// Most bytes of a hub system message collected; the rest is not read.
inline constexpr size_t GG_HUB_SYSMSG_MAX = 64 * 1024;

// Builds the HTTP/1.0 query for the session into `buffer` (GG_HUB_QUERY_SIZE bytes) and
// returns its length. `auth` is the proxy authorization line or null; pass null to build
// the form that may be written to the debug log. -1 with errno 12 when the client version
// could not be encoded, 22 when the query does not fit the buffer (long proxy credentials
// or hub name): it is never sent cut.
int gg_hub_query_build(const gg_session* session, const char* auth, char* buffer);

// The status code of an HTTP/1.x status line ("HTTP/1.1 407 ..."), or 0 when the line is
// not one.
int gg_http_status(const char* line);

// What the hub answered.
struct gg_hub_reply {
    bool http_ok;       // the status line was HTTP/1.x 200
    int status;         // the status code of an HTTP/1.x status line, 0 for another line
    int sysmsg_number;  // system message number, 0 for none
    char* sysmsg;       // owned system message text (lines with their endings) or null
    char first_line[GG_HUB_QUERY_SIZE];  // the first body line, chomped
    bool notoperating;                   // the host token was "notoperating"
    bool address_ok;                     // the host token was a dotted IPv4 address
    uint32_t server_addr;                // network order
    uint16_t server_port;                // GG_DEFAULT_PORT when the token carried none
};

// Reads lines the way the hub step does: returns buffer (one line, up to size - 1 bytes,
// line feed kept) or null at the end of the data, the bytes read so far kept in buffer.
struct gg_hub_line_source {
    virtual char* read_line(char* buffer, int size) = 0;

  protected:
    ~gg_hub_line_source() = default;
};

// Parses a hub reply read from `source`; stops after the status line when it is not a 200.
// Header lines are skipped whole, however long. The system message keeps whole lines up to
// GG_HUB_SYSMSG_MAX bytes. Returns 0, or -1 when out of memory (out->sysmsg keeps what was
// collected). The caller releases out->sysmsg with free().
int gg_hub_reply_read(gg_hub_line_source& source, gg_hub_reply* out);

// The same over a byte buffer (reads nothing beyond data + length).
int gg_hub_reply_parse(const char* data, size_t length, gg_hub_reply* out);

// Takes the third token of a first body line: host, then optional ":port". Fills
// notoperating / address_ok / server_addr / server_port of `out`.
void gg_hub_parse_server(const char* line, gg_hub_reply* out);
