// Rules of the transfer code that a small slip would break without any other test
// noticing: the bytes of the identification, which packets are acted on once the transfer
// has a connection, the received file's write and flush, cancelling a transfer whose peer
// went silent, the listener's bind address, and a name too long for the record. One
// session whose server end is a socket of the test; the peer of a transfer connection is
// the test itself, written from the byte streams, sharing nothing with the transfer code.
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>

#include "transfer/packets.h"
#include "transfer_fixture.h"

namespace plover::test {
namespace {

using EventPtr = std::unique_ptr<gg_event, decltype(&gg_event_free)>;
using std::chrono::milliseconds;

constexpr uint64_t kId = 0x0102030405060708ull;
// kId as the 8 bytes of the identification: little-endian.
const std::string kIdBytes("\x08\x07\x06\x05\x04\x03\x02\x01", 8);

bool writeAllTo(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        const long n = net::sendSome(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

std::string readExactly(int fd, size_t n) {
    std::string out(n, '\0');
    size_t at = 0;
    while (at < n) {
        const long got = net::recvSome(fd, out.data() + at, n - at);
        if (got <= 0) break;
        at += static_cast<size_t>(got);
    }
    out.resize(at);
    return out;
}

// The info text of a GG_DCC7_INFO body (32 bytes at offset 16, up to the first NUL).
std::string infoText(const std::string& body) {
    const std::string field = body.substr(16, 32);
    return field.substr(0, field.find('\0'));
}

class Dcc8Pins : public ::testing::Test {
  protected:
    void SetUp() override {
        gg_dcc8_settings_reset();
        gg_relay_host = "";
        session_ = gg_session_new();
        ASSERT_TRUE(session_);
        int pair[2];
        ASSERT_EQ(net::socketPair(pair), 0);
        session_->fd = pair[0];
        session_->state = GG_STATE_CONNECTED;
        session_->uin = kReceiver;
        server_ = pair[1];
        net::setReceiveTimeout(server_, 2000);
        dir_ = platform::makeTempDirectory("plover-dcc8-pins");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        gg_dcc8_cancel_current(session_);  // a negotiation still waiting ends
        threads_.join();
        if (session_->dcc8) gg_dcc8_free(session_->dcc8);
        gg_free_session(session_);
        net::closeSocket(server_);
        if (peer_ >= 0) net::closeSocket(peer_);
        gg_dcc8_settings_reset();
        platform::removeTree(dir_);
    }

    EventPtr handle(uint32_t type, const std::string& body) {
        EventPtr e(gg_event_new(), &gg_event_free);
        std::unique_ptr<char[]> copy(new char[body.size() + 1]);
        std::memcpy(copy.get(), body.data(), body.size());
        EXPECT_EQ(gg_dcc8_handle_packet(session_, type, copy.get(), body.size(), e.get()), 0);
        return e;
    }
    sim::Frame sent() {
        sim::Connection c(server_);
        sim::Frame f;
        EXPECT_TRUE(c.recvFrame(&f)) << "nothing was sent";
        return f;
    }
    bool nothingSent() { return net::waitReadable(server_, 50) == 0; }

    gg_dcc8* offered(uint64_t id, uint32_t size) {
        EventPtr e = handle(GG_DCC7_NEW, encodeDcc7New(id, kSender, kReceiver, 4, "a.bin", size));
        EXPECT_EQ(e->type, GG_EVENT_DCC7_NEW);
        return session_->dcc8;
    }
    // An outgoing offer of `bytes` under `name`, its id request answered with `id`; the
    // offer it sent is in *offer.
    gg_dcc8* outgoing(const std::string& bytes, const std::string& name, uint64_t id,
                      sim::Frame* offer = nullptr) {
        const std::string path = dir_ + "/sent.bin";
        writeFile(path, bytes);
        EXPECT_EQ(gg_dcc8_send_file(session_, path.c_str(), name.c_str(), kSender), 0);
        EXPECT_EQ(sent().type, GG_DCC7_ID_REQUEST);
        std::string reply("\x04\0\0\0", 4);
        for (int i = 0; i < 8; ++i) reply += static_cast<char>(id >> (8 * i));
        handle(GG_DCC7_ID_REPLY, reply);
        const sim::Frame f = sent();
        EXPECT_EQ(f.type, GG_DCC7_NEW);
        if (offer) *offer = f;
        return session_->dcc8;
    }
    // The record's negotiation on a thread of the test.
    void negotiate(gg_dcc8* rec) {
        rec->start_thread = threads_.starter();
        EXPECT_TRUE(gg_dcc8_start_negotiation(rec));
    }
    // Gives the record one end of a connected pair; the test keeps the other (peer_).
    void connect(gg_dcc8* rec) {
        int pair[2];
        ASSERT_EQ(net::socketPair(pair), 0);
        rec->fd = pair[0];
        peer_ = pair[1];
        net::setReceiveTimeout(peer_, 5000);
    }
    // Runs the record's transfer thread; the future holds its result.
    std::future<int> run(gg_dcc8* rec) {
        return std::async(std::launch::async,
                          rec->incoming ? gg_dcc8_get_file_buffer : gg_dcc8_send_file_buffer, rec);
    }
    // The peer's side of a direct connection to our listener: the id first, then its echo.
    void identifyAsConnectingPeer() {
        ASSERT_TRUE(writeAllTo(peer_, kIdBytes));
        ASSERT_EQ(readExactly(peer_, 8), kIdBytes);
    }

    DebugLines debug_;
    gg_session* session_ = nullptr;
    int server_ = -1;
    int peer_ = -1;
    std::string dir_;
    TestThreads threads_;
};

// The transfer id travels little-endian in each of the three openings of the stream.
struct Opening {
    const char* name;
    bool listened;  // we accepted the connection: the peer names the transfer first
    bool relay;
    std::string weSend;  // what the peer must read from us
};
void PrintTo(const Opening& c, std::ostream* os) {
    *os << c.name;
}

class Dcc8Openings : public Dcc8Pins, public ::testing::WithParamInterface<Opening> {};

TEST_P(Dcc8Openings, IdentificationCarriesTheIdLittleEndian) {
    const Opening& o = GetParam();
    gg_dcc8* rec = offered(kId, 3);
    const std::string path = dir_ + "/got.bin";
    rec->file = platform::openFile(path, "wb");
    rec->listened = o.listened;
    rec->relay = o.relay;
    connect(rec);
    std::future<int> result = run(rec);
    if (o.listened) {
        ASSERT_TRUE(writeAllTo(peer_, kIdBytes));
        EXPECT_EQ(readExactly(peer_, 8), o.weSend);
    } else {
        EXPECT_EQ(readExactly(peer_, o.weSend.size()), o.weSend);
        ASSERT_TRUE(writeAllTo(peer_, o.weSend));
    }
    ASSERT_TRUE(writeAllTo(peer_, "abc"));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(readFile(path), "abc");
}

INSTANTIATE_TEST_SUITE_P(Streams, Dcc8Openings,
                         ::testing::Values(Opening{"WeConnected", false, false, kIdBytes},
                                           Opening{"WeListened", true, false, kIdBytes},
                                           Opening{"ThroughTheRelay", false, true,
                                                   std::string("\xBE\xBA\xDE\xC0", 4) + kIdBytes}),
                         [](const auto& info) { return std::string(info.param.name); });

// A refusal that comes once the transfer has its connection (here: our connect to the
// sender's announcement) leaves the record to its thread, which finishes the file.
TEST_F(Dcc8Pins, RefusalAfterTheConnectionLeavesTheTransferRunning) {
    gg_dcc8* rec = offered(kId, 5);
    const std::string path = dir_ + "/got.bin";
    rec->file = platform::openFile(path, "wb");
    rec->start_thread = threads_.starter();
    rec->accept_sent = true;  // taken as accepted: only its information is looked at
    ASSERT_TRUE(gg_dcc8_start_negotiation(rec));
    const int listener = net::tcpSocket();
    uint16_t port = 0;
    ASSERT_EQ(net::bindTo(listener, net::kLoopback, 0), 0);
    ASSERT_EQ(net::listenOn(listener, 1), 0);
    ASSERT_EQ(net::localEndpoint(listener, nullptr, &port), 0);
    const std::string text = "127.0.0.1 " + std::to_string(port);
    ASSERT_EQ(handle(GG_DCC7_INFO, encodeDcc7Info(kSender, 1, kId, text.c_str(), nullptr))->type,
              GG_EVENT_NONE);
    peer_ = net::acceptFrom(listener);
    net::closeSocket(listener);
    ASSERT_GE(peer_, 0);
    net::setReceiveTimeout(peer_, 5000);
    // The negotiation marks the connection made before it identifies.
    EXPECT_EQ(readExactly(peer_, 8), kIdBytes);
    ASSERT_TRUE(rec->connected);

    EXPECT_EQ(handle(GG_DCC7_REJECT, encodeDcc7Reject(kSender, kId, 2))->type, GG_EVENT_NONE);
    EXPECT_EQ(session_->dcc8, rec);

    ASSERT_TRUE(writeAllTo(peer_, kIdBytes));
    ASSERT_TRUE(writeAllTo(peer_, "12345"));
    threads_.join();
    EXPECT_EQ(threads_.results(), std::vector<int>{0});
    EXPECT_EQ(readFile(path), "12345");
    EXPECT_EQ(session_->dcc8, nullptr);
}

// Our offer is answered once and accepted by its own id only.
TEST_F(Dcc8Pins, OnlyTheFirstIdReplyAndTheAcceptanceOfOurIdCount) {
    gg_dcc8* rec = outgoing("12345", "f", 9);
    negotiate(rec);
    handle(GG_DCC7_ID_REPLY, std::string("\x04\0\0\0\x0a\0\0\0\0\0\0\0", 12));
    EXPECT_TRUE(nothingSent()) << "a second offer";
    EXPECT_EQ(rec->id, 9u);

    EXPECT_EQ(handle(GG_DCC7_ACCEPT, encodeDcc7Accept(kReceiver, 8))->type, GG_EVENT_NONE);
    EXPECT_TRUE(nothingSent());
    EXPECT_EQ(handle(GG_DCC7_ACCEPT, encodeDcc7Accept(kReceiver, 10))->type, GG_EVENT_NONE);
    EXPECT_TRUE(nothingSent());

    // Ours: without an address of our own we announce the default text.
    EventPtr e = handle(GG_DCC7_ACCEPT, encodeDcc7Accept(kReceiver, 9));
    EXPECT_EQ(e->type, GG_EVENT_DCC7_ACCEPT);
    gg_dcc8_accepted(rec);
    const sim::Frame info = sent();
    EXPECT_EQ(info.type, GG_DCC7_INFO);
    EXPECT_EQ(infoText(info.body), gg_dcc8_default_info);
}

// Both sides reachable: the receiver accepted without announcing, so it waits for our
// announcement. We listen, announce our own address, and connect to the receiver's when it
// comes (a receiver with an address listens on our announcement and never connects).
TEST_F(Dcc8Pins, AcceptedWithoutAnAnnouncementWeAnnounceOursAndConnectToTheirs) {
    // The receiver's listener, first, so that our own port cannot be the same.
    const int listener = net::tcpSocket();
    uint16_t port = 0;
    ASSERT_EQ(net::bindTo(listener, net::kLoopback, 0), 0);
    ASSERT_EQ(net::listenOn(listener, 1), 0);
    ASSERT_EQ(net::localEndpoint(listener, nullptr, &port), 0);
    session_->client_addr = net::kLoopback;
    session_->client_port = freePort();
    negotiate(outgoing("12345", "f", 9));
    EXPECT_EQ(handle(GG_DCC7_ACCEPT, encodeDcc7Accept(kReceiver, 9))->type, GG_EVENT_DCC7_ACCEPT);
    gg_dcc8_accepted(session_->dcc8);
    const sim::Frame info = sent();
    ASSERT_EQ(info.type, GG_DCC7_INFO);
    EXPECT_EQ(infoText(info.body).rfind("127.0.0.1 ", 0), 0u) << infoText(info.body);

    const std::string theirs = "127.0.0.1 " + std::to_string(port);
    EXPECT_EQ(handle(GG_DCC7_INFO, encodeDcc7Info(kSender, 1, 9, theirs.c_str(), nullptr))->type,
              GG_EVENT_NONE);
    EXPECT_TRUE(net::waitReadable(listener, 2000) > 0) << "no connection to the receiver";
    EXPECT_TRUE(nothingSent()) << "announced again";
    const int accepted = net::acceptFrom(listener);
    ASSERT_GE(accepted, 0);
    net::closeSocket(accepted);  // the identification fails: the test ends there
    threads_.join();
    net::closeSocket(listener);
}

// Where the received bytes cannot be stored, or the stream cannot be flushed, the
// transfer fails: no final report, the failure line, a failed outcome.
struct Refusal {
    const char* name;
    const char* device;  // opened "r+b"; null: a read-only stream of a plain file
    uint32_t size;
};
void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

class Dcc8StoreFailures : public Dcc8Pins, public ::testing::WithParamInterface<Refusal> {};

std::atomic<int> finalReports{0};
std::atomic<int> endedAs{-1};

TEST_P(Dcc8StoreFailures, FailTheTransfer) {
    const Refusal& c = GetParam();
    FILE* file = nullptr;
    if (c.device) {
        file = std::fopen(c.device, "r+b");
        if (!file) GTEST_SKIP() << c.device << " is not here";
    } else {
        writeFile(dir_ + "/read-only.bin", "old");
        file = platform::openFile(dir_ + "/read-only.bin", "rb");
        ASSERT_TRUE(file);
    }
    gg_dcc8* rec = offered(kId, c.size);
    rec->file = file;
    rec->listened = true;
    finalReports = 0;
    endedAs = -1;
    rec->callback = [](gg_dcc8*, uint32_t done, uint32_t total) {
        if (done == total) ++finalReports;
    };
    rec->on_free = [](gg_dcc8*, gg_dcc8_outcome_t outcome) { endedAs = outcome; };
    connect(rec);
    std::future<int> result = run(rec);
    identifyAsConnectingPeer();
    // The receiver may stop reading before all of it; what it does not take is dropped.
    std::thread feeder([&, fd = peer_] { writeAllTo(fd, patternBytes(c.size)); });
    const bool ended = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    net::shutdownBoth(peer_);
    feeder.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(result.get(), 1);
    EXPECT_EQ(finalReports, 0);
    EXPECT_EQ(endedAs, GG_DCC8_FAILED);
    EXPECT_TRUE(DebugLines::has("// gg_dcc8_get_file() writing the file failed\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, Dcc8StoreFailures,
    ::testing::Values(Refusal{"WriteRefused", nullptr, 5},
                      // Small enough for the stream's buffer: only the flush can fail.
                      Refusal{"FlushRefused", "/dev/full", 100},
                      Refusal{"DeviceFullWhileWriting", "/dev/full", 256 * 1024}),
    [](const auto& info) { return std::string(info.param.name); });

// The receiver reports each 1024-byte piece once the file holds it, off the multiples of
// 102,400 bytes, and the end only when every byte is on disk.
std::vector<uint32_t> reports;
long long onDiskAtTheEnd = -1;
std::string receivedPath;

TEST_F(Dcc8Pins, ReceiverReportsPiecesAndTheEndOnlyOnceTheFileHoldsThem) {
    constexpr uint32_t kSize = 102400 + 500;
    gg_dcc8* rec = offered(kId, kSize);
    receivedPath = dir_ + "/got.bin";
    rec->file = platform::openFile(receivedPath, "wb");
    rec->listened = true;
    reports.clear();
    onDiskAtTheEnd = -1;
    rec->callback = [](gg_dcc8*, uint32_t done, uint32_t total) {
        reports.push_back(done);
        if (done == total) onDiskAtTheEnd = platform::fileSize(receivedPath);
    };
    connect(rec);
    std::future<int> result = run(rec);
    identifyAsConnectingPeer();
    // In uneven writes, so that what one receive returns ends inside a piece.
    const std::string bytes = patternBytes(kSize);
    for (size_t at = 0; at < bytes.size(); at += 1500) {
        ASSERT_TRUE(writeAllTo(peer_, bytes.substr(at, 1500)));
    }
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    std::vector<uint32_t> expected;
    for (uint32_t end = 1024; end < kSize; end += 1024) {
        if (end != 102400) expected.push_back(end);
    }
    expected.push_back(kSize);
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(onDiskAtTheEnd, kSize);
    EXPECT_TRUE(readFile(receivedPath) == bytes);
}

// A peer that connects and never names the transfer ends it at the negotiation's time
// limit, not never.
TEST_F(Dcc8Pins, PeerThatNeverIdentifiesEndsAtTheTimeLimit) {
    gg_dcc8_negotiation_timeout = 300;
    gg_dcc8* rec = offered(kId, 5);
    rec->file = platform::openFile(dir_ + "/got.bin", "wb");
    rec->listened = true;
    connect(rec);
    std::future<int> result = run(rec);
    const bool ended = result.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    if (!ended) net::shutdownBoth(peer_);  // releases the thread for the test's end
    EXPECT_TRUE(ended);
    EXPECT_NE(result.get(), 0);
    EXPECT_TRUE(DebugLines::has("// gg_dcc8_send_and_recv_id() could not read id\n"));
}

// Cancel reaches a thread blocked on a peer that sends nothing (receiving) or reads
// Cancel reaches a thread blocked on a peer that sends nothing (receiving) or reads
// nothing (sending): the connection is shut down, the thread ends at once.
class Dcc8SilentPeer : public Dcc8Pins, public ::testing::WithParamInterface<bool> {};

TEST_P(Dcc8SilentPeer, CancelEndsTheThreadPromptly) {
    const bool receiving = GetParam();
    gg_dcc8* rec;
    if (receiving) {
        rec = offered(kId, 1u << 20);
        rec->file = platform::openFile(dir_ + "/got.bin", "wb");
    } else {
        // More than the sockets on the way can hold.
        rec = outgoing(std::string(16u << 20, 'x'), "f", kId);
    }
    rec->listened = true;
    connect(rec);
    std::future<int> result = run(rec);
    identifyAsConnectingPeer();
    if (receiving) {
        ASSERT_TRUE(writeAllTo(peer_, "some"));
    }
    EXPECT_EQ(result.wait_for(milliseconds(300)), std::future_status::timeout);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(gg_dcc8_cancel_current(session_));
    const bool ended = result.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - start;
    if (!ended) net::shutdownBoth(peer_);  // releases the thread for the test's end
    EXPECT_TRUE(ended);
    EXPECT_EQ(result.get(), 1);
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(session_->dcc8, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Directions, Dcc8SilentPeer, ::testing::Values(true, false),
                         [](const auto& info) {
                             return std::string(info.param ? "Receiving" : "Sending");
                         });

// With no listen address set, a listener announced on loopback binds to that address
// only; one announced elsewhere binds to every address (the announced one may be a
// router's, not this machine's).
struct Bind {
    const char* name;
    const char* announced;
    const char* bound;
};
void PrintTo(const Bind& c, std::ostream* os) {
    *os << c.name;
}

class Dcc8ListenerBind : public Dcc8Pins, public ::testing::WithParamInterface<Bind> {};

TEST_P(Dcc8ListenerBind, FollowsTheAnnouncedAddress) {
    const Bind& b = GetParam();
    uint32_t announced = 0, bound = 0;
    ASSERT_TRUE(net::parseAddress(b.announced, &announced));
    ASSERT_TRUE(net::parseAddress(b.bound, &bound));
    ASSERT_EQ(gg_dcc8_listen_address, 0u);
    session_->client_addr = announced;
    session_->client_port = freePort();
    gg_dcc8* rec = offered(kId, 5);
    ASSERT_EQ(gg_dcc8_listen(rec), 0);
    uint32_t address = 1;
    ASSERT_EQ(net::localEndpoint(rec->listen_fd, &address, nullptr), 0);
    EXPECT_EQ(address, bound);
    gg_dcc8_free(rec);  // the listener closes at once
    const sim::Frame f = sent();
    EXPECT_EQ(infoText(f.body), std::string(b.announced) + " " +
                                    std::to_string(static_cast<int>(session_->client_port)));
}

INSTANTIATE_TEST_SUITE_P(Addresses, Dcc8ListenerBind,
                         ::testing::Values(Bind{"Loopback", "127.0.0.1", "127.0.0.1"},
                                           Bind{"OtherLoopback", "127.0.0.2", "127.0.0.2"},
                                           Bind{"Elsewhere", "192.0.2.1", "0.0.0.0"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A name of 255 characters or more is cut to 255 in the record and in the offer's field.
class Dcc8LongNames : public Dcc8Pins, public ::testing::WithParamInterface<size_t> {};

TEST_P(Dcc8LongNames, AreCutToTheField) {
    sim::Frame offer;
    gg_dcc8* rec = outgoing("12345", std::string(GetParam(), 'n'), 9, &offer);
    EXPECT_EQ(std::string(rec->filename), std::string(255, 'n'));
    ASSERT_EQ(offer.body.size(), 303u);
    EXPECT_EQ(offer.body.substr(20, 255), std::string(255, 'n'));
}

INSTANTIATE_TEST_SUITE_P(Lengths, Dcc8LongNames, ::testing::Values(255, 256, 300, 4096));

}  // namespace
}  // namespace plover::test
