// Packet types and fixed values of the version-8 protocol. Every integer on the wire is
// little-endian; IPv4 addresses inside bodies are four bytes in network order.
#pragma once

#include <cstddef>
#include <cstdint>

// Ports and identification.
inline constexpr int GG_DEFAULT_PORT = 8074;  // server port without a proxy
inline constexpr int GG_HTTPS_PORT = 443;     // server port through a proxy, and the fallback
inline constexpr int GG_HUB_PORT = 80;        // the hub answers plain HTTP/1.0
inline constexpr char GG_CLIENT_VERSION80[] = "Gadu-Gadu Client build 8.0.0.8713";
inline constexpr char GG_HUB_CLIENT_VERSION[] = "8.0.0.8713";  // version in the hub query
inline constexpr uint32_t GG_FEATURES80 = 0x17;

// Largest body a received frame may announce.
inline constexpr uint32_t GG_MAX_PACKET_BODY = 65535;

// Server to client.
enum : uint32_t {
    GG_SEED = 0x01,
    GG_STATUS = 0x02,
    GG_MSG_ACK = 0x05,
    GG_PONG = 0x07,
    GG_LOGIN_FAILED = 0x09,
    GG_RECV_MSG = 0x0a,
    GG_DISCONNECT_WARNING = 0x0b,
    GG_LOGIN_INTRUDER = 0x0b,  // as a login verdict: too many incorrect password attempts
    GG_NOTIFY_REPLY = 0x0c,
    GG_PUBDIR50_REPLY = 0x0e,
    GG_STATUS14 = 0x0f,
    GG_USERLIST_REPLY = 0x10,
    GG_NOTIFY_REPLY14 = 0x11,
    GG_LOGIN_OK_ALT = 0x14,
    GG_STATUS18 = 0x17,
    GG_NOTIFY_REPLY18 = 0x18,
    GG_XML_EVENT = 0x27,
    GG_RECV_MSG80 = 0x2e,
    GG_USERLIST_REPLY80 = 0x30,
    GG_LOGIN80_OK = 0x35,
    GG_STATUS80 = 0x36,
    GG_NOTIFY_REPLY80 = 0x37,
};

// Client to server.
enum : uint32_t {
    GG_PING = 0x08,
    GG_SEND_MSG = 0x0b,
    GG_ADD_NOTIFY = 0x0d,
    GG_REMOVE_NOTIFY = 0x0e,
    GG_NOTIFY_FIRST = 0x0f,
    GG_NOTIFY_LAST = 0x10,
    GG_LIST_EMPTY = 0x12,
    GG_SEND_MSG80 = 0x2d,
    GG_USERLIST_REQUEST80 = 0x2f,
    GG_LOGIN80 = 0x31,
    GG_NEW_STATUS80 = 0x38,
};

// File-transfer control packets (both directions unless noted).
enum : uint32_t {
    GG_DCC7_INFO = 0x1f,
    GG_DCC7_NEW = 0x20,
    GG_DCC7_ACCEPT = 0x21,
    GG_DCC7_REJECT = 0x22,
    GG_DCC7_ID_REQUEST = 0x23,  // to the server
    GG_DCC7_ID_REPLY = 0x23,    // from the server
    GG_DCC7_SYNC = 0x24,        // from the server
};
enum : uint32_t { GG_DCC7_TYPE_P2P = 1, GG_DCC7_TYPE_SERVER = 2 };
enum : uint32_t { GG_DCC7_KIND_FILE = 4 };
inline constexpr int GG_DCC7_FILENAME_LEN = 255;
inline constexpr int GG_DCC7_INFO_LEN = 32;
inline constexpr int GG_DCC7_HASH_LEN = 32;

// Body sizes of fixed packets.
inline constexpr int GG_LOGIN80_FIXED_SIZE = 138;    // description follows
inline constexpr size_t GG_LOGIN80_HASH_OFFSET = 7;  // the password hash field, in the body
inline constexpr size_t GG_LOGIN80_HASH_SIZE = 64;
inline constexpr int GG_DCC7_NEW_SIZE = 303;
inline constexpr int GG_DCC7_INFO_SIZE = 80;

// Network status words (low byte; flags above it).
enum : uint32_t {
    GG_STATUS_NOT_AVAIL = 0x01,
    GG_STATUS_AVAIL = 0x02,
    GG_STATUS_BUSY = 0x03,
    GG_STATUS_AVAIL_DESCR = 0x04,
    GG_STATUS_BUSY_DESCR = 0x05,
    GG_STATUS_BLOCKED = 0x06,
    GG_STATUS_INVISIBLE = 0x14,
    GG_STATUS_NOT_AVAIL_DESCR = 0x15,
    GG_STATUS_INVISIBLE_DESCR = 0x16,
    GG_STATUS_FFC = 0x17,
    GG_STATUS_FFC_DESCR = 0x18,
    GG_STATUS_DND = 0x21,
    GG_STATUS_DND_DESCR = 0x22,
    GG_STATUS_DESCR_MASK = 0x4000,
    GG_STATUS_FRIENDS_MASK = 0x8000,
};

// Password hash types of GG_LOGIN80.
enum : int { GG_HASH_GG32 = 1, GG_HASH_SHA1 = 2 };

// Message classes.
enum : uint32_t { GG_CLASS_MSG = 0x04, GG_CLASS_CHAT = 0x08 };

// Message option blocks (one-byte kinds).
enum : uint8_t {
    GG_MSG_OPTION_CONFERENCE = 0x01,
    GG_MSG_OPTION_ATTRIBUTES = 0x02,
    GG_MSG_OPTION_IMAGE_REQUEST = 0x04,
    GG_MSG_OPTION_IMAGE_REPLY = 0x05,
    GG_MSG_OPTION_IMAGE_REPLY_MORE = 0x06,
};

// Watched-contact types.
enum : uint8_t { GG_USER_OFFLINE = 1, GG_USER_NORMAL = 3, GG_USER_BLOCKED = 4 };
inline constexpr int GG_NOTIFY_PART_MAX = 400;  // entries per GG_NOTIFY_FIRST/LAST

// User-list requests and replies.
enum : uint8_t {
    GG_USERLIST_PUT = 0x00,
    GG_USERLIST_GET = 0x02,
    GG_USERLIST_PUT_REPLY = 0x00,
    GG_USERLIST_PUT_MORE_REPLY = 0x02,
    GG_USERLIST_GET_MORE_REPLY = 0x04,
    GG_USERLIST_GET_REPLY = 0x06,
};
// Largest joined user-list reply kept; a longer one is dropped whole.
inline constexpr size_t GG_USERLIST_REPLY_MAX = 16u << 20;

// Public directory reply types.
enum : uint8_t { GG_PUBDIR50_WRITE = 0x01, GG_PUBDIR50_READ = 0x02 };
