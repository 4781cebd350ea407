// Version-8 file transfers between two clients: the transfer record, the control packets
// relayed by the server, and the transfer connection (direct or through a relay proxy).
//
// Rules, once:
// - A session has at most one current record (session->dcc8, read and changed only under
//   session->dcc8_lock). gg_dcc8_send_file and gg_dcc8_handle_new make a record current;
//   gg_dcc8_free clears the pointer (under the lock) and releases the record.
// - The control handlers run on the session thread and only hand what they receive to the
//   record's negotiation (its inbox); they never connect, listen or ask the relay. The
//   negotiation runs on a thread of its own (the owner's, through `start_thread`, or the
//   thread that accepted an offer) and owns the record from gg_dcc8_start_negotiation or
//   gg_dcc8_accept on: only it frees it; other threads may set `cancel` and nothing else.
// - Every negotiation ends within gg_dcc8_negotiation_timeout when no connection is made.
// - Functions answer 0 (or a pointer) on success and -1 on failure with errno set as the
//   rest of the protocol client does; the texts written to the debug log are fixed.
// - Files are the runtime library's streams, opened in binary mode; the record owns its
//   stream and closes it when it is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/thread.h"
#include "protocol/events.h"
#include "protocol/session.h"
#include "protocol/settings.h"

// How a transfer ended (for the transfer manager's row and notices).
enum gg_dcc8_outcome_t : int {
    GG_DCC8_RUNNING = 0,
    GG_DCC8_DONE = 1,
    GG_DCC8_FAILED = 2,
    GG_DCC8_CANCELLED = 3,
    GG_DCC8_REFUSED = 4,  // the peer refused our offer (its event told the user)
};

// Why a negotiation or a transfer failed (GG_DCC8_FAILED).
enum gg_dcc8_failure_t : int {
    GG_DCC8_NO_FAILURE = 0,
    GG_DCC8_NO_ANSWER = 1,      // the offer was not answered within the time limit
    GG_DCC8_NOT_CONNECTED = 2,  // accepted, but no connection was made within the time limit
    GG_DCC8_WITHDRAWN = 3,      // the peer ended the negotiation (a refusal after acceptance)
    GG_DCC8_NO_RELAY = 4,       // the relay was asked for and no proxy could be reached
    GG_DCC8_BROKEN = 5,         // the connection failed before the whole file passed
};

// Connection information received for a transfer, kept until its negotiation acts on it.
struct gg_dcc8_info {
    uint32_t type = 0;
    char info[33] = {};
};

struct gg_dcc8 {
    std::atomic<int> fd{-1};         // the transfer connection
    std::atomic<int> listen_fd{-1};  // the listener while the peer may connect to us
    std::atomic<uint64_t> id{0};     // issued by the server (set by the session thread)
    uint32_t uin = 0;                // own number
    uint32_t peer_uin = 0;
    FILE* file = nullptr;  // owned
    uint32_t size = 0;
    char filename[256] = {};  // no directories; at most 255 characters
    std::atomic<bool> busy{false};
    bool incoming = false;
    uint32_t local_addr = 0;  // network order; 0: this side has no reachable address
    uint16_t local_port = 0;
    uint32_t remote_addr = 0;
    uint16_t remote_port = 0;
    gg_session* sess = nullptr;
    // Progress: (record, bytes done, total), on the transfer thread; set by the owner.
    using Callback = void (*)(gg_dcc8* record, uint32_t done, uint32_t total);
    std::atomic<Callback> callback{nullptr};
    std::atomic<void*> user{nullptr};  // the owner's context for the callback
    uint32_t relay_addr = 0;
    uint16_t relay_port = 0;
    bool relay = false;
    std::atomic<bool> cancel{false};

