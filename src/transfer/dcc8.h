// Version-8 file transfers between two clients: the transfer record, the control packets
// relayed by the server, and the transfer connection (direct or through a relay proxy).
//
// Rules, once:
// - A session has at most one current record (session->dcc8, read and changed only under
//   session->dcc8_lock). gg_dcc8_send_file and gg_dcc8_handle_new make a record current;
//   gg_dcc8_free clears the pointer (under the lock) and releases the record.
// - The control handlers run on the session thread. A record whose transfer thread has
//   started (busy) belongs to that thread: only the thread frees it; other threads may set
//   `cancel` and nothing else.
// - Transfer threads are started through the record's `start_thread`, which the owner sets
//   (the transfer manager registers them, so that going offline or unloading cancels and
//   joins them). A record without one cannot start a transfer: its connection fails.
// - Functions answer 0 (or a pointer) on success and -1 on failure with errno set as the
//   rest of the protocol client does; the texts written to the debug log are fixed.
// - Files are the runtime library's streams, opened in binary mode; the record owns its
//   stream and closes it when it is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "protocol/events.h"
#include "protocol/session.h"

// Why a transfer thread ended early (for the transfer manager's row).
enum gg_dcc8_outcome_t : int {
    GG_DCC8_RUNNING = 0,
    GG_DCC8_DONE = 1,
    GG_DCC8_FAILED = 2,
    GG_DCC8_CANCELLED = 3,
};

struct gg_dcc8 {
    std::atomic<int> fd{-1};  // the transfer connection, or the listener while waiting
    uint64_t id = 0;          // issued by the server
    uint32_t uin = 0;         // own number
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

    // Set by gg_dcc8_listen: fd is the listener and the transfer thread waits for the peer.
    bool listening = false;
    // Set once the connection information was acted on and the thread started: later
    // information, and a late refusal, change nothing.
    std::atomic<bool> started{false};
    // This side has an address but connects to the peer's announcement (both sides have
    // one: the receiver listens, the sender announces the default text and connects).
    bool passive = false;
    bool listened = false;         // the connection was accepted from our listener
    bool relay_requested = false;  // this side sent GG_DCC7_INFO type 2
    // Outgoing: the owner has handled the acceptance (gg_dcc8_accepted); a connection made
    // before that waits for it to start its thread.
    bool accepted = false;
    bool start_pending = false;
    uint64_t offered_size = 0;  // an incoming offer's size as announced (64 bits)
    uint64_t file_pos = 0;      // where the file stream stands
    // Starts run(record) on a thread of the owner's; false when it could not be started.
    std::function<bool(gg_dcc8* record, int (*run)(gg_dcc8*))> start_thread;
    // Called by gg_dcc8_free just before the record is released (on the freeing thread),
    // with how the transfer ended.
    std::function<void(gg_dcc8* record, gg_dcc8_outcome_t outcome)> on_free;
    gg_dcc8_outcome_t outcome = GG_DCC8_RUNNING;
};

// --- Outgoing -----------------------------------------------------------------------

// Opens `path` (UTF-8), makes a new outgoing record current (file name `filename`, at most 255
// characters) and asks the server for a transfer id. 0, or -1 when the session already has
// a record or the file did not open (nothing is current then).
int gg_dcc8_send_file(gg_session* session, const char* path, const char* filename,
                      uint32_t receiver);
// GG_DCC7_ID_REPLY: stores the id in the current record and sends the offer. 0, or -1 when
// the offer could not be sent. Replies of another kind, or with no current record, do nothing.
int gg_dcc8_handle_id(gg_session* session, const char* payload, size_t length);

// The owner has handled GG_EVENT_DCC7_ACCEPT (the record stays valid until then): a
// transfer whose connection is already made starts its thread now. Session thread only.
void gg_dcc8_accepted(gg_dcc8* record);

// --- Incoming -----------------------------------------------------------------------

// GG_DCC7_NEW: makes a record of the offer current and raises GG_EVENT_DCC7_NEW. An offer
// while another record is current is refused (reason 1) with its own id and sender and
// leaves the current record alone; an offer of another kind than a file is dropped. 0.
int gg_dcc8_handle_new(gg_session* session, gg_event* event, const char* payload, size_t length);
// Accepts an incoming offer (announcing the default text first when this side has no
// address). The send result.
int gg_dcc8_accept(gg_dcc8* record);
// Refuses an offer with `reason`. The send result, or -1 without record or session.
int gg_dcc8_reject(gg_dcc8* record, int reason);

// --- Connection information ---------------------------------------------------------

// Queries the relay server (kind 8), announces this side's address (GG_DCC7_INFO type 1),
// queries again (kind 1). 0, or -1 when the announcement could not be sent.
int gg_dcc8_send_info(gg_dcc8* record);
// GG_DCC7_INFO for the current record: connects, listens or asks for the relay, and starts
// the transfer thread. 0.
int gg_dcc8_handle_info(gg_session* session, const char* payload, size_t length, gg_event* event);
// GG_DCC7_INFO type 2 ("meet on the relay"). The send result, or -1.
int gg_dcc8_request_relay(gg_dcc8* record);
// Binds a port from local_port up (4137 when 0) and announces it; the transfer thread then
// waits for the peer (bounded by gg_dcc8_listen_timeout). 0 or -1.
int gg_dcc8_listen(gg_dcc8* record);
// Connects to remote_addr:remote_port (bounded by gg_dcc8_connect_timeout). 0 or -1.
int gg_dcc8_connect(gg_dcc8* record);

// --- The transfer connection --------------------------------------------------------

// The 8-byte id exchange of a direct connection, or the 12-byte relay greeting. 0 or -1.
int gg_dcc8_send_and_recv_id(gg_dcc8* record);
// The transfer threads' bodies: receive or send the file, then free the record.
// 0 when the whole file passed, 1 otherwise.
int gg_dcc8_get_file_buffer(gg_dcc8* record);
int gg_dcc8_send_file_buffer(gg_dcc8* record);

// Closes the connection and the file, clears the session's current record if it is this
// one, and releases the record. Null is ignored.
void gg_dcc8_free(gg_dcc8* record);

// Releases a record its session leaves behind (for gg_session::dcc8_release): one whose
// transfer thread never started. A record that has a thread belongs to it and is left alone.
void gg_dcc8_release_abandoned(gg_dcc8* record);

// Sets the cancel flag of the session's current record and shuts its connection down, so
// that a transfer thread blocked on it returns at once. false when there is no record.
bool gg_dcc8_cancel_current(gg_session* session);

// The session's transfer-control packets (GG_DCC7_INFO, _NEW, _ACCEPT, _REJECT,
// _ID_REPLY), each at least its minimum size; the shape of the connected state's
// transfer-packet handler. 0.
int gg_dcc8_handle_packet(gg_session* session, uint32_t type, const char* body, size_t length,
                          gg_event* event);

// --- The relay server ---------------------------------------------------------------

// Asks the relay server for proxies for the record's transfer (kind 8 before the
// connection information is sent, 1 after it); an entry on gg_relay_proxy_port becomes
// relay_addr:relay_port (the last one wins). 0, or -1 (relay_addr unchanged).
int relay_get_proxy(gg_dcc8* record, int kind);
