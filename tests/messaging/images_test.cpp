// Inline images between messaging managers on the simulated network: the offered image,
// requests and replies, the image cache and the names a peer may give.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "messaging/richtext.h"
#include "messaging_fixture.h"
#include "platform/clock.h"
#include "platform/files.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace plover::test {
namespace {

using messaging::storableImageName;

// Reads four bytes, lowest first, by shifting them in from the highest down: 2C 01 00 00 gives
// 300. The cast to uint8_t keeps a char of 0x80 or more from being sign-extended into the upper
// bits. The caller must make sure that at + 4 does not pass the end of the string.
uint32_t le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty bytes also
// proves that the file exists. Binary mode keeps Windows from translating line ends in image data.
std::string readFile(const std::string& path) {
    std::ifstream in(platform::nativePath(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Peers have a simulated host and a messaging manager each, and the server keeps the frames it
// received. Announcements of pictures are found among GG_SEND_MSG80 frames; requests and replies
// both travel as GG_SEND_MSG and are told apart by the byte at offset 13: 0x04 for a request, 0x05
// for the first chunk of a reply.
class Images : public Network {
  protected:
    // A file in a folder of its own under the test's simulated host root.
    std::string writeImage(Peer& peer, const std::string& name, const std::string& bytes) {
        const std::string folder = peer.sim.rootFolder() + "/pictures";
        platform::makeDirectory(folder);
        const std::string path = folder + "/" + name;
        std::FILE* f = platform::openFile(path, "wb");  // by its UTF-8 name
        // EXPECT and not ASSERT, because a fatal assertion can be used only in a function
        // returning void; the if below then guards the write.
        EXPECT_TRUE(f);
        if (f) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        return path;
    }
    // Byte i is i * 31 + seed cut to eight bits, so seed 1 gives 1, 32, 63 and so on. Different
    // seeds below 256 give different bytes at each position, which keeps pictures of equal size
    // apart.
    static std::string pattern(size_t n, int seed) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + seed);
        return s;
    }
    static std::string cacheFolder(Peer& peer) {
        return peer.sim.rootFolder() + "/profiles/default/imgcache";
    }
    // Image replies (first chunks) the server received for `to`.
    size_t repliesTo(uint32_t to) const {
        size_t n = 0;
        for (const std::string& body : framesTo(GG_SEND_MSG, to)) {
            // The size test comes first so that a shorter body is not read past its end. A picture
            // of several chunks counts once, since just its first chunk carries 0x05 here.
            n += body.size() > 13 && static_cast<uint8_t>(body[13]) == 0x05;
        }
        return n;
    }
    // Image requests the server received for `to`: (size, crc32) of each.
    std::vector<std::pair<uint32_t, uint32_t>> requestsTo(uint32_t to) const {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const std::string& body : framesTo(GG_SEND_MSG, to)) {
            // A request ends right after its two numbers: the size at 14 and the CRC-32 at 18 make
            // 22 bytes, so the exact length check also makes both reads safe to do.
            if (body.size() == 22 && static_cast<uint8_t>(body[13]) == 0x04) {
                out.emplace_back(le32(body, 14), le32(body, 18));
            }
        }
        return out;
    }
};

TEST_F(Images, PictureTravelsIntoThePeersImageCacheByteForByte) {
    Peer& ala = join(kAla);
    Peer& bob = join(kBob);
    const int32_t bobRow = ala.know(kBob, "Bob");
    const int32_t alaRow = bob.know(kAla, "Ala");
    const std::string bytes = pattern(5000, 7);  // three chunks
    const std::string path = writeImage(ala, "kot.png", bytes);

    ala.manager->sendImage(path, kBob);

    // Bob's manager asks for the image the message announced; Ala's answers in chunks.
    ASSERT_TRUE(bob.pumpUntil(GG_EVENT_MSG));
    // Peers handle their events only when pumped, so the exchange is stepped by turns: Bob's
    // handling of the message sends the request, Ala's handling of the request sends the chunks,
    // and Bob then collects them.
    ASSERT_TRUE(ala.pumpUntil(GG_EVENT_IMAGE_REQUEST));
    ASSERT_TRUE(bob.pumpUntil(GG_EVENT_IMAGE_REPLY));
    // Cached under a name of its own: its CRC-32 and size are in it.
    char cached[64];
    // The name is built from the stem, an underscore, eight hex digits of CRC-32, eight of the
    // size and the extension; 5000 bytes appear as 00001388.
    std::snprintf(cached, sizeof cached, "kot_%.8x%.8x.png", gg_crc32(0, bytes.data(), 5000),
                  5000u);
    EXPECT_EQ(readFile(cacheFolder(bob) + "/" + cached), bytes) << "the missing folder is made";

    // The path shown to the host joins the cache folder with backslashes, while the file itself is
    // read above with forward slashes; both mean the same place.
    const std::string shownPath = bob.sim.rootFolder() + "/profiles/default\\imgcache\\" + cached;
    const auto messages = bob.sim.messages();
    ASSERT_EQ(messages.size(), 1u) << "the picture alone, without the blank announcing text";
    EXPECT_EQ(messages[0].from, "1001");
    EXPECT_EQ(messages[0].body, "<img src=\"" + shownPath + "\" alt=\"kot.png\" />");
    EXPECT_EQ(messages[0].flags, 640u);
    EXPECT_NE(messages[0].time, 0u);
    const auto window = bob.sim.messageWindow(alaRow);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->shown.size(), 1u);

