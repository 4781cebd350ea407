// Presence packets, user-list replies and the rest of the connected-state dispatch, fed
// as bodies without a socket.
#include <gtest/gtest.h>

#include <vector>

#include "packet_bytes.h"

namespace plover::test {
namespace {

// Each test gets a new session and hands packet bodies straight to feed(), so what one packet
// leaves in the session, such as an announced image size or a half-joined user list, is seen by
// the later packets of the same test but not by other tests.
class Connected : public ::testing::Test {
  protected:
    void SetUp() override {
        session_ = gg_session_new();
        ASSERT_TRUE(session_);
    }
    // Runs after every test, also when an assertion has ended the test body early.
    void TearDown() override { gg_free_session(session_); }
    gg_session* session_ = nullptr;
};

// The fixed 28 bytes of a GG_STATUS80 body.
Bytes status80Head(uint32_t uin, uint32_t status) {
    Bytes b;
    // The fields add up to the fixed part: 4 + 4 + 4 + 4 + 2 + 1 + 9 = 28 bytes. The image size
    // sits at offset 18, and a description would start at offset 28.
    b.u32(uin).u32(status).zeros(4).ip(10, 0, 0, 7).u16(1550).u8(255).zeros(9);
    return b;
}

TEST_F(Connected, Status80DescriptionAndTimeTail) {
    struct Case {
        const char* name;
        std::string tail;
        const char* descr;  // null: none
        uint32_t time;
    };
    // The tail has no length field, so its size and its first zero decide what it holds. "ab", a
    // zero and 4 bytes make text and a time; "ab", a zero and "cdefg" leave 5 bytes after the
    // zero, which is not a time. A tail that starts with a zero gives an empty description, which
    // differs from none.
    const Case cases[] = {
        {"no tail", "", nullptr, 0},
        {"text and time", Bytes().str("ab").z().u32(0x11223344), "ab", 0x11223344},
        {"text only", "abc", "abc", 0},
        // Four bytes after the zero would be a time only with more than 4 bytes of tail.
        {"short tail", Bytes().z().str("xyz"), "", 0},
        {"text cut at its zero", Bytes().str("ab").z().str("cdefg"), "ab", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Fed f = feed(session_, GG_STATUS80, status80Head(123, 0x4004).s() + c.tail);
        ASSERT_EQ(f.result, 0);
        ASSERT_EQ(f.type(), GG_EVENT_STATUS80);
        const auto& s = f.e().status80;
        EXPECT_EQ(s.uin, 123u);
        EXPECT_EQ(s.status, 0x4004u);
        // The address is compared as bytes because the field keeps network order; a comparison
        // with an integer constant would depend on the byte order of the host.
        const unsigned char ip[4] = {10, 0, 0, 7};
        EXPECT_EQ(std::memcmp(&s.remote_ip, ip, 4), 0) << "network order, as received";
        EXPECT_EQ(s.remote_port, 1550);
        EXPECT_EQ(s.image_size, 255u);
        // Null and "" are different results here, so the null case is checked by pointer and the
        // others by content.
        if (c.descr) {
            ASSERT_TRUE(s.descr);
            EXPECT_STREQ(s.descr, c.descr);
        } else {
            EXPECT_EQ(s.descr, nullptr);
        }
        EXPECT_EQ(s.time, c.time);
    }
    // One byte less than the fixed part gives no event at all, rather than one with fields read
    // past the end.
    EXPECT_EQ(feed(session_, GG_STATUS80, std::string(27, '\0')).type(), GG_EVENT_NONE);
}

TEST_F(Connected, Status14And18UinBitsAndVersionFlags) {
    // Three high bits are set on top of the number 0x00abcdef. The event must give back the bare
    // number, while the bits show up as flags in version.
    const uint32_t word = 0x40000000 | 0x20000000 | 0x08000000 | 0x00abcdef;
    struct Case {
        uint32_t type;
        // Size of the part before the description; the two layouts differ only in the filler that
        // ends it.
        size_t fixed;
        uint32_t version;
    };
    // Both layouts add 0x40000000 and 0x04000000 to the version byte 0x25. Only the 18-byte one
    // also adds 0x20000000, although the same word is sent in both.
    const Case cases[] = {
        {GG_STATUS14, 14, 0x25 | 0x40000000 | 0x04000000},
        {GG_STATUS18, 18, 0x25 | 0x40000000 | 0x04000000 | 0x20000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Bytes b;
        // The fields before the filler take 4 + 1 + 4 + 2 + 1 + 1 = 13 bytes, so the filler is 1
        // byte for GG_STATUS14 and 5 for GG_STATUS18.
        b.u32(word).u8(0x04).ip(1, 2, 3, 4).u16(8074).u8(0x25).u8(64).zeros(c.fixed - 13);
        // The description is whatever follows the fixed part, with neither a length nor a closing
        // zero; the event still holds a terminated string.
        const Fed f = feed(session_, c.type, b.str("opis"));
        ASSERT_EQ(f.type(), GG_EVENT_STATUS_EXT);
        const auto& s = f.e().status_ext;
        EXPECT_EQ(s.uin, 0x00abcdefu);
        EXPECT_EQ(s.status, 0x04u);
        EXPECT_EQ(s.remote_port, 8074);
        EXPECT_EQ(s.version, c.version);
        EXPECT_EQ(s.image_size, 64u);
        EXPECT_STREQ(s.descr, "opis");
        EXPECT_EQ(feed(session_, c.type, std::string(c.fixed - 1, '\0')).type(), GG_EVENT_NONE);
    }
}

TEST_F(Connected, ImageSizeEachContactAnnouncedIsRemembered) {
    // What a sender compares a picture with: the contact's last announcement, 255 KiB
    // while it made none (0 announces nothing).
    struct Case {
        uint32_t type;
        uint32_t uin;
        uint8_t kib;
        uint32_t limit;  // gg_peer_image_limit afterwards
    };
    // The order matters, as all cases share one session. Contact 123 announces 100, then 0, which
    // leaves 100 in place, then 20, which lowers it: the last announcement counts, not the
    // largest. The last two cases show that other packet types feed the same record.
    const Case cases[] = {
        {GG_STATUS80, 123, 100, 100 * 1024},     {GG_STATUS80, 123, 0, 100 * 1024},
        {GG_STATUS80, 123, 20, 20 * 1024},       {GG_STATUS14, 0x00abcdef, 64, 64 * 1024},
        {GG_NOTIFY_REPLY80, 777, 30, 30 * 1024},
    };
    // Asked before any packet has arrived, so this is the default for a contact that is not known
    // yet.
    EXPECT_EQ(gg_peer_image_limit(session_, 123), 255u * 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.uin << " " << int(c.kib));
        Bytes b;
        if (c.type == GG_STATUS14) {
            b.u32(c.uin).u8(0x02).ip(1, 2, 3, 4).u16(0).u8(0x25).u8(c.kib).zeros(1);
        } else {
            // These 28 bytes fit both remaining types. For GG_NOTIFY_REPLY80 the last 4 zeros are
            // the length of the description, so the body is one whole entry without text.
            b.u32(c.uin).u32(2).zeros(4).ip(1, 2, 3, 4).u16(0).u8(c.kib).zeros(9);
        }
        // Makes sure the body was accepted; a dropped packet would leave the old limit, and the
        // case with 0 KiB could then pass for the wrong reason.
        EXPECT_NE(feed(session_, c.type, b.s()).type(), GG_EVENT_NONE);
        EXPECT_EQ(gg_peer_image_limit(session_, c.uin), c.limit);
    }
    EXPECT_EQ(gg_peer_image_limit(session_, 124), 255u * 1024) << "another contact";
}

TEST_F(Connected, OldStatusWithAndWithoutDescription) {
    const Fed plain = feed(session_, GG_STATUS, Bytes().u32(7).u32(2));
    ASSERT_EQ(plain.type(), GG_EVENT_STATUS);
    EXPECT_EQ(plain.e().status.uin, 7u);
    EXPECT_EQ(plain.e().status.descr, nullptr);
    // The text is the rest of the body after the two words, sent without a closing zero.
    const Fed descr = feed(session_, GG_STATUS, Bytes().u32(7).u32(4).str("zaraz"));
    EXPECT_STREQ(descr.e().status.descr, "zaraz");
    EXPECT_EQ(feed(session_, GG_STATUS, std::string(7, '\0')).type(), GG_EVENT_NONE);
}

// Entries of a GG_NOTIFY_REPLY80 body.
Bytes& entry80(Bytes& b, uint32_t uin, uint32_t status, const std::string& descr) {
    // The head is 24 bytes and the length of the description follows at offset 24, so an entry
    // takes 28 bytes plus its text. NotifyExtListsStopWhereADescriptionDoesNotFit overwrites the
    // length at that offset.
    b.u32(uin).u32(status).zeros(4).ip(127, 0, 0, 1).u16(1).u8(200).zeros(5);
    return b.u32(static_cast<uint32_t>(descr.size())).str(descr);
}

TEST_F(Connected, NotifyReply80WithTwoEntries) {
    Bytes b;
    entry80(b, 11, 0x4004, "abc");
    entry80(b, 22, 0x02, "");
    // 28 + 3 for the first entry and 28 for the second; a wrong total would mean that the helper,
    // not the parser, is at fault.
    ASSERT_EQ(b.size(), 59u);
    const Fed f = feed(session_, GG_NOTIFY_REPLY80, b);
    ASSERT_EQ(f.result, 0);
    ASSERT_EQ(f.type(), GG_EVENT_NOTIFY_EXT);
    // The event carries no count. The list is an array that ends with an entry whose uin is 0, so
    // a reader walks it until that entry.
    const gg_notify_ext_entry* n = f.e().notify_ext;
    EXPECT_EQ(n[0].uin, 11u);
    EXPECT_EQ(n[0].status, 0x4004u);
    EXPECT_STREQ(n[0].descr, "abc");
    EXPECT_EQ(n[0].image_size, 200u);
    EXPECT_EQ(n[1].uin, 22u);
    // A length of 0 gives a null description, not an empty string.
    EXPECT_EQ(n[1].descr, nullptr);
    EXPECT_EQ(n[2].uin, 0u) << "ending entry";
}

TEST_F(Connected, NotifyExtListsStopWhereADescriptionDoesNotFit) {
    // 18-byte entries: the second announces 50 bytes of description, 10 are left.
    Bytes b18;
    // An 18-byte entry with status 0x02 has no description, so no length byte follows and the next
    // entry starts at once. Status 0x04 below is followed by a length byte and the text.
    b18.u32(5).u8(0x02).zeros(4).u16(0).u8(0).u8(0).zeros(5);
    b18.u32(6).u8(0x04).zeros(4).u16(0).u8(0).u8(0).zeros(5).u8(50).str("0123456789");
    // A well-formed third entry. It must not be reported, since the start of an entry is known
    // only when the one before it ends within the body.
    b18.u32(7).u8(0x02).zeros(13);
    Fed f = feed(session_, GG_NOTIFY_REPLY18, b18);
    ASSERT_EQ(f.type(), GG_EVENT_NOTIFY_EXT);
    EXPECT_EQ(f.e().notify_ext[0].uin, 5u);
    EXPECT_EQ(f.e().notify_ext[1].uin, 6u);
    EXPECT_EQ(f.e().notify_ext[1].descr, nullptr);
    EXPECT_EQ(f.e().notify_ext[2].uin, 0u) << "the list ends at the entry that does not fit";

    // A 28-byte entry claiming 4 GB of description.
    Bytes b80;
    entry80(b80, 9, 0x04, "").s();
    std::string body = b80;
    // Bytes 24 to 27 are the length of the description, which becomes 0xffffffff. Added to the 28
    // bytes of the head in 32 bits it would wrap round to 27 and seem to fit, so the length has to
    // be compared with the bytes that are left.
    body[24] = body[25] = body[26] = body[27] = '\xff';
    f = feed(session_, GG_NOTIFY_REPLY80, body + "abc");
    EXPECT_EQ(f.e().notify_ext[0].uin, 9u);
    EXPECT_EQ(f.e().notify_ext[0].descr, nullptr);
    EXPECT_EQ(f.e().notify_ext[1].uin, 0u);
}

TEST_F(Connected, NotifyReply14DescriptionsAndFlags) {
    Bytes b;
    // A 14-byte entry whose status 0x16 announces a description: the length byte 4 and "opis" come
    // next. The second entry has status 0x03 and is 14 bytes with nothing after it.
    b.u32(0x40000000 | 0x20000000 | 31).u8(0x16).zeros(4).u16(0).u8(0x2a).u8(0).z();
    b.u8(4).str("opis");
    b.u32(32).u8(0x03).zeros(9);
    const Fed f = feed(session_, GG_NOTIFY_REPLY14, b);
    ASSERT_EQ(f.type(), GG_EVENT_NOTIFY_EXT);
    const gg_notify_ext_entry* n = f.e().notify_ext;
    EXPECT_EQ(n[0].uin, 31u);
    EXPECT_EQ(n[0].version, 0x2au | 0x40000000) << "bit 29 gives no flag in this layout";
    EXPECT_STREQ(n[0].descr, "opis");
    EXPECT_EQ(n[1].uin, 32u);
    EXPECT_EQ(n[1].descr, nullptr);
    EXPECT_EQ(n[2].uin, 0u);

    // An empty body is a valid, empty list: the event still comes, with only the ending entry in
    // it.
    const Fed empty = feed(session_, GG_NOTIFY_REPLY14, "");
    ASSERT_EQ(empty.type(), GG_EVENT_NOTIFY_EXT);
    EXPECT_EQ(empty.e().notify_ext[0].uin, 0u);
}

TEST_F(Connected, NotifyEntryWithUinZeroDoesNotHideTheOthers) {
    Bytes b;
    // Since uin 0 marks the end of the list, this entry would cut the list off if it were copied.
    // It is left out, and its text is stepped over to reach the next entry.
    entry80(b, 0, 0x04, "lost");
    entry80(b, 44, 0x04, "kept");
    const Fed f = feed(session_, GG_NOTIFY_REPLY80, b);
    ASSERT_EQ(f.type(), GG_EVENT_NOTIFY_EXT);
    EXPECT_EQ(f.e().notify_ext[0].uin, 44u);
    EXPECT_STREQ(f.e().notify_ext[0].descr, "kept");
    EXPECT_EQ(f.e().notify_ext[1].uin, 0u);
}

TEST_F(Connected, OldNotifyReply) {
    // An entry is 4 + 4 + 12 = 20 bytes, so 19 cannot hold even one. Unlike the short packets
    // above, which are ignored, this one ends with an error.
    const Fed short_one = feed(session_, GG_NOTIFY_REPLY, std::string(19, '\0'));
    EXPECT_EQ(short_one.result, -1) << "fatal";
    EXPECT_EQ(short_one.error, GG_ERR_INVALID);

    Bytes two;
    // Two whole entries of 20 bytes and 3 bytes left over. With these statuses the rest is not a
    // description and is dropped.
    two.u32(1).u32(0x02).zeros(12).u32(2).u32(0x03).zeros(12).str("xyz");
    const Fed list = feed(session_, GG_NOTIFY_REPLY, two);
    ASSERT_EQ(list.type(), GG_EVENT_NOTIFY);
    EXPECT_EQ(list.e().notify[0].uin, 1u);
    EXPECT_EQ(list.e().notify[1].status, 0x03u);
    EXPECT_EQ(list.e().notify[2].uin, 0u) << "the partial tail is no entry";

    // An entry with uin 0 is skipped: the entries behind it stay visible.
    Bytes hole;
    hole.u32(1).u32(0x02).zeros(12).u32(0).u32(0x02).zeros(12).u32(7).u32(0x03).zeros(12);
    const Fed skipped = feed(session_, GG_NOTIFY_REPLY, hole);
    ASSERT_EQ(skipped.type(), GG_EVENT_NOTIFY);
    EXPECT_EQ(skipped.e().notify[0].uin, 1u);
    EXPECT_EQ(skipped.e().notify[1].uin, 7u);
    EXPECT_EQ(skipped.e().notify[2].uin, 0u);

    // With status 0x15 the bytes after the entry are its description, so another event type is
    // used: it holds the one-entry list and the text side by side.
    const Fed descr = feed(session_, GG_NOTIFY_REPLY, Bytes().u32(3).u32(0x15).zeros(12).str("pa"));
    ASSERT_EQ(descr.type(), GG_EVENT_NOTIFY_DESCR);
    EXPECT_EQ(descr.e().notify_descr.notify[0].uin, 3u);
    EXPECT_EQ(descr.e().notify_descr.notify[1].uin, 0u);
    EXPECT_STREQ(descr.e().notify_descr.descr, "pa");
}

TEST_F(Connected, UserlistGetRepliesAreJoined) {
    // Stands for a request that is waiting for its answer. Without it the parts would be dropped,
    // as UserlistRepliesAreBounded shows.
    session_->userlist_blocks = 1;
    const std::string first(100, 'a'), last(50, 'b');
    // Type 0x04 is a part with more to come: it is stored in the session without an event. Type
    // 0x06 is the final part, which hands over the 100 + 50 bytes.
    const Fed more = feed(session_, GG_USERLIST_REPLY80, Bytes().u8(0x04).str(first));
    EXPECT_EQ(more.type(), GG_EVENT_NONE);
    const Fed done = feed(session_, GG_USERLIST_REPLY80, Bytes().u8(0x06).str(last));
    ASSERT_EQ(done.type(), GG_EVENT_USERLIST);
    EXPECT_EQ(done.e().userlist.type, 0x06);
    ASSERT_EQ(done.e().userlist.length, 150u);
    EXPECT_EQ(std::string(done.e().userlist.reply, 150), first + last);
    EXPECT_EQ(done.e().userlist.reply[150], 0) << "kept terminated";
    EXPECT_EQ(session_->userlist_reply, nullptr) << "ownership passed to the event";
    EXPECT_EQ(session_->userlist_reply_length, 0u);
}

TEST_F(Connected, UserlistPutRepliesCountDownTheBlocks) {
    // One block expected: a put reply without data completes the request.
    session_->userlist_blocks = 1;
    Fed f = feed(session_, GG_USERLIST_REPLY80, Bytes().u8(0x02));
    ASSERT_EQ(f.type(), GG_EVENT_USERLIST);
    // The event reports 0x00 although the packet said 0x02: the last outstanding block turns the
    // reply into a finished one.
    EXPECT_EQ(f.e().userlist.type, 0x00);
    EXPECT_EQ(f.e().userlist.reply, nullptr);
    EXPECT_EQ(f.e().userlist.length, 0u);

    // With two blocks, the first reply lowers the count to 1 and stays silent; the second brings
    // it to 0 and yields the event.
    session_->userlist_blocks = 2;
    EXPECT_EQ(feed(session_, GG_USERLIST_REPLY, Bytes().u8(0x02)).type(), GG_EVENT_NONE);
    f = feed(session_, GG_USERLIST_REPLY, Bytes().u8(0x00));
    ASSERT_EQ(f.type(), GG_EVENT_USERLIST);
    EXPECT_EQ(session_->userlist_blocks.load(), 0);
    // A body without even the type byte is ignored.
    EXPECT_EQ(feed(session_, GG_USERLIST_REPLY80, "").type(), GG_EVENT_NONE);
}

// Parts that no request asked for are dropped, and so is a reply that grows past 16 MiB
// (its final part yields an event that says so); the session goes on and the next request
// is answered as usual.
TEST_F(Connected, UserlistRepliesAreBounded) {
    // With the type byte in front, each body is 65535 bytes long.
    const std::string part(65534, 'p');
    session_->userlist_blocks = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(feed(session_, GG_USERLIST_REPLY80, Bytes().u8(0x04).str(part)).type(),
                  GG_EVENT_NONE);
    }
    EXPECT_EQ(feed(session_, GG_USERLIST_REPLY80, Bytes().u8(0x06).str("x")).type(), GG_EVENT_NONE);
    EXPECT_EQ(feed(session_, GG_USERLIST_REPLY80, Bytes().u8(0x00)).type(), GG_EVENT_NONE);
    EXPECT_EQ(session_->userlist_reply, nullptr) << "nothing joined without a request";

    session_->userlist_blocks = 1;
    // With the cap at 16 MiB this is 256 + 2 = 258 parts. 256 of them make 16776704 bytes and
    // still fit, the 257th goes past 16777216, and the 258th checks that joining does not start
    // again after the drop.
    const size_t parts = GG_USERLIST_REPLY_MAX / part.size() + 2;
    for (size_t i = 0; i < parts; ++i) {
        const Fed f = feed(session_, GG_USERLIST_REPLY80, Bytes().u8(0x04).str(part));
        ASSERT_EQ(f.result, 0);
        ASSERT_EQ(f.type(), GG_EVENT_NONE);
        ASSERT_LE(session_->userlist_reply_length, GG_USERLIST_REPLY_MAX);
    }
    EXPECT_EQ(session_->userlist_reply, nullptr) << "the reply past the cap is dropped";
    // The short final part must not be delivered as if it were the whole list, so the event has
    // its own type and a null reply. It also ends the request, which brings the count back to 0.
    const Fed dropped = feed(session_, GG_USERLIST_REPLY80, Bytes().u8(0x06).str("tail"));
    ASSERT_EQ(dropped.type(), GG_EVENT_USERLIST_TOO_LONG) << "its final part tells so";
    EXPECT_EQ(dropped.e().userlist.type, 0x06);
    EXPECT_EQ(dropped.e().userlist.reply, nullptr);
    EXPECT_EQ(session_->userlist_reply, nullptr);
    EXPECT_EQ(session_->userlist_blocks.load(), 0);

    session_->userlist_blocks = 1;
    const Fed again = feed(session_, GG_USERLIST_REPLY80, Bytes().u8(0x06).str("abc"));
    ASSERT_EQ(again.type(), GG_EVENT_USERLIST);
    EXPECT_EQ(std::string(again.e().userlist.reply, again.e().userlist.length), "abc");
}

TEST_F(Connected, SmallPacketsAndUnknownTypes) {
    const Fed ack = feed(session_, GG_MSG_ACK, Bytes().u32(2).u32(555).u32(0x01740123));
    ASSERT_EQ(ack.type(), GG_EVENT_ACK);
    EXPECT_EQ(ack.e().ack.status, 2u);
    EXPECT_EQ(ack.e().ack.recipient, 555u);
    EXPECT_EQ(ack.e().ack.seq, 0x01740123u);
    EXPECT_EQ(feed(session_, GG_MSG_ACK, std::string(11, '\0')).type(), GG_EVENT_NONE);

    const Fed pong = feed(session_, GG_PONG, "");
    EXPECT_EQ(pong.type(), GG_EVENT_PONG);
    EXPECT_NE(session_->last_pong.load(), 0u);
    EXPECT_EQ(feed(session_, GG_DISCONNECT_WARNING, "").type(), GG_EVENT_DISCONNECT);

    // The length is given because the data has a zero in the middle; a plain C string would end
    // after "<e>".
    const std::string xml("<e>\0x", 5);
    const Fed x = feed(session_, GG_XML_EVENT, xml);
    ASSERT_EQ(x.type(), GG_EVENT_XML_EVENT);
    // Reads one byte past the 5 received to check that the event's copy is terminated.
    EXPECT_EQ(std::string(x.e().xml_event.data, 6), xml + '\0');

    // Unknown types give result 0 and no event, so a packet the library does not know does not end
    // the session.
    for (uint32_t type : {0x03u, 0x42u, 0xffffffffu}) {
        const Fed f = feed(session_, type, "abc");
        EXPECT_EQ(f.result, 0);
        EXPECT_EQ(f.type(), GG_EVENT_NONE);
    }
}

// The transfer layer's seam.
struct SeamCall {
    uint32_t type;
    size_t length;
};
// The handler is a plain function with no argument for test data, so its record and its answer
// live in globals. A test has to reset both before use.
std::vector<SeamCall> seamCalls;
int seamResult = 0;
// Records each call, and fills in an event only for GG_DCC7_REJECT, which shows that what a
// handler writes reaches the caller of feed().
int recordSeam(gg_session*, uint32_t type, const char*, size_t length, gg_event* e) {
    seamCalls.push_back({type, length});
    if (type == GG_DCC7_REJECT) {
        e->type = GG_EVENT_DCC7_REJECT;
        e->event.dcc7_reject.reason = 2;
    }
    return seamResult;
}

TEST_F(Connected, TransferPacketsGoThroughTheSeam) {
    struct Case {
        uint32_t type;
        // The shortest body that is passed on to the handler.
        size_t minimum;
    };
    const Case cases[] = {{GG_DCC7_INFO, 80},
                          {GG_DCC7_NEW, 303},
                          {GG_DCC7_ACCEPT, 20},
                          {GG_DCC7_REJECT, 16},
                          {GG_DCC7_ID_REPLY, 12}};
    // Without a transfer layer the packets are ignored.
    for (const Case& c : cases) {
        const Fed f = feed(session_, c.type, std::string(c.minimum, '\0'));
        EXPECT_EQ(f.result, 0);
        EXPECT_EQ(f.type(), GG_EVENT_NONE);
    }
    seamCalls.clear();
    seamResult = 0;
    session_->dcc8_handler = recordSeam;
    for (const Case& c : cases) {
        // One byte below the minimum, the packet is dropped before the handler is called, so each
        // case adds exactly one call to the record.
        EXPECT_EQ(feed(session_, c.type, std::string(c.minimum - 1, '\0')).type(), GG_EVENT_NONE);
        EXPECT_EQ(feed(session_, c.type, std::string(c.minimum, '\0')).result, 0);
    }
    const Fed sync = feed(session_, GG_DCC7_SYNC, std::string(20, '\0'));
    EXPECT_EQ(sync.type(), GG_EVENT_NONE);
    ASSERT_EQ(seamCalls.size(), 5u) << "short packets and the sync never reach the seam";
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(seamCalls[i].type, cases[i].type);
        EXPECT_EQ(seamCalls[i].length, cases[i].minimum);
    }
    EXPECT_EQ(feed(session_, GG_DCC7_REJECT, std::string(16, '\0')).type(), GG_EVENT_DCC7_REJECT);
    // From here on the handler reports failure, and feed() must pass that result on instead of
    // hiding it.
    seamResult = -1;
    EXPECT_EQ(feed(session_, GG_DCC7_NEW, std::string(303, '\0')).result, -1)
        << "a packet the transfer layer rejects is fatal";
    // The handler is the session's own: another session in the process does not use it.
    gg_session* other = gg_session_new();
    ASSERT_TRUE(other);
    // Cleared so that an empty record afterwards proves that the second session made no call.
    seamCalls.clear();
    EXPECT_EQ(feed(other, GG_DCC7_NEW, std::string(303, '\0')).type(), GG_EVENT_NONE);
    EXPECT_TRUE(seamCalls.empty());
    gg_free_session(other);
}

}  // namespace
}  // namespace plover::test
