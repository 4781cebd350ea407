// Outgoing requests: the exact frames each operation writes, read back on the other end
// of a loopback socket pair.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "packet_bytes.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "sim/network/tcp_server.h"
#include "support/net_support.h"

namespace plover::test {
namespace {

namespace net = plover::net;
using sim::Frame;

// Each test has a session on one end of a socket pair and reads the other end as the server would.
// The login is skipped: SetUp puts the session straight into the connected state.
class Requests : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(plover::test::openSessionPair(&session_, &peerFd_));
        // The requests look at this state and refuse to send in another one, as
        // NothingIsSentWithoutALogin checks.
        session_->state = GG_STATE_CONNECTED;
        session_->status = GG_STATUS_AVAIL;
        // In KiB. Image requests compare the size they are given with it, so the tests of
        // gg_image_request rely on 255 here.
        session_->image_size = 255;
        peer_ = std::make_unique<sim::Connection>(peerFd_);
    }
    // LogoffSendsNotAvailableOnlyWhenNotAvailable also calls this by hand between its cases,
    // followed by SetUp, so the pair must work as a complete reset of the connection.
    void TearDown() override {
        gg_free_session(session_);
        net::closeSocket(peerFd_);
        if (!dir_.empty()) platform::removeTree(dir_);
    }

    // Frames come in the order they were sent. A test has to read every frame its calls wrote
    // before it calls expectNothingSent, or the leftover is taken for an unwanted one.
    Frame next() {
        Frame f;
        EXPECT_TRUE(peer_->recvFrame(&f)) << "expected a frame";
        return f;
    }
    // Proves that nothing was sent before: the next frame is a ping sent now.
    void expectNothingSent() {
        // The ping needs the connected state, so the state is set for the call and put back
        // afterwards. The stream keeps its order, so any frame sent earlier would be read in place
        // of the ping; no waiting time is needed.
        const int state = session_->state;
        session_->state = GG_STATE_CONNECTED;
        ASSERT_EQ(gg_ping(session_), 0);
        session_->state = state;
        const Frame f = next();
        EXPECT_EQ(f.type, GG_PING) << "a frame was sent before";
        EXPECT_EQ(f.body, "");
    }
    std::string writeFile(const std::string& name, const std::string& bytes) {
        // The folder is made at the first use only, and TearDown removes it with its files. dir_
        // is empty until then, so a test that needs the path must write a file first.
        if (dir_.empty()) dir_ = platform::makeTempDirectory("plover-req");
        const std::string path = dir_ + "/" + name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path;
    }

    gg_session* session_ = nullptr;
    int peerFd_ = -1;
    std::unique_ptr<sim::Connection> peer_;
    std::string dir_;
};

// In the message frames below, offset 0 is the recipient, 4 the sequence number and 8 the class.
// Version 8 messages add the offsets of the plain text at 12 and of the format block at 16.
uint32_t at32(const std::string& s, size_t at) {
    return sim::get32(s, at);
}

TEST_F(Requests, StatusChanges) {
    ASSERT_EQ(gg_change_status(session_, GG_STATUS_BUSY), 0);
    Frame f = next();
    EXPECT_EQ(f.type, GG_NEW_STATUS80);
    // The third word is the length of the description in bytes, 0 when there is none.
    EXPECT_EQ(f.body, Bytes().u32(GG_STATUS_BUSY).u32(1).u32(0).s());
    EXPECT_EQ(session_->status.load(), GG_STATUS_BUSY);

    const std::string descr(300, 'd');
    ASSERT_EQ(gg_change_status_descr(session_, 0x4004, descr.c_str()), 0);
    f = next();
    // 300 bytes are cut to 255, and the length field gives the size after the cut.
    EXPECT_EQ(f.body, Bytes().u32(0x4004).u32(1).u32(255).str(descr.substr(0, 255)).s());
    EXPECT_EQ(session_->status.load(), 0x4004u);

    ASSERT_EQ(gg_change_status_descr(session_, 0x4004, "ab"), 0);
    EXPECT_EQ(next().body, Bytes().u32(0x4004).u32(1).u32(2).str("ab").s());

    // 200 x "ą" is 400 bytes: cut at the last whole character, 254 bytes, never mid-letter.
    std::string ogonki;
    for (int i = 0; i < 200; ++i) ogonki += "\xC4\x85";
    ASSERT_EQ(gg_change_status_descr(session_, 0x4004, ogonki.c_str()), 0);
    EXPECT_EQ(next().body, Bytes().u32(0x4004).u32(1).u32(254).str(ogonki.substr(0, 254)).s());

    // A null description is an error, not a request for an empty one, and it must leave the wire
    // untouched.
    EXPECT_EQ(gg_change_status_descr(session_, 0x4004, nullptr), -1);
    EXPECT_EQ(errno, GG_ERR_MISSING);
    expectNothingSent();
}