    // Ala's own conversation shows the picture she sent.
    const auto commands = ala.sent("HM_RUN_COMMAND");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].number("command"), 250);
    EXPECT_EQ(commands[0].number("size"), int64_t(sizeof(WindowRequest))) << "36 bytes on the host";
    EXPECT_EQ(commands[0].number("p1"), bobRow);
    EXPECT_EQ(commands[0].number("p2"), 310);
    EXPECT_EQ(commands[0].number("activate"), 1);
    const auto owner = ala.sent("HM_GET_OWNER_WINDOW");
    ASSERT_EQ(owner.size(), 1u);
    EXPECT_EQ(owner[0].number("kind"), 3);
    EXPECT_EQ(owner[0].number("contact"), bobRow);
    const auto history = ala.sim.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].folder, "messages");
    EXPECT_EQ(history[0].message.to, "1002");
    EXPECT_EQ(history[0].message.flags, 0xA02u);
    // The sender's history points at the original file she chose, not at a copy in a cache.
    EXPECT_EQ(history[0].message.body, "<img src=\"" + path + "\" alt=\"kot.png\" />");
    EXPECT_EQ(ala.sim.windowProperty(bobRow, "MsgSession"), 1);
    ASSERT_TRUE(ala.sim.messageWindow(bobRow));
    EXPECT_TRUE(ala.sim.messageWindow(bobRow)->opened);

    // The acknowledgement of the last chunk tells Ala the picture went out.
    const uint32_t last = ala.manager->pendingImage().sequence;
    // The offer's sequence was read after Ala had answered the request, so it belongs to the last
    // chunk. Acknowledgements with other sequences may arrive before it, hence up to eight are
    // pumped until one matches.
    bool lastAcknowledged = false;
    for (int i = 0; i < 8 && !lastAcknowledged; ++i) {
        ASSERT_TRUE(ala.pumpUntil(
            GG_EVENT_ACK, [&](const gg_event& e) { lastAcknowledged = e.event.ack.seq == last; }));
    }
    ASSERT_TRUE(lastAcknowledged);
    const auto notices = ala.sim.messages();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].body, toHost("Obrazek wysłany poprawnie"));
    EXPECT_EQ(notices[0].from, "1002");
    EXPECT_EQ(notices[0].type, 2u);
    EXPECT_TRUE(ala.manager->pendingImage().present) << "the image stays offered";
}

TEST_F(Images, EmptyFileIsAnnouncedWithZeroSizeAndChecksum) {
    Peer& ala = join(kAla);
    ala.manager->sendImage(writeImage(ala, "pusty.gif", ""), kBob);
    // Waits until the server has taken in what Ala sent; without it the frame list could still be
    // empty.
    ASSERT_TRUE(sync(ala));
    const auto sent = framesTo(GG_SEND_MSG80, kBob);
    ASSERT_EQ(sent.size(), 1u);
    const std::string& body = sent[0];
    // The body holds the offsets of its later parts: the plain text starts at the number stored at
    // 12 and the format block at the one stored at 16. The HTML part begins at 20 and runs up to
    // the plain text.
    const uint32_t plainAt = le32(body, 12), blockAt = le32(body, 16);
    // The explicit length of 30 takes in the closing zero byte: 11 characters up to the quote, 16
    // digits, the two closing characters and the terminator.
    EXPECT_EQ(body.substr(20, plainAt - 20), std::string("<img name=\"0000000000000000\">\0", 30));
    EXPECT_EQ(body.substr(plainAt, blockAt - plainAt), std::string("\xA0\0", 2));
    // The block is a 0x02 mark, a length of 13 (0D 00) and 13 bytes of entry: position 0, font
    // 0x80, the bytes 09 01, then size and CRC-32 of four bytes each, both zero for an empty file.
    // The length of 16 is given because the literal holds zero bytes.
    EXPECT_EQ(body.substr(blockAt), std::string("\x02\x0d\x00"
                                                "\x00\x00\x80"
                                                "\x09\x01"
                                                "\x00\x00\x00\x00"
                                                "\x00\x00\x00\x00",
                                                16));
    const auto image = ala.manager->pendingImage();
    EXPECT_TRUE(image.present);
    EXPECT_EQ(image.size, 0u);
    EXPECT_EQ(image.crc32, 0u);
    EXPECT_EQ(image.name, "pusty.gif");
    // Bob has no row in Ala's host: no conversation window to open or history to keep.
    EXPECT_TRUE(ala.sent("HM_RUN_COMMAND").empty());
    EXPECT_TRUE(ala.sent("HM_GET_OWNER_WINDOW").empty());
    EXPECT_TRUE(ala.sim.history().empty());
}

