// Public-directory replies, received messages with their option blocks, and image chunks
// reassembled on the session's image queue.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "packet_bytes.h"

namespace plover::test {
namespace {

// Each test gets a fresh session and hands it packet bodies through feed(), then checks the event
// that came back. Within a test the session lives on from one feed to the next, so the image queue
// hanging on it carries state between packets: an entry is put there first, and the chunks fed
// later find it and fill it.
class Messages : public ::testing::Test {
  protected:
    void SetUp() override {
        session_ = gg_session_new();
        ASSERT_TRUE(session_);
    }
    // gtest runs this also when the assertion in SetUp fails, and session_ is then null.
    void TearDown() override { gg_free_session(session_); }

    // A queue entry as gg_image_request leaves it.
    void expectImage(uint32_t sender, uint32_t size, uint32_t crc) {
        // calloc leaves the fields not set below at zero, so the entry starts with nothing
        // received and no file name.
        auto* e = static_cast<gg_image_queue_entry*>(std::calloc(1, sizeof(gg_image_queue_entry)));
        e->sender = sender;
        e->size = size;
        e->crc32 = crc;
        // malloc(0) may return null, so an entry of size 0 still asks for one byte.
        e->image = static_cast<char*>(std::malloc(size ? size : 1));
        // The entry goes in at the head, so the one expected last is found first.
        // gg_image_queue_add puts new entries at the other end and also applies the queue's
        // limits, which this helper bypasses.
        e->next = session_->images;
        session_->images = e;
    }
    size_t queueLength() const {
        size_t n = 0;
        for (auto* e = session_->images; e; e = e->next) ++n;
        return n;
    }

    gg_session* session_ = nullptr;
};

// --- public directory ---

std::string pubdirBody() {
    // A type byte and a 32-bit sequence number, then pairs of field and value, each string ended
    // by a zero. A lone zero where a field name would start separates records. Here record 0 holds
    // a=100 and b=x, and record 1 holds a=200; the last value's zero ends the body, with no
    // separator after it.
    return Bytes()
        .u8(0x05)
        .u32(7)
        .str("a")
        .z()
        .str("100")
        .z()
        .str("b")
        .z()
        .str("x")
        .z()
        .z()
        .str("a")
        .z()
        .str("200")
        .z();
}

TEST_F(Messages, PubdirSearchReplyWithTwoRecords) {
    const Fed f = feed(session_, GG_PUBDIR50_REPLY, pubdirBody());
    ASSERT_EQ(f.result, 0);
    ASSERT_EQ(f.type(), GG_EVENT_PUBDIR50_SEARCH_REPLY);
    // r points into the event that f owns, so f has to outlive it.
    const gg_pubdir50* r = f.e().pubdir50;
    // count is the number of records, entries_count the number of pairs over all of them: two
    // records, but three pairs.
    EXPECT_EQ(r->count, 2);
    EXPECT_EQ(r->seq, 7u);
    EXPECT_EQ(r->next, 0u);
    ASSERT_EQ(r->entries_count, 3);
    const struct {
        int num;
        const char* field;
        const char* value;
    } expected[] = {{0, "a", "100"}, {0, "b", "x"}, {1, "a", "200"}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r->entries[i].num, expected[i].num);
        EXPECT_STREQ(r->entries[i].field, expected[i].field);
        EXPECT_STREQ(r->entries[i].value, expected[i].value);
    }