TEST_F(Requests, SequenceNumbersStartInTheBlockAndGrow) {
    uint32_t first = 0, second = 0;
    // The text lengths of 2 count the closing zero. The last 3 bytes are a format block that
    // announces 0 bytes of formatting.
    ASSERT_EQ(gg_send_message_richtext(session_, 5, "a", 2, "a", 2, "\x02\0\0", 3, &first), 0);
    ASSERT_EQ(gg_send_message_richtext(session_, 5, "b", 2, "b", 2, "\x02\0\0", 3, &second), 0);
    ASSERT_GE(first, 0x01740000u);
    EXPECT_LE(first, 0x0174ffffu);
    // Each number is 768 to 1535 above the one before, so the step varies but is never 0.
    EXPECT_GE(second - first, 768u);
    EXPECT_LE(second - first, 1535u);
    EXPECT_EQ(at32(next().body, 4), first);
    EXPECT_EQ(at32(next().body, 4), second);
}

// A counter that has grown past 0x7FFFFFFF, or to 0xFFFFFFFF, still gives its value and
// success: the failure signal is apart from the number.
TEST_F(Requests, SequenceNumbersUseTheWholeUnsignedRange) {
    for (const uint32_t start : {0x80000000u, 0xFFFFFFFFu}) {
        // The session hands out the counter's current value and moves it on afterwards, so the
        // first message must carry exactly start. From 0xFFFFFFFF any step wraps round.
        session_->seq = start;
        uint32_t seq = 0;
        ASSERT_EQ(gg_send_message_richtext(session_, 5, "a", 2, "a", 2, "\x02\0\0", 3, &seq), 0);
        EXPECT_EQ(seq, start);
        EXPECT_EQ(at32(next().body, 4), start);
        // A conference of two writes two frames, which the two reads at the end of the loop take
        // off the wire so that the next round starts clean.
        const uint32_t uins[] = {1, 2};
        ASSERT_EQ(gg_send_message_confer(session_, 2, uins, "x", &seq), 0);
        EXPECT_NE(seq, start);
        next();
        next();
    }
}

TEST_F(Requests, ThreadsNeverShareASequenceNumber) {
    constexpr int kThreads = 4, kEach = 50;
    std::vector<uint32_t> seen;
    // The reader runs while the senders do, so that they cannot get stuck on a full socket buffer.
    // Only this thread touches seen until it is joined, so no lock is needed.
    std::thread reader([&] {
        for (int i = 0; i < kThreads * kEach; ++i) {
            Frame f;
            // A broken stream ends the loop early; the missing entries then show up in the size
            // check below.
            if (!peer_->recvFrame(&f)) break;
            seen.push_back(at32(f.body, 4));
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([this] {
            for (int i = 0; i < kEach; ++i) {
                gg_send_message_richtext(session_, 9, "x", 2, nullptr, 0, "\x02\0\0", 3, nullptr);
            }
        });
    }
    for (auto& s : senders) s.join();
    reader.join();
    ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach)) << "frames arrived whole";
    // A set keeps one copy of equal values, so the sizes match only if all 200 numbers differ.
    EXPECT_EQ(std::set<uint32_t>(seen.begin(), seen.end()).size(), seen.size());
}

