// Events: what one step of a session (gg_watch_fd) produced.
//
// An event is zero-filled at creation (type GG_EVENT_NONE) and owns every buffer its member
// points to (texts, arrays, the public-directory record); gg_event_free releases them all.
// References to a transfer record (gg_dcc8) are not owned.
#pragma once

#include <cstddef>
#include <cstdint>

struct gg_dcc8;

enum gg_event_t : int {
    GG_EVENT_NONE = 0,
    GG_EVENT_MSG = 1,
    GG_EVENT_NOTIFY = 2,
    GG_EVENT_NOTIFY_DESCR = 3,
    GG_EVENT_STATUS = 4,
    GG_EVENT_ACK = 5,
    GG_EVENT_PONG = 6,
    GG_EVENT_CONN_FAILED = 7,
    GG_EVENT_CONN_SUCCESS = 8,
    GG_EVENT_DISCONNECT = 9,
    GG_EVENT_PUBDIR50_SEARCH_REPLY = 19,
    GG_EVENT_PUBDIR50_READ = 20,
    GG_EVENT_PUBDIR50_WRITE = 21,
    GG_EVENT_STATUS_EXT = 22,
    GG_EVENT_STATUS80 = 23,
    GG_EVENT_NOTIFY_EXT = 24,
    GG_EVENT_USERLIST = 25,
    GG_EVENT_IMAGE_REQUEST = 26,
    GG_EVENT_IMAGE_REPLY = 27,
    GG_EVENT_DCC7_NEW = 29,
    GG_EVENT_DCC7_ACCEPT = 30,
    GG_EVENT_DCC7_REJECT = 31,
    GG_EVENT_DCC7_CONNECTED = 32,
    GG_EVENT_DCC7_ERROR = 33,
    GG_EVENT_XML_EVENT = 38,
    // A user-list reply passed the join cap and was dropped whole: event.userlist has the
    // final part's type, no data and length 0.
    GG_EVENT_USERLIST_TOO_LONG = 100,
    // A message (GG_RECV_MSG or GG_RECV_MSG80) whose text or conference or attributes
    // block runs past its body was dropped: event.msg_unreadable names the sender.
    GG_EVENT_MSG_UNREADABLE = 101,
};

// Why a login failed (GG_EVENT_CONN_FAILED).
enum gg_failure_t : int {
    GG_FAILURE_CONNECTING = 2,    // no connection to proxy or server, bad hub reply, no tunnel
    GG_FAILURE_INVALID = 3,       // first packet not GG_SEED, or an unknown verdict
    GG_FAILURE_READING = 4,       // reading the seed or the verdict failed
    GG_FAILURE_WRITING = 5,       // the hub query or the login packet could not be sent
    GG_FAILURE_PASSWORD = 6,      // GG_LOGIN_FAILED
    GG_FAILURE_INTRUDER = 10,     // too many incorrect password attempts
    GG_FAILURE_UNAVAILABLE = 11,  // the hub answered "notoperating"
    GG_FAILURE_PROXY = 12,        // the proxy refused the tunnel (a status other than 2xx)
    GG_FAILURE_PROXY_AUTH = 13,   // the proxy asks for credentials, or other ones (407)
};

// Old notify entry: 20 bytes copied from the packet as received (the supported hosts are
// little-endian, like the wire, so uin and status read directly).
struct gg_notify_reply {
    uint32_t uin;
    uint32_t status;
    unsigned char rest[12];  // passed on without being interpreted
};
static_assert(sizeof(gg_notify_reply) == 20);

// Extended notify entry, in memory. An entry with uin 0 ends an array.
struct gg_notify_ext_entry {
    uint32_t uin;
    uint32_t status;
    uint32_t remote_ip;  // network order
    uint16_t remote_port;
    uint32_t version;
    uint32_t image_size;
    char* descr;  // owned, or null
    uint32_t time;
};

struct gg_event_msg {
    uint32_t sender;
    uint32_t seq;
    uint32_t time;  // as the server sent it
    uint32_t msgclass;
    char* message;  // owned, CP1250, terminated
    int recipients_count;
    uint32_t* recipients;  // owned
    int formats_length;
    void* formats;  // owned: rich-text entries without the block's three-byte head
};

struct gg_event_notify_descr {
    gg_notify_reply* notify;  // owned: one entry and the ending entry
    char* descr;              // owned
};

struct gg_event_status {
    uint32_t uin;
    uint32_t status;
    char* descr;  // owned, or null
};

