// The transfer-control handlers on one session whose server end is a socket of the test:
// what each packet does to the current record, the events, the debug lines and the bytes
// sent back.
#include <cstring>

#include "transfer/packets.h"
#include "transfer_fixture.h"

namespace plover::test {
namespace {

using EventPtr = std::unique_ptr<gg_event, decltype(&gg_event_free)>;

// Packets go straight to the handler with no login: the session's state and account are filled in
// by hand, what it sends back is read from server_, and what it decides shows in the returned
// event and in session_->dcc8. The account is kReceiver, so an offer from kSender is an incoming
// one.
class Dcc8Packets : public ::testing::Test {
  protected:
    void SetUp() override {
        gg_dcc8_settings_reset();
        gg_relay_host = "";
        gg_dcc8_listen_address = net::kLoopback;
        session_ = gg_session_new();
        ASSERT_TRUE(session_);
        int pair[2];
        ASSERT_EQ(net::socketPair(pair), 0);
        session_->fd = pair[0];
        session_->state = GG_STATE_CONNECTED;
        session_->uin = kReceiver;
        server_ = pair[1];
        net::setReceiveTimeout(server_, 2000);
    }
    void TearDown() override {
        // Threads first, since one could still be using the record or the session; then the
        // record, if no test step released it; the session last.
        threads_.join();
        if (session_->dcc8) gg_dcc8_free(session_->dcc8);
        gg_free_session(session_);
        net::closeSocket(server_);
        gg_dcc8_settings_reset();
    }

    // The handler is expected to return 0 even for a packet it ignores, so callers tell ignored
    // from acted on by the event's type. The event is freed with the returned pointer: where only
    // ->type is read, at the end of that expression.
    EventPtr handle(uint32_t type, const std::string& body) {
        EventPtr e(gg_event_new(), &gg_event_free);
        // Exactly the body's size, so a read past it shows under the sanitizer.
        std::unique_ptr<char[]> copy(new char[body.size() + 1]);
        std::memcpy(copy.get(), body.data(), body.size());
        EXPECT_EQ(gg_dcc8_handle_packet(session_, type, copy.get(), body.size(), e.get()), 0);
        return e;
    }
    // The next frame the session sent.
    sim::Frame sent() {
        sim::Connection c(server_);
        sim::Frame f;
        EXPECT_TRUE(c.recvFrame(&f)) << "nothing was sent";
        return f;
    }
    // Unread frames count too, so replies already expected have to be taken with sent() first. The
    // 50 is how long a late reply gets to show up.
    bool nothingSent() { return net::waitReadable(server_, 50) == 0; }

    // An incoming offer made current.
    gg_dcc8* offered(uint64_t id = 77, uint32_t sender = kSender, uint64_t size = 5) {
        EventPtr e = handle(GG_DCC7_NEW, encodeDcc7New(id, sender, kReceiver, 4, "a.txt", size));
        EXPECT_EQ(e->type, GG_EVENT_DCC7_NEW);
        return session_->dcc8;
    }

