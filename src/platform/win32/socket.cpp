// TCP sockets on Winsock 2. Handles are the SOCKET values themselves (they fit an int on
// the 32-bit target; INVALID_SOCKET reads as -1). Winsock's own error numbers are the
// common vocabulary, so most failures pass WSAGetLastError() through unchanged.
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

static_assert(sizeof(SOCKET) <= sizeof(int) || sizeof(void*) == 8,
              "socket handles must fit the int handles of the socket layer");

namespace plover::net {

namespace {

SOCKET native(int socket) {
    return static_cast<SOCKET>(static_cast<unsigned int>(socket));
}

int fail(int code) {
    errno = code;
    return -1;
}

int fail() {
    return fail(WSAGetLastError());
}

sockaddr_in makeAddress(uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(port);
    return sa;
}

// What Winsock does not keep for us, per socket. POSIX ends a read blocked in another
// thread, and an accept() blocked on a listener, when the socket is shut down; Winsock
// does neither. So receives are overlapped and shutdownBoth() cancels them (the reader
// then sees the end of the stream), and a listener that is shut down is connected to
// once so its accept() returns and reports kSockInvalid. A receive timeout does not apply
// to overlapped receives, so it is kept here and waited for.
struct SocketState {
    bool shut = false;
    DWORD receiveTimeoutMs = INFINITE;
};

std::mutex statesMutex;
std::map<SOCKET, SocketState>& states() {
    static auto* all = new std::map<SOCKET, SocketState>;
    return *all;
}

SocketState stateOf(SOCKET s) {
    std::lock_guard lock(statesMutex);
    auto it = states().find(s);
    return it == states().end() ? SocketState{} : it->second;
}

bool isListening(SOCKET s) {
    BOOL listening = FALSE;
    int len = sizeof listening;
    return ::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening), &len) ==
               0 &&
           listening;
}