    // The negotiation's own state (its worker only).
    bool listening = false;        // listen_fd is open
    bool listened = false;         // the connection was accepted from our listener
    bool announced = false;        // this side sent its GG_DCC7_INFO type 1
    bool relay_requested = false;  // this side sent GG_DCC7_INFO type 2
    bool accept_sent = false;      // gg_dcc8_accept has run for this incoming record
    uint32_t offset = 0;           // sending: the first byte the receiver asked for
    // The endpoints of the copy that owns the record (its relay server and proxy port, read
    // once when the copy was built); null: the environment's, read at each relay query.
    std::shared_ptr<const gg_endpoints> endpoints;
    // The relay server's name did not resolve for one of this record's queries: the later
    // ones fail at once.
    bool relay_server_unknown = false;
    // Set once the negotiation worker owns the record (from then on only it frees it).
    std::atomic<bool> started{false};
    // A connection to the peer or a proxy is made: later information changes nothing.
    std::atomic<bool> connected{false};
    // The session thread raised GG_EVENT_DCC7_ACCEPT with this record and its owner has not
    // yet handled it (gg_dcc8_accepted): the record is not released meanwhile.
    std::atomic<bool> accept_hold{false};
    uint64_t offered_size = 0;  // an incoming offer's size as announced (64 bits)
    uint64_t file_pos = 0;      // where the file stream stands
    int64_t created_ms = 0;     // monotonic time the record was made

    // What the session thread hands the negotiation (under inbox_lock).
    std::mutex inbox_lock;
    std::deque<gg_dcc8_info> infos;
    bool peer_accepted = false;  // GG_DCC7_ACCEPT of our offer
    uint32_t accept_offset = 0;
    bool withdrawn = false;                 // GG_DCC7_REJECT for this transfer
    std::atomic<bool> relay_wanted{false};  // a GG_DCC7_INFO type 2 came
    // Set whenever the inbox gets something or the record is cancelled: the negotiation
    // waiting for its next step wakes at once rather than at the end of its slice.
    plover::platform::Event inbox_wake{false, false};

    // Starts run(record) on a thread of the owner's; false when it could not be started.
    std::function<bool(gg_dcc8* record, int (*run)(gg_dcc8*))> start_thread;
    // Called by gg_dcc8_free just before the record is released (on the freeing thread),
    // with how the transfer ended.
    std::function<void(gg_dcc8* record, gg_dcc8_outcome_t outcome)> on_free;
    // Called on the negotiation's thread when the connection is made: kind 0 (the peer
    // connected to us), 1 (we connected to the peer) or 2 (the relay proxy).
    std::function<void(gg_dcc8* record, int kind, uint32_t addr, uint16_t port)> on_connected;
    // Called on the negotiation's thread when the relay server's name `server` did not
    // resolve (once per record): the owner tells the user that only direct ways are left.
    std::function<void(gg_dcc8* record, const char* server)> on_relay_unresolved;
    gg_dcc8_outcome_t outcome = GG_DCC8_RUNNING;
    gg_dcc8_failure_t failure = GG_DCC8_NO_FAILURE;
};

// --- Outgoing -----------------------------------------------------------------------

// Opens `path` (UTF-8), makes a new outgoing record current (file name `filename`, at most 255
// characters) and asks the server for a transfer id. 0, or -1 when the session already has
// a record or the file did not open (nothing is current then). The owner then gives the
// record its start_thread and calls gg_dcc8_start_negotiation.
int gg_dcc8_send_file(gg_session* session, const char* path, const char* filename,
                      uint32_t receiver);
// GG_DCC7_ID_REPLY: stores the id in the current record and sends the offer. 0, or -1 when
// the offer could not be sent. Replies of another kind, or with no current record, do nothing.
int gg_dcc8_handle_id(gg_session* session, const char* payload, size_t length);

// The owner has handled GG_EVENT_DCC7_ACCEPT (the record stays valid until then).
void gg_dcc8_accepted(gg_dcc8* record);

// --- Incoming -----------------------------------------------------------------------

