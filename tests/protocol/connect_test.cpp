// gg_connect on POSIX: a signal during the connect, and the options of the socket it gives.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/socket.h"
#include "protocol/socket_helpers.h"

namespace net = plover::net;

namespace {

std::atomic<int> signalsSeen{0};
void onSignal(int) {
    ++signalsSeen;
}

// A loopback listener whose accept queue is full, so a further connect waits in the
// kernel (its SYN is dropped and sent again about a second later).
struct FullListener {
    int listener = -1, queued = -1;
    uint16_t port = 0;
    FullListener() {
        listener = net::tcpSocket();
        uint32_t address;
        if (listener < 0 || net::bindTo(listener, net::kLoopback, 0) < 0 ||
            net::listenOn(listener, 0) < 0 || net::localEndpoint(listener, &address, &port) < 0) {
            return;
        }
        queued = gg_connect(net::kLoopback, port, 0);
    }
    ~FullListener() {
        if (queued >= 0) net::closeSocket(queued);
        if (listener >= 0) net::closeSocket(listener);
    }
};

TEST(Connect, ASignalDuringTheConnectDoesNotFailIt) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = onSignal;  // no SA_RESTART: the blocked call sees EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    FullListener full;
    ASSERT_GE(full.queued, 0);
    std::atomic<bool> done{false};
    int fd = -1, error = 0;
    std::thread connecting([&] {
        fd = gg_connect(net::kLoopback, full.port, 0);
        error = errno;
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const bool waiting = !done.load();
    pthread_kill(connecting.native_handle(), SIGUSR1);
    // Room in the queue: the connect's next SYN is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int accepted = net::acceptFrom(full.listener);
    connecting.join();
    sigaction(SIGUSR1, &previous, nullptr);
    if (accepted >= 0) net::closeSocket(accepted);

    ASSERT_TRUE(waiting) << "the connect did not wait: the queue was not full";
    EXPECT_EQ(signalsSeen.load(), 1);
    EXPECT_GE(fd, 0) << "errno " << error;
    if (fd >= 0) net::closeSocket(fd);
}

TEST(Connect, SmallWritesAreNotDelayed) {
    FullListener listening;
    ASSERT_GE(listening.queued, 0);
    int on = 0;
    socklen_t length = sizeof on;
    ASSERT_EQ(getsockopt(listening.queued, IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
    EXPECT_NE(on, 0);
}

}  // namespace
