/*
 * Runs TCP over IPv4 on POSIX sockets, answering -1 on failure with errno changed to a kSock code
 * where one matches. Failed system calls pass through fail(), which reads errno and so must come
 * straight after them. Addresses stay in network byte order, while ports are in host order and are
 * swapped when a sockaddr_in is filled or read. tcpSocket, connectTo and connectWithin ask
 * connectSeam() first, and a seam found there takes the place of the system call. socketPair uses
 * the system versions directly, so its two ends are real sockets even then.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace plover::net {

namespace {

int winsockCode(int e) {
    switch (e) {
        case EINTR:
            return kSockInterrupted;
        case EBADF:
            return kSockBadHandle;
        case EACCES:
        case EPERM:
            return kSockAccessDenied;
        case EFAULT:
            return kSockBadAddress;
        case EINVAL:
            return kSockInvalid;
        case EMFILE:
        case ENFILE:
            return kSockTooManyOpen;
#if EAGAIN != EWOULDBLOCK
        // Where both names share one value, a second label would be a duplicate case and not
        // compile.
        case EAGAIN:
#endif
        case EWOULDBLOCK:
            return kSockWouldBlock;
        case EINPROGRESS:
            return kSockInProgress;
        case ENOTSOCK:
            return kSockNotSocket;
        case EMSGSIZE:
            return kSockMessageSize;
        case EOPNOTSUPP:
            return kSockNotSupported;
        case EAFNOSUPPORT:
            return kSockAddressFamily;
        case EADDRINUSE:
            return kSockAddressInUse;
        case EADDRNOTAVAIL:
            return kSockAddressNotAvail;
        case ENETDOWN:
            return kSockNetDown;
        case ENETUNREACH:
            return kSockNetUnreachable;
        case ECONNABORTED:
            return kSockAborted;
        case ECONNRESET:
        case EPIPE:
            return kSockReset;
        case ENOBUFS:
        case ENOMEM:
            return kSockNoBuffers;
        case EISCONN:
            return kSockIsConnected;
        case ENOTCONN:
            return kSockNotConnected;
        case ESHUTDOWN:
            return kSockShutdown;
        case ETIMEDOUT:
            return kSockTimedOut;
        case ECONNREFUSED:
            return kSockRefused;
        case EHOSTUNREACH:
        case EHOSTDOWN:
            return kSockHostUnreachable;
        default:
            // A code without a counterpart here keeps the system's number.
            return e;
    }
}

// Translates errno in place, so it runs once per failure: a caller passing on a helper's -1
// returns it without calling this again.
int fail() {
    errno = winsockCode(errno);
    return -1;
}

sockaddr_in makeAddress(uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(port);
    return sa;
}

}  // namespace

int startup() {
    // POSIX sockets need no process-wide setup, so this succeeds and cleanup() has nothing to
    // undo.
    return 0;
}
void cleanup() {}

namespace {

int systemTcpSocket() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return s < 0 ? fail() : s;
}

// A connect the seam answers: 0, or -1 with its code.
int seamConnect(const ConnectSeam& seam, int socket, uint32_t address, uint16_t port) {
    const int code = seam.connect(seam.context, socket, address, port);
    if (code == 0) return 0;
    // The seam's code goes into errno untranslated, so it has to be one that callers already
    // understand.
    errno = code;
    return -1;
}

int systemConnectTo(int socket, uint32_t address, uint16_t port);

}  // namespace

int tcpSocket() {
    if (const ConnectSeam* seam = connectSeam()) return seam->open(seam->context);
    return systemTcpSocket();
}

int bindTo(int socket, uint32_t address, uint16_t port) {
    const sockaddr_in sa = makeAddress(address, port);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) return fail();
    return 0;
}

int setReuseAddress(int socket) {
    // This has to be set before bindTo to matter: it lets a listener take a port whose earlier
    // connections still linger in TIME_WAIT.
    const int one = 1;
    if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) return fail();
    return 0;
}

int listenOn(int socket, int backlog) {
    return ::listen(socket, backlog) < 0 ? fail() : 0;
}

int acceptFrom(int socket, uint32_t* peerAddress, uint16_t* peerPort) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int s;
    do {
        // Close-on-exec is set as the socket is made, leaving no moment in which another thread's
        // fork and exec could inherit it. A signal only restarts the wait.
        s = ::accept4(socket, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) return fail();
    if (peerAddress) *peerAddress = sa.sin_addr.s_addr;
    if (peerPort) *peerPort = ntohs(sa.sin_port);
    return s;
}

int connectTo(int socket, uint32_t address, uint16_t port) {
    if (const ConnectSeam* seam = connectSeam()) return seamConnect(*seam, socket, address, port);
    return systemConnectTo(socket, address, port);
}

namespace {

int systemConnectTo(int socket, uint32_t address, uint16_t port) {
    const sockaddr_in sa = makeAddress(address, port);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return 0;
    if (errno != EINTR) return fail();
    // A signal interrupted the wait, not the connection, which goes on: wait for it to be
    // established or to fail, as the blocking call would have.
    for (;;) {
        pollfd p{};
        p.fd = socket;
        p.events = POLLOUT;
        // The socket turns writable when the attempt ends either way, so SO_ERROR below decides
        // between success and failure.
        const int ready = ::poll(&p, 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return fail();
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return fail();
        if (error == 0) return 0;
        // getsockopt hands the connection's error over as a value; it moves to errno because
        // fail() translates from there.
        errno = error;
        return fail();
    }
}

}  // namespace

// Bounds the connect by making the socket non-blocking, starting the attempt and polling for its
// end. The socket's former flags are put back on success and failure alike, so later sends and
// receives block as before.
int connectWithin(int socket, uint32_t address, uint16_t port, int timeoutMs) {
    if (const ConnectSeam* seam = connectSeam()) return seamConnect(*seam, socket, address, port);
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) return fail();
    const sockaddr_in sa = makeAddress(address, port);
    int result = ::connect(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    // Kept in a local because the calls that follow, including the one restoring the flags, may
    // overwrite errno.
    int error = result < 0 ? errno : 0;
    // EINPROGRESS means the attempt is under way. Any other failure is final and skips the wait,
    // as does an immediate success.
    if (result < 0 && error == EINPROGRESS) {
        pollfd p{socket, POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            // poll sets no errno when time runs out, so the code is supplied here and reaches the
            // caller as kSockTimedOut.
            error = ETIMEDOUT;
        } else if (ready < 0) {
            error = errno;
        } else {
            socklen_t len = sizeof error;
            if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &len) < 0) error = errno;
        }
        result = error ? -1 : 0;
    }
    ::fcntl(socket, F_SETFL, flags);
    if (result < 0) {
        errno = error;
        return fail();
    }
    return 0;
}

// Answers 1 when a receive would not block, which includes the peer's end of stream and a pending
// error, and 0 when the time ran out. A negative timeout waits without limit.
int waitReadable(int socket, int timeoutMs) {
    pollfd p{socket, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return fail();
    // poll counts a closed descriptor as ready instead of failing; without this check it would
    // pass for readable.
    if (ready > 0 && (p.revents & POLLNVAL)) {
        errno = EBADF;
        return fail();
    }
    return ready > 0 ? 1 : 0;
}

long sendSome(int socket, const void* data, size_t length) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // ends the process by default; now it gives EPIPE, reported as kSockReset. Fewer bytes than
    // asked may be taken, and the caller sends the rest.
    const ssize_t n = ::send(socket, data, length, MSG_NOSIGNAL);
    return n < 0 ? fail() : static_cast<long>(n);
}

long recvSome(int socket, void* buffer, size_t length) {
    // 0 is the peer's orderly end of stream, not an error. When a timeout from setReceiveTimeout
    // runs out, the system reports EAGAIN, so callers see kSockWouldBlock rather than
    // kSockTimedOut.
    const ssize_t n = ::recv(socket, buffer, length, 0);
    return n < 0 ? fail() : static_cast<long>(n);
}

int shutdownBoth(int socket) {
    // Ends both directions but keeps the descriptor, which still needs closeSocket.
    return ::shutdown(socket, SHUT_RDWR) < 0 ? fail() : 0;
}

int shutdownSend(int socket) {
    // The peer reads an end of stream after the data already sent, while this side can go on
    // receiving.
    return ::shutdown(socket, SHUT_WR) < 0 ? fail() : 0;
}

int closeSocket(int socket) {
    return ::close(socket) < 0 ? fail() : 0;
}

namespace {

// SO_RCVTIMEO or SO_SNDTIMEO in milliseconds.
int setTimeout(int socket, int option, int milliseconds) {
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us. Zero in both fields means no timeout at all.
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    if (::setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv) < 0) return fail();
    return 0;
}

}  // namespace

int setReceiveTimeout(int socket, int milliseconds) {
    return setTimeout(socket, SO_RCVTIMEO, milliseconds);
}

int setSendTimeout(int socket, int milliseconds) {
    return setTimeout(socket, SO_SNDTIMEO, milliseconds);
}

int setNoDelay(int socket) {
    const int one = 1;
    // Turns off Nagle's algorithm, so small writes leave at once instead of waiting for earlier
    // data to be acknowledged.
    if (::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) return fail();
    return 0;
}

// After a bind to port 0 this tells which port the system picked; socketPair relies on it.
int localEndpoint(int socket, uint32_t* address, uint16_t* port) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return fail();
    if (address) *address = sa.sin_addr.s_addr;
    if (port) *port = ntohs(sa.sin_port);
    return 0;
}

// Builds a connected TCP pair over loopback through a short-lived listener. On failure both the
// listener and any client are closed and sockets is left untouched.
int socketPair(int sockets[2]) {
    const int listener = systemTcpSocket();
    if (listener < 0) return -1;
    uint16_t port = 0;
    int client = -1;
    // The order matters: the port is known only after the bind, and the client can connect before
    // anyone accepts because the listening queue completes the connection. One thread can
    // therefore do both sides.
    if (bindTo(listener, kLoopback, 0) < 0 || listenOn(listener, 1) < 0 ||
        localEndpoint(listener, nullptr, &port) < 0 || (client = systemTcpSocket()) < 0 ||
        systemConnectTo(client, kLoopback, port) < 0) {
        // The helper that failed has already translated errno; it is saved because close may
        // change it.
        const int saved = errno;
        if (client >= 0) ::close(client);
        ::close(listener);
        errno = saved;
        return -1;
    }
    const int server = acceptFrom(listener, nullptr, nullptr);
    const int saved = errno;
    ::close(listener);
    if (server < 0) {
        ::close(client);
        errno = saved;
        return -1;
    }
    sockets[0] = client;
    sockets[1] = server;
    return 0;
}

int localSocketPair(int sockets[2]) {
    // These are Unix-domain sockets, so unlike socketPair the ends have no IP address or port.
    return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) < 0 ? fail() : 0;
}

bool resolveHost(const char* name, uint32_t* address) {
    if (!name || !address) {
        errno = kSockBadAddress;
        return false;
    }
    addrinfo hints{};
    // The result is a 32-bit address, so only IPv4 is asked for; the first one found is taken.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &result) != 0 || !result) {
        // getaddrinfo reports through its return value rather than errno, so every failed lookup
        // gets this one code.
        errno = kSockHostNotFound;
        return false;
    }
    *address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(result);
    return true;
}

}  // namespace plover::net