TEST_F(Images, EachOfferedPictureIsAnsweredOnlyToTheAccountsItWasOfferedTo) {
    Peer& ala = join(kAla);
    // A request names a picture by size and CRC-32, so the two pictures differ in both.
    const std::string one = pattern(300, 1), two = pattern(400, 2);
    const std::string firstPath = writeImage(ala, "1.png", one);
    const std::string secondPath = writeImage(ala, "2.png", two);
    const uint32_t crc1 = gg_crc32(0, one.data(), one.size());
    const uint32_t crc2 = gg_crc32(0, two.data(), two.size());
    // Two pictures sent before the peer asks, the second to Celina too.
    ala.manager->sendImage(firstPath, kBob);
    ala.manager->sendImage(secondPath, kBob);
    ala.manager->sendImage(secondPath, kCelina);
    // Three sends make two offers: sending the second picture to Celina adds her to the offer
    // already made for Bob.
    ASSERT_EQ(ala.manager->pendingImages().size(), 2u) << "one offer per picture";
    EXPECT_EQ(ala.manager->pendingImage().offeredTo, (std::vector<uint32_t>{kBob, kCelina}));

    // The acknowledgement of an image request of our own (sequence 0) is not the picture's.
    ala.manager->onAcknowledged({kBob, 2, 0});
    EXPECT_TRUE(ala.sim.messages().empty());

    struct Case {
        uint32_t from;
        uint32_t size, crc;
        bool answered;
    };
    // Celina may not have the first picture, which was offered to Bob alone; a checksum wrong in
    // one bit matches nothing; the right pairs are answered; and account 1234 gets nothing
    // although it names an existing offer correctly.
    for (const Case c : {Case{kCelina, 300, crc1, false}, Case{kBob, 400, crc2 ^ 1, false},
                         Case{kBob, 300, crc1, true}, Case{kBob, 400, crc2, true},
                         Case{kCelina, 400, crc2, true}, Case{1234, 400, crc2, false}}) {
        SCOPED_TRACE(testing::Message() << c.from << " asks for " << c.size);
        // Replies pile up at the server over the cases, so each case is judged by the growth for
        // its own account.
        const size_t before = repliesTo(c.from);
        ala.manager->onImageRequest({c.from, c.size, c.crc});
        ASSERT_TRUE(sync(ala));
        EXPECT_EQ(repliesTo(c.from), before + (c.answered ? 1 : 0));
    }

    // Both asked before either acknowledgement came: each is told of its own.
    const auto told = [&](uint32_t from) {
        size_t n = 0;
        for (const auto& m : ala.sim.messages()) {
            n += m.from == std::to_string(from) && m.body == toHost("Obrazek wysłany poprawnie");
        }
        return n;
    };
    // The requests answered in the loop may already have produced notices, so the counts are taken
    // afresh and compared by difference.
    const size_t bobTold = told(kBob), celinaTold = told(kCelina);
    ala.manager->onImageRequest({kBob, 400, crc2});
    // The second request for the same offer comes before sync() handles any acknowledgement. If
    // the offer remembered a single recipient and sequence, Celina's would overwrite Bob's and he
    // would not be reported.
    ala.manager->onImageRequest({kCelina, 400, crc2});
    ASSERT_TRUE(sync(ala));
    EXPECT_EQ(told(kBob), bobTold + 1);
    EXPECT_EQ(told(kCelina), celinaTold + 1);

    // A file that cannot be opened is not offered and takes no offer away.
    ala.manager->sendImage(ala.sim.rootFolder() + "/missing.png", kBob);
    EXPECT_EQ(ala.manager->pendingImages().size(), 2u);
    EXPECT_EQ(framesTo(GG_SEND_MSG80, kBob).size(), 2u) << "nothing sent for the missing file";
    const auto notices = ala.sim.messages();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().body,
              toHost("Obrazek nie został wysłany: missing.png nie daje się otworzyć."));

    // The offers are bounded: the oldest goes first.
    for (size_t i = 0; i < messaging::kMaxPendingImages - 1; ++i) {
        // Two offers exist already, so adding kMaxPendingImages - 1 new ones goes over the bound
        // by exactly one and pushes out the first picture. Each file has its own seed, since equal
        // pictures would share an offer and not fill the list.
        ala.manager->sendImage(writeImage(ala, std::to_string(i) + ".gif", pattern(10, int(i))),
                               kBob);
    }
    const auto offers = ala.manager->pendingImages();
    ASSERT_EQ(offers.size(), messaging::kMaxPendingImages);
    EXPECT_EQ(offers.front().path, secondPath);
    // This very request of Bob's was answered earlier in the test, so a missing reply now can only
    // come from the dropped offer.
    const size_t answered = repliesTo(kBob);
    ala.manager->onImageRequest({kBob, 300, crc1});
    ASSERT_TRUE(sync(ala));
    EXPECT_EQ(repliesTo(kBob), answered) << "the first picture is no longer offered";
}

