// The transfer code's fixed ports: what a side without an address announces (port 1550)
// and the first port a listener tries (4137). These cases own the ports for their run (the
// suite runs alone, see CMakeLists.txt) and fail when something else holds them.
#include "packets_fixture.h"

namespace plover::test {
namespace {

// Holds a listener on a loopback port for the test. Another program's brief use of the
// port (a transfer of another test run on the machine) is waited out for a while.
int holdPort(uint16_t port) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const int s = net::tcpSocket();
        // A connection of the port's last user still in TIME_WAIT does not hold it.
        net::setReuseAddress(s);
        if (net::bindTo(s, net::kLoopback, port) == 0 && net::listenOn(s, 1) == 0) return s;
        net::closeSocket(s);
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// What a side without an address announces must fail at once wherever it is tried, even
// where something listens on its port 1550 (the default first port for transfers): the
// peer then asks for the relay instead of identifying itself to a stranger.
TEST_F(Dcc8Packets, TheDefaultInformationReachesNoListenerOnItsPort) {
    const int listener = holdPort(1550);
    ASSERT_GE(listener, 0) << "port 1550 is held by another program: this case needs it";
    gg_dcc8* rec = offered(124);
    rec->start_thread = threads_.starter();
    rec->accept_sent = true;  // the offer is taken as accepted: only its information is looked at
    ASSERT_TRUE(gg_dcc8_start_negotiation(rec));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        handle(GG_DCC7_INFO, encodeDcc7Info(kSender, 1, 124, gg_dcc8_default_info, nullptr))->type,
        GG_EVENT_NONE);
    const sim::Frame f = sent();
    EXPECT_EQ(f.type, GG_DCC7_INFO);
    EXPECT_EQ(f.body, encodeDcc7Info(kSender, 2, 124, "GG124CH9358", nullptr));
    // At once: the address is not one a refusal is tried again for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    threads_.join();
    EXPECT_EQ(net::waitReadable(listener, 0), 0) << "the listener on 1550 was reached";
    net::closeSocket(listener);
}

TEST_F(Dcc8Packets, ListenerSearchStartsAt4137AndSkipsPortsInUse) {
    const int held[2] = {holdPort(4137), holdPort(4138)};
    for (int s : held) ASSERT_GE(s, 0) << "ports 4137-4138 are held by another program";
    session_->client_addr = net::kLoopback;
    session_->client_port = 0;
    gg_dcc8* rec = offered(5);
    ASSERT_EQ(gg_dcc8_listen(rec), 0);
    EXPECT_EQ(rec->local_port, 4139);
    const auto lines = DebugLines::all();
    std::vector<std::string> tries;
    for (const auto& l : lines) {
        if (l.rfind("// gg_dcc8_listen() trying port ", 0) == 0) tries.push_back(l);
    }
    EXPECT_EQ(tries, (std::vector<std::string>{"// gg_dcc8_listen() trying port 4137\n",
                                               "// gg_dcc8_listen() trying port 4138\n",
                                               "// gg_dcc8_listen() trying port 4139\n"}));
    // The announcement names the bound port.
    const sim::Frame f = sent();
    EXPECT_EQ(f.type, GG_DCC7_INFO);
    EXPECT_EQ(f.body.substr(16, 15), std::string("127.0.0.1 4139\0", 15));
    for (int s : held) net::closeSocket(s);
}

}  // namespace
}  // namespace plover::test
