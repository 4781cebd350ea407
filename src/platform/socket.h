// TCP sockets over IPv4, the one place that talks to the operating system's socket API.
//
// Handles are ints, -1 meaning "no socket". Addresses are IPv4 addresses in network byte
// order (exactly as a socket address holds them); ports are in host byte order.
//
// Errors: every call that fails returns -1 (or false / null as stated) and leaves a
// Winsock-numbered code in errno, the same numbers on every platform, so that the protocol
// client can report them unchanged (see the kSock* constants). Calls never raise SIGPIPE.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace plover::net {

// Winsock error numbers used as the common error vocabulary.
inline constexpr int kSockInterrupted = 10004;      // a signal interrupted the call
inline constexpr int kSockBadHandle = 10009;        // not an open handle
inline constexpr int kSockAccessDenied = 10013;     // permission denied
inline constexpr int kSockBadAddress = 10014;       // bad pointer argument
inline constexpr int kSockInvalid = 10022;          // invalid argument (e.g. not listening)
inline constexpr int kSockTooManyOpen = 10024;      // out of descriptors
inline constexpr int kSockWouldBlock = 10035;       // timed out / would block
inline constexpr int kSockInProgress = 10036;       // operation in progress
inline constexpr int kSockNotSocket = 10038;        // handle is not a socket
inline constexpr int kSockMessageSize = 10040;      // message too long
inline constexpr int kSockNotSupported = 10045;     // operation not supported
inline constexpr int kSockAddressFamily = 10047;    // address family not supported
inline constexpr int kSockAddressInUse = 10048;     // address already in use
inline constexpr int kSockAddressNotAvail = 10049;  // address not available here
inline constexpr int kSockNetDown = 10050;          // network is down
inline constexpr int kSockNetUnreachable = 10051;   // network unreachable
inline constexpr int kSockAborted = 10053;          // connection aborted locally
inline constexpr int kSockReset = 10054;            // connection closed / reset by the peer
inline constexpr int kSockNoBuffers = 10055;        // no buffer space
inline constexpr int kSockIsConnected = 10056;      // already connected
inline constexpr int kSockNotConnected = 10057;     // not connected
inline constexpr int kSockShutdown = 10058;         // socket was shut down
inline constexpr int kSockTimedOut = 10060;         // connection attempt timed out
inline constexpr int kSockRefused = 10061;          // connection refused
inline constexpr int kSockHostUnreachable = 10065;  // no route to host
inline constexpr int kSockNotInitialised = 10093;   // the socket library was not started
inline constexpr int kSockHostNotFound = 11001;     // name resolution found nothing

// Starts and releases the socket layer (no-ops on POSIX). Returns 0 or -1.
int startup();
void cleanup();

// A new blocking IPv4 TCP socket, or -1.
int tcpSocket();
// Binds to address:port (address 0 = any, port 0 = pick a free one). 0 or -1.
int bindTo(int socket, uint32_t address, uint16_t port);
// Lets a listening socket rebind a port that is still in TIME_WAIT. 0 or -1.
int setReuseAddress(int socket);
int listenOn(int socket, int backlog);
// Waits for one connection; fills the peer's address and port when pointers are given.
// Returns the connected socket or -1 (kSockInvalid once the listener was shut down).
int acceptFrom(int socket, uint32_t* peerAddress = nullptr, uint16_t* peerPort = nullptr);
// Blocking connect. 0 or -1 (kSockRefused, kSockTimedOut, ...). A signal arriving while
// it waits does not end it: the connection is waited for to the end.
int connectTo(int socket, uint32_t address, uint16_t port);
// A connect that gives up after timeoutMs (kSockTimedOut); the socket stays blocking for
// what follows. 0 or -1.
int connectWithin(int socket, uint32_t address, uint16_t port, int timeoutMs);
// Waits until a receive (or, on a listener, an accept) would not block: 1 when it would
// not, 0 after timeoutMs, -1 on error.
int waitReadable(int socket, int timeoutMs);
// One send call: the number of bytes taken (at least 1 when length > 0), or -1.
long sendSome(int socket, const void* data, size_t length);
// One receive call: bytes received, 0 at the end of the stream, or -1.
long recvSome(int socket, void* buffer, size_t length);
// Ends both directions; a read blocked in another thread returns 0. 0 or -1.
int shutdownBoth(int socket);
// Ends the sending direction only (the peer reads the end of the stream). 0 or -1.
int shutdownSend(int socket);
// Releases the handle. 0 or -1.
int closeSocket(int socket);
// Bounds every later receive on the socket: a receive that waits longer fails with
// kSockWouldBlock. 0 disables the bound. 0 or -1.
int setReceiveTimeout(int socket, int milliseconds);
// Bounds every later send on the socket: a send that can take nothing for that long fails
// with kSockWouldBlock, after which the stream may hold part of what was being sent (shut
// it down). 0 disables the bound. 0 or -1.
int setSendTimeout(int socket, int milliseconds);
// Sends small writes at once instead of coalescing them (TCP_NODELAY). 0 or -1.
int setNoDelay(int socket);
// The local address and port the socket is bound to. 0 or -1.
int localEndpoint(int socket, uint32_t* address, uint16_t* port);

// A connected pair of loopback TCP sockets (for in-process peers). 0 or -1.
int socketPair(int sockets[2]);
// A connected pair of stream sockets that takes no network port: local sockets where the
// platform has them (POSIX), a loopback pair elsewhere. For in-process peers that come and
// go by the thousand. 0 or -1.
int localSocketPair(int sockets[2]);

// For fuzz targets and tests that must reach no network. While a seam is set, every socket
// tcpSocket() hands out comes from open() (one end of a localSocketPair whose other end
// plays the peer, say; -1 for none), and connectTo() and connectWithin() make no
// connection: they answer what connect() answers for the socket, address and port (0: the
// socket counts as connected and is used as it is; otherwise a Winsock-numbered code, with
// which the connect fails). Both may be called on any thread. Null clears the seam.
struct ConnectSeam {
    int (*open)(void* context) = nullptr;
    int (*connect)(void* context, int socket, uint32_t address, uint16_t port) = nullptr;
    void* context = nullptr;
};
void setConnectSeam(const ConnectSeam* seam);
const ConnectSeam* connectSeam();

// Resolves a host name to its first IPv4 address. false (kSockHostNotFound) when none.
bool resolveHost(const char* name, uint32_t* address);
// Parses a strict dotted IPv4 address ("a.b.c.d", each 0-255). false when it is not one.
bool parseAddress(const char* text, uint32_t* address);
// Writes the dotted form of an address into `out` (at least 16 bytes); returns out.
char* formatAddress(uint32_t address, char out[16]);

// A short English description of a Winsock-numbered code (or of any errno value).
const char* errorText(int code);

// 127.0.0.1 in network order.
inline constexpr uint32_t kLoopback =
    std::endian::native == std::endian::little ? 0x0100007Fu : 0x7F000001u;

}  // namespace plover::net
