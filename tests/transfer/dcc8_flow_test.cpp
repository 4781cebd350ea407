// Whole transfers between two sessions on the simulated network: the four ways two sides
// meet (direct either way, or through the relay proxy), refusals, busy offers, cancel, a
// peer that never connects, and the data loop's rules.
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>

#include "transfer_fixture.h"

namespace plover::test {
namespace {

// Which sides have an address of their own.
struct Meeting {
    const char* name;
    bool senderAddress;
    bool receiverAddress;
    int senderKind;  // connection kind each side reports (GG_EVENT_DCC7_CONNECTED)
    int receiverKind;
    bool relayUnknown = false;  // the relay server's name does not resolve
};

class Meetings : public TransferNet, public ::testing::WithParamInterface<Meeting> {};

TEST_P(Meetings, FileArrivesWholeAndBothRecordsAreReleased) {
    const Meeting& m = GetParam();
    startRelay();
    if (m.relayUnknown) {
        gg_relay_host = "relay.unknown";
        gg_relay_resolver = [](const char*, uint32_t*) { return false; };
    }
    loginBoth();
    if (m.senderAddress) sender_->client_addr = net::kLoopback, sender_->client_port = freePort();
    if (m.receiverAddress) {
        receiver_->client_addr = net::kLoopback;
        receiver_->client_port = freePort();
    }
    acceptOffers();
    const std::string bytes = patternBytes(300 * 1024 + 17);
    offer(bytes);
    ASSERT_TRUE(drive([&] { return threads_.results().size() == 2; }, 30000));
    threads_.join();
    EXPECT_EQ(threads_.results(), (std::vector<int>{0, 0}));
    EXPECT_TRUE(readFile(gotPath_) == bytes);
    EXPECT_EQ(kinds_[0], m.senderKind);
    EXPECT_EQ(kinds_[1], m.receiverKind);
    EXPECT_EQ(sender_->dcc8, nullptr);
    EXPECT_EQ(receiver_->dcc8, nullptr);
    // The proxy counts a pair once both of its threads have seen their side end, which
    // may come a little after both transfers reported.
    const int relayed = m.senderKind == 2 ? 1 : 0;
    EXPECT_TRUE(drive([&] { return proxy_.pairsCompleted() >= relayed; }));
    EXPECT_EQ(proxy_.pairsCompleted(), relayed);
    EXPECT_EQ(relay_.queries().empty(), m.relayUnknown);
    // Every announcement went with a relay query pair (kind 8, then kind 1).
    for (const auto& q : relay_.queries()) {
        EXPECT_EQ(q.type, 10u);
        EXPECT_EQ(q.length, 20u);
        EXPECT_EQ(q.last, 2u);
        EXPECT_TRUE(q.kind == 8 || q.kind == 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    AddressCombinations, Meetings,
    ::testing::Values(Meeting{"SenderListens", true, false, 0, 1},
                      Meeting{"ReceiverListens", false, true, 1, 0},
                      // Both reachable: the receiver announces first; the sender, as a side
                      // with an address does, listens and announces, and is connected to.
                      Meeting{"BothReachable", true, true, 0, 1},
                      Meeting{"ThroughRelayProxy", false, false, 2, 2},
                      // A relay server whose name does not resolve leaves the direct ways.
                      Meeting{"SenderListensRelayUnknown", true, false, 0, 1, true},
                      Meeting{"ReceiverListensRelayUnknown", false, true, 1, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferNet, ControlPacketsCarryTheFieldsThePeerExpects) {
    loginBoth();
    sender_->client_addr = net::kLoopback;
    sender_->client_port = freePort();
    // Eight different bytes make a swapped word or byte visible: the low half 0x55667788 has to
    // come first in the packet, the high half 0x11223344 after it.
    control_.setFirstId(0x1122334455667788ull);
    acceptOffers();
    transferAndCompare("abc");
    bool sawNew = false, sawAccept = false;
    for (const auto& f : control_.forwarded()) {
        if (f.frame.type == GG_DCC7_NEW) {
            sawNew = true;
            // Fatal, because substr below throws on a body that is too short. The layout adds up
            // as 8 bytes of id, three 4-byte numbers (20), a 255-byte name (275), an 8-byte size
            // (283) and 20 zero bytes (303).
            ASSERT_EQ(f.frame.body.size(), 303u);
            EXPECT_EQ(sim::get32(f.frame.body, 0), 0x55667788u);
            EXPECT_EQ(sim::get32(f.frame.body, 4), 0x11223344u);
            EXPECT_EQ(sim::get32(f.frame.body, 8), kSender);
            EXPECT_EQ(sim::get32(f.frame.body, 12), kReceiver);
            EXPECT_EQ(sim::get32(f.frame.body, 16), 4u);
            EXPECT_EQ(f.frame.body.substr(20, 9), std::string("plik.bin\0", 9));
            EXPECT_EQ(sim::get32(f.frame.body, 275), 3u);
            EXPECT_EQ(f.frame.body.substr(283), std::string(20, '\0'));
        }
        if (f.frame.type == GG_DCC7_ACCEPT) {
            sawAccept = true;
            ASSERT_EQ(f.frame.body.size(), 20u);
            EXPECT_EQ(sim::get32(f.frame.body, 0), kSender);
            EXPECT_EQ(sim::get32(f.frame.body, 4), 0x55667788u);
            EXPECT_EQ(f.frame.body.substr(12), std::string(8, '\0'));
        }
    }
    // Without the flags the test would pass when neither packet was forwarded, since the checks
    // sit inside the loop.
    EXPECT_TRUE(sawNew && sawAccept);
}

TEST_F(TransferNet, SixtyFourMebibytesArriveByteForByte) {
    loginBoth();
    sender_->client_addr = net::kLoopback;
    sender_->client_port = freePort();
    transferAndCompare(patternBytes(64u << 20));
}

// Progress callbacks are plain functions with no argument for the test's own data, so the counts
// live at namespace scope. They outlast a test, which is why a test using them sets them first.
std::atomic<int> senderCalls{0}, receiverCalls{0};
std::atomic<uint32_t> lastDone{1};
void countSender(gg_dcc8*, uint32_t done, uint32_t) {
    ++senderCalls;
    lastDone = done;
}
void countReceiver(gg_dcc8*, uint32_t, uint32_t) {
    ++receiverCalls;
}

TEST_F(TransferNet, ProgressIsReportedOnPassesOffTheStepPlusTheFinalCall) {
    loginBoth();
    receiver_->client_addr = net::kLoopback;
    receiver_->client_port = freePort();
    senderCalls = receiverCalls = 0;
    senderCallback_ = countSender;
    receiverCallback_ = countReceiver;
    transferAndCompare(patternBytes(102400));
    EXPECT_EQ(senderCalls, 100);  // 99 passes and the final (size, size)
    EXPECT_EQ(lastDone, 102400u);
    // The receiver counts what arrived, so its pieces may be shorter; it still reports once
    // at the end, and never on a multiple of the step.
    EXPECT_GE(receiverCalls, 2);
}

TEST_F(TransferNet, EmptyFileIdentifiesSendsNothingAndSucceeds) {
    loginBoth();
    sender_->client_addr = net::kLoopback;
    sender_->client_port = freePort();
    senderCalls = 0;
    // A value the callback cannot leave for an empty file, so the 0 below proves that the final
    // call was made with nothing done.
    lastDone = 1;
    senderCallback_ = countSender;
    transferAndCompare("");
    EXPECT_EQ(senderCalls, 1);
    EXPECT_EQ(lastDone, 0u);
    EXPECT_TRUE(DebugLines::has("// gg_dcc8_send_file() succeded\n"));
    EXPECT_TRUE(DebugLines::has("// gg_dcc8_get_file() succeded\n"));
}

TEST_F(TransferNet, RefusedOfferFreesTheSendersRecord) {
    loginBoth();
    uint32_t reason = 0;
    onEvent_ = [&](gg_session* s, gg_event* e) {
        if (s == receiver_ && e->type == GG_EVENT_DCC7_NEW) {
            gg_dcc8* rec = e->event.dcc7_new;
            EXPECT_EQ(gg_dcc8_reject(rec, 2), 0);
            gg_dcc8_free(rec);
        }
        if (s == sender_ && e->type == GG_EVENT_DCC7_REJECT) reason = e->event.dcc7_reject.reason;
    };
    offer("x");
    ASSERT_TRUE(drive([&] { return reason != 0; }));
    EXPECT_EQ(reason, 2u);
    // The offer's negotiation ends with the refusal and releases the record.
    ASSERT_TRUE(drive([&] { return threads_.results().size() == 1; }));
    EXPECT_EQ(threads_.results(), (std::vector<int>{1}));
    EXPECT_EQ(sender_->dcc8, nullptr);
    EXPECT_EQ(receiver_->dcc8, nullptr);
}

TEST_F(TransferNet, SecondOutgoingTransferWaitsForTheFirst) {
    loginBoth();
    offer("x");
    EXPECT_EQ(gg_dcc8_send_file(sender_, sentPath_.c_str(), "y", kReceiver), -1);
    EXPECT_TRUE(DebugLines::has("// gg_dcc8_send_file() already handling a dcc session\n"));
    EXPECT_EQ(gg_dcc8_send_file(receiver_, (dir_ + "/missing").c_str(), "y", kSender), -1);
    EXPECT_TRUE(DebugLines::has("// gg_dcc8_send_file() opening file failed\n"));
    EXPECT_EQ(receiver_->dcc8, nullptr);
#ifndef _WIN32
    // What is not a regular file is not opened: a FIFO without a writer does not hold the
    // call, a device is not read without end.
    const std::string fifo = dir_ + "/kolejka";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(gg_dcc8_send_file(receiver_, fifo.c_str(), "y", kSender), -1);
    EXPECT_EQ(gg_dcc8_send_file(receiver_, "/dev/zero", "y", kSender), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(receiver_->dcc8, nullptr);
#endif
}

TEST_F(TransferNet, CancelHalfWayEndsBothThreadsAndKeepsThePartialFile) {
    loginBoth();
    sender_->client_addr = net::kLoopback;
    sender_->client_port = freePort();
    // A lambda with a capture does not convert to a plain function pointer, so the session is
    // handed over in a static, which the lambda can name without capturing.
    static std::atomic<gg_session*> cancelling{nullptr};
    cancelling = sender_;
    senderCallback_ = [](gg_dcc8*, uint32_t done, uint32_t) {
        // Acts on each report from 1048576 bytes on, so cancelling may be asked for more than once
        // before the transfer stops.
        if (done >= (1u << 20)) gg_dcc8_cancel_current(cancelling);
    };
    acceptOffers();
    offer(patternBytes(8u << 20));
    ASSERT_TRUE(drive([&] { return threads_.results().size() == 2; }, 30000));
    threads_.join();
    EXPECT_EQ(threads_.results(), (std::vector<int>{1, 1}));
    const std::string got = readFile(gotPath_);
    EXPECT_LT(got.size(), 8u << 20);
    EXPECT_EQ(sender_->dcc8, nullptr);
    EXPECT_EQ(receiver_->dcc8, nullptr);
}

TEST_F(TransferNet, PeerThatNeverConnectsEndsBothNegotiationsWithinTheLimit) {
    gg_dcc8_negotiation_timeout = 300;
    loginBoth();
    sender_->client_addr = net::kLoopback;
    sender_->client_port = freePort();
    acceptOffers();
    // The receiver's announcement reaches the sender, the sender's own never arrives.
    control_.setDropInfoFrom(kSender);
    offer("never");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(drive([&] { return threads_.results().size() == 2; }, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    threads_.join();
    EXPECT_EQ(threads_.results(), (std::vector<int>{1, 1}));
    EXPECT_EQ(sender_->dcc8, nullptr);
    EXPECT_EQ(receiver_->dcc8, nullptr);
}

}  // namespace
}  // namespace plover::test
