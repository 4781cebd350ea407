// Error codes the protocol client leaves in errno. The numbers are fixed for ever: the
// small ones are the C library's, the large ones Winsock's, identical on every platform.
#pragma once

enum : int {
    GG_ERR_NOMEM = 12,             // out of memory
    GG_ERR_LOGIN_REFUSED = 13,     // wrong password, too many attempts, or no success verdict
    GG_ERR_MISSING = 14,           // a required argument (session, text, list) is missing
    GG_ERR_INVALID = 22,           // invalid argument value or unexpected packet
    GG_ERR_RANGE = 34,             // announced packet length out of range
    GG_ERR_INTERRUPTED = 10004,    // a signal interrupted a socket call (it is repeated)
    GG_ERR_CONN_RESET = 10054,     // the peer closed the connection
    GG_ERR_NOT_CONNECTED = 10057,  // the session is not logged in (GG_STATE_CONNECTED needed)
    GG_ERR_REFUSED = 10061,        // the peer refused the connection
};

// A short description of an error code, for the debug notes "errno=%d, %s".
const char* gg_strerror(int code);
