// The transfer-control handlers on one session whose server end is a socket of the test:
// what each packet does to the current record, the events, the debug lines and the bytes
// sent back.
#include <cstring>

#include "packets_fixture.h"

namespace plover::test {
namespace {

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

class Dcc8Refusal : public Dcc8Packets, public ::testing::WithParamInterface<bool> {};

TEST_P(Dcc8Refusal, EndsOnlyTheTransferItNames) {
    // With no transfer at all a refusal names none of ours: nobody is told of it.
    EXPECT_EQ(handle(GG_DCC7_REJECT, encodeDcc7Reject(kSender, 9, 3))->type, GG_EVENT_NONE);
    const std::string path = platform::makeTempDirectory("plover-dcc8");
    writeFile(path + "/f", "12345");
    ASSERT_EQ(gg_dcc8_send_file(session_, (path + "/f").c_str(), "f", kSender), 0);
    EXPECT_EQ(sent().body, encodeDcc7IdRequest(4));
    // A reply of another kind is not ours; ours makes the offer.
    handle(GG_DCC7_ID_REPLY, std::string("\x05\0\0\0\x09\0\0\0\0\0\0\0", 12));
    EXPECT_TRUE(nothingSent());
    handle(GG_DCC7_ID_REPLY, std::string("\x04\0\0\0\x09\0\0\0\0\0\0\0", 12));
    const sim::Frame offer = sent();
    EXPECT_EQ(offer.type, GG_DCC7_NEW);
    EXPECT_EQ(offer.body, encodeDcc7New(9, kReceiver, kSender, 4, "f", 5));

    gg_dcc8* rec = session_->dcc8;
    rec->start_thread = threads_.starter();
    ASSERT_TRUE(gg_dcc8_start_negotiation(rec));
    EXPECT_EQ(handle(GG_DCC7_REJECT, encodeDcc7Reject(kSender, 8, 2))->type, GG_EVENT_NONE);
    EXPECT_EQ(handle(GG_DCC7_REJECT, encodeDcc7Reject(3003, 9, 2))->type, GG_EVENT_NONE);
    ASSERT_EQ(session_->dcc8, rec);
    // The first word is the other side's number when the server rewrites it and our own
    // when it forwards the packet as it was sent: either names this transfer.
    EventPtr e = handle(GG_DCC7_REJECT, encodeDcc7Reject(GetParam() ? kSender : kReceiver, 9, 6));
    EXPECT_EQ(e->type, GG_EVENT_DCC7_REJECT);
    EXPECT_EQ(e->event.dcc7_reject.reason, 6u);
    // The offer's negotiation ends with it and releases the record.
    threads_.join();
    EXPECT_EQ(threads_.results(), (std::vector<int>{1}));
    EXPECT_EQ(session_->dcc8, nullptr);
    platform::removeTree(path);
}

INSTANTIATE_TEST_SUITE_P(FirstWord, Dcc8Refusal, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Rewritten" : "AsSent"; });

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

// An accepted offer's negotiation on a thread of the test, for the information it gets.
struct Negotiation {
    const char* name;
    int listenAfterMs;  // the peer's port starts listening this long after its announcement
                        // (-1: never)
    bool connects;      // true: a direct connection; false: the relay is asked for
};

class Dcc8Negotiation : public Dcc8Packets, public ::testing::WithParamInterface<Negotiation> {};

TEST_P(Dcc8Negotiation, RefusedPortIsTriedAgainUntilTheConnectTimeLimitThenTheRelay) {
    const Negotiation& c = GetParam();
    gg_dcc8_connect_timeout = 1500;
    gg_dcc8* rec = offered(123);
    rec->start_thread = threads_.starter();
    rec->accept_sent = true;  // the offer is taken as accepted: only its information is looked at
    int kind = -1;
    rec->on_connected = [&](gg_dcc8*, int k, uint32_t, uint16_t) { kind = k; };
    ASSERT_TRUE(gg_dcc8_start_negotiation(rec));
    // The peer announces a port it has bound but does not listen on yet (it asks the relay
    // server before it listens): the first connect is refused.
    const int peer = net::tcpSocket();
    ASSERT_EQ(net::bindTo(peer, net::kLoopback, 0), 0);
    uint16_t port = 0;
    net::localEndpoint(peer, nullptr, &port);
    const std::string text = "127.0.0.1 " + std::to_string(port);
    EXPECT_EQ(handle(GG_DCC7_INFO, encodeDcc7Info(kSender, 1, 123, text.c_str(), nullptr))->type,
              GG_EVENT_NONE);
    if (c.listenAfterMs >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.listenAfterMs));
        ASSERT_EQ(net::listenOn(peer, 1), 0);
    }
    if (c.connects) {
        const int accepted = net::acceptFrom(peer);
        ASSERT_GE(accepted, 0);
        net::closeSocket(accepted);  // the identification fails: the test ends there
    }
    threads_.join();
    net::closeSocket(peer);
    EXPECT_TRUE(DebugLines::has("// gg_dcc8_handle_info() passive connection to " + text + "\n"));
    if (c.connects) {
        EXPECT_EQ(kind, 1);
        return;
    }
    EXPECT_EQ(kind, -1);
    EXPECT_TRUE(DebugLines::has("// gg_dcc8_handle_info() sending relay connection request\n"));
    const sim::Frame f = sent();
    EXPECT_EQ(f.type, GG_DCC7_INFO);
    EXPECT_EQ(f.body, encodeDcc7Info(kSender, 2, 123, "GG123CH9358", nullptr));
    // No proxy could be had (no relay server here): the peer is told the transfer ended.
    EXPECT_EQ(sent().body, encodeDcc7Reject(kSender, 123, 2));
}

INSTANTIATE_TEST_SUITE_P(Peers, Dcc8Negotiation,
                         ::testing::Values(Negotiation{"ListensLate", 600, true},
                                           Negotiation{"NeverListens", -1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A receiver that resumes a broken transfer asks for the file from an offset: the sender
// sends from that byte and counts its progress from there.
TEST_F(Dcc8Packets, SenderStartsAtTheOffsetTheAcceptanceAsksFor) {
    const std::string path = platform::makeTempDirectory("plover-dcc8");
    const std::string bytes = patternBytes(5000);
    writeFile(path + "/f", bytes);
    ASSERT_EQ(gg_dcc8_send_file(session_, (path + "/f").c_str(), "f", kSender), 0);
    gg_dcc8* rec = session_->dcc8;
    rec->start_thread = threads_.starter();
    static std::atomic<uint32_t> firstDone{0};
    firstDone = 0;
    rec->callback = [](gg_dcc8*, uint32_t done, uint32_t) {
        uint32_t none = 0;
        firstDone.compare_exchange_strong(none, done);
    };
    ASSERT_TRUE(gg_dcc8_start_negotiation(rec));
    handle(GG_DCC7_ID_REPLY, std::string("\x04\0\0\0\x09\0\0\0\0\0\0\0", 12));
    std::string accept = encodeDcc7Accept(kReceiver, 9);
    accept[12] = static_cast<char>(3000 & 0xff);  // the offset
    accept[13] = static_cast<char>(3000 >> 8);
    EXPECT_EQ(handle(GG_DCC7_ACCEPT, accept)->type, GG_EVENT_DCC7_ACCEPT);
    gg_dcc8_accepted(rec);
    const int listener = net::tcpSocket();
    ASSERT_EQ(net::bindTo(listener, net::kLoopback, 0), 0);
    ASSERT_EQ(net::listenOn(listener, 1), 0);
    uint16_t port = 0;
    net::localEndpoint(listener, nullptr, &port);
    const std::string text = "127.0.0.1 " + std::to_string(port);
    handle(GG_DCC7_INFO, encodeDcc7Info(kSender, 1, 9, text.c_str(), nullptr));
    ASSERT_EQ(net::waitReadable(listener, 5000), 1);
    const int peer = net::acceptFrom(listener);
    ASSERT_GE(peer, 0);
    net::setReceiveTimeout(peer, 5000);
    char id[8];
    ASSERT_EQ(net::recvSome(peer, id, 8), 8);
    ASSERT_EQ(net::sendSome(peer, id, 8), 8);
    std::string got;
    char buffer[4096];
    for (long n; (n = net::recvSome(peer, buffer, sizeof buffer)) > 0;) got.append(buffer, n);
    threads_.join();
    EXPECT_EQ(threads_.results(), (std::vector<int>{0}));
    EXPECT_TRUE(got == bytes.substr(3000)) << got.size() << " bytes";
    EXPECT_GE(firstDone.load(), 3000u);
    net::closeSocket(peer);
    net::closeSocket(listener);
    platform::removeTree(path);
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
