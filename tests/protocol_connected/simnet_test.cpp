// Sessions logged into the simulated network meet there: presence, messages with their
// acknowledgements, conferences, images, the user list, and the server's test hooks.
#include <gtest/gtest.h>

#include <cstdio>

#include "packet_bytes.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "sim/network/connected.h"
#include "sim/network/login_server.h"

namespace plover::test {
namespace {

namespace net = plover::net;

// Runs real client sessions against a simulated login server, so that what one session sends is
// checked by what another receives. A test logs in through login(), acts on one session and reads
// the results with expect(), which takes events strictly in order. Events that do not matter to a
// check must therefore still be read, or they would be mistaken for the next one. ConnectedState
// shows the server's side: who is online, the stored lists, and hooks for sending raw or broken
// frames.
constexpr uint32_t kAlfa = 1001, kBeta = 1002, kGamma = 1003;

// Starts a server with accounts for alfa and beta. Gamma has none at first, so a test can address
// a number that is not online. Sessions are locals of the test body and are gone before TearDown
// stops the server.
class SimConnected : public ::testing::Test {
  protected:
    void SetUp() override {
        // The library settings are shared by the process, so they are reset on both sides of a
        // test.
        gg_settings_reset();
        ASSERT_TRUE(server_.start());
        server_.addAccount(kAlfa, "alfa");
        server_.addAccount(kBeta, "beta");
    }
    void TearDown() override {
        server_.stop();
        gg_settings_reset();
        if (!dir_.empty()) platform::removeTree(dir_);
    }

    // A blocking login straight to the login server; every later read is bounded.
    gg_session* login(uint32_t uin, const char* password, uint32_t status = GG_STATUS_AVAIL,
                      const char* descr = nullptr) {
        gg_login_params p{};
        p.uin = uin;
        p.password = password;
        p.status = status;
        p.status_descr = descr;
        p.server_addr = net::kLoopback;
        p.server_port = server_.port();
        p.image_size = 255;
        gg_session* s = gg_login(&p);
        EXPECT_TRUE(s) << "login of " << uin << " failed, errno " << errno << ": "
                       << ::testing::PrintToString(server_.loginProblems());
        if (!s) return nullptr;
        // A missing event then ends the read after 5 seconds and does not hang the test.
        net::setReceiveTimeout(s->fd, 5000);
        // Waits until the server's state lists the account, since later steps depend on the other
        // side seeing it online.
        EXPECT_TRUE(state_.waitOnline(uin, true, 5000));
        return s;
    }

    // Reads one event and ties it to its release function. The pointer is null when the connection
    // has ended.
    static EventPtr next(gg_session* s) { return EventPtr(gg_watch_fd(s), &gg_event_free); }

    // The next event, which must be of this type.
    static EventPtr expect(gg_session* s, gg_event_t type) {
        // The result can be null, so callers assert it before looking inside. Those that ignore it
        // release the event at once.
        EventPtr e = next(s);
        EXPECT_TRUE(e) << "the connection ended, errno " << errno;
        if (e) {
            EXPECT_EQ(e->type, type);
        }
        return e;
    }

    // Proves that nothing else is waiting for the session: a ping is answered next.
    static void expectNothingPending(gg_session* s) {
        // Replies come in order, so an event that was already waiting would be read in place of
        // the pong.
        ASSERT_EQ(gg_ping(s), 0);
        expect(s, GG_EVENT_PONG);
    }

    sim::LoginServer server_;
    // Built from server_, so it must stay declared after it; members are constructed in that order
    // and destroyed in reverse.
    sim::ConnectedState state_{server_};
    std::string dir_;
};

// Logs off while the session still exists, then frees it. A failed login gives a null pointer, for
// which unique_ptr does not call this.
struct SessionDeleter {
    void operator()(gg_session* s) const {
        gg_logoff(s);
        gg_free_session(s);
    }
};
using SessionPtr = std::unique_ptr<gg_session, SessionDeleter>;

// One long scenario in which each step builds on the state left by earlier ones: the watch lists
// set first produce the later status events, and the conference copy queued midway is delivered at
// the end. Adding or moving a step changes which events the following reads find.
TEST_F(SimConnected, TwoSessionsMeet) {
    SessionPtr alfa(login(kAlfa, "alfa"));
    SessionPtr beta(login(kBeta, "beta", 0x4004, "jestem"));
    ASSERT_TRUE(alfa && beta);

    // Presence: each watches the other.
    const char normal = GG_USER_NORMAL;
    ASSERT_EQ(gg_notify_ex(alfa.get(), &kBeta, &normal, 1), 0);
    EventPtr e = expect(alfa.get(), GG_EVENT_NOTIFY_EXT);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event.notify_ext[0].uin, kBeta);
    EXPECT_EQ(e->event.notify_ext[0].status, 0x4004u);
    EXPECT_STREQ(e->event.notify_ext[0].descr, "jestem");
    EXPECT_EQ(e->event.notify_ext[0].image_size, 255u);
    // The array has no count; an entry with the number 0 ends it.
    EXPECT_EQ(e->event.notify_ext[1].uin, 0u);

