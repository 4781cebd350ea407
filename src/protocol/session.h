// The session record, the login parameters and the image queue.
//
// A session is created by gg_login (or gg_session_new for in-process peers), owned by the
// caller and released with gg_free_session. During the login only the session thread
// touches it, except that another thread may cancel the login (gg_session_cancel); once
// logged in, one thread reads (gg_watch_fd) while others send. The fields that several
// threads touch are atomic or guarded by the named lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "protocol/dcc_seam.h"
#include "protocol/frame_decoder.h"
#include "protocol/packets.h"
#include "protocol/settings.h"

struct gg_dcc8;

// States of the login machine; 1, 2 and 4 are not used.
enum gg_state_t : int {
    GG_STATE_IDLE = 0,            // after any failure: a step does nothing
    GG_STATE_READING_DATA = 3,    // hub query sent: read the hub's reply
    GG_STATE_CONNECTING_HUB = 5,  // connected to the hub (or proxy): send the query
    GG_STATE_CONNECTING_GG = 6,   // connected to the server (or proxy): open the tunnel
    GG_STATE_READING_KEY = 7,     // read the proxy answer, then the seed; send GG_LOGIN80
    GG_STATE_READING_REPLY = 8,   // read the verdict
    GG_STATE_CONNECTED = 9,       // logged in
};

// Login parameters, filled by the caller; unset fields are zero. Texts are borrowed: the
// login copies what it keeps.
struct gg_login_params {
    uint32_t uin;              // required (non-zero)
    const char* password;      // CP1250 bytes; required
    uint32_t status;           // 0: GG_STATUS_AVAIL
    const char* status_descr;  // UTF-8 description sent with the login status, or null
    uint32_t server_addr;      // network order; 0: ask the hub
    uint16_t server_port;      // 0: GG_DEFAULT_PORT, or gg_https_port with a proxy
    uint32_t client_addr;      // carried, not used by the login
    uint16_t client_port;      // carried, not used by the login
    int image_size;            // largest image we accept, KiB (its low byte is sent)
    int hash_type;             // 0 or GG_HASH_SHA1: SHA-1; GG_HASH_GG32; anything else refused
    // Proxy and endpoints (null: the library-wide values when the login begins); its texts
    // are borrowed for the login's whole length.
    const gg_settings* settings;
};

// An image asked for with gg_image_request and not yet complete.
struct gg_image_queue_entry {
    uint32_t sender;
    uint32_t size;
    uint32_t crc32;
    char* filename;  // owned, or null until the first chunk
    char* image;     // owned, `size` bytes
    uint32_t done;   // bytes received so far
    gg_image_queue_entry* next;
};

struct gg_session {
    std::atomic<int> fd{-1};                // socket, -1 when there is none
    std::atomic<int> state{GG_STATE_IDLE};  // gg_state_t
    int port = 0;                           // server port in use
    uint32_t seq = 0;                       // message sequence counter; under seq_lock
    std::atomic<uint32_t> last_pong{0};     // time of the last GG_PONG (seconds)
    std::atomic<uint32_t> last_event{0};    // time of the last connected step (seconds)
    uint32_t proxy_addr = 0;                // HTTP proxy, 0 without proxy
    uint16_t proxy_port = 0;                // 0 once the tunnel is open / hub-only proxy
    uint32_t hub_addr = 0;                  // where the first connection went
    uint32_t server_addr = 0;               // the server; 0 until the hub named one
    // Address and port announced to transfer peers: set by the thread that sends a file or
    // takes an offer, read by the session thread's transfer handlers.
    std::atomic<uint32_t> client_addr{0};
    std::atomic<uint16_t> client_port{0};
    uint32_t uin = 0;
    char* password = nullptr;         // owned; wiped and released once hashed
    uint32_t initial_status = 0;      // status for the login packet
    std::atomic<uint32_t> status{0};  // current status
    int last_sysmsg = 0;              // number of the last hub system message seen
    char* initial_descr = nullptr;    // owned; released once the login packet is sent
    int image_size = 0;
    char* userlist_reply = nullptr;      // owned accumulated user-list data (+ zero byte)
    size_t userlist_reply_length = 0;    // bytes in userlist_reply
    size_t userlist_reply_capacity = 0;  // bytes allocated for userlist_reply
    bool userlist_discarding = false;    // the reply in progress passed the cap
    size_t userlist_reply_max = GG_USERLIST_REPLY_MAX;  // the cap (tests and fuzzing lower it)
    // User-list reply blocks still expected: 1 from a request until its final reply;
    // 0 means no request is outstanding and reply parts are dropped.
    std::atomic<int> userlist_blocks{0};
    // A get request waits for its final reply part. Put replies count down the blocks, so
    // the reply to a put sent just before the get must not close the way for the list.
    std::atomic<bool> userlist_get_pending{false};
    gg_image_queue_entry* images = nullptr;  // image queue (session thread only)
    // The largest image each contact said it accepts (KiB, from its status packets; at
    // most GG_PEER_IMAGE_SIZES_MAX contacts); written by the reading thread, read by senders.
    std::mutex peer_image_lock;
    std::unordered_map<uint32_t, uint8_t> peer_image_sizes;  // under peer_image_lock
    int hash_type = 0;        // GG_HASH_GG32 or GG_HASH_SHA1 after validation
    int failure = 0;          // gg_failure_t of the failed login step, 0 before
    gg_settings settings;     // this login's proxy and endpoints (borrowed texts)
    gg_dcc8* dcc8 = nullptr;  // transfer in negotiation; under dcc8_lock
    // Transfer-control packets of this session, and the pointer the handler gets back
    // through the session; set by the owner before it reads the connected state.
    gg_dcc8_packet_handler_t dcc8_handler = nullptr;
    void* dcc8_owner = nullptr;
    // Releases a transfer record still current when the session is released (one that
    // never got its transfer thread); set by the transfer layer.
    void (*dcc8_release)(gg_dcc8* record) = nullptr;