TEST_F(Requests, Version8MessageLayout) {
    const std::string html = std::string("<b>hej</b>") + '\0';
    const std::string plain = std::string("hej") + '\0';
    // The marker byte, then the length of what follows, 3: a 2-byte position 0 and one byte of
    // flags.
    const std::string block = Bytes().u8(0x02).u16(3).u16(0).u8(0x01);
    uint32_t seq = 0;
    ASSERT_EQ(gg_send_message_richtext(session_, 4242, html.data(), html.size(), plain.data(),
                                       plain.size(), block.data(), block.size(), &seq),
              0);
    Frame f = next();
    EXPECT_EQ(f.type, GG_SEND_MSG80);
    // The head is 5 words, 20 bytes. The HTML takes 11 bytes with its zero, so the plain text
    // starts at 31, and its 4 bytes put the block at 35.
    EXPECT_EQ(f.body, Bytes()
                          .u32(4242)
                          .u32(seq)
                          .u32(GG_CLASS_CHAT)
                          .u32(20 + 11)
                          .u32(20 + 11 + 4)
                          .str(html + plain + block)
                          .s());

    // Without a plain part the HTML part serves as both.
    ASSERT_EQ(gg_send_message_richtext(session_, 1, "x", 2, nullptr, 0, block.data(), block.size(),
                                       nullptr),
              0);
    f = next();
    // The HTML "x" and its zero end at 20 + 2 = 22, where the copy used as the plain part starts;
    // the block follows at 24.
    EXPECT_EQ(at32(f.body, 12), 22u);
    EXPECT_EQ(at32(f.body, 16), 24u);
    EXPECT_EQ(f.body.substr(20), std::string("x\0x\0", 4) + block);

    // Only the plain part may be left out. Without HTML the message is refused, even though a
    // plain text is given.
    EXPECT_EQ(gg_send_message_richtext(session_, 1, nullptr, 0, "x", 2, block.data(), 3, nullptr),
              -1);
    EXPECT_EQ(errno, GG_ERR_MISSING);
    expectNothingSent();
}

TEST_F(Requests, ConferenceGoesToEachParticipantWithTheOthers) {
    const uint32_t uins[] = {11, 22, 33};
    uint32_t seq = 0;
    ASSERT_EQ(gg_send_message_confer(session_, 3, uins, "razem", &seq), 0);
    ASSERT_NE(seq, 0u);
    const std::string text = std::string("razem") + '\0';
    // For each participant, the list that its frame must carry: all the others in their original
    // order, without itself.
    const std::vector<std::vector<uint32_t>> others = {{22, 33}, {11, 33}, {11, 22}};
    for (int i = 0; i < 3; ++i) {
        const Frame f = next();
        EXPECT_EQ(f.type, GG_SEND_MSG);
        Bytes expected;
        // All copies share one sequence number, the one given back to the caller; only the
        // recipient and the list of the others change.
        expected.u32(uins[i]).u32(seq).u32(GG_CLASS_CHAT).str(text);
        expected.u8(0x01).u32(2).u32(others[i][0]).u32(others[i][1]);
        EXPECT_EQ(f.body, expected.s()) << "participant " << i;
    }

    // A conference of one carries an empty block.
    ASSERT_EQ(gg_send_message_confer(session_, 1, uins, "x", nullptr), 0);
    // The three words in front of the text are skipped. The block is still there, with a count of
    // 0.
    EXPECT_EQ(next().body.substr(12), Bytes().str("x").z().u8(0x01).u32(0).s());
}

TEST_F(Requests, ConferenceArgumentsRefused) {
    const uint32_t uins[] = {11, 22};
    // The list holds two numbers only, so a count of 65536 has to be refused before the list is
    // read.
    const struct {
        int count;
        const uint32_t* uins;
        const char* text;
    } cases[] = {
        {0, uins, "x"}, {65536, uins, "x"}, {-1, uins, "x"}, {2, nullptr, "x"}, {2, uins, nullptr}};
    for (const auto& c : cases) {
        // Cleared first, so that an error left by the previous case cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(gg_send_message_confer_richtext(session_, c.count, c.uins, c.text, nullptr), -1);
        EXPECT_EQ(errno, GG_ERR_INVALID);
    }
    expectNothingSent();
}

