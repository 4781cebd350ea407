/*
 * Creates and releases the session record and controls the life of its socket. The owner sets and
 * closes the socket, while any thread may cancel; fd_lock orders these, so a cancel shuts down
 * either the current socket or none. Cancelling is final, because gg_session_set_socket refuses
 * new sockets once the flag is set. Replacing or closing the socket also discards undecoded input.
 */
#include "protocol/session.h"

#include <cerrno>
#include <cstdlib>
#include <new>

#include "platform/socket.h"
#include "protocol/debug.h"
#include "protocol/errors.h"
#include "protocol/socket_helpers.h"

gg_session* gg_session_new() {
    auto* session = new (std::nothrow) gg_session();
    if (!session) {
        errno = GG_ERR_NOMEM;
        return nullptr;
    }
    // A copy, so later changes to the library-wide settings do not reach this session; the texts
    // inside remain borrowed.
    session->settings = gg_settings_current();
    gg_debug_attach_codecs();
    return session;
}

namespace {

// Drops what was received from the previous socket and not yet handed over.
void dropReceived(gg_session* session) {
    // The buffer itself is kept for reuse. The decoder must be reset too, or half a frame from the
    // old connection would be joined to the first bytes of the new one.
    session->recv_pos = session->recv_length = 0;
    gg_frame_decoder_reset(&session->decoder);
}

}  // namespace

void gg_session_close_socket(gg_session* session) {
    if (!session) return;
    const int saved = errno;
    dropReceived(session);
    {
        std::lock_guard<std::mutex> lock(session->fd_lock);
        // Taking the number out and writing -1 in one step makes a second call find nothing to
        // close.
        const int fd = session->fd.exchange(-1);
        if (fd >= 0) plover::net::closeSocket(fd);
    }
    errno = saved;
}

// Takes over `fd` in every case: on failure it is closed here, so the caller must not close it
// again.
int gg_session_set_socket(gg_session* session, int fd) {
    if (!session) {
        if (fd >= 0) plover::net::closeSocket(fd);
        errno = GG_ERR_MISSING;
        return -1;
    }
    std::lock_guard<std::mutex> lock(session->fd_lock);
    // Tested under the lock that gg_session_cancel also takes: a cancel that came earlier is seen
    // here, and a later one finds the new socket and shuts it down.
    if (session->cancelled.load()) {
        if (fd >= 0) plover::net::closeSocket(fd);
        errno = plover::net::kSockAborted;
        return -1;
    }
    dropReceived(session);
    session->fd = fd;
    return 0;
}

void gg_session_cancel(gg_session* session) {
    if (!session) return;
    const int saved = errno;
    std::lock_guard<std::mutex> lock(session->fd_lock);
    // Set even when there is no socket yet, so that a connection still being made is refused when
    // it arrives.
    session->cancelled = true;
    const int fd = session->fd.load();
    if (fd >= 0) plover::net::shutdownBoth(fd);
    errno = saved;
}

void gg_free_session(gg_session* session) {
    if (!session) return;
    const int saved = errno;
    gg_free_secret(session->password);
    std::free(session->initial_descr);
    std::free(session->userlist_reply);
    for (gg_image_queue_entry* e = session->images; e;) {
        // The link has to be read before the entry holding it is freed.
        gg_image_queue_entry* next = e->next;
        std::free(e->filename);
        std::free(e->image);
        std::free(e);
        e = next;
    }
    if (session->dcc8 && session->dcc8_release) session->dcc8_release(session->dcc8);
    // Needs the session's lock and decoder, so it must come before the record is deleted.
    gg_session_close_socket(session);
    std::free(session->recv_buffer);
    delete session;
    errno = saved;
}

int gg_session_set_send_timeout(gg_session* session, int milliseconds) {
    if (!session) {
        errno = GG_ERR_MISSING;
        return -1;
    }
    // Holding the lock keeps the socket from being closed, and its number reused, between the
    // check and the setting.
    std::lock_guard lock(session->fd_lock);
    const int fd = session->fd.load();
    if (fd < 0) {
        errno = GG_ERR_NOT_CONNECTED;
        return -1;
    }
    return plover::net::setSendTimeout(fd, milliseconds);
}