TEST_F(Images, PictureLargerThanTheRecipientTakesIsNotSentAndTheSenderIsTold) {
    // Bob announced 100 KiB; Celina announced nothing Ala has seen, which counts as 255 KiB.
    Peer& bob = join(kBob, 100);
    join(kCelina, 200);
    Peer& ala = join(kAla);
    (void)bob;
    // Ala learns Bob's limit from his status, so she has to watch him first. Celina is online as
    // well but is left off this list, which is why her own 200 has no effect and the default of
    // 255 applies.
    const uint32_t watched[] = {kBob};
    const char types[] = {GG_USER_NORMAL};
    ASSERT_EQ(gg_notify_ex(ala.session, watched, types, 1), 0);
    ASSERT_TRUE(ala.pumpUntil(GG_EVENT_NOTIFY_EXT));
    ASSERT_EQ(gg_peer_image_limit(ala.session, kBob), 100u * 1024);

    struct Case {
        uint32_t to;
        size_t size;
        const char* notice;  // null: sent
    };
    // Each limit is tried at its last accepted byte and one byte above it. The notice rounds up:
    // 102401 bytes are told as 101 KB and 261121, which is 255 * 1024 + 1, as 256 KB, so the size
    // named is never equal to the limit it exceeds.
    const Case cases[] = {
        {kBob, 100 * 1024, nullptr},
        {kBob, 100 * 1024 + 1,
         "Obrazek nie został wysłany: ma 101 KB, a odbiorca przyjmuje obrazki do 100 KB."},
        {kCelina, 255 * 1024, nullptr},
        {kCelina, 261121,
         "Obrazek nie został wysłany: ma 256 KB, a odbiorca przyjmuje obrazki do 255 KB."},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.to << ": " << c.size);
        const size_t sentBefore = framesTo(GG_SEND_MSG80, c.to).size();
        const size_t offersBefore = ala.manager->pendingImages().size();
        const size_t noticesBefore = ala.sim.messages().size();
        // The counter gives each picture its own file name and its own bytes; a repeated picture
        // would join an earlier offer and the count of offers would not grow.
        ++n;
        ala.manager->sendImage(writeImage(ala, std::to_string(n) + ".jpg", pattern(c.size, n)),
                               c.to);
        ASSERT_TRUE(sync(ala));
        const auto messages = ala.sim.messages();
        if (!c.notice) {
            EXPECT_EQ(framesTo(GG_SEND_MSG80, c.to).size(), sentBefore + 1);
            EXPECT_EQ(ala.manager->pendingImages().size(), offersBefore + 1);
            EXPECT_EQ(messages.size(), noticesBefore);
            // A sent picture is silent at this point: no request has come, so there is nothing to
            // report to the user yet.
            continue;
        }
        EXPECT_EQ(framesTo(GG_SEND_MSG80, c.to).size(), sentBefore) << "nothing announced";
        EXPECT_EQ(ala.manager->pendingImages().size(), offersBefore) << "nothing offered";
        ASSERT_EQ(messages.size(), noticesBefore + 1);
        EXPECT_EQ(messages.back().body, toHost(c.notice));
        EXPECT_EQ(messages.back().from, std::to_string(c.to));
        EXPECT_EQ(messages.back().type, 2u);
    }
}

TEST_F(Images, PictureLargerThanAnnouncedIsTakenUpToTheCap) {
    // A peer may send more than we announced (255 KiB); what we take is bounded by the cap.
    gg_image_accept_max = 400 * 1024;
    Peer& bob = join(kBob);
    Peer& ala = join(kAla);
    bob.know(kAla, "Ala");
    const std::string bytes = pattern(300 * 1024, 3);
    const std::string path = writeImage(ala, "duzy.png", bytes);
    const uint32_t crc = gg_crc32(0, bytes.data(), bytes.size());

    struct Case {
        uint32_t size;
        bool requested;
    };
    // 300 KiB lies between the announced 255 and the cap of 400 and must be asked for; one byte
    // above the cap must not, and is told as 401 KB because sizes are rounded up.
    for (const Case c : {Case{300 * 1024, true}, Case{400 * 1024 + 1, false}}) {
        SCOPED_TRACE(c.size);
        const size_t before = requestsTo(kAla).size();
        const size_t shown = bob.sim.messages().size();
        std::vector<uint8_t> formats;
        FormatEntry e;
        e.font = kFontImage;
        // The message is put together by hand and given straight to Bob's manager, so Ala's own
        // size check, which would refuse to announce such a picture, plays no part.
        e.image = {0x0109, c.size, crc};
        e.appendTo(formats);
        char text[] = "\xA0";
        // The braces zero the fields not set below. The event only points at the text and the
        // format bytes, so both must live until receiveChatMessage returns.
        gg_event_msg m{};
        m.sender = kAla;
        m.message = text;
        m.formats = formats.data();
        m.formats_length = static_cast<int>(formats.size());
        bob.manager->receiveChatMessage(m);
        ASSERT_TRUE(sync(bob));
        if (!c.requested) {
            EXPECT_EQ(requestsTo(kAla).size(), before);
            const auto messages = bob.sim.messages();
            ASSERT_EQ(messages.size(), shown + 1);
            EXPECT_EQ(messages.back().body,
                      toHost("Obrazek nie został pobrany: ma 401 KB, a przyjmowane są obrazki "
                             "do 400 KB."));
            continue;
        }
        ASSERT_EQ(requestsTo(kAla).size(), before + 1);
        // Ala answers as a client that ignores the announcement would.
        ASSERT_EQ(gg_image_reply(ala.session, kBob, path.c_str(), c.size, crc, nullptr), 0);
        // The last argument is raised for this wait because 300 KiB come in far more chunks than
        // the small pictures of the other tests, and the reply event comes once the picture is
        // whole.
        ASSERT_TRUE(bob.pumpUntil(GG_EVENT_IMAGE_REPLY, {}, 400));
        const auto messages = bob.sim.messages();
        ASSERT_EQ(messages.size(), shown + 1);
        // The prefix shows that the message refers to the cached file, whose name continues with
        // an underscore and the checksum, and not to a bare "duzy.png".
        EXPECT_NE(messages.back().body.find("duzy_"), std::string::npos) << messages.back().body;
    }
}