TEST_F(Requests, ImageRequestAndItsQueueEntry) {
    ASSERT_EQ(gg_image_request(session_, 777, 2500, 0xcafe), 0);
    const Frame f = next();
    EXPECT_EQ(f.type, GG_SEND_MSG);
    // 12 bytes of head, the zero of an empty text, the marker 0x04, and two words for size and
    // checksum: 12 + 1 + 1 + 8 = 22. The sequence number of such a request is 0.
    ASSERT_EQ(f.body.size(), 22u);
    EXPECT_EQ(f.body,
              Bytes().u32(777).u32(0).u32(GG_CLASS_MSG).z().u8(0x04).u32(2500).u32(0xcafe).s());
    // The request is also remembered in the session, with nothing received yet and no file name.
    ASSERT_TRUE(session_->images);
    EXPECT_EQ(session_->images->sender, 777u);
    EXPECT_EQ(session_->images->size, 2500u);
    EXPECT_EQ(session_->images->crc32, 0xcafeu);
    EXPECT_EQ(session_->images->done, 0u);
    EXPECT_EQ(session_->images->filename, nullptr);

    // Entries are appended in request order.
    ASSERT_EQ(gg_image_request(session_, 778, 255 * 1024, 1), 0) << "exactly the announced size";
    next();
    ASSERT_TRUE(session_->images->next);
    EXPECT_EQ(session_->images->next->sender, 778u);
}

TEST_F(Requests, ImageRequestBeyondWhatTheSessionAcceptsIsRefused) {
    // The announcement asks peers for no more than image_size KiB; a peer may send a larger
    // picture anyway, which is taken up to the session's cap (image_accept_max).
    constexpr int kMiB = 1024 * 1024;
    struct Case {
        int image_size;  // KiB announced at login
        int cap;         // bytes; 0: the announced size only
        int size;
        bool accepted;
    };
    // The limit is the larger of the two settings. 261121 is one byte over 255 KiB and passes only
    // with the cap of 10 MiB, while a cap of 1000 bytes does not lower the announced 255 KiB. With
    // both at 0 even one byte is too much, and a negative size is refused as well.
    for (const Case c :
         {Case{255, 0, 255 * 1024, true}, Case{255, 0, 255 * 1024 + 1, false},
          Case{255, 10 * kMiB, 261121, true}, Case{255, 10 * kMiB, 10 * kMiB, true},
          Case{255, 10 * kMiB, 10 * kMiB + 1, false}, Case{255, 10 * kMiB, 0x7fffffff, false},
          Case{255, 10 * kMiB, -1, false}, Case{255, 1000, 255 * 1024, true},
          Case{10, 0, 10 * 1024 + 1, false}, Case{0, 0, 1, false}}) {
        SCOPED_TRACE(testing::Message() << c.image_size << " KiB, cap " << c.cap << ": " << c.size);
        session_->image_size = c.image_size;
        session_->settings.image_accept_max = c.cap;
        errno = 0;
        if (c.accepted) {
            EXPECT_EQ(gg_image_request(session_, 777, c.size, 1), 0);
            EXPECT_EQ(next().type, GG_SEND_MSG);
        } else {
            EXPECT_EQ(gg_image_request(session_, 777, c.size, 1), -1);
            EXPECT_EQ(errno, GG_ERR_INVALID);
        }
    }
    // Four of the ten cases are accepted. The queue must hold just those, so a refused request
    // leaves no entry behind.
    size_t entries = 0;
    for (const gg_image_queue_entry* e = session_->images; e; e = e->next) ++entries;
    EXPECT_EQ(entries, 4u);
    expectNothingSent();
}