void wakeAccept(SOCKET listener) {
    sockaddr_in sa{};
    int len = sizeof sa;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return;
    if (sa.sin_addr.s_addr == INADDR_ANY) sa.sin_addr.s_addr = kLoopback;
    SOCKET waker = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (waker == INVALID_SOCKET) return;
    ::connect(waker, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    ::closesocket(waker);
}

// The events overlapped receives complete on, kept for the next receive: creating one per
// receive costs more than the receive under some Windows layers. A receive takes one and
// gives it back once its receive has ended. (A per-thread event would need a thread-exit
// destructor, and those run under the loader lock here, where they can deadlock against
// the thread library's own exit work.)
std::mutex eventsMutex;
std::vector<HANDLE>& freeEvents() {
    static auto* all = new std::vector<HANDLE>;
    return *all;
}

class ReceiveEvent {
  public:
    ReceiveEvent() {
        {
            std::lock_guard lock(eventsMutex);
            if (!freeEvents().empty()) {
                handle = freeEvents().back();
                freeEvents().pop_back();
            }
        }
        if (!handle) handle = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~ReceiveEvent() {
        if (!handle) return;
        std::lock_guard lock(eventsMutex);
        freeEvents().push_back(handle);
    }
    ReceiveEvent(const ReceiveEvent&) = delete;
    ReceiveEvent& operator=(const ReceiveEvent&) = delete;

    HANDLE handle = nullptr;
};

}  // namespace

int startup() {
    WSADATA data;
    const int code = ::WSAStartup(MAKEWORD(2, 0), &data);
    return code == 0 ? 0 : fail(code);
}

void cleanup() {
    {
        std::lock_guard lock(eventsMutex);
        for (HANDLE event : freeEvents()) ::CloseHandle(event);
        freeEvents().clear();
    }
    ::WSACleanup();
}

namespace {

// A connect the seam answers: 0, or -1 with its code.
int seamConnect(const ConnectSeam& seam, int socket, uint32_t address, uint16_t port) {
    const int code = seam.connect(seam.context, socket, address, port);
    return code == 0 ? 0 : fail(code);
}

int systemTcpSocket();
int systemConnectTo(int socket, uint32_t address, uint16_t port);

}  // namespace

int tcpSocket() {
    if (const ConnectSeam* seam = connectSeam()) return seam->open(seam->context);
    return systemTcpSocket();
}

namespace {

int systemTcpSocket() {
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return fail();
    // A handle value can come back after a close: the new socket starts with no state.
    std::lock_guard lock(statesMutex);
    states().erase(s);
    return static_cast<int>(s);
}

}  // namespace

int bindTo(int socket, uint32_t address, uint16_t port) {
    const sockaddr_in sa = makeAddress(address, port);
    if (::bind(native(socket), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        return fail();
    }
    return 0;
}

int setReuseAddress(int socket) {
    // Winsock's SO_REUSEADDR would let a second listener steal a port in use; a port in
    // TIME_WAIT can be bound again on Windows without any option.
    const BOOL on = TRUE;
    if (::setsockopt(native(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        return fail();
    }
    return 0;
}

int listenOn(int socket, int backlog) {
    if (::listen(native(socket), backlog) != 0) return fail();
    std::lock_guard lock(statesMutex);
    states()[native(socket)].shut = false;
    return 0;
}

int acceptFrom(int socket, uint32_t* peerAddress, uint16_t* peerPort) {
    for (;;) {
        sockaddr_in sa{};
        int len = sizeof sa;
        const SOCKET s = ::accept(native(socket), reinterpret_cast<sockaddr*>(&sa), &len);
        if (stateOf(native(socket)).shut) {
            if (s != INVALID_SOCKET) ::closesocket(s);
            return fail(kSockInvalid);
        }
        if (s == INVALID_SOCKET) {
            if (WSAGetLastError() == WSAEINTR) continue;
            return fail();
        }
        ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        {
            std::lock_guard lock(statesMutex);
            states().erase(s);
        }
        if (peerAddress) *peerAddress = sa.sin_addr.s_addr;
        if (peerPort) *peerPort = ntohs(sa.sin_port);
        return static_cast<int>(s);
    }
}

int connectTo(int socket, uint32_t address, uint16_t port) {
    if (const ConnectSeam* seam = connectSeam()) return seamConnect(*seam, socket, address, port);
    return systemConnectTo(socket, address, port);
}

namespace {

int systemConnectTo(int socket, uint32_t address, uint16_t port) {
    const sockaddr_in sa = makeAddress(address, port);
    if (::connect(native(socket), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        return fail();
    }
    return 0;
}

}  // namespace

int connectWithin(int socket, uint32_t address, uint16_t port, int timeoutMs) {
    if (const ConnectSeam* seam = connectSeam()) return seamConnect(*seam, socket, address, port);
    const SOCKET s = native(socket);
    u_long on = 1;
    if (::ioctlsocket(s, FIONBIO, &on) != 0) return fail();
    const sockaddr_in sa = makeAddress(address, port);
    int code = 0;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        code = WSAGetLastError();
        if (code == WSAEWOULDBLOCK) {
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            FD_SET(s, &failed);
            timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
            const int ready = ::select(0, nullptr, &writable, &failed, &tv);
            if (ready == 0) {
                code = WSAETIMEDOUT;
            } else if (ready == SOCKET_ERROR) {
                code = WSAGetLastError();
            } else if (FD_ISSET(s, &failed)) {
                int error = 0;
                int len = sizeof error;
                code = ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                                    &len) == 0 &&
                               error
                           ? error
                           : WSAECONNREFUSED;
            } else {
                code = 0;
            }
        }
    }
    u_long off = 0;
    ::ioctlsocket(s, FIONBIO, &off);
    return code ? fail(code) : 0;
}

int waitReadable(int socket, int timeoutMs) {
    const SOCKET s = native(socket);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int ready = ::select(0, &readable, nullptr, nullptr, &tv);
    if (ready == SOCKET_ERROR) return fail();
    return ready > 0 ? 1 : 0;
}

long sendSome(int socket, const void* data, size_t length) {
    const int chunk = length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(length);
    const int n = ::send(native(socket), static_cast<const char*>(data), chunk, 0);
    if (n != SOCKET_ERROR) return n;
    // A send bound by SO_SNDTIMEO reports its timeout as a timed-out connection here.
    const int code = WSAGetLastError();
    return fail(code == WSAETIMEDOUT ? kSockWouldBlock : code);
}

long recvSome(int socket, void* buffer, size_t length) {
    const SOCKET s = native(socket);
    const SocketState state = stateOf(s);
    if (state.shut) return 0;
    const ReceiveEvent receiveEvent;
    HANDLE event = receiveEvent.handle;
    if (!event) return fail(kSockNoBuffers);
    WSAOVERLAPPED overlapped{};
    overlapped.hEvent = event;
    WSABUF piece;
    piece.len = length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<ULONG>(length);
    piece.buf = static_cast<char*>(buffer);
    DWORD received = 0;
    DWORD flags = 0;
    if (::WSARecv(s, &piece, 1, &received, &flags, &overlapped, nullptr) == 0) {
        return static_cast<long>(received);
    }
    int code = WSAGetLastError();
    bool timedOut = false;
    if (code == WSA_IO_PENDING) {
        // A shutdown between the check above and the receive found nothing to cancel;
        // it marked the socket first, so the mark is seen here.
        if (stateOf(s).shut) ::CancelIoEx(reinterpret_cast<HANDLE>(s), &overlapped);
        const ULONGLONG deadline =
            state.receiveTimeoutMs == INFINITE ? 0 : ::GetTickCount64() + state.receiveTimeoutMs;
        for (;;) {
            DWORD waitMs = INFINITE;
            if (deadline) {
                const ULONGLONG now = ::GetTickCount64();
                waitMs = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
            }
            if (::WaitForSingleObject(event, waitMs) != WAIT_OBJECT_0) {
                timedOut = true;
                ::CancelIoEx(reinterpret_cast<HANDLE>(s), &overlapped);
                // Waits for the end of the cancelled receive: it may have completed
                // meanwhile. (The event was not signalled, so the wait is for this one.)
                if (::WSAGetOverlappedResult(s, &overlapped, &received, TRUE, &flags)) {
                    return static_cast<long>(received);
                }
                code = WSAGetLastError();
                break;
            }
            if (::WSAGetOverlappedResult(s, &overlapped, &received, FALSE, &flags)) {
                return static_cast<long>(received);
            }
            code = WSAGetLastError();
            if (code != WSA_IO_INCOMPLETE) break;
            // The event still held the signal of an earlier receive (the receive call
            // itself normally clears it): cleared, and the result looked at once more so
            // a completion in between is not missed.
            ::ResetEvent(event);
            if (::WSAGetOverlappedResult(s, &overlapped, &received, FALSE, &flags)) {
                return static_cast<long>(received);
            }
            code = WSAGetLastError();
            if (code != WSA_IO_INCOMPLETE) break;
        }
    }
    // After shutdownBoth() POSIX reports the end of the stream.
    if (code == WSAESHUTDOWN || stateOf(s).shut) return 0;
    // A receive bound by setReceiveTimeout() reads as "would block", as EAGAIN on POSIX.
    if (timedOut && code == WSA_OPERATION_ABORTED) return fail(kSockWouldBlock);
    return fail(code);
}

int shutdownBoth(int socket) {
    const SOCKET s = native(socket);
    {
        std::lock_guard lock(statesMutex);
        states()[s].shut = true;
    }
    if (isListening(s)) {
        wakeAccept(s);
        return 0;
    }
    const int result = ::shutdown(s, SD_BOTH) != 0 ? fail() : 0;
    // Ends receives other threads have pending on the socket.
    ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
    return result;
}

int shutdownSend(int socket) {
    return ::shutdown(native(socket), SD_SEND) != 0 ? fail() : 0;
}

int closeSocket(int socket) {
    {
        std::lock_guard lock(statesMutex);
        states().erase(native(socket));
    }
    return ::closesocket(native(socket)) != 0 ? fail() : 0;
}

int setReceiveTimeout(int socket, int milliseconds) {
    if (milliseconds < 0) return fail(kSockInvalid);
    std::lock_guard lock(statesMutex);
    states()[native(socket)].receiveTimeoutMs =
        milliseconds == 0 ? INFINITE : static_cast<DWORD>(milliseconds);
    return 0;
}

int setSendTimeout(int socket, int milliseconds) {
    if (milliseconds < 0) return fail(kSockInvalid);
    const DWORD value = static_cast<DWORD>(milliseconds);
    if (::setsockopt(native(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&value),
                     sizeof value) != 0) {
        return fail();
    }
    return 0;
}

int setNoDelay(int socket) {
    const BOOL on = TRUE;
    if (::setsockopt(native(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                     sizeof on) != 0) {
        return fail();
    }
    return 0;
}

int localEndpoint(int socket, uint32_t* address, uint16_t* port) {
    sockaddr_in sa{};
    int len = sizeof sa;
    if (::getsockname(native(socket), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return fail();
    }
    if (address) *address = sa.sin_addr.s_addr;
    if (port) *port = ntohs(sa.sin_port);
    return 0;
}

int socketPair(int sockets[2]) {
    const int listener = systemTcpSocket();
    if (listener < 0) return -1;
    uint16_t port = 0;
    int client = -1;
    if (bindTo(listener, kLoopback, 0) < 0 || listenOn(listener, 1) < 0 ||
        localEndpoint(listener, nullptr, &port) < 0 || (client = systemTcpSocket()) < 0 ||
        systemConnectTo(client, kLoopback, port) < 0) {
        const int saved = errno;
        if (client >= 0) closeSocket(client);
        closeSocket(listener);
        errno = saved;
        return -1;
    }
    const int server = acceptFrom(listener, nullptr, nullptr);
    const int saved = errno;
    closeSocket(listener);
    if (server < 0) {
        closeSocket(client);
        errno = saved;
        return -1;
    }
    sockets[0] = client;
    sockets[1] = server;
    return 0;
}

// Winsock has no local stream pairs: a loopback pair.
int localSocketPair(int sockets[2]) {
    return socketPair(sockets);
}

bool resolveHost(const char* name, uint32_t* address) {
    if (!name || !address) {
        errno = kSockBadAddress;
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &result) != 0 || !result) {
        errno = kSockHostNotFound;
        return false;
    }
    *address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(result);
    return true;
}

}  // namespace plover::net