TEST_F(Images, OnlyRegularFilesAreSentAndTheyAreOpenedByTheirUtf8Names) {
    Peer& ala = join(kAla);
    struct Case {
        std::string path;    // as the host gives it (CP1250)
        const char* notice;  // null: sent
    };
    std::vector<Case> cases;
    // The host's CP1250 path of a file whose UTF-8 name holds Polish letters.
    const std::string polish = writeImage(ala, "źdźbło.gif", "GIF89a-zdzblo");
    // The file is created under its UTF-8 name but handed over in CP1250, so sending works only if
    // the manager converts the path before opening it.
    cases.push_back({toHost(polish), nullptr});
    const std::string folder = ala.sim.rootFolder() + "/pictures";
    cases.push_back({folder, "Obrazek nie został wysłany: pictures nie jest zwykłym plikiem."});
#ifndef _WIN32
    // Neither may hang the host's thread: a FIFO's open waits for a writer, and a device
    // never ends.
    const std::string fifo = folder + "/fifo.png";
    // Nothing ever writes to this FIFO, so the kind of the file has to be found out before a
    // blocking open; otherwise the test would hang here instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({fifo, "Obrazek nie został wysłany: fifo.png nie jest zwykłym plikiem."});
    cases.push_back({"/dev/zero", "Obrazek nie został wysłany: zero nie jest zwykłym plikiem."});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const size_t sent = framesTo(GG_SEND_MSG80, kBob).size();
        const size_t notices = ala.sim.messages().size();
        ala.manager->sendImage(c.path, kBob);
        ASSERT_TRUE(sync(ala));
        if (c.notice) {
            EXPECT_EQ(framesTo(GG_SEND_MSG80, kBob).size(), sent);
            ASSERT_EQ(ala.sim.messages().size(), notices + 1);
            EXPECT_EQ(ala.sim.messages().back().body, toHost(c.notice));
            continue;
        }
        EXPECT_EQ(framesTo(GG_SEND_MSG80, kBob).size(), sent + 1);
        const auto image = ala.manager->pendingImage();
        ASSERT_TRUE(image.present);
        // "GIF89a-zdzblo" is 13 bytes long.
        EXPECT_EQ(image.size, 13u);
        // The request is answered from the same file, under its CP1250 name.
        ala.manager->onImageRequest({kBob, image.size, image.crc32});
        ASSERT_TRUE(sync(ala));
        // The single sendable file is the first case, so no reply has gone to Bob before this one.
        ASSERT_EQ(repliesTo(kBob), 1u);
        const std::string reply = framesTo(GG_SEND_MSG, kBob).back();
        // In the reply the file name is closed by a zero byte and the data follows at once. The
        // zero is added as a string of one character because a "\0" literal would be taken as
        // empty.
        EXPECT_NE(reply.find(toHost("źdźbło.gif") + std::string(1, '\0') + "GIF89a-zdzblo"),
                  std::string::npos);
    }
}

// Without a connection nothing is offered, and the user is told (the host was answered as
// for a picture handed on).
TEST_F(Images, PictureSentWithoutAConnectionIsRefusedAloud) {
    Peer& ala = join(kAla);
    const std::string picture = writeImage(ala, "a.gif", "GIF89a-a");
    // Just the connection flag is switched off; the picture itself is readable, so the refusal
    // cannot be blamed on the file.
    ala.online = false;
    ala.manager->sendImage(picture, kBob);
    EXPECT_FALSE(ala.manager->pendingImage().present);
    const auto notices = ala.sim.messages();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices.back().from, std::to_string(kBob));
    EXPECT_EQ(notices.back().body,
              toHost("Obrazek nie został wysłany: brak połączenia z serwerem."));
}

TEST_F(Images, QuoteInTheSentFileNameStaysInsideItsAttribute) {
#ifdef _WIN32
    GTEST_SKIP() << "a Windows file name cannot hold a double quote";
#endif
    Peer& ala = join(kAla);
    ala.know(kBob, "Bob");
#ifdef _WIN32
    // Windows file names hold no quote; an ampersand must be escaped as well.
    const std::string name = "a&b.png", escaped = "a&amp;b.png";
#else
    const std::string name = "a\"b&c.png", escaped = "a&quot;b&amp;c.png";
#endif
    ala.manager->sendImage(writeImage(ala, name, "x"), kBob);
    // Ala knows Bob as a contact here, so her conversation is kept in the history and its markup
    // can be checked.
    const auto history = ala.sim.history();
    ASSERT_EQ(history.size(), 1u);
    // The name stands in two attributes, src and alt, and is escaped in both. A raw quote would
    // end the attribute and turn the rest of the name into markup.
    EXPECT_EQ(history[0].message.body, "<img src=\"" + ala.sim.rootFolder() + "/pictures/" +
                                           escaped + "\" alt=\"" + escaped + "\" />");
}

