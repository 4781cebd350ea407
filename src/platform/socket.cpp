// The parts of the socket layer that need no system call: dotted addresses and the texts
// of the error numbers, the same on every platform.
#include "platform/socket.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace plover::net {

namespace {
// Holds only the pointer: the ConnectSeam stays the caller's. Null, the initial value, means that
// no seam is set.
std::atomic<const ConnectSeam*> installedSeam{nullptr};
}  // namespace

// The release store pairs with the acquire load in connectSeam(), so a thread that sees the new
// pointer also sees the fields filled in before this call. It does not wait for threads that
// already loaded the previous pointer, so a replaced or cleared seam must stay alive until they
// are done with it.
void setConnectSeam(const ConnectSeam* seam) {
    installedSeam.store(seam, std::memory_order_release);
}

const ConnectSeam* connectSeam() {
    return installedSeam.load(std::memory_order_acquire);
}

// Walks the text once, left to right, and writes *address only after the whole text has passed, so
// a refused text leaves it unchanged.
bool parseAddress(const char* text, uint32_t* address) {
    // Four decimal parts of 0-255, no leading zeros, nothing else: the strict dotted form,
    // the same on every platform (Windows' own parser accepts more forms than POSIX's).
    if (!text || !address) return false;
    unsigned char parts[4];
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && *p++ != '.') return false;
        if (*p < '0' || *p > '9') return false;
        // A lone "0" passes, while "01" and "00" are refused here.
        if (*p == '0' && p[1] >= '0' && p[1] <= '9') return false;
        unsigned value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<unsigned>(*p++ - '0');
            // Checked after each digit, so value is at most 255 before the next one and cannot
            // overflow: "256" stops at its third digit, "0" to "255" pass.
            if (++digits > 3 || value > 255) return false;
        }
        parts[i] = static_cast<unsigned char>(value);
    }
    // Refuses anything after the fourth part, such as "1.2.3.4.5" or a trailing space.
    if (*p != '\0') return false;
    std::memcpy(address, parts, sizeof parts);
    return true;
}

char* formatAddress(uint32_t address, char out[16]) {
    // Reads the bytes in memory order, the reverse of the copy in parseAddress().
    const auto* b = reinterpret_cast<const unsigned char*>(&address);
    std::snprintf(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return out;
}

const char* errorText(int code) {
    switch (code) {
        case kSockInterrupted:
            return "Interrupted function call";
        case kSockBadHandle:
            return "Bad file descriptor";
        case kSockAccessDenied:
            return "Permission denied";
        case kSockBadAddress:
            return "Bad address";
        case kSockInvalid:
            return "Invalid argument";
        case kSockTooManyOpen:
            return "Too many open sockets";
        case kSockWouldBlock:
            return "Resource temporarily unavailable";
        case kSockInProgress:
            return "Operation now in progress";
        case kSockNotSocket:
            return "Socket operation on nonsocket";
        case kSockMessageSize:
            return "Message too long";
        case kSockNotSupported:
            return "Operation not supported";
        case kSockAddressFamily:
            return "Address family not supported";
        case kSockAddressInUse:
            return "Address already in use";
        case kSockAddressNotAvail:
            return "Cannot assign requested address";
        case kSockNetDown:
            return "Network is down";
        case kSockNetUnreachable:
            return "Network is unreachable";
        case kSockAborted:
            return "Software caused connection abort";
        case kSockReset:
            return "Connection reset by peer";
        case kSockNoBuffers:
            return "No buffer space available";
        case kSockIsConnected:
            return "Socket is already connected";
        case kSockNotConnected:
            return "Socket is not connected";
        case kSockShutdown:
            return "Cannot send after socket shutdown";
        case kSockTimedOut:
            return "Connection timed out";
        case kSockRefused:
            return "Connection refused";
        case kSockHostUnreachable:
            return "No route to host";
        case kSockHostNotFound:
            return "Host not found";
        case kSockNotInitialised:
            return "Socket library not started";
        default:
            // Unlike the literals above, this text may sit in a buffer that a later strerror call
            // overwrites, so copy it if it must last.
            return std::strerror(code);
    }
}

}  // namespace plover::net
