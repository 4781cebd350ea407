// Logging in: the state machine that takes a session from the first connection to
// GG_STATE_CONNECTED, and the password hashes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/events.h"
#include "protocol/session.h"

// Logs in, blocking: through the hub, or directly to params->server_addr, with or without
// the HTTP proxy of the library-wide settings. Returns the logged-in session (owned by the
// caller; gg_logoff then gg_free_session), or null with errno: 14 missing uin or password
// or an unknown hash type, 13 the login failed (GG_EVENT_CONN_FAILED), 10053 the login was
// cancelled (gg_session_cancel), 12 no memory, or the socket layer's code when the first
// connection failed. A failed login leaves nothing behind. gg_login_begin followed by
// gg_login_run does the same while letting the caller reach the session meanwhile.
gg_session* gg_login(const gg_login_params* params);

// The first half of gg_login: validates the parameters, makes the first connection and
// returns the session in GG_STATE_CONNECTING_HUB or GG_STATE_CONNECTING_GG, ready for
// gg_watch_fd steps (which let a caller see the step events that gg_login discards, such
// as the hub's system message). Null with errno as gg_login.
gg_session* gg_login_begin(const gg_login_params* params);

// The second half of gg_login: steps the machine (discarding the step events) until the
// session is logged in (0) or the login failed (-1, errno as gg_login; the session's
// socket is closed then, but the session itself stays for the caller to release with
// gg_free_session). Another thread may end it with gg_session_cancel.
int gg_login_run(gg_session* session);

// One step of the machine; returns the step's event (the caller releases it with
// gg_event_free), or null on a fatal failure (no memory for the event, or a failure of the
// connected state). A failing login step returns GG_EVENT_CONN_FAILED with its reason,
// closes the socket and leaves the session in GG_STATE_IDLE.
gg_event* gg_watch_fd(gg_session* session);

// The connected-state step: reads one packet and turns it into `event`. 0, or -1 when the
// session cannot go on (the caller releases the event and reports null).
int gg_watch_fd_connected(gg_session* session, gg_event* event);

// GG32 hash of a password (bytes up to the terminator) with a seed.
uint32_t gg_login_hash(const unsigned char* password, uint32_t seed);

// SHA-1 of the password's bytes followed by the seed (4 bytes little-endian).
void gg_login_hash_sha1(const char* password, uint32_t seed, unsigned char digest[20]);

// Builds the 138 fixed bytes of GG_LOGIN80 into `out`; `hash` is the hash field's content
// (4 bytes for GG32, 20 for SHA-1), the rest of the 64-byte field is zero.
void gg_login80_build(unsigned char out[138], uint32_t uin, int hash_type,
                      const unsigned char* hash, size_t hash_length, uint32_t status,
                      int image_size, uint32_t description_length);

// What a verdict packet type means: 0 accepted (GG_LOGIN80_OK, GG_LOGIN_OK_ALT), or the
// failure reason, with the errno code the failure leaves in *error.
int gg_login_verdict(uint32_t packet_type, int* error);