    ASSERT_EQ(gg_notify_ex(beta.get(), &kAlfa, &normal, 1), 0);
    e = expect(beta.get(), GG_EVENT_NOTIFY_EXT);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event.notify_ext[0].uin, kAlfa);
    EXPECT_EQ(e->event.notify_ext[0].status, GG_STATUS_AVAIL);

    // Alfa hears of this change because it put beta on its list above.
    ASSERT_EQ(gg_change_status_descr(beta.get(), 0x4005, "zaraz wracam"), 0);
    e = expect(alfa.get(), GG_EVENT_STATUS80);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event.status80.uin, kBeta);
    EXPECT_EQ(e->event.status80.status, 0x4005u);
    EXPECT_STREQ(e->event.status80.descr, "zaraz wracam");

    // A version-8 message and its acknowledgement.
    const std::string block = Bytes().u8(0x02).u16(3).u16(0).u8(0x01);
    uint32_t seq = 0;
    // The lengths 13 and 6 include the closing zeros.
    ASSERT_EQ(gg_send_message_richtext(alfa.get(), kBeta, "<b>czesc</b>", 13, "czesc", 6,
                                       block.data(), block.size(), &seq),
              0);
    e = expect(beta.get(), GG_EVENT_MSG);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event.msg.sender, kAlfa);
    EXPECT_EQ(e->event.msg.seq, seq);
    EXPECT_EQ(e->event.msg.msgclass, GG_CLASS_CHAT);
    EXPECT_NE(e->event.msg.time, 0u);
    // The message field holds the plain part, not the HTML.
    EXPECT_STREQ(e->event.msg.message, "czesc");
    // The block's 3-byte head is removed, so the formats are its remaining 3 bytes.
    ASSERT_EQ(e->event.msg.formats_length, 3);
    EXPECT_EQ(std::memcmp(e->event.msg.formats, block.data() + 3, 3), 0);
    e = expect(alfa.get(), GG_EVENT_ACK);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event.ack.recipient, kBeta);
    EXPECT_EQ(e->event.ack.status, sim::kAckDelivered);
    EXPECT_EQ(e->event.ack.seq, seq);

    // A conference with an account that is offline: its copy waits on the server.
    const uint32_t others[] = {kBeta, kGamma};
    uint32_t confSeq = 0;
    // Each participant brings its own acknowledgement, in the order of the list: beta's copy is
    // delivered, gamma's is queued. Both belong to one sequence number.
    ASSERT_EQ(gg_send_message_confer(alfa.get(), 2, others, "wszyscy", &confSeq), 0);
    ASSERT_GT(confSeq, seq);
    e = expect(beta.get(), GG_EVENT_MSG);
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->event.msg.message, "wszyscy");
    // Beta sees the other participant, not itself; the sender is given separately.
    ASSERT_EQ(e->event.msg.recipients_count, 1);
    EXPECT_EQ(e->event.msg.recipients[0], kGamma);
    e = expect(alfa.get(), GG_EVENT_ACK);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event.ack.recipient, kBeta);
    EXPECT_EQ(e->event.ack.status, sim::kAckDelivered);
    e = expect(alfa.get(), GG_EVENT_ACK);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event.ack.recipient, kGamma);
    EXPECT_EQ(e->event.ack.status, sim::kAckQueued);
    EXPECT_EQ(e->event.ack.seq, confSeq);

    // An image asked for and answered in chunks.
    std::string image(2500, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13);
    // The request and the reply must name the same size and checksum for the reply to match the
    // queue entry.
    const uint32_t crc = gg_crc32(0, image.data(), image.size());
    dir_ = platform::makeTempDirectory("plover-sim");
    const std::string path = dir_ + "/zdjecie.png";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(file);
    std::fwrite(image.data(), 1, image.size(), file);
    std::fclose(file);

    ASSERT_EQ(gg_image_request(beta.get(), kAlfa, 2500, crc), 0);
    e = expect(alfa.get(), GG_EVENT_IMAGE_REQUEST);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event.image_request.sender, kBeta);
    EXPECT_EQ(e->event.image_request.size, 2500u);
    EXPECT_EQ(e->event.image_request.crc32, crc);
    // The image request travels as a message, so beta gets an acknowledgement for it, which comes
    // before the chunks.
    expect(beta.get(), GG_EVENT_ACK);
    uint32_t lastChunk = 0;
    ASSERT_EQ(gg_image_reply(alfa.get(), kBeta, path.c_str(), 2500, crc, &lastChunk), 0);
    // A chunk holds 1910 bytes and the first head takes 22 with this name, so 1888 image bytes
    // come first and 612 follow. The first chunk gives an event with no content, and the second
    // completes the image.
    expect(beta.get(), GG_EVENT_NONE);  // the first chunk
    e = expect(beta.get(), GG_EVENT_IMAGE_REPLY);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event.image_reply.sender, kAlfa);
    EXPECT_STREQ(e->event.image_reply.filename, "zdjecie.png");
    ASSERT_EQ(e->event.image_reply.size, 2500u);
    EXPECT_EQ(std::string(e->event.image_reply.image, 2500), image);
    EXPECT_EQ(beta->images, nullptr) << "the queue entry is gone";
    // Each of the two chunks is acknowledged; the second acknowledgement carries the number that
    // the reply call returned.
    expect(alfa.get(), GG_EVENT_ACK);
    e = expect(alfa.get(), GG_EVENT_ACK);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event.ack.seq, lastChunk);

    // The user list: put, then get in parts of 1000 bytes.
    std::string list(2500, '\0');
    for (size_t i = 0; i < list.size(); ++i) list[i] = static_cast<char>('a' + i % 26);
    state_.setUserlistPartSize(1000);
    ASSERT_EQ(gg_userlist_request(alfa.get(), GG_USERLIST_PUT, list.data(), list.size()), 0);
    e = expect(alfa.get(), GG_EVENT_USERLIST);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event.userlist.type, GG_USERLIST_PUT_REPLY);
    EXPECT_EQ(e->event.userlist.length, 0u);
    EXPECT_EQ(state_.userlistOf(kAlfa), list);
    ASSERT_EQ(gg_userlist_request(alfa.get(), GG_USERLIST_GET, nullptr, 0), 0);
    // With parts of 1000 the 2500 bytes arrive as 1000, 1000 and 500. Two parts give empty events,
    // and the last one delivers the joined list.
    expect(alfa.get(), GG_EVENT_NONE);
    expect(alfa.get(), GG_EVENT_NONE);
    e = expect(alfa.get(), GG_EVENT_USERLIST);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event.userlist.type, GG_USERLIST_GET_REPLY);
    ASSERT_EQ(e->event.userlist.length, list.size());
    EXPECT_EQ(std::string(e->event.userlist.reply, list.size()), list);

    // Logging off is seen by the watcher.
    beta.reset();
    e = expect(alfa.get(), GG_EVENT_STATUS80);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event.status80.uin, kBeta);
    EXPECT_EQ(e->event.status80.status, GG_STATUS_NOT_AVAIL);
    EXPECT_EQ(e->event.status80.descr, nullptr);
    expectNothingPending(alfa.get());

    // The queued conference copy reaches the third account at its login.
    server_.addAccount(kGamma, "gamma");
    SessionPtr gamma(login(kGamma, "gamma"));
    ASSERT_TRUE(gamma);
    e = expect(gamma.get(), GG_EVENT_MSG);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event.msg.sender, kAlfa);
    EXPECT_STREQ(e->event.msg.message, "wszyscy");
    ASSERT_EQ(e->event.msg.recipients_count, 1);
    EXPECT_EQ(e->event.msg.recipients[0], kBeta);
}