    // The added zero would open record 2, but the pair behind it is the page marker: its value
    // goes into next and no entry is made, so both counts stay as they were. The following test
    // spells the marker in lower case, so its name has to match in either spelling.
    const Fed paged = feed(session_, GG_PUBDIR50_REPLY,
                           pubdirBody() + Bytes().z().str("NextStart").z().str("201").z().s());
    ASSERT_EQ(paged.type(), GG_EVENT_PUBDIR50_SEARCH_REPLY);
    EXPECT_EQ(paged.e().pubdir50->count, 2) << "the page marker is no record";
    EXPECT_EQ(paged.e().pubdir50->next, 201u);
    EXPECT_EQ(paged.e().pubdir50->entries_count, 3);
}

// A field repeated within a record replaces its value, also after a page marker that
// sat between them; the same name in another record is another entry. Thousands of
// records in one reply all arrive.
TEST_F(Messages, PubdirRepeatedFieldsAndManyRecords) {
    Bytes body;
    body.u8(0x05).u32(1).str("a").z().str("1").z().str("b").z().str("2").z();
    body.z().str("nextstart").z().str("9").z();  // no record: back in record 0
    body.str("a").z().str("3").z();              // replaces record 0's "a"
    // Record 1 repeats its own field as well: "4" is stored first and "5" takes its place, so the
    // whole body yields three entries from five ordinary pairs.
    body.z().str("a").z().str("4").z().str("a").z().str("5").z();
    const Fed f = feed(session_, GG_PUBDIR50_REPLY, body);
    ASSERT_EQ(f.type(), GG_EVENT_PUBDIR50_SEARCH_REPLY);
    const gg_pubdir50* r = f.e().pubdir50;
    EXPECT_EQ(r->count, 2);
    EXPECT_EQ(r->next, 9u);
    ASSERT_EQ(r->entries_count, 3);
    // A replaced value keeps the position of the first one, so "a" is still entry 0, ahead of "b".
    EXPECT_STREQ(r->entries[0].value, "3");
    EXPECT_STREQ(r->entries[1].value, "2");
    EXPECT_EQ(r->entries[2].num, 1);
    EXPECT_STREQ(r->entries[2].value, "5");

    Bytes many;
    many.u8(0x05).u32(2);
    constexpr int kRecords = 6000;
    for (int i = 0; i < kRecords; ++i) {
        // The separator stands between records, so the first one has none before it.
        if (i) many.z();
        many.str("uin").z().str(std::to_string(i)).z();
    }
    const Fed big = feed(session_, GG_PUBDIR50_REPLY, many);
    ASSERT_EQ(big.type(), GG_EVENT_PUBDIR50_SEARCH_REPLY);
    ASSERT_EQ(big.e().pubdir50->count, kRecords);
    ASSERT_EQ(big.e().pubdir50->entries_count, kRecords);
    // Records are numbered from 0 and keep their order, so the last value is "5999".
    EXPECT_STREQ(big.e().pubdir50->entries[kRecords - 1].value,
                 std::to_string(kRecords - 1).c_str());
}

TEST_F(Messages, PubdirReplyTypesAndRejectedBodies) {
    struct Case {
        uint8_t type;
        gg_event_t event;
    };
    // Five bytes, the type and the sequence number, are the shortest body accepted: it gives an
    // event without records. Type 0x03 leads to the same event as the 0x05 used above, and the
    // type field tells the two apart.
    for (const Case c : {Case{0x01, GG_EVENT_PUBDIR50_WRITE}, Case{0x02, GG_EVENT_PUBDIR50_READ},
                         Case{0x03, GG_EVENT_PUBDIR50_SEARCH_REPLY}}) {
        const Fed f = feed(session_, GG_PUBDIR50_REPLY, Bytes().u8(c.type).u32(9));
        ASSERT_EQ(f.type(), c.event);
        EXPECT_EQ(f.e().pubdir50->count, 0);
        EXPECT_EQ(f.e().pubdir50->entries_count, 0);
        EXPECT_EQ(f.e().pubdir50->type, c.type);
    }
    const std::string full = pubdirBody();
    // Without its last byte the value "200" has no zero behind it. The whole reply is refused,
    // including the pairs that were complete.
    const Fed unterminated = feed(session_, GG_PUBDIR50_REPLY, full.substr(0, full.size() - 1));
    EXPECT_EQ(unterminated.result, -1) << "fatal to the connected step";
    EXPECT_EQ(unterminated.type(), GG_EVENT_NONE);
    EXPECT_EQ(feed(session_, GG_PUBDIR50_REPLY, full + '\0').result, -1)
        << "a record separator with no pair behind it";
    // Four bytes are one short of the type and sequence number. feed() clears errno before the
    // call, so the error seen here was set by this packet.
    const Fed tiny = feed(session_, GG_PUBDIR50_REPLY, std::string(4, '\0'));
    EXPECT_EQ(tiny.result, -1);
    EXPECT_EQ(tiny.error, GG_ERR_INVALID);
}

TEST_F(Messages, PubdirAddReplacesTheSameField) {
    gg_pubdir50* r = gg_pubdir50_new(GG_PUBDIR50_READ);
    ASSERT_TRUE(r);
    // An entry is identified by record number and field name together. Of the four calls the last
    // one meets an existing pair, (0, "city"), and overwrites "Lodz"; the others each add an
    // entry, which makes three.
    EXPECT_EQ(gg_pubdir50_add_n(r, 0, "city", "Lodz"), 0);
    EXPECT_EQ(gg_pubdir50_add_n(r, 1, "city", "Gdansk"), 0);
    EXPECT_EQ(gg_pubdir50_add_n(r, 0, "City", "Krakow"), 0) << "names are case-sensitive";
    EXPECT_EQ(gg_pubdir50_add_n(r, 0, "city", "Poznan"), 0);
    ASSERT_EQ(r->entries_count, 3);
    EXPECT_STREQ(r->entries[0].value, "Poznan");
    EXPECT_STREQ(r->entries[1].value, "Gdansk");
    EXPECT_EQ(gg_pubdir50_add_n(r, 0, nullptr, "x"), -1);
    gg_pubdir50_free(r);
    // Freeing null has to be harmless.
    gg_pubdir50_free(nullptr);
}

// --- received messages ---

Bytes recvHead(uint32_t sender, uint32_t seq, uint32_t msgclass) {
    // Sixteen bytes: sender, sequence number, time and class, four bytes each. The offsets used by
    // the GG_RECV_MSG80 bodies below count from the start of this head.
    Bytes b;
    b.u32(sender).u32(seq).u32(1700000000).u32(msgclass);
    return b;
}

// A GG_RECV_MSG80 body: head, HTML, plain text, then the options.
std::string recv80(const std::string& html, const std::string& plain, const std::string& options) {
    Bytes b = recvHead(77, 5, GG_CLASS_CHAT);
    // The texts start at 24, behind the 16-byte head and the two offsets. For "<b>czesc</b>" (12
    // characters) and "czesc" the plain text is at 24 + 12 + 1 = 37 and the options at 37 + 5 + 1
    // = 43.
    b.u32(static_cast<uint32_t>(24 + html.size() + 1));
    b.u32(static_cast<uint32_t>(24 + html.size() + 1 + plain.size() + 1));
    return b.str(html).z().str(plain).z().str(options);
}

// Kind 0x01, a 32-bit count, then that many numbers of four bytes each.
const std::string kConference2 = Bytes().u8(0x01).u32(2).u32(1001).u32(1002);
// Kind 0x02, a 16-bit length, then that many bytes: 2 + 1 + 2 + 1 = 6. The three bytes before them
// are the block's head.
const std::string kAttributes6 = Bytes().u8(0x02).u16(6).u16(0).u8(0x01).u16(3).u8(0x00);

TEST_F(Messages, MessageOptionsAreCollected) {
    for (uint32_t type : {GG_RECV_MSG, GG_RECV_MSG80}) {
        SCOPED_TRACE(type);
        const std::string options = kAttributes6 + kConference2;
        // In GG_RECV_MSG the text follows the head directly and the options begin after its zero,
        // so no offsets are needed. Both forms must give the same event, with the plain text as
        // the message and not the HTML.
        const std::string body = type == GG_RECV_MSG
                                     ? recvHead(77, 5, GG_CLASS_CHAT).str("czesc").z().str(options)
                                     : recv80("<b>czesc</b>", "czesc", options);
        const Fed f = feed(session_, type, body);
        ASSERT_EQ(f.result, 0);
        ASSERT_EQ(f.type(), GG_EVENT_MSG);
        const auto& m = f.e().msg;
        EXPECT_EQ(m.sender, 77u);
        EXPECT_EQ(m.seq, 5u);
        EXPECT_EQ(m.time, 1700000000u);
        EXPECT_EQ(m.msgclass, GG_CLASS_CHAT);
        EXPECT_STREQ(m.message, "czesc");
        ASSERT_EQ(m.formats_length, 6);
        // The + 3 steps over the kind byte and the length, which are not part of formats.
        EXPECT_EQ(std::memcmp(m.formats, kAttributes6.data() + 3, 6), 0) << "without the head";
        ASSERT_EQ(m.recipients_count, 2);
        EXPECT_EQ(m.recipients[0], 1001u);
        EXPECT_EQ(m.recipients[1], 1002u);
    }
}

// A message that cannot be read is dropped and its sender named, so the user can be told;
// bait and image blocks that cannot be read are dropped without a word.
TEST_F(Messages, MalformedMessagesAreDroppedAndTheirSenderNamed) {
    struct Case {
        const char* name;
        uint32_t type;
        std::string body;
    };
    const std::string head = recvHead(77, 5, GG_CLASS_CHAT);
    // Sequence number and class are both zero. The text in the two bait cases is well formed, so
    // this head alone is what gets them dropped.
    const std::string bait = recvHead(77, 0, 0);
    std::string pastEnd = recv80("", "abc", "");
    pastEnd[16] = 100;  // plain-text offset beyond the 30-byte body
    std::string optionsPastEnd = recv80("", "abc", "");
    // Byte 20 is the low byte of the options offset, which turns from 29 into 100.
    optionsPastEnd[20] = 100;
    std::string unterminated80 = recv80("", "abc", "");
    unterminated80.pop_back();
    unterminated80.pop_back();  // the plain text's zero byte
    // head + '\0' is a message with an empty text, so what follows it is read as options. The
    // count 0x40000000 is chosen for its product: times four bytes it is 2^32, which wraps to 0 in
    // 32 bits, so a length check on such a product would let it pass. The case with a good block
    // first shows that one bad block costs the whole message.
    const Case cases[] = {
        {"bait", GG_RECV_MSG, bait + "hello" + '\0'},
        {"bait80", GG_RECV_MSG80, bait + recv80("", "hello", "").substr(16)},
        {"text without its zero", GG_RECV_MSG, head + "abc"},
        {"empty text without zero", GG_RECV_MSG, head},
        {"plain-text offset past the end", GG_RECV_MSG80, pastEnd},
        {"option offset past the end", GG_RECV_MSG80, optionsPastEnd},
        {"plain text without its zero", GG_RECV_MSG80, unterminated80},
        {"conference count past the end", GG_RECV_MSG,
         head + '\0' + Bytes().u8(0x01).u32(3).u32(1).u32(2).s()},
        {"conference count above 65535", GG_RECV_MSG,
         head + '\0' + Bytes().u8(0x01).u32(0x40000000).s()},
        {"conference head cut", GG_RECV_MSG, head + '\0' + Bytes().u8(0x01).u16(1).s()},
        {"attributes past the end", GG_RECV_MSG, head + '\0' + Bytes().u8(0x02).u16(9).u8(1).s()},
        {"attributes head cut", GG_RECV_MSG, head + '\0' + Bytes().u8(0x02).u8(1).s()},
        {"image request cut", GG_RECV_MSG, head + '\0' + Bytes().u8(0x04).u32(1).s()},
        {"image chunk head cut", GG_RECV_MSG, head + '\0' + Bytes().u8(0x05).u32(1).s()},
        {"options after a good block", GG_RECV_MSG,
         head + '\0' + kConference2 + Bytes().u8(0x02).u16(100).s()},
        // Blocks that run one to three bytes past the body (read from a buffer of exactly
        // the body's size: a read past it shows under ASan).
        {"conference count one byte short", GG_RECV_MSG,
         head + '\0' + Bytes().u8(1).u16(0).u8(0).s()},
        {"conference count three bytes short", GG_RECV_MSG, head + '\0' + Bytes().u8(1).u8(0).s()},
        {"conference uin one byte short", GG_RECV_MSG,
         head + '\0' + Bytes().u8(1).u32(1).u16(7).u8(0).s()},
        {"conference uin three bytes short", GG_RECV_MSG,
         head + '\0' + Bytes().u8(1).u32(2).u32(7).u8(0).s()},
        {"attributes one byte short", GG_RECV_MSG, head + '\0' + Bytes().u8(2).u16(2).u8(0x80).s()},
        {"attributes three bytes short", GG_RECV_MSG,
         head + '\0' + Bytes().u8(2).u16(4).u8(0x80).s()},
        {"attributes length one byte short", GG_RECV_MSG, head + '\0' + Bytes().u8(2).u8(1).s()},
        {"attributes one byte short in GG_RECV_MSG80", GG_RECV_MSG80,
         recv80("", "abc", Bytes().u8(2).u16(2).u8(0x80).s())},
        {"conference one byte short in GG_RECV_MSG80", GG_RECV_MSG80,
         recv80("", "abc", Bytes().u8(1).u32(1).u16(7).u8(0).s())},
        {"image request one byte short", GG_RECV_MSG,
         head + '\0' + Bytes().u8(4).u32(1).u16(0).u8(0).s()},
    };
    // These strings must equal the names in the table exactly, since a case not found here is
    // expected to report its sender.
    const std::set<std::string> silent = {"bait", "bait80", "image request cut",
                                          "image chunk head cut", "image request one byte short"};
    // All cases go through the same session, so a malformed message must also leave it able to
    // handle the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Fed f = feed(session_, c.type, c.body);
        EXPECT_EQ(f.result, 0) << "not fatal";
        if (silent.count(c.name)) {
            EXPECT_EQ(f.type(), GG_EVENT_NONE);
        } else {
            ASSERT_EQ(f.type(), GG_EVENT_MSG_UNREADABLE);
            EXPECT_EQ(f.e().msg_unreadable.sender, 77u);
        }
    }
}

