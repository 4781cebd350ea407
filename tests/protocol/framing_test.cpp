#include "protocol/framing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "protocol/debug.h"
#include "protocol/errors.h"
#include "protocol/login.h"
#include "protocol/packets.h"
#include "protocol/session.h"
#include "support/net_support.h"

namespace net = plover::net;

namespace {

// A session whose socket is one end of a loopback pair; the test plays the server on the
// other end.
class FramingTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(plover::test::openSessionPair(&session_, &peer_)); }
    void TearDown() override {
        gg_free_session(session_);
        // peerClose leaves -1 here, so a test that has hung up already does not get its descriptor
        // closed a second time.
        if (peer_ >= 0) net::closeSocket(peer_);
    }
    void peerSend(const std::string& bytes) {
        // One send has to take the whole buffer; a short count fails the test instead of being
        // retried.
        ASSERT_EQ(net::sendSome(peer_, bytes.data(), bytes.size()),
                  static_cast<long>(bytes.size()));
    }
    void peerClose() {
        net::closeSocket(peer_);
        peer_ = -1;
    }
    // Reads exactly n bytes from the peer's end.
    std::string peerRead(size_t n) {
        std::string out(n, '\0');
        size_t have = 0;
        while (have < n) {
            const long r = net::recvSome(peer_, out.data() + have, n - have);
            // A closed or failed connection ends the loop early, so the caller gets a shorter
            // string and its comparison fails instead of looping forever.
            if (r <= 0) break;
            have += static_cast<size_t>(r);
        }
        out.resize(have);
        return out;
    }

    gg_session* session_ = nullptr;
    int peer_ = -1;
};

// The length field counts the body alone, not the 8 header bytes: frame(1, "a") is 9 bytes long
// and carries length 1.
std::string frame(uint32_t type, const std::string& body) {
    std::string out(8, '\0');
    gg_put32(out.data(), type);
    gg_put32(out.data() + 4, static_cast<uint32_t>(body.size()));
    return out + body;
}

// Takes the length as given, with no body behind it, so tests can announce bytes that never come
// or a length over the limit.
std::string header(uint32_t type, uint32_t length) {
    std::string out(8, '\0');
    gg_put32(out.data(), type);
    gg_put32(out.data() + 4, length);
    return out;
}

using Packet = std::unique_ptr<char, decltype(&std::free)>;

// Takes ownership of the malloc'd frame. A null result runs no deleter, so the errno of a failed
// receive is still intact for the caller to check.
Packet recvPacket(gg_session* s) {
    return Packet(gg_recv_packet(s), &std::free);
}

TEST_F(FramingTest, EmptyBodyIsHeaderAndSpareZero) {
    peerSend(frame(0x07, ""));
    Packet p = recvPacket(session_);
    ASSERT_TRUE(p);
    EXPECT_EQ(gg_get32(p.get()), 0x07u);
    EXPECT_EQ(gg_get32(p.get() + 4), 0u);
    // Offset 8 lies just past the 8-byte frame: it is the extra terminator, not a received byte.
    EXPECT_EQ(p.get()[8], 0);
}

// The same frame delivered whole, cut at every byte position, and byte by byte must give
// the same packet.
TEST_F(FramingTest, FrameSplitAnywhereReadsTheSame) {
    const std::string body = "\x01\x02\x03 text\x00tail";
    const std::string f = frame(0x2e, body);
    std::vector<std::vector<size_t>> splits;
    // No cuts: the final send after the writer's loop delivers the whole frame at once.
    splits.push_back({});
    for (size_t cut = 1; cut < f.size(); ++cut) splits.push_back({cut});
    std::vector<size_t> every;
    for (size_t cut = 1; cut < f.size(); ++cut) every.push_back(cut);
    splits.push_back(every);

    for (const auto& cuts : splits) {
        std::thread writer([&] {
            size_t from = 0;
            for (size_t cut : cuts) {
                peerSend(f.substr(from, cut - from));
                from = cut;
                // Makes it likelier that the reader sees the pieces apart. TCP may still join
                // them, and the packet must be the same either way.
                std::this_thread::yield();
            }
            peerSend(f.substr(from));
        });
        Packet p = recvPacket(session_);
        // Joined before the assertion, since leaving the test with a joinable thread would
        // terminate the process.
        writer.join();
        ASSERT_TRUE(p) << "cuts " << cuts.size();
        EXPECT_EQ(std::string(p.get(), f.size()), f);
        EXPECT_EQ(p.get()[f.size()], 0);
    }
}

TEST_F(FramingTest, LengthLimit) {
    // 65535 is the largest body accepted.
    const std::string big(65535, 'x');
    // Sent from a second thread because 65543 bytes may not fit the socket buffers, and a blocking
    // send would then wait for a reader that has not started.
    std::thread writer([&] { peerSend(frame(0x10, big)); });
    Packet p = recvPacket(session_);
    writer.join();
    ASSERT_TRUE(p);
    EXPECT_EQ(gg_get32(p.get() + 4), 65535u);
    EXPECT_EQ(std::string(p.get() + 8, 65535), big);

    // Only the header goes out, so the refusal must come from the length field; a receive that
    // waited for the body would hang.
    peerSend(header(0x10, 65536));
    errno = 0;
    EXPECT_FALSE(recvPacket(session_));
    EXPECT_EQ(errno, GG_ERR_RANGE);
}

