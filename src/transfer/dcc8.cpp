#include "transfer/dcc8.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/regular_file.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "protocol/debug.h"
#include "protocol/errors.h"
#include "protocol/framing.h"
#include "protocol/packets.h"
#include "transfer/packets.h"
#include "transfer/settings.h"

namespace net = plover::net;

namespace {

// The unit of the stream and of the progress rule.
constexpr uint32_t kPiece = 1024;
// What one file read and one socket write or read move at most.
constexpr size_t kBlock = 65536;
constexpr uint32_t kProgressStep = 102400;
constexpr uint16_t kFirstListenPort = 4137;
constexpr int kWaitSliceMs = 50;
constexpr int kListenSliceMs = 5;
constexpr int kRetrySliceMs = 200;
constexpr int kAcceptHoldMs = 5000;
constexpr int kErrorBadInfo = 10;
constexpr int kWithdrawReason = 2;

// Reads the session out of the record, so it must not be used once gg_dcc8_free has run;
// transfer() keeps its own session pointer for its last messages.
#define DEBUG_MISC(rec, ...) gg_debug_session((rec)->sess, GG_DEBUG_MISC, __VA_ARGS__)

int64_t nowMs() {
    return plover::platform::monotonicMs();
}

// The lock covers reading the pointer, not later use of the record. Code that must look at the
// fields of a record with a running thread holds the lock itself, as handleAccept does.
gg_dcc8* currentRecord(gg_session* s) {
    std::lock_guard lock(s->dcc8_lock);
    return s->dcc8;
}

int sendBody(gg_session* s, uint32_t type, const std::string& body) {
    return gg_send_packet(s, type, body.data(), body.size(), nullptr);
}

// Writes all bytes; false on an error. `sent` (when given) counts what the socket took.
bool writeAll(int fd, const char* data, size_t length, size_t* sent = nullptr) {
    while (length) {
        const long n = net::sendSome(fd, data, length);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
        if (sent) *sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly `length` bytes before deadlineMs, waiting in short slices so that the
// record's cancel ends the wait at once; false on an error, the end, the deadline or cancel.
bool readWithin(int fd, char* data, size_t length, int64_t deadlineMs, const gg_dcc8* rec) {
    while (length) {
        if (rec->cancel) {
            errno = net::kSockInterrupted;
            return false;
        }
        const int64_t left = deadlineMs - nowMs();
        if (left <= 0) {
            errno = net::kSockTimedOut;
            return false;
        }
        const int ready =
            net::waitReadable(fd, static_cast<int>(std::min<int64_t>(left, kWaitSliceMs)));
        if (ready < 0) return false;
        if (ready == 0) continue;
        const long n = net::recvSome(fd, data, length);
        if (n <= 0) {
            if (n == 0) errno = net::kSockReset;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// A resolution of the relay server's name on a thread of its own: the system's resolver
// has no time limit and cannot be interrupted, so the query waits for the answer only as
// long as it may, and a thread left behind writes into this state alone (shared with it).
struct Lookup {
    Lookup(std::string n, gg_relay_resolver_t r) : name(std::move(n)), resolver(r) {}
    const std::string name;
    const gg_relay_resolver_t resolver;
    plover::platform::Event finished{true, false};
    std::atomic<bool> ok{false};
    std::atomic<uint32_t> address{0};
    std::atomic<bool> done{false};
};

uint32_t PLOVER_STDCALL lookupMain(void* argument) {
    const std::unique_ptr<std::shared_ptr<Lookup>> own(
        static_cast<std::shared_ptr<Lookup>*>(argument));
    Lookup& lookup = **own;
    uint32_t address = 0;
    const bool ok = lookup.resolver && lookup.resolver(lookup.name.c_str(), &address);
    lookup.address = address;
    lookup.ok = ok;
    lookup.done = true;
    lookup.finished.set();
    return 0;
}

// Resolves `name` before deadlineMs unless the record is cancelled first. false with errno
// set: kSockHostNotFound (no address), kSockTimedOut or kSockInterrupted (cancelled).
bool resolveWithin(const std::string& name, int64_t deadlineMs, const gg_dcc8* rec,
                   uint32_t* address) {
    auto lookup = std::make_shared<Lookup>(name, gg_relay_resolver);
    auto* argument = new std::shared_ptr<Lookup>(lookup);
    plover::platform::ThreadHandle thread = plover::platform::startThread(&lookupMain, argument);
    if (!thread) {
        delete argument;
        errno = net::kSockHostNotFound;
        return false;
    }
    plover::platform::closeThread(thread);  // it ends by itself
    // A thread left in the resolver returns into this module whenever the resolver lets
    // it: the module stays loaded from then on, even if the host frees it.
    const auto abandon = [] {
        static const bool pinned = plover::platform::pinOwnModule();
        (void)pinned;
    };
    for (;;) {
        if (lookup->done) {
            if (!lookup->ok) {
                errno = net::kSockHostNotFound;
                return false;
            }
            *address = lookup->address;
            return true;
        }
        if (rec->cancel) {
            abandon();
            errno = net::kSockInterrupted;
            return false;
        }
        const int64_t left = deadlineMs - nowMs();
        if (left <= 0) {
            abandon();
            errno = net::kSockTimedOut;
            return false;
        }
        lookup->finished.wait(static_cast<uint32_t>(std::min<int64_t>(left, kWaitSliceMs)));
    }
}

void raiseError(gg_event* e) {
    e->type = GG_EVENT_DCC7_ERROR;
    e->event.dcc7_error = kErrorBadInfo;
}

// Positions the file at `offset` unless it is already there.
bool seekTo(gg_dcc8* rec, uint64_t offset) {
    // file_pos is this code's own count of the stream position, so whoever reads or writes the
    // file must advance it. Consecutive pieces then need no seek.
    if (rec->file_pos == offset) return true;
    if (plover::platform::seekFile(rec->file, offset) != 0) return false;
    rec->file_pos = offset;
    return true;
}

// The transfer of either direction, once the connection is made.
int transfer(gg_dcc8* rec, bool receiving) {
    const char* side = receiving ? "get" : "send";
    if (!rec) return 1;
    if (rec->busy.exchange(true)) {
        DEBUG_MISC(rec, "// gg_dcc8_%s_file_buffer() already connected elsewhere\n", side);
        return 1;
    }
    if (gg_dcc8_send_and_recv_id(rec) != 0) {
        rec->outcome = rec->cancel ? GG_DCC8_CANCELLED : GG_DCC8_FAILED;
        gg_dcc8_free(rec);
        return 1;
    }
    if (!rec->file) {
        DEBUG_MISC(rec, "// gg_dcc8_%s_file() could not create file\n", side);
        rec->outcome = GG_DCC8_FAILED;
        gg_dcc8_free(rec);
        return 1;
    }
    const int fd = rec->fd;
    const uint32_t size = rec->size;
    uint32_t done = 0;
    std::unique_ptr<char[]> storage(new char[kBlock]);
    char* const buffer = storage.get();
    // The sender starts where the receiver asked it to (a resumed file); 0 as a rule.
    if (!receiving) done = std::min(rec->offset, size);
    while (done < size) {
        if (rec->cancel) {
            rec->outcome = GG_DCC8_CANCELLED;
            gg_dcc8_free(rec);
            return 1;
        }
        const uint32_t from = done;
        auto callback = rec->callback.load();
        if (receiving) {
            // The socket is read as far as it has data and what arrived is stored at its
            // own offset in one write. The pieces of 1024 bytes it completes are reported
            // by the progress rule, each once the file holds it; the last one by the final
            // call.
            const long n = net::recvSome(fd, buffer, std::min<size_t>(kBlock, size - done));
            if (n <= 0) {
                DEBUG_MISC(rec, "// gg_dcc8_get_file() gg_sock_read failed(%d,%d)\n", fd,
                           n == 0 ? net::kSockReset : errno);
                break;
            }
            const size_t got = static_cast<size_t>(n);
            // Bytes that cannot be stored end the transfer as incomplete: the file on disk
            // must never be reported whole when it is not.
            if (!seekTo(rec, done) || std::fwrite(buffer, 1, got, rec->file) != got) {
                DEBUG_MISC(rec, "// gg_dcc8_get_file() writing the file failed\n");
                break;
            }
            rec->file_pos += got;
            done += static_cast<uint32_t>(got);
            if (callback) {
                // 64 bits: a piece's end may lie past the largest 32-bit size.
                for (uint64_t end = (uint64_t{from} / kPiece + 1) * kPiece;
                     end <= done && end < size; end += kPiece) {
                    if (end % kProgressStep) callback(rec, static_cast<uint32_t>(end), size);
                }
            }
        } else {
            // Up to kBlock bytes of the file in one read and one write to the socket (the
            // stream the peer sees is the same as in pieces). The progress rule runs per
            // piece, before it: for the first piece of the block now, for the others once
            // the block has been taken by the socket.
            const size_t want = std::min<size_t>(kBlock, size - done);
            if (callback && done % kProgressStep) callback(rec, done, size);
            if (!seekTo(rec, done) || std::fread(buffer, 1, want, rec->file) != want) {
                DEBUG_MISC(rec, "// gg_dcc8_send_file() reading the file failed\n");
                break;
            }
            rec->file_pos += want;
            size_t sent = 0;
            if (!writeAll(fd, buffer, want, &sent)) {
                DEBUG_MISC(rec, "// gg_dcc8_send_file() gg_sock_write failed(%d,%d)\n", fd, errno);
                done += static_cast<uint32_t>(sent);
                break;
            }
            done += static_cast<uint32_t>(want);
            if (callback) {
                for (uint64_t at = uint64_t{from} + kPiece; at < done; at += kPiece) {
                    if (at % kProgressStep) callback(rec, static_cast<uint32_t>(at), size);
                }
            }
        }
    }
    if (rec->cancel && done < size) {
        rec->outcome = GG_DCC8_CANCELLED;
        gg_dcc8_free(rec);
        return 1;
    }
    gg_session* sess = rec->sess;
    bool whole = done == size;
    // What the final report announces must be in the file, not in the stream's buffer.
    if (whole && receiving && std::fflush(rec->file) != 0) {
        DEBUG_MISC(rec, "// gg_dcc8_get_file() writing the file failed\n");
        whole = false;
    }
    if (whole) {
        // The final report only for a whole file: it is what marks the transfer finished.
        if (auto callback = rec->callback.load()) callback(rec, size, size);
        rec->outcome = GG_DCC8_DONE;
        gg_dcc8_free(rec);
        gg_debug_session(sess, GG_DEBUG_MISC, "// gg_dcc8_%s_file() succeded\n", side);
        return 0;
    }
    rec->outcome = GG_DCC8_FAILED;
    gg_dcc8_free(rec);
    gg_debug_session(sess, GG_DEBUG_MISC, "// gg_dcc8_%s_file() incomplete file (%d)\n", side,
                     static_cast<int>(size - done));
    return 1;
}

// A fresh record of the session, with its DCC address.
gg_dcc8* newRecord(gg_session* s) {
    auto* rec = new (std::nothrow) gg_dcc8;
    if (!rec) {
        errno = GG_ERR_NOMEM;
        return nullptr;
    }
    rec->sess = s;
    rec->local_addr = s->client_addr;
    rec->local_port = s->client_port;
    rec->created_ms = nowMs();
    return rec;
}

// Cuts the name to 255 bytes and always terminates it: a 300-byte name keeps its first 255, and
// null becomes an empty string.
void copyName(char out[256], const char* name) {
    const size_t n = name ? strnlen(name, 255) : 0;
    if (n) std::memcpy(out, name, n);
    out[n] = 0;
}

// A control packet names its transfer by id; its first word is the other side's number
// when the server rewrites it, our own when the server forwards it unchanged.
bool namesRecord(const gg_dcc8* rec, uint64_t id, uint32_t uin) {
    return rec->id && rec->id == id && (uin == rec->peer_uin || uin == rec->uin);
}

int handleAccept(gg_session* s, const char* body, size_t length, gg_event* e) {
    Dcc7Accept a;
    if (!parseDcc7Accept(body, length, &a)) return 0;
    gg_dcc8* rec;
    {
        // Only the acceptance of our own offer counts, once. The record is looked at under
        // the lock: its negotiation may free it at any time, but not while accept_hold is
        // set (until the owner has handled the event).
        std::lock_guard lock(s->dcc8_lock);
        rec = s->dcc8;
        if (!rec || rec->incoming || !namesRecord(rec, a.id, a.uin)) return 0;
        std::lock_guard inbox(rec->inbox_lock);
        if (rec->peer_accepted || rec->withdrawn) return 0;
        rec->peer_accepted = true;
        rec->accept_offset = a.offset;
        rec->accept_hold = true;
        rec->inbox_wake.set();
    }
    e->type = GG_EVENT_DCC7_ACCEPT;
    e->event.dcc7_accept = rec;
    return 0;
}

int handleReject(gg_session* s, const char* body, size_t length, gg_event* e) {
    Dcc7Reject r;
    if (!parseDcc7Reject(body, length, &r)) return 0;
    gg_dcc8* abandoned = nullptr;
    {
        // A refusal names its transfer: another one's does not end ours, nor does one that
        // comes once the transfer has its connection. With no transfer at all it refuses
        // nothing of ours, and the user hears nothing of it.
        std::lock_guard lock(s->dcc8_lock);
        gg_dcc8* rec = s->dcc8;
        if (!rec || !namesRecord(rec, r.id, r.uin) || rec->connected) return 0;
        if (rec->incoming && !rec->started) {
            // The sender withdrew an offer the user has not answered: it goes; the answer
            // finds nothing to act on.
            abandoned = rec;
        } else {
            std::lock_guard inbox(rec->inbox_lock);
            if (rec->withdrawn) return 0;
            rec->withdrawn = true;
            rec->inbox_wake.set();
            if (!rec->incoming && !rec->peer_accepted) {
                // The peer refused our offer: the user is told why.
                e->type = GG_EVENT_DCC7_REJECT;
                e->event.dcc7_reject.dcc8 = rec;
                e->event.dcc7_reject.reason = r.reason;
            }
        }
    }
    if (abandoned) gg_dcc8_free(abandoned);
    return 0;
}

// --- The negotiation, on the record's own thread ------------------------------------

// Closes the listener, if any.
void stopListening(gg_dcc8* rec) {
    std::lock_guard lock(rec->sess->dcc8_lock);
    if (rec->listen_fd >= 0) net::closeSocket(rec->listen_fd);
    rec->listen_fd = -1;
    rec->listening = false;
}

// Takes a connection waiting on our listener; true when there was one.
bool acceptWaiting(gg_dcc8* rec, int waitMs) {
    if (!rec->listening) return false;
    if (net::waitReadable(rec->listen_fd, waitMs) <= 0) return false;
    const int peer = net::acceptFrom(rec->listen_fd);
    if (peer < 0) return false;
    {
        std::lock_guard lock(rec->sess->dcc8_lock);
        rec->fd = peer;
    }
    stopListening(rec);
    rec->listened = true;
    rec->relay = false;
    return true;
}

// Waits for whatever comes next: a connection on the listener or the inbox. Without a
// listener the inbox's wake-up ends the wait at once; with one, the inbox is looked at
// every few milliseconds (a negotiation listens only for the moments before the peer
// connects).
void waitSlice(gg_dcc8* rec) {
    if (rec->listening) {
        net::waitReadable(rec->listen_fd, kListenSliceMs);
    } else {
        rec->inbox_wake.wait(kWaitSliceMs);
    }
}

// This side's announcement: listening first when it has an address (the peer may connect
// as soon as it hears of it), the default text when it has none.
void announce(gg_dcc8* rec) {
    if (rec->announced) return;
    rec->announced = true;
    if (rec->local_addr) {
        if (gg_dcc8_listen(rec) == 0) return;
        DEBUG_MISC(rec, "// gg_dcc8_handle_info() could not listen\n");
    }
    gg_dcc8_send_info(rec);
}

// Connects to the peer's announced address. A refusal is tried again for a while: a peer
// announces its address before it listens (and may ask the relay server in between). A
// connection from the peer to our own listener, or a call for the relay, ends the tries.
bool connectPeer(gg_dcc8* rec, uint32_t address, uint16_t port, int64_t deadline) {
    char dotted[16];
    rec->remote_addr = address;
    rec->remote_port = port;
    DEBUG_MISC(rec, "// gg_dcc8_handle_info() passive connection to %s %d\n",
               net::formatAddress(address, dotted), port);
    const int64_t until = std::min<int64_t>(deadline, nowMs() + gg_dcc8_connect_timeout);
    for (;;) {
        if (rec->cancel || rec->relay_wanted) return false;
        if (acceptWaiting(rec, 0)) return true;
        if (gg_dcc8_connect(rec) == 0) {
            stopListening(rec);
            rec->relay = false;
            return true;
        }
        if (errno != net::kSockRefused || nowMs() + kRetrySliceMs >= until) return false;
        plover::platform::sleepMs(kRetrySliceMs);
    }
}

// Meets the peer on the relay proxy. The peer hears a type 2 from this side whoever asked
// first (a peer that asked waits for one before it goes to the proxy), and this side goes
// to the proxy itself (a peer that was asked goes there on its own; the proxy pairs the two
// connections by the transfer id).
bool goToRelay(gg_dcc8* rec) {
    char dotted[16];
    stopListening(rec);
    rec->relay = true;
    if (!rec->relay_requested) gg_dcc8_request_relay(rec);
    if (!rec->relay_addr) relay_get_proxy(rec, 1);
    if (!rec->relay_addr) {
        DEBUG_MISC(rec, "// gg_dcc8_handle_info() no proxy address\n");
        return false;
    }
    rec->remote_addr = rec->relay_addr;
    rec->remote_port = rec->relay_port;
    DEBUG_MISC(rec, "// gg_dcc8_handle_info() relay trying to connect to %s %d \n",
               net::formatAddress(rec->remote_addr, dotted), rec->remote_port);
    if (gg_dcc8_connect(rec) != 0) {
        DEBUG_MISC(rec, "// gg_dcc8_handle_info() relay connection failed\n");
        return false;
    }
    return true;
}

// Ends a negotiation that made no connection: the peer is told when it still waits for us.
int endNegotiation(gg_dcc8* rec, gg_dcc8_outcome_t outcome, gg_dcc8_failure_t failure,
                   bool tellPeer) {
    if (tellPeer) gg_dcc8_reject(rec, kWithdrawReason);
    rec->outcome = outcome;
    rec->failure = failure;
    gg_dcc8_free(rec);
    return 1;
}

struct Inbox {
    std::deque<gg_dcc8_info> infos;
    bool accepted = false;
    uint32_t offset = 0;
    bool withdrawn = false;
};

Inbox takeInbox(gg_dcc8* rec) {
    Inbox in;
    std::lock_guard lock(rec->inbox_lock);
    in.infos.swap(rec->infos);
    in.accepted = rec->peer_accepted;
    in.offset = rec->accept_offset;
    in.withdrawn = rec->withdrawn;
    return in;
}

}  // namespace

int gg_dcc8_send_file(gg_session* session, const char* path, const char* filename,
                      uint32_t receiver) {
    if (!session || !path || !filename) {
        errno = GG_ERR_MISSING;
        return -1;
    }
    FILE* file = plover::platform::openRegularFile(path);
    if (currentRecord(session)) {
        gg_debug_session(session, GG_DEBUG_MISC,
                         "// gg_dcc8_send_file() already handling a dcc session\n");
        if (file) std::fclose(file);
        errno = GG_ERR_INVALID;
        return -1;
    }
    if (!file) {
        gg_debug_session(session, GG_DEBUG_MISC, "// gg_dcc8_send_file() opening file failed\n");
        return -1;
    }
    const long long size = plover::platform::fileSize(file);
    // Sizes travel as 32 bits on the transfer connection.
    if (size < 0 || size > 0xFFFFFFFFLL) {
        gg_debug_session(session, GG_DEBUG_MISC, "// gg_dcc8_send_file() file too large\n");
        std::fclose(file);
        errno = GG_ERR_INVALID;
        return -1;
    }
    gg_dcc8* rec = newRecord(session);
    if (!rec) {
        std::fclose(file);
        return -1;
    }
    copyName(rec->filename, filename);
    rec->file = file;
    rec->size = static_cast<uint32_t>(size);
    rec->uin = session->uin;
    rec->peer_uin = receiver;
    {
        std::lock_guard lock(session->dcc8_lock);
        if (session->dcc8) {  // another thread was quicker
            delete rec;
            std::fclose(file);
            errno = GG_ERR_INVALID;
            return -1;
        }
        session->dcc8 = rec;
    }
    if (sendBody(session, GG_DCC7_ID_REQUEST, encodeDcc7IdRequest(GG_DCC7_KIND_FILE)) != 0) {
        const int saved = errno;
        gg_dcc8_free(rec);
        errno = saved;
        return -1;
    }
    return 0;
}

// Takes the server's id for the waiting offer and sends the offer to the receiver. Replies of
// another kind, or with no offer waiting, are ignored.
int gg_dcc8_handle_id(gg_session* session, const char* payload, size_t length) {
    Dcc7IdReply reply;
    if (!parseDcc7IdReply(payload, length, &reply) || reply.kind != GG_DCC7_KIND_FILE) return 0;
    gg_dcc8* rec = currentRecord(session);
    // The id belongs to the outgoing offer that asked for it, and only once.
    if (!rec || rec->incoming || rec->id) return 0;
    // Stored before the offer is sent, since the acceptance, refusal and connection information
    // that follow are matched against it.
    rec->id = reply.id;
    return sendBody(session, GG_DCC7_NEW,
                    encodeDcc7New(rec->id, session->uin, rec->peer_uin, GG_DCC7_KIND_FILE,
                                  rec->filename, rec->size));
}

void gg_dcc8_accepted(gg_dcc8* record) {
    if (record) record->accept_hold = false;
}

int gg_dcc8_handle_new(gg_session* session, gg_event* event, const char* payload, size_t length) {
    Dcc7New offer;
    if (!parseDcc7New(payload, length, &offer)) return 0;
    if (offer.kind != GG_DCC7_KIND_FILE) {
        gg_debug_session(session, GG_DEBUG_MISC,
                         "// gg_dcc8_handle_new() offer of kind %u dropped\n", offer.kind);
        return 0;
    }
    gg_dcc8* stale = nullptr;
    {
        std::lock_guard lock(session->dcc8_lock);
        gg_dcc8* current = session->dcc8;
        // An offer the user has left unanswered past the time limit gives way to a new one.
        if (current && current->incoming && !current->started &&
            nowMs() - current->created_ms >= gg_dcc8_negotiation_timeout) {
            stale = current;
        }
    }
    if (stale) gg_dcc8_free(stale);
    if (currentRecord(session)) {
        // Busy: the new offer is refused by its own id and sender; the current record and
        // its thread are left alone.
        sendBody(session, GG_DCC7_REJECT, encodeDcc7Reject(offer.sender, offer.id, 1));
        return 0;
    }
    gg_dcc8* rec = newRecord(session);
    if (!rec) return 0;
    rec->id = offer.id;
    rec->peer_uin = offer.sender;
    rec->uin = offer.receiver;
    rec->size = static_cast<uint32_t>(offer.size);
    rec->offered_size = offer.size;
    copyName(rec->filename, offer.filename);
    rec->incoming = true;
    {
        std::lock_guard lock(session->dcc8_lock);
        session->dcc8 = rec;
    }
    event->type = GG_EVENT_DCC7_NEW;
    event->event.dcc7_new = rec;
    return 0;
}

int gg_dcc8_accept(gg_dcc8* record) {
    if (!record || !record->sess) {
        errno = GG_ERR_MISSING;
        return -1;
    }
    // Announced before the acceptance, also with an address: a peer that has one itself
    // would otherwise wait for us as we wait for it.
    record->accept_sent = true;
    announce(record);
    return sendBody(record->sess, GG_DCC7_ACCEPT, encodeDcc7Accept(record->peer_uin, record->id));
}

int gg_dcc8_reject(gg_dcc8* record, int reason) {
    gg_debug_session(record ? record->sess : nullptr, GG_DEBUG_FUNCTION,
                     "** gg_dcc8_reject(%p, %d)\n", static_cast<void*>(record), reason);
    if (!record || !record->sess) {
        gg_debug_session(nullptr, GG_DEBUG_MISC, "// gg_dcc8_reject() invalid parameters\n");
        errno = GG_ERR_MISSING;
        return -1;
    }
    // Sends the refusal and leaves the record in the session; the owner still has to release it
    // before another transfer can begin.
    return sendBody(record->sess, GG_DCC7_REJECT,
                    encodeDcc7Reject(record->peer_uin, record->id, static_cast<uint32_t>(reason)));
}

int gg_dcc8_send_info(gg_dcc8* record) {
    if (!record || !record->sess) {
        errno = GG_ERR_MISSING;
        return -1;
    }
    relay_get_proxy(record, 8);
    char info[64];
    if (record->local_addr && record->listening) {
        char dotted[16];
        std::snprintf(info, sizeof info, "%s %d", net::formatAddress(record->local_addr, dotted),
                      record->local_port);
    } else {
        std::snprintf(info, sizeof info, "%s", gg_dcc8_default_info ? gg_dcc8_default_info : "");
    }
    char hash[64];
    std::snprintf(hash, sizeof hash, "%u%u", static_cast<unsigned>(std::rand()),
                  static_cast<unsigned>(std::rand()));
    DEBUG_MISC(record, "// gg_dcc8_send_info() %s %s\n", info, hash);
    if (sendBody(record->sess, GG_DCC7_INFO,
                 encodeDcc7Info(record->peer_uin, GG_DCC7_TYPE_P2P, record->id, info, hash)) != 0) {
        return -1;
    }
    relay_get_proxy(record, 1);
    return 0;
}

int gg_dcc8_request_relay(gg_dcc8* record) {
    if (!record || !record->sess) {
        errno = GG_ERR_MISSING;
        return -1;
    }
    const std::string text = relayInfoText(record->id);
    // Remembered so that gg_dcc8_handle_info does not send a second request when the peer's own
    // relay information arrives.
    record->relay_requested = true;
    return sendBody(
        record->sess, GG_DCC7_INFO,
        encodeDcc7Info(record->peer_uin, GG_DCC7_TYPE_SERVER, record->id, text.c_str(), nullptr));
}

int gg_dcc8_handle_info(gg_session* session, const char* payload, size_t length, gg_event* e) {
    Dcc7Info info;
    if (!parseDcc7Info(payload, length, &info)) return 0;
    std::lock_guard lock(session->dcc8_lock);
    gg_dcc8* rec = session->dcc8;
    // The connection information of another transfer, or from another account, is not ours.
    if (!rec || !namesRecord(rec, info.id, info.uin)) return 0;
    if (rec->connected || rec->busy) {
        gg_debug_session(session, GG_DEBUG_MISC,
                         "// gg_dcc8_handle_info() already connected, no more info needed\n");
        return 0;
    }
    if (info.type == GG_DCC7_TYPE_P2P) {
        uint32_t address = 0;
        uint16_t port = 0;
        const InfoTextProblem problem = parseInfoText(info.info, &address, &port);
        if (problem == InfoTextProblem::NoPort) {
            gg_debug_session(session, GG_DEBUG_MISC, "// gg_dcc8_handle_info() invalid IP port\n");
            raiseError(e);
            return 0;
        }
        if (problem == InfoTextProblem::AddressTooLong) {
            gg_debug_session(session, GG_DEBUG_MISC, "// gg_dcc8_handle_info() invalid ip len\n");
            raiseError(e);
            return 0;
        }
    } else if (info.type == GG_DCC7_TYPE_SERVER) {
        gg_debug_session(session, GG_DEBUG_MISC,
                         "// gg_dcc8_handle_info() relay connection info received \n");
        rec->relay_wanted = true;
        rec->inbox_wake.set();
    } else {
        gg_debug_session(session, GG_DEBUG_MISC,
                         "// gg_dcc8_handle_info() invalid type, neither GG_DCC7_TYPE_P2P nor "
                         "GG_DCC7_TYPE_SERVER\n");
        raiseError(e);
        return 0;
    }
    gg_dcc8_info item;
    item.type = info.type;
    std::memcpy(item.info, info.info, sizeof item.info);
    std::lock_guard inbox(rec->inbox_lock);
    rec->infos.push_back(item);
    rec->inbox_wake.set();
    return 0;
}

int gg_dcc8_listen(gg_dcc8* record) {
    if (!record || !record->sess) {
        errno = GG_ERR_MISSING;
        return -1;
    }
    const int fd = net::tcpSocket();
    if (fd < 0) return -1;
    // A port whose last connection is still in TIME_WAIT is free to listen on.
    net::setReuseAddress(fd);
    if (!record->local_port) record->local_port = kFirstListenPort;
    // An address on loopback can only be reached there: nothing else needs to hear.
    uint32_t bindAddress = gg_dcc8_listen_address;
    const auto* announced = reinterpret_cast<const unsigned char*>(&record->local_addr);
    if (!bindAddress && announced[0] == 127) bindAddress = record->local_addr;
    uint32_t port = record->local_port;
    for (;; ++port) {
        if (port > 65535) {
            DEBUG_MISC(record, "// gg_dcc8_listen() no free port found\n");
            net::closeSocket(fd);
            errno = net::kSockAddressInUse;
            return -1;
        }
        DEBUG_MISC(record, "// gg_dcc8_listen() trying port %d\n", static_cast<int>(port));
        if (net::bindTo(fd, bindAddress, static_cast<uint16_t>(port)) == 0) break;
    }
    record->local_port = static_cast<uint16_t>(port);
    // Listening before the announcement, so the peer's connect cannot come too early.
    if (net::listenOn(fd, 1) != 0) {
        const int saved = errno;
        net::closeSocket(fd);
        errno = saved;
        return -1;
    }
    {
        std::lock_guard lock(record->sess->dcc8_lock);
        record->listen_fd = fd;
        record->listening = true;
    }
    record->announced = true;
    if (gg_dcc8_send_info(record) != 0) {
        stopListening(record);
        return -1;
    }
    return 0;
}

// Connects to remote_addr and remote_port, which the caller must have set. The socket enters the
// record only once connected, so a cancel during the attempt just sets the flag, which transfer()
// sees later.
int gg_dcc8_connect(gg_dcc8* record) {
    if (!record || !record->sess) {
        errno = GG_ERR_MISSING;
        return -1;
    }
    const int fd = net::tcpSocket();
    if (fd < 0) return -1;
    if (net::connectWithin(fd, record->remote_addr, record->remote_port, gg_dcc8_connect_timeout) !=
        0) {
        const int saved = errno;
        DEBUG_MISC(record, "// gg_dcc8_connect() cound not connect %d %d\n", fd, saved);
        net::closeSocket(fd);
        errno = saved;
        return -1;
    }
    std::lock_guard lock(record->sess->dcc8_lock);
    record->fd = fd;
    return 0;
}

bool gg_dcc8_start_negotiation(gg_dcc8* record) {
    if (!record) return false;
    record->started = true;
    // A copy: the thread may end and free the record before the call returns.
    const auto starter = record->start_thread;
    if (starter && starter(record, &gg_dcc8_negotiate)) return true;
    DEBUG_MISC(record, "// gg_dcc8_start_negotiation() could not start the transfer thread\n");
    record->outcome = GG_DCC8_FAILED;
    gg_dcc8_free(record);
    return false;
}

int gg_dcc8_negotiate(gg_dcc8* rec) {
    if (!rec || !rec->sess) return 1;
    rec->started = true;
    const bool receiving = rec->incoming;
    if (receiving && !rec->accept_sent) gg_dcc8_accept(rec);
    // An incoming record is negotiated once the user accepted; an outgoing one first waits
    // for the answer, then (from the acceptance) for its connection, each within the limit.
    bool accepted = receiving;
    bool sawInfo = false;
    int64_t deadline = nowMs() + gg_dcc8_negotiation_timeout;
    int kind = -1;  // how the connection was made
    for (;;) {
        if (rec->cancel) {
            // The peer still waits for the offer or the connection: it is told at once.
            return endNegotiation(rec, GG_DCC8_CANCELLED, GG_DCC8_NO_FAILURE,
                                  rec->id != 0 && kind < 0);
        }
        Inbox in = takeInbox(rec);
        if (in.withdrawn) {
            if (!receiving && !accepted && !in.accepted) {
                return endNegotiation(rec, GG_DCC8_REFUSED, GG_DCC8_NO_FAILURE, false);
            }
            return endNegotiation(rec, GG_DCC8_FAILED, GG_DCC8_WITHDRAWN, false);
        }
        if (kind < 0 && acceptWaiting(rec, 0)) kind = 0;
        for (const gg_dcc8_info& item : in.infos) {
            if (kind >= 0) break;
            if (item.type == GG_DCC7_TYPE_SERVER) {
                if (!goToRelay(rec)) {
                    if (rec->cancel) break;
                    return endNegotiation(rec, GG_DCC8_FAILED, GG_DCC8_NO_RELAY, true);
                }
                kind = 2;
                break;
            }
            sawInfo = true;
            if (rec->relay) continue;  // the relay is asked for: a direct offer comes too late
            if (rec->local_addr && !rec->announced) {
                // The Part's own exchange: a side with an address listens and announces it.
                DEBUG_MISC(rec, "// gg_dcc8_handle_info() active connection\n");
                announce(rec);
                continue;
            }
            DEBUG_MISC(rec, "// gg_dcc8_handle_info() passive connection\n");
            uint32_t address = 0;
            uint16_t port = 0;
            const bool parsed = parseInfoText(item.info, &address, &port) == InfoTextProblem::None;
            if (parsed && connectPeer(rec, address, port, deadline)) {
                kind = rec->listened ? 0 : 1;
                break;
            }
            if (rec->cancel) break;
            if (rec->listened) {
                kind = 0;
                break;
            }
            if (rec->relay_wanted) continue;  // the type 2 that stopped the tries follows
            DEBUG_MISC(rec, "// gg_dcc8_handle_info() sending relay connection request\n");
            if (!goToRelay(rec)) {
                if (rec->cancel) break;
                return endNegotiation(rec, GG_DCC8_FAILED, GG_DCC8_NO_RELAY, true);
            }
            kind = 2;
            break;
        }
        if (rec->cancel) continue;
        // After the information that came with it: a receiver without an address announces
        // before it accepts, and that announcement is answered first.
        if (!receiving && !accepted && in.accepted) {
            accepted = true;
            rec->offset = in.offset <= rec->size ? in.offset : 0;
            deadline = nowMs() + gg_dcc8_negotiation_timeout;
            // The receiver accepted without announcing: it waits for our announcement.
            if (!sawInfo && kind < 0) announce(rec);
        }
        if (kind >= 0) {
            rec->connected = true;
            // The sender moves data only once it knows where the receiver wants it from.
            if (receiving || accepted) break;
        }
        if (nowMs() >= deadline) {
            if (kind >= 0) {
                return endNegotiation(rec, GG_DCC8_FAILED, GG_DCC8_NO_ANSWER, false);
            }
            return endNegotiation(rec, GG_DCC8_FAILED,
                                  accepted ? GG_DCC8_NOT_CONNECTED : GG_DCC8_NO_ANSWER,
                                  rec->id != 0);
        }
        waitSlice(rec);
    }
    stopListening(rec);
    if (rec->on_connected) {
        rec->on_connected(rec, kind, kind == 0 ? rec->local_addr : rec->remote_addr,
                          kind == 0 ? rec->local_port : rec->remote_port);
    }
    return transfer(rec, receiving);
}

int gg_dcc8_send_and_recv_id(gg_dcc8* record) {
    if (!record) return -1;
    const int fd = record->fd;
    // A peer that connects and never names the transfer holds it no longer than an
    // unanswered offer would.
    const int64_t deadline = nowMs() + gg_dcc8_negotiation_timeout;
    const auto readAll = [&](char* data, size_t length) {
        return readWithin(fd, data, length, deadline, record);
    };
    char got[kRelayGreetingSize];
    if (record->relay) {
        const std::string greeting = encodeRelayGreeting(record->id);
        if (!writeAll(fd, greeting.data(), greeting.size())) {
            DEBUG_MISC(record, "// gg_dcc8_send_and_recv_id() could not write id\n");
            return -1;
        }
        if (!readAll(got, kRelayGreetingSize)) {
            DEBUG_MISC(record, "// gg_dcc8_send_and_recv_id() could not read id\n");
            return -1;
        }
        return 0;
    }
    char id[8];
    for (int i = 0; i < 8; ++i) id[i] = static_cast<char>((record->id >> (8 * i)) & 0xff);
    if (record->listened) {
        // The listening side: the peer names the transfer first, then hears it back.
        if (!readAll(got, 8) || std::memcmp(got, id, 8) != 0) {
            DEBUG_MISC(record, "// gg_dcc8_send_and_recv_id() could not read id\n");
            return -1;
        }
        if (!writeAll(fd, id, 8)) {
            DEBUG_MISC(record, "// gg_dcc8_send_and_recv_id() could not write id\n");
            return -1;
        }
        return 0;
    }
    if (!writeAll(fd, id, 8)) {
        DEBUG_MISC(record, "// gg_dcc8_send_and_recv_id() could not write id\n");
        return -1;
    }
    if (!readAll(got, 8) || std::memcmp(got, id, 8) != 0) {
        DEBUG_MISC(record, "// gg_dcc8_send_and_recv_id() could not read id\n");
        return -1;
    }
    return 0;
}

int gg_dcc8_get_file_buffer(gg_dcc8* record) {
    return transfer(record, true);
}

int gg_dcc8_send_file_buffer(gg_dcc8* record) {
    return transfer(record, false);
}

void gg_dcc8_free(gg_dcc8* record) {
    if (!record) return;
    gg_debug_session(record->sess, GG_DEBUG_FUNCTION, "** gg_dcc8_free(%p)\n",
                     static_cast<void*>(record));
    // The session thread may still be handing the acceptance event to the owner.
    for (int waited = 0; record->accept_hold && waited < kAcceptHoldMs; waited += 5) {
        plover::platform::sleepMs(5);
    }
    if (record->on_free) record->on_free(record, record->outcome);
    if (record->sess) {
        // Under the lock: a cancel from another thread never reaches a closed socket.
        std::lock_guard lock(record->sess->dcc8_lock);
        if (record->sess->dcc8 == record) record->sess->dcc8 = nullptr;
        if (record->fd >= 0) net::closeSocket(record->fd);
        if (record->listen_fd >= 0) net::closeSocket(record->listen_fd);
        record->fd = -1;
        record->listen_fd = -1;
    } else {
        if (record->fd >= 0) net::closeSocket(record->fd);
        if (record->listen_fd >= 0) net::closeSocket(record->listen_fd);
    }
    if (record->file) std::fclose(record->file);
    delete record;
}

// For a record whose transfer never got going. Once started or busy is set, the thread, or the
// pending start, is responsible for it and this does nothing.
void gg_dcc8_release_abandoned(gg_dcc8* record) {
    if (!record || record->started || record->busy) return;
    gg_dcc8_free(record);
}

bool gg_dcc8_cancel_current(gg_session* session) {
    if (!session) return false;
    std::lock_guard lock(session->dcc8_lock);
    gg_dcc8* rec = session->dcc8;
    if (!rec) return false;
    rec->cancel = true;
    rec->inbox_wake.set();
    if (rec->fd >= 0) net::shutdownBoth(rec->fd);
    if (rec->listen_fd >= 0) net::shutdownBoth(rec->listen_fd);
    return true;
}

int gg_dcc8_handle_packet(gg_session* session, uint32_t type, const char* body, size_t length,
                          gg_event* event) {
    switch (type) {
        case GG_DCC7_ID_REPLY:
            // The result is dropped, so an offer that could not be sent still yields 0 here.
            gg_dcc8_handle_id(session, body, length);
            return 0;
        case GG_DCC7_NEW:
            return gg_dcc8_handle_new(session, event, body, length);
        case GG_DCC7_ACCEPT:
            return handleAccept(session, body, length, event);
        case GG_DCC7_REJECT:
            return handleReject(session, body, length, event);
        case GG_DCC7_INFO:
            return gg_dcc8_handle_info(session, body, length, event);
        default:
            return 0;
    }
}

int relay_get_proxy(gg_dcc8* record, int kind) {
    if (!record) {
        errno = GG_ERR_MISSING;
        return -1;
    }
    gg_session* s = record->sess;
    // One deadline for the whole query: a relay that trickles its reply cannot hold the
    // negotiation longer than that.
    const int64_t deadline = nowMs() + gg_relay_timeout;
    const int fd = net::tcpSocket();
    if (fd < 0) {
        gg_debug_session(s, GG_DEBUG_MISC,
                         "// relay_get_proxy() unable to create relay socket (%s)\n",
                         net::errorText(errno));
        return -1;
    }
    auto failed = [&](const char* format) {
        const int saved = errno;
        gg_debug_session(s, GG_DEBUG_MISC, format, net::errorText(saved));
        net::closeSocket(fd);
        errno = saved;
        return -1;
    };
    std::string host;
    uint16_t port = 0;
    if (!gg_relay_server(record->endpoints.get(), &host, &port) || record->relay_server_unknown) {
        errno = net::kSockHostNotFound;
        return failed("// relay_get_proxy() unable to connect to relay server (%s)\n");
    }
    uint32_t address = 0;
    if (!net::parseAddress(host.c_str(), &address) &&
        !resolveWithin(host, deadline, record, &address)) {
        // A name that did not resolve is not asked again for this transfer (a cancelled
        // resolution may be).
        if (errno != net::kSockInterrupted) {
            const int saved = errno;
            record->relay_server_unknown = true;
            if (record->on_relay_unresolved) record->on_relay_unresolved(record, host.c_str());
            errno = saved;
        }
        return failed("// relay_get_proxy() unable to connect to relay server (%s)\n");
    }
    const int64_t left = deadline - nowMs();
    if (left <= 0 || record->cancel ||
        net::connectWithin(fd, address, port,
                           static_cast<int>(std::min<int64_t>(left, gg_dcc8_connect_timeout))) !=
            0) {
        if (record->cancel) errno = net::kSockInterrupted;
        return failed("// relay_get_proxy() unable to connect to relay server (%s)\n");
    }
    const std::string request = encodeRelayRequest(record->id, static_cast<uint16_t>(kind));
    if (!writeAll(fd, request.data(), request.size())) {
        return failed("// relay_get_proxy() unable to send data (%s)\n");
    }
    char head[kRelayHeadSize];
    if (!readWithin(fd, head, sizeof head, deadline, record)) {
        return failed("// relay_get_proxy() unable to recv data (%s)\n");
    }
    const uint32_t count = relayEntryCount(head);
    if (count > kRelayMaxEntries) {
        gg_debug_session(s, GG_DEBUG_MISC, "// relay_get_proxy() wrong proxy count value %d\n",
                         static_cast<int>(count));
        net::closeSocket(fd);
        errno = GG_ERR_INVALID;
        return -1;
    }
    const int proxyPort = gg_relay_proxy_port_in_use(record->endpoints.get());
    // The proxy is taken only from a whole reply.
    uint32_t chosenAddr = 0;
    uint16_t chosenPort = 0;
    for (uint32_t i = 0; i < count; ++i) {
        char raw[kRelayEntrySize];
        if (!readWithin(fd, raw, sizeof raw, deadline, record)) {
            return failed("// relay_get_proxy() unable to recv proxy data (%s)\n");
        }
        const RelayEntry entry = parseRelayEntry(raw);
        char dotted[16];
        gg_debug_session(s, GG_DEBUG_MISC, "// relay_get_proxy() proxy recv: %d %s %d\n",
                         entry.last, net::formatAddress(entry.address, dotted), entry.port);
        // An entry without an address names no proxy.
        if (entry.port == proxyPort && entry.address) {
            chosenAddr = entry.address;
            chosenPort = entry.port;
        }
    }
    net::closeSocket(fd);
    if (chosenAddr) {
        record->relay_addr = chosenAddr;
        record->relay_port = chosenPort;
    }
    return 0;
}
