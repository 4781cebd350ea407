/*
 * Turns an error code into a short text, using its own wording for five protocol codes and the
 * socket layer's for the rest.
 */
#include "protocol/errors.h"

#include "platform/socket.h"

const char* gg_strerror(int code) {
    switch (code) {
        case GG_ERR_NOMEM:
            return "Out of memory";
        case GG_ERR_LOGIN_REFUSED:
            return "Login refused";
        case GG_ERR_MISSING:
            return "Missing argument";
        case GG_ERR_INVALID:
            return "Invalid argument or unexpected packet";
        case GG_ERR_RANGE:
            return "Packet length out of range";
        default:
            // Socket codes such as 10054 end up here.
            return plover::net::errorText(code);
    }
}