struct gg_event_status_ext {
    uint32_t uin;
    uint32_t status;
    uint32_t remote_ip;
    uint16_t remote_port;
    uint32_t version;
    uint32_t image_size;
    char* descr;  // owned, or null
    uint32_t time;
};

struct gg_event_status80 {
    uint32_t uin;
    uint32_t status;
    uint32_t remote_ip;
    uint16_t remote_port;
    uint32_t image_size;
    char* descr;  // owned, or null
    uint32_t time;
};

struct gg_event_ack {
    uint32_t recipient;
    uint32_t status;
    uint32_t seq;
};

struct gg_event_userlist {
    uint8_t type;
    char* reply;  // owned, terminated by a zero byte after `length` bytes; null when empty
    size_t length;
};

struct gg_event_image_request {
    uint32_t sender;
    uint32_t size;
    uint32_t crc32;
};

struct gg_event_image_reply {
    uint32_t sender;
    uint32_t size;
    uint32_t crc32;
    char* filename;  // owned, or null
    char* image;     // owned, `size` bytes, or null
};

struct gg_event_dcc7_reject {
    gg_dcc8* dcc8;  // identifies the transfer only: already released, never followed
    uint32_t reason;
};

struct gg_event_dcc7_connected {
    gg_dcc8* dcc8;      // identifies the transfer only: its thread may already have released it
    uint32_t peer_uin;  // the other side
    int kind;           // 0 listening, 1 direct connect, 2 relay
    uint32_t addr;
    uint16_t port;
};

struct gg_event_xml_event {
    char* data;  // owned, terminated
};

// One (record number, field, value) triple of a public-directory reply.
struct gg_pubdir50_entry {
    int num;
    char* field;  // owned
    char* value;  // owned
};

struct gg_pubdir50 {
    int count;      // result records (highest record number + 1)
    uint32_t next;  // "nextstart" of the reply, 0 when absent
    int type;       // GG_PUBDIR50_WRITE, GG_PUBDIR50_READ, anything else a search reply
    uint32_t seq;
    gg_pubdir50_entry* entries;  // owned, in arrival order
    int entries_count;
};

struct gg_event_msg_unreadable {
    uint32_t sender;
};

struct gg_event {
    gg_event_t type;
    union {
        gg_event_msg msg;                        // GG_EVENT_MSG
        gg_notify_reply* notify;                 // GG_EVENT_NOTIFY (owned, uin-0 ended)
        gg_event_notify_descr notify_descr;      // GG_EVENT_NOTIFY_DESCR
        gg_event_status status;                  // GG_EVENT_STATUS
        gg_event_ack ack;                        // GG_EVENT_ACK
        gg_failure_t failure;                    // GG_EVENT_CONN_FAILED
        gg_pubdir50* pubdir50;                   // GG_EVENT_PUBDIR50_* (owned)
        gg_event_status_ext status_ext;          // GG_EVENT_STATUS_EXT
        gg_event_status80 status80;              // GG_EVENT_STATUS80
        gg_notify_ext_entry* notify_ext;         // GG_EVENT_NOTIFY_EXT (owned, uin-0 ended)
        gg_event_userlist userlist;              // GG_EVENT_USERLIST
        gg_event_image_request image_request;    // GG_EVENT_IMAGE_REQUEST
        gg_event_image_reply image_reply;        // GG_EVENT_IMAGE_REPLY
        gg_dcc8* dcc7_new;                       // GG_EVENT_DCC7_NEW
        gg_dcc8* dcc7_accept;                    // GG_EVENT_DCC7_ACCEPT
        gg_event_dcc7_reject dcc7_reject;        // GG_EVENT_DCC7_REJECT
        gg_event_dcc7_connected dcc7_connected;  // GG_EVENT_DCC7_CONNECTED
        int dcc7_error;                          // GG_EVENT_DCC7_ERROR
        gg_event_xml_event xml_event;            // GG_EVENT_XML_EVENT
        gg_event_msg_unreadable msg_unreadable;  // GG_EVENT_MSG_UNREADABLE
    } event;
};

// A new zero-filled event (GG_EVENT_NONE), or null (errno 12).
gg_event* gg_event_new();

// Releases the owned buffers of the event's type and the event. Null is ignored.
void gg_event_free(gg_event* event);

// Releases every field and value, the array and the record. Null is ignored.
void gg_pubdir50_free(gg_pubdir50* record);