// A received message whose entries announce two images.
std::string twoImageEntries(uint32_t size1, uint32_t crc1, uint32_t size2, uint32_t crc2) {
    std::vector<uint8_t> bytes;
    FormatEntry e;
    e.font = kFontImage;
    e.image = {0x0109, size1, crc1};
    e.appendTo(bytes);
    // The entry is used again with just its position and image changed, so the second picture
    // belongs to the second character of the text.
    e.position = 1;
    e.image = {0x0109, size2, crc2};
    e.appendTo(bytes);
    return std::string(bytes.begin(), bytes.end());
}

// Every picture asked for is waited for until its reply comes; one not come in time, or the
// oldest when too many are waited for, is reported lost, once.
TEST_F(Images, PicturesWaitedForAreReportedLostOnce) {
    using messaging::kImageWaitMs;
    using messaging::kMaxAwaitedImages;
    Peer& bob = join(kBob);
    bob.know(kAla, "Ala");
    auto notices = [&](const std::string& text) {
        size_t n = 0;
        // The comparison adds 0 or 1. Type 2 is checked too, so an ordinary message with the same
        // text would not be counted as a notice.
        for (const auto& m : bob.sim.messages()) n += m.type == 2u && m.body == toHost(text);
        return n;
    };
    const std::string lost = "Obrazek nie dotarł: nadawca nie przysłał go w całości.";
    // Taken before the first picture is asked for, so a time of start + kImageWaitMs - 1 is too
    // early for each of them however long the loop takes.
    const int64_t start = platform::monotonicMs();
    // One more than the bound. Picture i has size 100 + i and CRC-32 i, so the front of the list
    // tells which one was given up: after the loop it is 2, and 1 has been reported lost.
    for (uint32_t i = 1; i <= kMaxAwaitedImages + 1; ++i) {
        std::vector<uint8_t> bytes;
        FormatEntry e;
        e.font = kFontImage;
        e.image = {0x0109, 100 + i, i};
        e.appendTo(bytes);
        char text[] = "a";
        gg_event_msg m{};
        m.sender = kAla;
        m.message = text;
        m.formats = bytes.data();
        m.formats_length = static_cast<int>(bytes.size());
        bob.manager->receiveChatMessage(m);
    }
    ASSERT_EQ(bob.manager->awaitedImages().size(), kMaxAwaitedImages);
    EXPECT_EQ(bob.manager->awaitedImages().front().crc32, 2u) << "the oldest went";
    EXPECT_EQ(notices(lost), 1u) << "and the user was told";

    bob.manager->ageAwaitedImages(start + kImageWaitMs - 1);
    EXPECT_EQ(bob.manager->awaitedImages().size(), kMaxAwaitedImages) << "not yet";
    // Answered, even with "I do not have it": no longer waited for, and the user is told.
    const std::string gone = "Obrazek nie dotarł: nadawca już go nie udostępnia.";
    // The refusal carries size 0 although picture 5 was asked for with size 105, so it has to be
    // matched without the size, by sender and CRC-32.
    bob.manager->onImageReply({kAla, 0, 5, nullptr, nullptr});
    EXPECT_EQ(bob.manager->awaitedImages().size(), kMaxAwaitedImages - 1);
    EXPECT_EQ(notices(gone), 1u);
    // The same answer about a picture never asked for is dropped without a word.
    bob.manager->onImageReply({kAla, 0, 999, nullptr, nullptr});
    EXPECT_EQ(bob.manager->awaitedImages().size(), kMaxAwaitedImages - 1);
    EXPECT_EQ(notices(gone), 1u);

    // The time is read anew, so it lies at least a full wait after the latest request and makes
    // each remaining picture overdue.
    bob.manager->ageAwaitedImages(platform::monotonicMs() + kImageWaitMs);
    EXPECT_TRUE(bob.manager->awaitedImages().empty());
    // One notice came from the overflow and kMaxAwaitedImages - 1 come now; the picture that was
    // answered is not among them, since it was reported with the other text.
    EXPECT_EQ(notices(lost), 1u + kMaxAwaitedImages - 1);
    bob.manager->ageAwaitedImages(platform::monotonicMs() + 2 * kImageWaitMs);
    EXPECT_EQ(notices(lost), 1u + kMaxAwaitedImages - 1) << "each once";
}