TEST_F(Messages, CtcpByteAndUnknownPayload) {
    // The text is the single byte 0x02 with no zero behind it. It is delivered all the same,
    // whereas "abc" without its zero is dropped in the test above.
    const Fed ctcp = feed(session_, GG_RECV_MSG, recvHead(77, 5, GG_CLASS_CHAT).u8(0x02));
    ASSERT_EQ(ctcp.type(), GG_EVENT_MSG);
    EXPECT_STREQ(ctcp.e().msg.message, "\x02");

    // Parsing stops at an unknown kind; what came before is delivered.
    const Fed unknown =
        feed(session_, GG_RECV_MSG,
             recvHead(77, 5, GG_CLASS_CHAT).str("hi").z().str(kConference2).u8(0x09).u32(1));
    // An unknown kind differs from a known block that is cut short: it ends the parsing but does
    // not cost the message.
    ASSERT_EQ(unknown.type(), GG_EVENT_MSG);
    EXPECT_STREQ(unknown.e().msg.message, "hi");
    EXPECT_EQ(unknown.e().msg.recipients_count, 2);

    // With no options their offset equals the body's size, 24 + 9 + 2 = 35, which is still valid.
    // The pointers for absent blocks stay null.
    const Fed bare = feed(session_, GG_RECV_MSG80, recv80("<p>x</p>", "x", ""));
    ASSERT_EQ(bare.type(), GG_EVENT_MSG);
    EXPECT_EQ(bare.e().msg.recipients, nullptr);
    EXPECT_EQ(bare.e().msg.formats, nullptr);
}