    // The receive side (gg_recv_packet, on the reading thread only): bytes received in
    // blocks and not yet decoded, and the frame in progress. Emptied whenever the socket
    // is replaced or closed by the owner.
    char* recv_buffer = nullptr;  // owned, GG_RECV_BLOCK + 1 bytes once used
    size_t recv_pos = 0;          // next byte to decode
    size_t recv_length = 0;       // bytes held
    gg_frame_decoder decoder;

    std::mutex write_lock;  // serialises gg_write: frames of different threads never mix
    std::mutex seq_lock;    // taking a sequence number is one indivisible step
    std::mutex dcc8_lock;   // guards dcc8

    // Set once by gg_session_cancel; the login steps look at it.
    std::atomic<bool> cancelled{false};
    // Held while the socket is replaced or closed (by the owner) and while it is shut down
    // by a cancel from another thread, so a cancel never reaches a socket number that was
    // already closed (and perhaps reused).
    std::mutex fd_lock;
};

// Contacts whose announced image size a session remembers; statuses of contacts beyond
// them leave those contacts at the default.
inline constexpr size_t GG_PEER_IMAGE_SIZES_MAX = 65536;

// A new session with no socket (fd -1, GG_STATE_IDLE), or null (errno 12).
gg_session* gg_session_new();

// Releases everything the session owns (password and description copies, user-list data,
// image-queue entries with their buffers), closes the socket if open and releases the
// record. The transfer record (dcc8) belongs to the transfer layer: a record still
// current is handed to dcc8_release when that is set. Null is ignored.
void gg_free_session(gg_session* session);

// Closes the session's socket (if any) and sets it to -1, keeping errno. Owner only.
void gg_session_close_socket(gg_session* session);

// Makes `fd` the session's socket (owner only; the session has none at that point). When
// the session was cancelled, `fd` is closed instead: -1 with errno 10053; else 0.
int gg_session_set_socket(gg_session* session, int fd);

// Bounds every later send on the session's socket (owner only, once logged in; 0 lifts
// the bound): a send that waits longer fails and ends the connection (gg_write). 0 or -1.
int gg_session_set_send_timeout(gg_session* session, int milliseconds);

// Cancels the session from any thread: marks it cancelled and shuts its current socket
// down in both directions, so a read or write blocked on it returns at once. A login in
// progress then fails at its current step, and every later step or new connection of the
// login fails too: GG_EVENT_CONN_FAILED with GG_FAILURE_CONNECTING and errno 10053
// (connection aborted locally), and gg_login answers null with errno 10053. On a logged-in
// session it ends the connection as logging off does. The socket stays open until the
// owner closes it or releases the session; the caller must make sure the session is not
// released while this runs. Null is ignored.
void gg_session_cancel(gg_session* session);