TEST_F(Images, ReceivedMessageRequestsOnlyItsLastImageAndOnlyFromWhomItMay) {
    struct Case {
        const char* what;
        int32_t flags;
        int imagesOn;
        bool requested;
    };
    for (const Case c : {Case{"contact", 0, 1, true}, Case{"ignored contact", 0x400, 1, false},
                         Case{"images off", 0, 0, false}}) {
        SCOPED_TRACE(c.what);
        // Bob joins anew in each case, with an empty host, so the single message expected below is
        // this case's own. The reference must not be used after peers_.clear() at the end of the
        // turn.
        Peer& bob = join(kBob);
        // The server's frames stay when the peers are cleared, so requests are compared with the
        // count from before the case.
        const size_t before = requestsTo(kAla).size();
        bob.know(kAla, "Ala", c.flags);
        bob.option(col::IMAGES_ON, c.imagesOn);
        std::string formats = twoImageEntries(100, 0x11111111, 200, 0x22222222);
        char text[] = "ab";
        gg_event_msg m{};
        m.sender = kAla;
        m.message = text;
        m.formats = formats.data();
        m.formats_length = static_cast<int>(formats.size());
        bob.manager->receiveChatMessage(m);
        ASSERT_TRUE(sync(bob));

        const auto requests = requestsTo(kAla);
        if (c.requested) {
            ASSERT_EQ(requests.size(), before + 1);
            // Of the two announced pictures the one of 200 bytes, the last entry, is asked for,
            // and the first is left alone.
            EXPECT_EQ(requests.back(), std::make_pair(200u, 0x22222222u));
        } else {
            EXPECT_EQ(requests.size(), before);
        }
        // The two counts are added because the message may land in either place depending on the
        // contact; what matters is that it is neither lost nor delivered twice.
        EXPECT_EQ(bob.sim.messages().size() + bob.sim.history().size(), 1u)
            << "the message itself is delivered in every case";
        peers_.clear();
    }
}

TEST(ImageNames, OnlyNamesWindowsCanHoldAreStored) {
    struct Case {
        const char* received;
        std::optional<std::string> stored;
    };
    // The name is first cut after its last slash or backslash, so "C:\\Users\\a/b/c.jpg" is fine
    // while "a:b.gif" keeps its colon and is refused. Device names are compared without regard to
    // case and up to the first dot, which catches "Nul.tar.gz" but leaves "console.gif" and
    // "COM10.png" alone. A final dot or space is refused, as Windows would strip it and store
    // another name.
    const Case cases[] = {
        {"kot.png", "kot.png"},
        {"..\\x.gif", "x.gif"},
        {"C:\\Users\\a/b/c.jpg", "c.jpg"},
        {"a&b.gif", "a&b.gif"},
        {"", std::nullopt},
        {"dir\\", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"x\\..", std::nullopt},
        {"CON.gif", std::nullopt},
        {"con", std::nullopt},
        {"Nul.tar.gz", std::nullopt},
        {"COM1.png", std::nullopt},
        {"lpt9", std::nullopt},
        {"COM0.png", "COM0.png"},
        {"COM10.png", "COM10.png"},
        {"console.gif", "console.gif"},
        {"a:b.gif", std::nullopt},
        {"x.gif.", std::nullopt},
        {"x.gif ", std::nullopt},
        {"a\"b.gif", std::nullopt},
        {"a<b>.gif", std::nullopt},
        {"a|b?.gif", std::nullopt},
        {"a*b.gif", std::nullopt},
        {"a\tb.gif", std::nullopt},
        {"a\x7f.gif", std::nullopt},
        {"\xbf\xf3\xb3w.png", "\xbf\xf3\xb3w.png"},  // CP1250 letters
    };
    for (const Case& c : cases) {
        // Both sides are optionals, so a refused name has to be nullopt; an empty string would not
        // be equal to it.
        EXPECT_EQ(storableImageName(c.received), c.stored) << '"' << c.received << '"';
    }
}

TEST_F(Images, ReceivedImagesAreStoredOnlyUnderSafeNamesWhileImagesAreOn) {
    // Bob is made without joining the network: replies are handed to his manager directly, so no
    // server or sender takes part.
    Peer bob(kBob);
    bob.know(kAla, "Ala");
    const std::string longest(255 - 21, 'n');  // with "_", 16 digits and ".gif": 255 bytes
    std::string data = "GIF89a";
    char mark[24];  // the CRC-32 and the size of the data, as the cached names carry them
    // The data is six bytes long, so the mark ends in 00000006; with the underscore it has 17
    // characters.
    std::snprintf(mark, sizeof mark, "_%.8x%.8x", gg_crc32(0, data.data(), data.size()),
                  static_cast<unsigned>(data.size()));
    const std::string m = mark;
    struct Case {
        std::string name;  // empty: the peer has no such image
        int imagesOn;
        std::string stored;  // file name in the cache, or empty when dropped
        const char* logged;  // the log line of a dropped name
    };
    // In the third case the stem of 237 letters, the mark of 17 and ".gif" would make 258 bytes,
    // so the stem loses its last three, "xyz". In the fourth the received name is itself 256 bytes
    // long and is dropped instead of shortened.
    const Case cases[] = {
        {"..\\x.gif", 1, "x" + m + ".gif", nullptr},
        {"a&b.gif", 1, "a&b" + m + ".gif", nullptr},
        {longest + "xyz.gif", 1, longest + m + ".gif", nullptr},
        {std::string(252, 'n') + ".gif", 1, "", "more than 255"},
        {"CON.gif", 1, "", "unusable file name"},
        {"a:b.gif", 1, "", "unusable file name"},
        {"x.gif.", 1, "", "unusable file name"},
        {"..", 1, "", "unusable file name"},
        {"", 1, "", nullptr},
        {"y.gif", 0, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.empty() ? "(no name)" : c.name);
        bob.option(col::IMAGES_ON, c.imagesOn);
        const size_t before = bob.sim.messages().size();
        std::string name = c.name;
        // The reply points into the local copies, which have to outlive the call. A null name
        // stands for the answer that the peer does not have the picture.
        gg_event_image_reply reply{kAla, static_cast<uint32_t>(data.size()),
                                   gg_crc32(0, data.data(), data.size()),
                                   c.name.empty() ? nullptr : name.data(), data.data()};
        // The log is emptied right before the call, so a line about an earlier name cannot satisfy
        // the search below.
        bob.sim.clearLog();
        bob.manager->onImageReply(reply);
        const auto messages = bob.sim.messages();
        if (c.stored.empty()) {
            // Without a name (the peer's "I do not have it") nothing is said either: this
            // picture was never asked for.
            EXPECT_EQ(messages.size(), before);
            if (c.logged) {
                bool found = false;
                for (const LogEntry& e : bob.sent("HM_LOG")) {
                    found = found || e.text("text").find(c.logged) != std::string::npos;
                }
                EXPECT_TRUE(found) << "logged: " << c.logged;
            }
            continue;
        }
        EXPECT_EQ(readFile(cacheFolder(bob) + "/" + c.stored), data);
        ASSERT_EQ(messages.size(), before + 1);
        // In the message the name is HTML-escaped, "a&amp;b", while the file on disk keeps the
        // plain "a&b". The closing quote in the search makes sure the name ends there.
        EXPECT_NE(messages.back().body.find("imgcache\\" + escapeHtml(c.stored) + "\""),
                  std::string::npos)
            << messages.back().body;
    }
    // Nothing but the stored names reached the cache.
    EXPECT_FALSE(platform::fileExists(cacheFolder(bob) + "/CON" + m + ".gif"));
    EXPECT_FALSE(platform::fileExists(cacheFolder(bob) + "/y" + m + ".gif"));
}