// Follows what beta sees of alfa as alfa changes its status and its list. Visibility depends on
// both: the friends flag hides alfa from those not listed as normal, and a block hides it whatever
// the status is.
TEST_F(SimConnected, HiddenBlockedAndFriendsOnlyStatuses) {
    SessionPtr alfa(login(kAlfa, "alfa", GG_STATUS_INVISIBLE));
    SessionPtr beta(login(kBeta, "beta"));
    ASSERT_TRUE(alfa && beta);
    const char normal = GG_USER_NORMAL, blocked = GG_USER_BLOCKED;

    // Though the reply is empty, alfa is now on beta's list, which is why the next status change
    // reaches beta.
    ASSERT_EQ(gg_notify_ex(beta.get(), &kAlfa, &normal, 1), 0);
    EventPtr e = expect(beta.get(), GG_EVENT_NOTIFY_EXT);
    ASSERT_TRUE(e);
    // The closing entry comes first, so the list is empty.
    EXPECT_EQ(e->event.notify_ext[0].uin, 0u) << "an invisible account is not listed";

    ASSERT_EQ(gg_change_status(alfa.get(), GG_STATUS_AVAIL), 0);
    e = expect(beta.get(), GG_EVENT_STATUS80);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event.status80.status, GG_STATUS_AVAIL);

    // Friends only: beta is not on alfa's list as a normal contact.
    ASSERT_EQ(gg_change_status(alfa.get(), GG_STATUS_AVAIL | GG_STATUS_FRIENDS_MASK), 0);
    e = expect(beta.get(), GG_EVENT_STATUS80);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event.status80.status, GG_STATUS_NOT_AVAIL);
    // Listing beta as normal makes it a friend, so alfa appears again without having changed its
    // status.
    ASSERT_EQ(gg_notify_ex(alfa.get(), &kBeta, &normal, 1), 0);
    expect(alfa.get(), GG_EVENT_NOTIFY_EXT);
    e = expect(beta.get(), GG_EVENT_STATUS80);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event.status80.status, GG_STATUS_AVAIL) << "the friends flag is not shown";

    // Alfa blocks beta: beta sees alfa as not available and its messages are refused.
    ASSERT_EQ(gg_add_notify_ex(alfa.get(), kBeta, blocked), 0);
    e = expect(beta.get(), GG_EVENT_STATUS80);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event.status80.status, GG_STATUS_NOT_AVAIL);
    ASSERT_EQ(gg_send_message_richtext(beta.get(), kAlfa, "x", 2, "x", 2, "\x02\0\0", 3, nullptr),
              0);
    e = expect(beta.get(), GG_EVENT_ACK);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event.ack.status, sim::kAckBlocked);
    // No message event comes before or after this one, which shows that the refused message never
    // reached alfa.
    expect(alfa.get(), GG_EVENT_STATUS80);  // beta, seen when alfa re-added it
    expectNothingPending(alfa.get());
    // Adding beta as blocked replaced its normal entry, so the list holds one entry and not two.
    EXPECT_EQ(state_.notifyListOf(kAlfa), (std::map<uint32_t, uint8_t>{{kBeta, GG_USER_BLOCKED}}));
}