TEST_F(Messages, ImageRequestAndMissingImage) {
    // The text is empty, and the block behind it is nine bytes long: kind, size and checksum. The
    // packet becomes an image request instead of a message event.
    const Fed request = feed(session_, GG_RECV_MSG,
                             recvHead(77, 0, GG_CLASS_MSG).z().u8(0x04).u32(2500).u32(0xdeadbeef));
    ASSERT_EQ(request.type(), GG_EVENT_IMAGE_REQUEST);
    EXPECT_EQ(request.e().image_request.sender, 77u);
    EXPECT_EQ(request.e().image_request.size, 2500u);
    EXPECT_EQ(request.e().image_request.crc32, 0xdeadbeefu);

    // Nine bytes: the sender does not have the image; the queue is not consulted.
    expectImage(77, 2500, 0xdeadbeef);
    const Fed none = feed(session_, GG_RECV_MSG,
                          recvHead(77, 9, GG_CLASS_MSG).z().u8(0x05).u32(2500).u32(0xdeadbeef));
    ASSERT_EQ(none.type(), GG_EVENT_IMAGE_REPLY);
    EXPECT_EQ(none.e().image_reply.size, 0u);
    EXPECT_EQ(none.e().image_reply.crc32, 0xdeadbeefu);
    EXPECT_EQ(none.e().image_reply.image, nullptr);
    EXPECT_EQ(none.e().image_reply.filename, nullptr);
    EXPECT_EQ(queueLength(), 1u);
}