TEST_F(FramingTest, PeerClosingMidFrameGivesConnReset) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"nothing", ""},
        {"mid-header", header(1, 4).substr(0, 5)},
        {"mid-body", header(1, 4) + "ab"},
    };
    for (const auto& c : cases) {
        int pair[2];
        ASSERT_EQ(net::socketPair(pair), 0);
        gg_session_close_socket(session_);
        session_->fd = pair[0];
        net::closeSocket(peer_);
        // The session and the fixture now own the new pair, so TearDown cleans up after the last
        // round as usual.
        peer_ = pair[1];
        peerSend(c.bytes);
        // The bytes already sent are still delivered before the end of the stream, so the receive
        // stops at the chosen point of the frame.
        peerClose();
        errno = 0;
        EXPECT_FALSE(recvPacket(session_)) << c.name;
        EXPECT_EQ(errno, GG_ERR_CONN_RESET) << c.name;
    }
}

TEST_F(FramingTest, MissingSessionIsError14) {
    errno = 0;
    EXPECT_EQ(gg_recv_packet(nullptr), nullptr);
    EXPECT_EQ(errno, GG_ERR_MISSING);
    errno = 0;
    EXPECT_EQ(gg_send_packet(nullptr, 8, nullptr), -1);
    EXPECT_EQ(errno, GG_ERR_MISSING);
}

TEST_F(FramingTest, SendConcatenatesPieces) {
    // No pieces: an 8-byte frame with length 0.
    ASSERT_EQ(gg_send_packet(session_, 0x08, nullptr), 0);
    EXPECT_EQ(peerRead(8), header(0x08, 0));

    // A 12-byte head, a 1-byte empty text and a 9-byte option block: a 22-byte body.
    const std::string head(12, 'h'), opt(9, 'o');
    const char text[1] = {0};
    ASSERT_EQ(gg_send_packet(session_, 0x0b, head.data(), head.size(), text, 1, opt.data(),
                             opt.size(), nullptr),
              0);
    EXPECT_EQ(peerRead(30), header(0x0b, 22) + head + std::string(1, '\0') + opt);

    // A zero-length piece adds nothing; a piece pointer that is null at run time ends the
    // list.
    const char* none = nullptr;
    ASSERT_EQ(gg_send_packet(session_, 0x31, "ab", 2, "x", 0, none, 5, "cd", 2, nullptr), 0);
    EXPECT_EQ(peerRead(10), header(0x31, 2) + "ab");

    errno = 0;
    EXPECT_EQ(gg_send_packet(session_, 0x31, "ab", -1, nullptr), -1);
    EXPECT_EQ(errno, GG_ERR_INVALID);
}

// Frames sent by several threads at once arrive whole, never interleaved.
TEST_F(FramingTest, ConcurrentSendersDoNotInterleave) {
    constexpr int kThreads = 4, kFrames = 200;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([this, t] {
            // Type, length and fill all depend on the thread, so a mixed frame shows: thread 2
            // sends type 0x42 with 3200 bytes of 'c'.
            const std::string body(3000 + t * 100, static_cast<char>('a' + t));
            for (int i = 0; i < kFrames; ++i) {
                if (gg_send_packet(session_, 0x40 + t, body.data(), body.size(), nullptr) != 0) {
                    ADD_FAILURE() << "send failed";
                    return;
                }
            }
        });
    }
    // Read them back through a second session on the peer's end.
    gg_session* reader = gg_session_new();
    // The reader only borrows this descriptor. It must read while the senders run, because about
    // 2.5 MB in total can outgrow the socket buffers and block them.
    reader->fd = peer_;
    int seen[kThreads] = {};
    for (int i = 0; i < kThreads * kFrames; ++i) {
        Packet p = recvPacket(reader);
        ASSERT_TRUE(p);
        const int t = static_cast<int>(gg_get32(p.get())) - 0x40;
        // The range check comes before t is used as an index into seen.
        ASSERT_TRUE(t >= 0 && t < kThreads);
        const uint32_t len = gg_get32(p.get() + 4);
        ASSERT_EQ(len, 3000u + t * 100);
        EXPECT_EQ(std::string(p.get() + 8, len), std::string(len, static_cast<char>('a' + t)));
        ++seen[t];
    }
    for (auto& s : senders) s.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], kFrames);
    reader->fd = -1;  // the fixture closes peer_
    gg_free_session(reader);
}

// The debug handler is a plain function with no context argument, so it reaches the running test's
// string through this global.
std::string* gDump = nullptr;
void captureDump(int level, const char* format, va_list ap) {
    if (level != GG_DEBUG_DUMP) return;
    char line[2048];
    std::vsnprintf(line, sizeof line, format, ap);
    *gDump += line;
}