// The newer login wins: the older session first gets a disconnect event and then the end of its
// connection. Closing the old connection must not mark the account as offline, since the second
// session still holds it.
TEST_F(SimConnected, SecondLoginDisconnectsTheFirst) {
    SessionPtr first(login(kAlfa, "alfa"));
    ASSERT_TRUE(first);
    SessionPtr second(login(kAlfa, "alfa"));
    ASSERT_TRUE(second);
    expect(first.get(), GG_EVENT_DISCONNECT);
    EXPECT_EQ(next(first.get()), nullptr) << "the server closed the first connection";
    expectNothingPending(second.get());
    EXPECT_TRUE(state_.isOnline(kAlfa));
}

// Exercises the hooks that let a test send frames of its own choice. The cut frame ends alfa's
// connection, so everything after it checks how an absent account is handled.
TEST_F(SimConnected, RawFrameAndCutFrameHooks) {
    SessionPtr alfa(login(kAlfa, "alfa"));
    ASSERT_TRUE(alfa);
    ASSERT_TRUE(state_.sendFrame(kAlfa, GG_XML_EVENT, "<events/>"));
    EventPtr e = expect(alfa.get(), GG_EVENT_XML_EVENT);
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->event.xml_event.data, "<events/>");

    ASSERT_TRUE(state_.sendCutFrame(kAlfa, GG_STATUS80, std::string(28, '\0'), 20));
    // Cleared so that the error read below comes from this call.
    errno = 0;
    EXPECT_EQ(next(alfa.get()), nullptr);
    EXPECT_EQ(errno, GG_ERR_CONN_RESET) << "closed in the middle of a frame";
    // The server may notice the end a little later than the client, so this waits before relying
    // on the account being offline.
    EXPECT_TRUE(state_.waitOnline(kAlfa, false, 5000));
    EXPECT_FALSE(state_.sendFrame(kAlfa, GG_PONG, ""));

    EXPECT_EQ(state_.command("partsize 10"), "ok");
    // The number 1001 is alfa, which is offline by now, so the text command reports that it is not
    // online.
    EXPECT_EQ(state_.command("send 1001 0x07 -"), "not online");
}

}  // namespace
}  // namespace plover::test