// An image chunk message as the peer sends it.
std::string chunk(uint32_t sender, uint8_t kind, uint32_t size, uint32_t crc,
                  const std::string& name, const std::string& data) {
    // A 0x05 chunk starts an image and carries its file name; for other kinds the name argument is
    // ignored. Size and crc are those of the whole image, not of this chunk's data.
    Bytes b = recvHead(sender, 0x01740000, GG_CLASS_MSG);
    b.z().u8(kind).u32(size).u32(crc);
    if (kind == 0x05) b.str(name).z();
    return b.str(data);
}

TEST_F(Messages, ImageReassembledFromTwoChunks) {
    std::string image(2500, '\0');
    // Neighbouring bytes differ and the pattern repeats every 256 bytes. 1800 is no multiple of
    // 256, so a second chunk written at offset 0 instead of 1800 would show in the comparison.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
    expectImage(77, 2500, 0x1234);
    // It has the same size and crc and lies at the head of the queue, so the sender must be
    // compared to find the right entry behind it.
    expectImage(88, 2500, 0x1234);  // another sender's image stays on the queue

    const Fed first = feed(session_, GG_RECV_MSG,
                           chunk(77, 0x05, 2500, 0x1234, "kot.png", image.substr(0, 1800)));
    EXPECT_EQ(first.type(), GG_EVENT_NONE);
    // Built by hand, since chunk() makes GG_RECV_MSG bodies: the 16-byte head, the plain text at
    // 24, which is just its zero, and the options at 25. The block continues the image with kind
    // 0x06. Of its data 2500 - 1800 = 700 bytes are still wanted, and the rest must not be written
    // past the buffer.
    const Fed second = feed(session_, GG_RECV_MSG80,
                            recv80("", "", "").substr(0, 16) +
                                Bytes().u32(24).u32(25).z().u8(0x06).u32(2500).u32(0x1234).s() +
                                image.substr(1800) + "extra bytes are dropped");
    ASSERT_EQ(second.type(), GG_EVENT_IMAGE_REPLY);
    const auto& r = second.e().image_reply;
    EXPECT_EQ(r.sender, 77u);
    EXPECT_EQ(r.size, 2500u);
    EXPECT_STREQ(r.filename, "kot.png");
    ASSERT_TRUE(r.image);
    // The length is given because the image contains zero bytes, the first byte among them.
    EXPECT_EQ(std::string(r.image, 2500), image);
    ASSERT_EQ(queueLength(), 1u);
    EXPECT_EQ(session_->images->sender, 88u);
}