TEST_F(Requests, ImageReplyInChunks) {
    std::string image(1900, '\0');
    // A pattern that repeats only every 251 bytes, so a chunk cut a few bytes off would not
    // compare equal.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i % 251);
    const std::string path = writeFile("a.png", image);
    uint32_t seq = 0;
    ASSERT_EQ(gg_image_reply(session_, 555, path.c_str(), 1900, 0xabcd, &seq), 0);
    ASSERT_NE(seq, 0u);

    const Frame first = next();
    EXPECT_EQ(first.type, GG_SEND_MSG);
    // The first chunk has 1 + 1 + 4 + 4 bytes of header and the file name with its zero, 16 in
    // all. Only the name is sent, not the path it was read from.
    const std::string head1 = Bytes().z().u8(0x05).u32(1900).u32(0xabcd).str("a.png").z();
    ASSERT_EQ(head1.size(), 16u);
    EXPECT_EQ(at32(first.body, 0), 555u);
    EXPECT_EQ(at32(first.body, 8), GG_CLASS_MSG);
    // Header and data together fill 1910 bytes, so the name takes room from the picture: 1910 - 16
    // = 1894 bytes go into the first chunk.
    EXPECT_EQ(first.body.substr(12), head1 + image.substr(0, 1894));
    EXPECT_EQ(first.body.size(), 12u + 1910u);

    const Frame second = next();
    // Later chunks use the marker 0x06 and carry no name. The 6 bytes that are left of the 1900 go
    // here.
    EXPECT_EQ(second.body.substr(12),
              Bytes().z().u8(0x06).u32(1900).u32(0xabcd).s() + image.substr(1894));
    EXPECT_EQ(at32(second.body, 4), static_cast<uint32_t>(seq)) << "the last chunk's number";
    EXPECT_NE(at32(first.body, 4), at32(second.body, 4)) << "each chunk takes its own number";
}

TEST_F(Requests, ImageReplyFailures) {
    // The file is 5 bytes long, which the cases below rely on. Writing it also sets dir_, which
    // they use for their paths.
    const std::string path = writeFile("b.png", "12345");
    struct Case {
        const char* name;
        std::string path;
        int size;
        int error;
    };
    std::vector<Case> cases = {
        {"no such file", dir_ + "/missing.png", 5, GG_ERR_MISSING},
        {"size 0", path, 0, GG_ERR_MISSING},
        {"file shorter than the size", path, 6, GG_ERR_INVALID},
        {"a folder", dir_, 5, GG_ERR_MISSING},
    };
#ifndef _WIN32
    // Neither may block or be read for ever: only regular files are opened.
    const std::string fifo = dir_ + "/fifo.png";
    // Opening a FIFO for reading normally waits for a writer, so without the check for a regular
    // file this case would hang instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({"a FIFO without a writer", fifo, 5, GG_ERR_MISSING});
    cases.push_back({"a device", "/dev/zero", 5, GG_ERR_MISSING});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(gg_image_reply(session_, 1, c.path.c_str(), c.size, 0, nullptr), -1);
        EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(gg_image_reply(session_, 1, nullptr, 5, 0, nullptr), -1);
    EXPECT_EQ(errno, GG_ERR_MISSING);
    // No failure may show up only after a first chunk has gone out, so the wire must still be
    // empty.
    expectNothingSent();
}