// GG_DCC7_NEW: makes a record of the offer current and raises GG_EVENT_DCC7_NEW. An offer
// while another record is current is refused (reason 1) with its own id and sender and
// leaves the current record alone (an unanswered offer older than the negotiation time
// limit gives way to the new one); an offer of another kind than a file is dropped. 0.
int gg_dcc8_handle_new(gg_session* session, gg_event* event, const char* payload, size_t length);
// Accepts an incoming offer: announces this side (listening first when it has an address,
// the default text when it has none), then sends GG_DCC7_ACCEPT. The send result. The
// negotiation (gg_dcc8_negotiate) follows on the same thread or through
// gg_dcc8_start_negotiation.
int gg_dcc8_accept(gg_dcc8* record);
// Refuses an offer with `reason`. The send result, or -1 without record or session.
int gg_dcc8_reject(gg_dcc8* record, int reason);

// --- Negotiation --------------------------------------------------------------------

// Starts gg_dcc8_negotiate on the record's start_thread; from then on the record belongs to
// that thread. false (the record freed) when no thread could be started.
bool gg_dcc8_start_negotiation(gg_dcc8* record);
// The negotiation and transfer of one record, on its own thread: accepts an incoming offer
// not yet accepted (gg_dcc8_accept), acts on the connection
// information the session thread hands it (connects, listens, asks for the relay), within
// gg_dcc8_negotiation_timeout, then moves the file and frees the record. 0 when the whole
// file passed, 1 otherwise.
int gg_dcc8_negotiate(gg_dcc8* record);

// Queries the relay server (kind 8), announces this side's address (GG_DCC7_INFO type 1),
// queries again (kind 1). 0, or -1 when the announcement could not be sent.
int gg_dcc8_send_info(gg_dcc8* record);
// GG_DCC7_INFO for the current record (session thread): checks it and hands it to the
// record's negotiation. 0.
int gg_dcc8_handle_info(gg_session* session, const char* payload, size_t length, gg_event* event);
// GG_DCC7_INFO type 2 ("meet on the relay"). The send result, or -1.
int gg_dcc8_request_relay(gg_dcc8* record);
// Binds a port from local_port up (4137 when 0), listens and announces it. 0 or -1.
int gg_dcc8_listen(gg_dcc8* record);
// Connects to remote_addr:remote_port (bounded by gg_dcc8_connect_timeout). 0 or -1.
int gg_dcc8_connect(gg_dcc8* record);

// --- The transfer connection --------------------------------------------------------

// The 8-byte id exchange of a direct connection, or the 12-byte relay greeting. 0 or -1.
int gg_dcc8_send_and_recv_id(gg_dcc8* record);
// The transfer bodies once connected: receive or send the file, then free the record.
// 0 when the whole file passed, 1 otherwise.
int gg_dcc8_get_file_buffer(gg_dcc8* record);
int gg_dcc8_send_file_buffer(gg_dcc8* record);

// Closes the connection and the file, clears the session's current record if it is this
// one, and releases the record. Null is ignored.
void gg_dcc8_free(gg_dcc8* record);

// Releases a record its session leaves behind (for gg_session::dcc8_release): one no
// negotiation owns. A record that has one belongs to it and is left alone.
void gg_dcc8_release_abandoned(gg_dcc8* record);

// Sets the cancel flag of the session's current record and shuts its sockets down, so
// that a thread blocked on them returns at once. false when there is no record.
bool gg_dcc8_cancel_current(gg_session* session);

// The session's transfer-control packets (GG_DCC7_INFO, _NEW, _ACCEPT, _REJECT,
// _ID_REPLY), each at least its minimum size; the shape of the connected state's
// transfer-packet handler. 0.
int gg_dcc8_handle_packet(gg_session* session, uint32_t type, const char* body, size_t length,
                          gg_event* event);

// --- The relay server ---------------------------------------------------------------

// Asks the relay server for proxies for the record's transfer (kind 8 before the
// connection information is sent, 1 after it); an entry on gg_relay_proxy_port becomes
// relay_addr:relay_port (the last one wins). The whole query, the name's resolution
// included, ends within gg_relay_timeout and at once when the record is cancelled. A name
// that does not resolve in time is not looked up again for the same record. 0, or -1
// (relay_addr unchanged).
int relay_get_proxy(gg_dcc8* record, int kind);