TEST_F(Messages, ChunksNobodyAskedForChangeNothing) {
    expectImage(77, 100, 0x1234);
    struct Case {
        const char* name;
        std::string body;
    };
    // The first three cases differ from the queued entry in one of sender, size and crc, and carry
    // the complete data, so a wrong match would finish an image and show as an event. The last
    // case matches the entry but its name never ends.
    const Case cases[] = {
        {"another sender", chunk(78, 0x05, 100, 0x1234, "a", std::string(100, 'x'))},
        {"another size", chunk(77, 0x05, 101, 0x1234, "a", std::string(101, 'x'))},
        {"another crc", chunk(77, 0x05, 100, 0x1235, "a", std::string(100, 'x'))},
        {"name without its zero",
         recvHead(77, 1, GG_CLASS_MSG).z().u8(0x05).u32(100).u32(0x1234).str("name")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(feed(session_, GG_RECV_MSG, c.body).type(), GG_EVENT_NONE);
        ASSERT_EQ(queueLength(), 1u);
        EXPECT_EQ(session_->images->done, 0u);
    }
    // A repeated first chunk starts the image over (and does not leak the first name).
    EXPECT_EQ(feed(session_, GG_RECV_MSG, chunk(77, 0x05, 100, 0x1234, "a", "12345")).type(),
              GG_EVENT_NONE);
    EXPECT_EQ(feed(session_, GG_RECV_MSG, chunk(77, 0x05, 100, 0x1234, "b", "67")).type(),
              GG_EVENT_NONE);
    // Two and not seven: the five bytes of the first chunk no longer count.
    EXPECT_EQ(session_->images->done, 2u);
    EXPECT_STREQ(session_->images->filename, "b");
}

TEST_F(Messages, ImageQueueKeepsTheNewestImagesOnly) {
    // A peer announcing images without end cannot grow the queue: the oldest entry goes.
    for (uint32_t sender = 1; sender <= GG_IMAGE_QUEUE_MAX + 1; ++sender) {
        // The crc stays zero from calloc, which is why the chunks below are sent with crc 0.
        auto* e = static_cast<gg_image_queue_entry*>(std::calloc(1, sizeof(gg_image_queue_entry)));
        e->sender = sender;
        e->size = 3;
        e->image = static_cast<char*>(std::malloc(3));
        gg_image_queue_add(session_, e);
    }
    ASSERT_EQ(queueLength(), GG_IMAGE_QUEUE_MAX);
    EXPECT_EQ(session_->images->sender, 2u) << "the first one asked for went";
    // Sender 1's entry has been pushed out, so its chunk finds nothing to fill.
    EXPECT_EQ(feed(session_, GG_RECV_MSG, chunk(1, 0x05, 3, 0, "a", "xyz")).type(), GG_EVENT_NONE);
    const Fed newest =
        feed(session_, GG_RECV_MSG, chunk(GG_IMAGE_QUEUE_MAX + 1, 0x05, 3, 0, "a", "xyz"));
    ASSERT_EQ(newest.type(), GG_EVENT_IMAGE_REPLY);
    EXPECT_EQ(std::string(newest.e().image_reply.image, 3), "xyz");
    // The finished image leaves the queue, which makes room for one more.
    EXPECT_EQ(queueLength(), GG_IMAGE_QUEUE_MAX - 1);
}

TEST_F(Messages, ImageQueueBuffersStayWithinTheirTotal) {
    // Each picture may be as large as the session accepts; together they are bounded too.
    // The entries' sizes are what the queue counts; their buffers are not written here.
    auto add = [&](uint32_t sender, size_t size) {
        // The buffer is one byte whatever size is claimed, so no chunk may be fed to these
        // entries.
        auto* e = static_cast<gg_image_queue_entry*>(std::calloc(1, sizeof(gg_image_queue_entry)));
        e->sender = sender;
        e->size = static_cast<uint32_t>(size);
        e->image = static_cast<char*>(std::malloc(1));
        gg_image_queue_add(session_, e);
    };
    add(1, GG_IMAGE_QUEUE_BYTES_MAX / 2);
    add(2, GG_IMAGE_QUEUE_BYTES_MAX / 2);
    ASSERT_EQ(queueLength(), 2u) << "exactly the total fits";
    // One byte over the total is enough to push out sender 1, which leaves half the total plus one
    // byte.
    add(3, 1);
    ASSERT_EQ(queueLength(), 2u);
    EXPECT_EQ(session_->images->sender, 2u) << "the oldest went";
    // Senders 2 and 3 both have to go for this one, so a single addition may remove several
    // entries.
    add(4, GG_IMAGE_QUEUE_BYTES_MAX);
    ASSERT_EQ(queueLength(), 1u) << "one picture of the whole total stays alone";
    EXPECT_EQ(session_->images->sender, 4u);
}

}  // namespace
}  // namespace plover::test