TEST_F(Requests, WatchedListIsSentInPartsOf400) {
    struct Case {
        int count;
        std::vector<std::pair<uint32_t, int>> frames;  // type, entries
    };
    // The last part has its own type, so exactly 400 entries make one GG_NOTIFY_LAST frame, not a
    // GG_NOTIFY_FIRST followed by an empty one. An empty list has a type of its own as well.
    const Case cases[] = {
        {401, {{GG_NOTIFY_FIRST, 400}, {GG_NOTIFY_LAST, 1}}},
        {400, {{GG_NOTIFY_LAST, 400}}},
        {801, {{GG_NOTIFY_FIRST, 400}, {GG_NOTIFY_FIRST, 400}, {GG_NOTIFY_LAST, 1}}},
        {0, {{GG_LIST_EMPTY, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        std::vector<uint32_t> uins;
        std::string types;
        for (int i = 0; i < c.count; ++i) {
            uins.push_back(1000 + static_cast<uint32_t>(i));
            // The types alternate, so an entry paired with its neighbour's type would be noticed.
            types += static_cast<char>(i % 2 ? GG_USER_BLOCKED : GG_USER_NORMAL);
        }
        ASSERT_EQ(gg_notify_ex(session_, uins.data(), types.data(), c.count), 0);
        // Runs on across the frames of one case, which shows that a part starts where the one
        // before it stopped. An entry is 5 bytes: the number and its type.
        int index = 0;
        for (const auto& [type, entries] : c.frames) {
            const Frame f = next();
            EXPECT_EQ(f.type, type);
            ASSERT_EQ(f.body.size(), static_cast<size_t>(entries) * 5);
            for (int i = 0; i < entries; ++i, ++index) {
                EXPECT_EQ(at32(f.body, 5 * i), 1000u + index);
                EXPECT_EQ(f.body[5 * i + 4], types[index]);
            }
        }
    }
    // A missing list counts as empty whatever the count says, so the 5 is never used to read from
    // null.
    ASSERT_EQ(gg_notify_ex(session_, nullptr, nullptr, 5), 0);
    EXPECT_EQ(next().type, GG_LIST_EMPTY);
    ASSERT_EQ(gg_notify(session_), 0);
    EXPECT_EQ(next().type, GG_LIST_EMPTY);
}

TEST_F(Requests, SmallRequests) {
    ASSERT_EQ(gg_add_notify_ex(session_, 31337, GG_USER_NORMAL), 0);
    Frame f = next();
    EXPECT_EQ(f.type, GG_ADD_NOTIFY);
    EXPECT_EQ(f.body, Bytes().u32(31337).u8(GG_USER_NORMAL).s());
    ASSERT_EQ(gg_remove_notify_ex(session_, 31337, GG_USER_BLOCKED), 0);
    f = next();
    EXPECT_EQ(f.type, GG_REMOVE_NOTIFY);
    EXPECT_EQ(f.body, Bytes().u32(31337).u8(GG_USER_BLOCKED).s());

    session_->userlist_blocks = 0;
    ASSERT_EQ(gg_userlist_request(session_, GG_USERLIST_PUT, "\x78\xda", 2), 0);
    f = next();
    EXPECT_EQ(f.type, GG_USERLIST_REQUEST80);
    // The length is given because the first byte, the request type, is 0. The data follows
    // unchanged.
    EXPECT_EQ(f.body, std::string("\x00\x78\xda", 3));
    // Sending a block raises the count of expected replies; the replies lower it again, as the
    // tests of the incoming packets show.
    EXPECT_EQ(session_->userlist_blocks.load(), 1);
    ASSERT_EQ(gg_userlist_request(session_, GG_USERLIST_GET, nullptr, 0), 0);
    EXPECT_EQ(next().body, std::string(1, GG_USERLIST_GET));
}

TEST_F(Requests, LogoffSendsNotAvailableOnlyWhenNotAvailable) {
    struct Case {
        uint32_t status;
        bool sendsStatus;
    };
    // 0x8015 and 0x4015 both end in 0x15, yet only the first leads to a final status frame: the
    // bit 0x8000 does not prevent it, the bit 0x4000 does.
    for (const Case c :
         {Case{0x8015, true}, Case{0x01, true}, Case{0x02, false}, Case{0x4015, false}}) {
        SCOPED_TRACE(c.status);
        // Logging off ends the connection, so every case needs a new pair.
        TearDown();
        SetUp();
        session_->status = c.status;
        const int fd = session_->fd.load();
        gg_logoff(session_);
        // Shut down but still the session's: its number cannot be reused under a reader.
        EXPECT_EQ(session_->fd.load(), fd);
        uint32_t address;
        uint16_t port;
        // Asking for the local address works only on an open descriptor, so success shows that the
        // logoff did not close it.
        EXPECT_EQ(net::localEndpoint(fd, &address, &port), 0) << "the socket is still open";
        EXPECT_EQ(gg_recv_packet(session_), nullptr) << "a reader sees the end at once";
        Frame f;
        if (c.sendsStatus) {
            ASSERT_TRUE(peer_->recvFrame(&f));
            EXPECT_EQ(f.type, GG_NEW_STATUS80);
            // The frame always carries the plain status 0x01 without a description, even where the
            // session had 0x8015.
            EXPECT_EQ(f.body, Bytes().u32(0x01).u32(1).u32(0).s());
        }
        EXPECT_FALSE(peer_->recvFrame(&f)) << "the connection is closed, nothing else sent";
    }
    // A null session must be accepted without a crash.
    gg_logoff(nullptr);
}

// A reader blocked on the session returns once another thread logs off, and the socket
// it was reading is still the session's (closed by the owner only).
TEST_F(Requests, LogoffEndsABlockedReaderWithoutClosingItsSocket) {
    const int fd = session_->fd.load();
    std::atomic<bool> returned{false};
    int error = 0;
    std::thread reader([&] {
        char* p = gg_recv_packet(session_);
        // errno belongs to the thread, so it is copied here, before free() could change it. The
        // plain int is read only after join(), which makes that access ordered.
        error = errno;
        std::free(p);
        returned = true;
    });
    // Gives the reader time to block in the read. If it starts later, it finds the stream already
    // ended and the checks still hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gg_logoff(session_);
    // Waits 5 seconds at most, 500 times 10 ms, so a reader that never wakes becomes a failed
    // check instead of a join() without end.
    for (int i = 0; i < 500 && !returned; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(returned.load()) << "the reader is still blocked";
    reader.join();
    EXPECT_EQ(error, GG_ERR_CONN_RESET);
    uint32_t address;
    uint16_t port;
    EXPECT_EQ(net::localEndpoint(fd, &address, &port), 0);
}

TEST_F(Requests, NothingIsSentWithoutALogin) {
    const uint32_t uins[] = {1, 2};
    // A real file whose size matches the 3 bytes given below, so that the picture itself is no
    // reason for a refusal.
    const std::string path = writeFile("c.png", "abc");
    // Every request is wrapped to take only the session, so one loop can try each of them in each
    // state and with a null session.
    const std::vector<std::pair<const char*, std::function<int(gg_session*)>>> requests = {
        {"change_status", [](gg_session* s) { return gg_change_status(s, 2); }},
        {"change_status_descr", [](gg_session* s) { return gg_change_status_descr(s, 4, "x"); }},
        {"send_message_richtext",
         [](gg_session* s) {
             return gg_send_message_richtext(s, 1, "x", 2, "x", 2, "", 0, nullptr);
         }},
        {"send_message_confer",
         [&](gg_session* s) { return gg_send_message_confer(s, 2, uins, "x", nullptr); }},
        {"image_request", [](gg_session* s) { return gg_image_request(s, 1, 10, 0); }},
        {"image_reply",
         [&](gg_session* s) { return gg_image_reply(s, 1, path.c_str(), 3, 0, nullptr); }},
        {"notify", [](gg_session* s) { return gg_notify(s); }},
        {"notify_ex", [&](gg_session* s) { return gg_notify_ex(s, uins, "\3\3", 2); }},
        {"add_notify_ex", [](gg_session* s) { return gg_add_notify_ex(s, 1, 3); }},
        {"remove_notify_ex", [](gg_session* s) { return gg_remove_notify_ex(s, 1, 3); }},
        {"userlist_request", [](gg_session* s) { return gg_userlist_request(s, 2, nullptr, 0); }},
        {"ping", [](gg_session* s) { return gg_ping(s); }},
    };
    // Both a session that never began and one in the middle of its login must refuse.
    for (int state : {GG_STATE_IDLE, GG_STATE_READING_REPLY}) {
        session_->state = state;
        for (const auto& [name, request] : requests) {
            SCOPED_TRACE(name);
            errno = 0;
            EXPECT_EQ(request(session_), -1);
            EXPECT_EQ(errno, GG_ERR_NOT_CONNECTED);
            errno = 0;
            // A null session has an error code of its own, distinct from the one for a session
            // that is not connected.
            EXPECT_EQ(request(nullptr), -1);
            EXPECT_EQ(errno, GG_ERR_MISSING);
        }
    }
    // The refused image request must not leave an entry waiting for a picture that was never asked
    // for.
    EXPECT_EQ(session_->images, nullptr);
    expectNothingSent();
}

}  // namespace
}  // namespace plover::test
