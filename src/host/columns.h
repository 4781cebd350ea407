// Configuration columns of the plug-in, the host's own configuration columns and the
// contact columns the plug-in reads and writes.
#pragma once

#include <cstdint>
#include <span>

// This copy's configuration columns: column number n (host id: Host::column(n)).
namespace col {
enum : uint32_t {
    LOGIN = 1,
    PASS = 2,
    STATUS = 3,
    DESCRIPTION = 4,
    FRIENDS_ONLY = 5,
    IMAGES_ON = 31,
    FILES_ON = 32,
    CONFERENCES_ON = 33,
    DCC_IP = 34,
    DCC_START_PORT = 35,
    UNKNOWN_PEOPLE_ON = 36,
    START_STATUS = 37,
    SERVER = 38,
    DONT_CONNECT_IF_SERVER_DISCONNECTS = 39,
};
}  // namespace col

// The host's own configuration columns (table 0, row 0, fixed ids).
namespace hostcol {
enum : uint32_t {
    PROXY_ON = 4,
    PROXY_AUTH_ON = 6,
    PROXY_USER = 7,
    PROXY_PASSWORD = 8,
    PROXY_HOST = 9,
    PROXY_PORT = 10,
    GROUPS = 17,     // the host's group names, LF-separated
    RECONNECT = 20,  // reconnect automatically
    PROXY_HUB_ONLY = 21,
    WARN_UNACKNOWLEDGED = 186,
};
}  // namespace hostcol

// Contact columns (table 1, row = contact row).
namespace contactcol {
enum : uint32_t {
    UID = 0,  // account number as decimal text (16-byte reads)
    NET = 1,  // network number, 10 for this network
    FLAGS = 2,
    DCC_IP = 4,  // dotted text
    DCC_PORT = 5,
    DISPLAY = 8,
    AVATAR = 780019,  // "tandem/avatar", fixed id in every slot
};
// Bits of the FLAGS column.
enum : uint32_t {
    FLAG_IGNORED = 0x400,
    FLAG_HIDDEN_FROM = 0x1000,
    FLAG_CONFERENCE = 0x2000,
};
}  // namespace contactcol

// One configuration column as the plug-in defines it with HM_ADD_COLUMN.
struct PluginColumn {
    uint32_t n;
    const char* name;
    uint32_t typeWord;        // low byte 0 integer, 1 text; flag bits passed as they stand
    int32_t intDefault;       // integers
    const char* textDefault;  // texts: the default, or null for none
};

// The fourteen columns in the order they are defined.
std::span<const PluginColumn> pluginColumns();

// The built-in default of the "server" column: login server addresses tried when the hub
// fails, one dotted IPv4 address per line, CR LF between lines. Empty: the network
// operator publishes the list and none is built in.
extern const char* const kDefaultServerList;

// "tandem/avatar" (table 1), defined only when no other plug-in has defined it.
constexpr const char* kAvatarColumnName = "tandem/avatar";