TEST_F(FramingTest, DumpLines) {
    std::string dump;
    gDump = &dump;
    gg_debug_handler = captureDump;
    gg_debug_level = GG_DEBUG_DUMP;
    peerSend(frame(0x07, ""));
    Packet p = recvPacket(session_);
    ASSERT_EQ(gg_send_packet(session_, 0x08, "\x01\xab", 2, nullptr), 0);
    gg_debug_level = 0;
    gg_debug_handler = nullptr;
    // The header is dumped in wire order, low byte first: type 0x08 is 08 00 00 00 and the
    // two-byte body gives length 02 00 00 00.
    EXPECT_EQ(dump,
              "// gg_recv_packet(07) 07 00 00 00 00 00 00 00\n"
              "// gg_send_packet(0x08) 08 00 00 00 02 00 00 00 01 ab\n");
}

std::string* gNotes = nullptr;
void captureNotes(int level, const char* format, va_list ap) {
    if (level != GG_DEBUG_MISC) return;
    char line[512];
    std::vsnprintf(line, sizeof line, format, ap);
    *gNotes += line;
}

// Frames that arrived together are taken with one receive and handed over one by one,
// and a frame already received needs no further receive (which would block here: the
// peer sends nothing more). While frames are held the socket is not readable, so the
// session says it holds them: a caller that waits for the socket would wait for nothing.
TEST_F(FramingTest, FramesReceivedTogetherTakeOneReceive) {
    std::string notes;
    gNotes = &notes;
    gg_debug_handler = captureNotes;
    EXPECT_FALSE(gg_recv_held(session_));
    peerSend(frame(1, "a") + frame(2, "bb") + frame(3, ""));
    std::vector<uint32_t> types;
    for (int i = 0; i < 3; ++i) {
        Packet p = recvPacket(session_);
        ASSERT_TRUE(p);
        types.push_back(gg_get32(p.get()));
        EXPECT_EQ(net::waitReadable(session_->fd, 0), 0) << "after frame " << i;
        EXPECT_EQ(gg_recv_held(session_), i < 2) << "after frame " << i;
    }
    gg_debug_handler = nullptr;
    EXPECT_EQ(types, (std::vector<uint32_t>{1, 2, 3}));
    size_t receives = 0;
    for (size_t at = notes.find(" recv("); at != std::string::npos;
         at = notes.find(" recv(", at + 1)) {
        ++receives;
    }
    EXPECT_EQ(receives, 1u) << notes;
}

// The login packet's hash never reaches the dump, whatever hash it is.
TEST_F(FramingTest, DumpMasksTheLoginHash) {
    unsigned char hash[20];
    // The bytes A0 to B3 form a run that is easy to find in the dump if the masking misses any of
    // its start.
    for (int i = 0; i < 20; ++i) hash[i] = static_cast<unsigned char>(0xA0 + i);
    unsigned char login[GG_LOGIN80_FIXED_SIZE];
    gg_login80_build(login, 123, GG_HASH_SHA1, hash, sizeof hash, GG_STATUS_AVAIL, 255, 0);
    std::string dump;
    gDump = &dump;
    gg_debug_handler = captureDump;
    gg_debug_level = GG_DEBUG_DUMP;
    ASSERT_EQ(gg_send_packet(session_, GG_LOGIN80, login, sizeof login, nullptr), 0);
    gg_debug_level = 0;
    gg_debug_handler = nullptr;
    // The uin, language and hash type are shown; then 64 masked bytes.
    const std::string shown =
        "// gg_send_packet(0x31) 31 00 00 00 8a 00 00 00 7b 00 00 00 70 6c 02";
    ASSERT_EQ(dump.compare(0, shown.size(), shown), 0) << dump;
    std::string masked;
    // The whole 64-byte field is masked, though this hash fills only 20 bytes of it, so the dump
    // does not show the hash's length either.
    for (int i = 0; i < 64; ++i) masked += " xx";
    EXPECT_EQ(dump.compare(shown.size(), masked.size(), masked), 0) << dump;
    EXPECT_EQ(dump.find(" a0 a1 a2"), std::string::npos);
    // The hash starts at body offset 7, after 4 bytes of uin, 2 of language and 1 of hash type;
    // the 8 skips the frame header.
    EXPECT_EQ(peerRead(8 + sizeof login).substr(8 + 7, 3), "\xA0\xA1\xA2") << "sent as it is";
}

// Another thread shutting the socket down ends a blocking read with 10054.
TEST_F(FramingTest, ShutdownEndsBlockedRead) {
    std::thread closer([this] {
        // Gives the main thread time to block in the receive first.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A shutdown wakes the reader but keeps the descriptor open, so its number cannot be
        // reused under the blocked call; TearDown closes it later.
        net::shutdownBoth(session_->fd);
    });
    errno = 0;
    EXPECT_FALSE(recvPacket(session_));
    EXPECT_EQ(errno, GG_ERR_CONN_RESET);
    closer.join();
}

}  // namespace