TEST_F(Images, CachedPictureIsNeverReplacedByAnotherSendersPicture) {
    Peer bob(kBob);
    bob.know(kAla, "Ala");
    bob.know(kCelina, "Celina");
    struct Case {
        uint32_t from;
        std::string data;
        // The manager is given this value as it stands. Where it does not match the data, as in
        // the third case, the cached name would collide with a picture of other bytes.
        uint32_t crc;        // as the sender names it (a peer may give any)
        const char* stored;  // null: not shown, the user is told
    };
    // Both texts are 14 bytes long, so the size part of their cached names is the same 0000000e
    // and the checksum alone tells the files apart.
    const std::string a = "picture of Ala", c = "picture of Cel";
    const uint32_t crcA = gg_crc32(0, a.data(), a.size()), crcC = gg_crc32(0, c.data(), c.size());
    char nameA[40], nameC[40], nameForged[40];
    std::snprintf(nameA, sizeof nameA, "x_%.8x0000000e.gif", crcA);
    std::snprintf(nameC, sizeof nameC, "x_%.8x0000000e.gif", crcC);
    // The name a numbered second copy would get; the last check proves that a collision does not
    // lead to one.
    std::snprintf(nameForged, sizeof nameForged, "x_%.8x0000000e_2.gif", crcA);
    const Case cases[] = {
        {kAla, a, crcA, nameA},
        {kCelina, c, crcC, nameC},
        {kCelina, c, crcA, nullptr},  // Ala's size and CRC-32 with other bytes
        {kCelina, a, crcA, nameA},    // the same picture again: the same file
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.stored ? k.stored : "forged");
        std::string name = "x.gif", data = k.data;
        bob.manager->onImageReply(
            {k.from, static_cast<uint32_t>(data.size()), k.crc, name.data(), data.data()});
        const auto messages = bob.sim.messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back().from, std::to_string(k.from));
        if (!k.stored) {
            EXPECT_EQ(messages.back().type, 2u) << messages.back().body;
            // The notice must not hold a picture tag: Celina's message pointing at the existing
            // file would show Ala's picture as hers.
            EXPECT_EQ(messages.back().body.find("<img"), std::string::npos);
            continue;
        }
        EXPECT_NE(messages.back().body.find(std::string("imgcache\\") + k.stored + "\""),
                  std::string::npos)
            << messages.back().body;
    }
    // Read after the whole sequence, so this also covers the forged reply: it left the bytes of
    // Ala's file as they were.
    EXPECT_EQ(readFile(cacheFolder(bob) + "/" + nameA), a);
    EXPECT_EQ(readFile(cacheFolder(bob) + "/" + nameC), c);
    EXPECT_FALSE(platform::fileExists(cacheFolder(bob) + "/" + nameForged));
}

TEST_F(Images, ImageIsDroppedWhenTheCacheFolderCannotBeMade) {
    Peer bob(kBob);
    {
        // The inner block closes the stream, so the file is on disk before the reply comes and
        // making the folder fails.
        std::ofstream blocker(cacheFolder(bob));  // a file where the folder would go
        blocker << "x";
    }
    std::string name = "x.gif", data = "new";
    bob.manager->onImageReply({kAla, 3, gg_crc32(0, data.data(), 3), name.data(), data.data()});
    // The message would refer to a cached file that could not be written, so the picture is not
    // shown at all.
    EXPECT_TRUE(bob.sim.messages().empty());
}

}  // namespace
}  // namespace plover::test