    DebugLines debug_;
    gg_session* session_ = nullptr;
    int server_ = -1;
    TestThreads threads_;
};

TEST_F(Dcc8Packets, OfferIsTakenOnlyWhenWholeAndOfAFile) {
    const std::string offer =
        encodeDcc7New(0x0102030405060708ull, kSender, kReceiver, 4, "notatki.txt", 0x100000005ull);
    ASSERT_EQ(offer.size(), 303u);
    EXPECT_EQ(handle(GG_DCC7_NEW, offer.substr(0, 302))->type, GG_EVENT_NONE);
    EXPECT_EQ(session_->dcc8, nullptr);

    std::string otherKind = offer;
    // Offset 16 is the low byte of the kind, changed from 4 to 5 with the rest of the offer left
    // valid.
    otherKind[16] = 5;
    EXPECT_EQ(handle(GG_DCC7_NEW, otherKind)->type, GG_EVENT_NONE);
    EXPECT_EQ(session_->dcc8, nullptr);

    EventPtr e = handle(GG_DCC7_NEW, offer);
    ASSERT_EQ(e->type, GG_EVENT_DCC7_NEW);
    gg_dcc8* rec = e->event.dcc7_new;
    EXPECT_EQ(session_->dcc8, rec);
    EXPECT_EQ(rec->id, 0x0102030405060708ull);
    EXPECT_EQ(rec->peer_uin, kSender);
    EXPECT_EQ(rec->uin, kReceiver);
    EXPECT_TRUE(rec->incoming);
    EXPECT_STREQ(rec->filename, "notatki.txt");
    EXPECT_EQ(rec->size, 5u);  // the low half; the whole size stays for the owner to judge
    EXPECT_EQ(rec->offered_size, 0x100000005ull);
    EXPECT_TRUE(nothingSent());
}

TEST_F(Dcc8Packets, FileNameFillingItsFieldStopsAtTheField) {
    std::string offer = encodeDcc7New(1, kSender, kReceiver, 4, "", 1);
    // Fills bytes 20 to 274 with no terminator left. The next byte, at 275, is the low byte of the
    // size, here 1, so a copy that ran on to the first zero would give a name of 256 characters.
    std::memset(offer.data() + 20, 'n', 255);
    EventPtr e = handle(GG_DCC7_NEW, offer);
    ASSERT_EQ(e->type, GG_EVENT_DCC7_NEW);
    EXPECT_EQ(std::string(e->event.dcc7_new->filename), std::string(255, 'n'));
}

TEST_F(Dcc8Packets, OfferWhileBusyIsRefusedWithItsOwnIdAndSender) {
    gg_dcc8* current = offered(77, kSender);
    EXPECT_EQ(handle(GG_DCC7_NEW, encodeDcc7New(99, 3003, kReceiver, 4, "b", 1))->type,
              GG_EVENT_NONE);
    EXPECT_EQ(session_->dcc8, current);
    const sim::Frame f = sent();
    EXPECT_EQ(f.type, GG_DCC7_REJECT);
    EXPECT_EQ(f.body, encodeDcc7Reject(3003, 99, 1));
}

TEST_F(Dcc8Packets, RefusalEndsOnlyTheTransferItNames) {
    // With no transfer at all a refusal names none of ours: nobody is told of it.
    EXPECT_EQ(handle(GG_DCC7_REJECT, encodeDcc7Reject(kSender, 9, 3))->type, GG_EVENT_NONE);
    const std::string path = platform::makeTempDirectory("plover-dcc8");
    writeFile(path + "/f", "12345");
    ASSERT_EQ(gg_dcc8_send_file(session_, (path + "/f").c_str(), "f", kSender), 0);
    // An outgoing transfer first asks the server for an id. The offer can go out only after the
    // reply, because the id is part of it.
    EXPECT_EQ(sent().body, encodeDcc7IdRequest(4));
    // A reply of another kind is not ours; ours makes the offer.
    handle(GG_DCC7_ID_REPLY, std::string("\x05\0\0\0\x09\0\0\0\0\0\0\0", 12));
    EXPECT_TRUE(nothingSent());
    // Twelve bytes, low byte first: the kind 4 in four, then the id 9 in eight. The length is
    // spelled out because the text is full of zero bytes.
    handle(GG_DCC7_ID_REPLY, std::string("\x04\0\0\0\x09\0\0\0\0\0\0\0", 12));
    const sim::Frame offer = sent();
    EXPECT_EQ(offer.type, GG_DCC7_NEW);
    EXPECT_EQ(offer.body, encodeDcc7New(9, kReceiver, kSender, 4, "f", 5));

    // Each of these two refusals has one thing wrong, first the id and then the account, so both
    // have to match before the record is given up.
    EXPECT_EQ(handle(GG_DCC7_REJECT, encodeDcc7Reject(kSender, 8, 2))->type, GG_EVENT_NONE);
    EXPECT_EQ(handle(GG_DCC7_REJECT, encodeDcc7Reject(3003, 9, 2))->type, GG_EVENT_NONE);
    ASSERT_TRUE(session_->dcc8);
    EventPtr e = handle(GG_DCC7_REJECT, encodeDcc7Reject(kSender, 9, 6));
    EXPECT_EQ(e->type, GG_EVENT_DCC7_REJECT);
    EXPECT_EQ(e->event.dcc7_reject.reason, 6u);
    EXPECT_EQ(session_->dcc8, nullptr);
    platform::removeTree(path);
}

struct BadInfo {
    const char* name;
    uint32_t type;
    const char* info;
    // The cases all raise the same error 10, so this line is what shows which check stopped the
    // packet.
    const char* line;
};

class Dcc8BadInfo : public Dcc8Packets, public ::testing::WithParamInterface<BadInfo> {};

TEST_P(Dcc8BadInfo, RaisesErrorTen) {
    const BadInfo& c = GetParam();
    gg_dcc8* rec = offered();
    EventPtr e = handle(GG_DCC7_INFO, encodeDcc7Info(kSender, c.type, rec->id, c.info, nullptr));
    EXPECT_EQ(e->type, GG_EVENT_DCC7_ERROR);
    EXPECT_EQ(e->event.dcc7_error, 10);
    EXPECT_TRUE(DebugLines::has(c.line)) << c.line;
    EXPECT_EQ(session_->dcc8, rec);  // the record stays current until freed
    EXPECT_TRUE(nothingSent());
}

INSTANTIATE_TEST_SUITE_P(
    Infos, Dcc8BadInfo,
    ::testing::Values(
        BadInfo{"NoSpace", 1, "127.0.0.1", "// gg_dcc8_handle_info() invalid IP port\n"},
        BadInfo{"PortZero", 1, "127.0.0.1 0", "// gg_dcc8_handle_info() invalid IP port\n"},
        BadInfo{"LongAddress", 1, "12345678901234567 80",
                "// gg_dcc8_handle_info() invalid ip len\n"},
        BadInfo{"RelayWithoutProxy", 2, "GG77CH9358",
                "// gg_dcc8_handle_info() no proxy address\n"},
        BadInfo{"UnknownType", 3, "x",
                "// gg_dcc8_handle_info() invalid type, neither GG_DCC7_TYPE_P2P nor "
                "GG_DCC7_TYPE_SERVER\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dcc8Packets, InformationOfAnotherTransferOrAccountIsIgnored) {
    gg_dcc8* rec = offered(77);
    // The text x would raise error 10 if it were read, as it has no space before a port, so
    // GG_EVENT_NONE shows the packet was dropped earlier. The three packets differ from a matching
    // one in the id, the account and the length.
    EXPECT_EQ(handle(GG_DCC7_INFO, encodeDcc7Info(kSender, 1, 78, "x", nullptr))->type,
              GG_EVENT_NONE);
    EXPECT_EQ(handle(GG_DCC7_INFO, encodeDcc7Info(3003, 1, 77, "x", nullptr))->type, GG_EVENT_NONE);
    EXPECT_EQ(
        handle(GG_DCC7_INFO, encodeDcc7Info(kSender, 1, 77, "x", nullptr).substr(0, 79))->type,
        GG_EVENT_NONE);
    EXPECT_EQ(session_->dcc8, rec);
    EXPECT_FALSE(DebugLines::has("// gg_dcc8_handle_info() passive connection\n"));
}

TEST_F(Dcc8Packets, InformationAfterTheThreadStartedChangesNothing) {
    gg_dcc8* rec = offered();
    // Set by hand, as no thread is started here, and cleared at the end because TearDown still has
    // to free the record.
    rec->busy = true;
    EXPECT_EQ(
        handle(GG_DCC7_INFO, encodeDcc7Info(kSender, 1, rec->id, "127.0.0.1 1", nullptr))->type,
        GG_EVENT_NONE);
    EXPECT_TRUE(
        DebugLines::has("// gg_dcc8_handle_info() already connected, no more info needed\n"));
    EXPECT_EQ(rec->remote_port, 0);
    EXPECT_TRUE(nothingSent());
    rec->busy = false;
}

TEST_F(Dcc8Packets, FailedDirectConnectionAsksForTheRelay) {
    gg_dcc8* rec = offered(123);
    // Nobody listens on this port, so the connection is refused. The failure reaches the owner as
    // no event at all; it leads to rec->relay and a type 2 packet naming the id, GG123 for 123.
    uint16_t closed = freePort();
    const std::string text = "127.0.0.1 " + std::to_string(closed);
    EXPECT_EQ(handle(GG_DCC7_INFO, encodeDcc7Info(kSender, 1, 123, text.c_str(), nullptr))->type,
              GG_EVENT_NONE);
    EXPECT_TRUE(DebugLines::has("// gg_dcc8_handle_info() passive connection to " + text + "\n"));
    EXPECT_TRUE(DebugLines::has("// gg_dcc8_handle_info() sending relay connection request\n"));
    EXPECT_TRUE(rec->relay);
    const sim::Frame f = sent();
    EXPECT_EQ(f.type, GG_DCC7_INFO);
    EXPECT_EQ(f.body, encodeDcc7Info(kSender, 2, 123, "GG123CH9358", nullptr));
}

// What a side without an address announces must fail at once wherever it is tried, even
// where something listens on its port 1550 (the default first port for transfers): the
// peer then asks for the relay instead of identifying itself to a stranger.
TEST_F(Dcc8Packets, TheDefaultInformationReachesNoListenerOnItsPort) {
    // Does not need to accept: the system completes connections to a listening socket by itself,
    // so an attempt that reached it would succeed and no relay request would follow. It stays open
    // until the packet has been handled.
    const int listener = net::tcpSocket();
    if (net::bindTo(listener, net::kLoopback, 1550) != 0 || net::listenOn(listener, 1) != 0) {
        net::closeSocket(listener);
        GTEST_SKIP() << "port 1550 is used by something else here";
    }
    gg_dcc8* rec = offered(124);
    EXPECT_EQ(
        handle(GG_DCC7_INFO, encodeDcc7Info(kSender, 1, 124, gg_dcc8_default_info, nullptr))->type,
        GG_EVENT_NONE);
    net::closeSocket(listener);
    EXPECT_TRUE(DebugLines::has("// gg_dcc8_handle_info() sending relay connection request\n"));
    EXPECT_TRUE(rec->relay);
}

TEST_F(Dcc8Packets, ListenerSearchStartsAt4137AndSkipsPortsInUse) {
    int held[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        held[i] = net::tcpSocket();
        if (net::bindTo(held[i], net::kLoopback, static_cast<uint16_t>(4137 + i)) != 0 ||
            net::listenOn(held[i], 1) != 0) {
            for (int s : held) {
                if (s >= 0) net::closeSocket(s);
            }
            GTEST_SKIP() << "ports 4137-4138 are used by something else here";
        }
    }
    session_->client_addr = net::kLoopback;
    // Zero leaves the choice of port to the library, which then tries upwards from 4137; with two
    // ports held the third try, 4139, succeeds.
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
    // The text starts after the account, the type and the id, 4 + 4 + 8 = 16 bytes; 15 is its 14
    // characters and the terminator.
    EXPECT_EQ(f.body.substr(16, 15), std::string("127.0.0.1 4139\0", 15));
    for (int s : held) net::closeSocket(s);
}

TEST_F(Dcc8Packets, MismatchingIdFailsTheIdentification) {
    gg_dcc8* rec = offered(0x4142434445464748ull);
    int pair[2];
    ASSERT_EQ(net::socketPair(pair), 0);
    rec->fd = pair[0];
    rec->file = std::tmpfile();
    // The id travels low byte first: 0x41 to 0x48 are A to H, so the right bytes are HGFEDCBA and
    // only the last one sent is wrong. Sent ahead of the call, they wait in the socket, and no
    // second thread is needed.
    net::sendSome(pair[1], "HGFEDCBX", 8);  // the connecting side's id arrives first here
    rec->listened = true;
    // Releases the record on failure too, so rec must not be used after this.
    EXPECT_EQ(gg_dcc8_get_file_buffer(rec), 1);
    EXPECT_TRUE(DebugLines::has("// gg_dcc8_send_and_recv_id() could not read id\n"));
    EXPECT_EQ(session_->dcc8, nullptr);
    net::closeSocket(pair[1]);
}

TEST_F(Dcc8Packets, RecordWithoutFileFailsAfterIdentification) {
    gg_dcc8* rec = offered(0x4142434445464748ull);
    int pair[2];
    ASSERT_EQ(net::socketPair(pair), 0);
    rec->fd = pair[0];
    // The relay way exchanges 12-byte greetings in place of the 8-byte id. rec->file stays unset,
    // so what fails is the step after the greeting, and the test can still read the greeting the
    // session sent.
    rec->relay = true;
    const std::string greeting = encodeRelayGreeting(rec->id);
    net::sendSome(pair[1], greeting.data(), greeting.size());
    EXPECT_EQ(gg_dcc8_get_file_buffer(rec), 1);
    EXPECT_TRUE(DebugLines::has("// gg_dcc8_get_file() could not create file\n"));
    char got[12];
    ASSERT_EQ(net::recvSome(pair[1], got, 12), 12);
    EXPECT_EQ(std::string(got, 12), greeting);
    net::closeSocket(pair[1]);
}

}  // namespace
}  // namespace plover::test
