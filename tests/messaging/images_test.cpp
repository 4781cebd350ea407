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
#include "platform/files.h"

namespace plover::test {
namespace {

using messaging::storableImageName;

// Reads four bytes from the highest index down, so the byte at the lowest offset ends up least
// significant: 64 00 00 00 gives 100. The cast to uint8_t keeps a byte such as 0xA0 from being
// sign-extended over the bytes gathered so far. The caller must know that at + 3 is inside the
// string.
uint32_t le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

// Binary mode keeps line-end translation out of the comparison. A file that cannot be opened reads
// as an empty string, so a comparison tells a missing file apart only when the expected bytes are
// not empty.
std::string readFile(const std::string& path) {
    std::ifstream in(platform::nativePath(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Adds picture files and views of the recorded frames to the simulated network. The frame helpers
// look at what the server has received, so a test calls sync on the sending peer first; without it
// a frame may still be on its way when it is counted.
class Images : public Network {
  protected:
    // A file in a folder of its own under the test's simulated host root.
    std::string writeImage(Peer& peer, const std::string& name, const std::string& bytes) {
        const std::string folder = peer.sim.rootFolder() + "/pictures";
        platform::makeDirectory(folder);
        const std::string path = folder + "/" + name;
        // Mode "wb" truncates, so a second call with the same name replaces the file, and an empty
        // string leaves a file of zero length. If opening fails, the expectation records it and
        // the path is still returned.
        std::FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_TRUE(f);
        if (f) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        return path;
    }
    // Byte i is i * 31 + seed modulo 256, so pattern(5000, 7) starts 7, 38, 69. As 31 is odd, the
    // sequence repeats only after 256 bytes, and a chunk stored at a wrong offset shows unless the
    // shift is a multiple of 256.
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
            // The size test comes first so that byte 13 is read only where it exists. The
            // condition adds 0 or 1 to the count.
            n += body.size() > 13 && static_cast<uint8_t>(body[13]) == 0x05;
        }
        return n;
    }
    // Image requests the server received for `to`: (size, crc32) of each.
    std::vector<std::pair<uint32_t, uint32_t>> requestsTo(uint32_t to) const {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const std::string& body : framesTo(GG_SEND_MSG, to)) {
            // A request is exactly 22 bytes: 14 up to and including the kind byte at 13, then two
            // words of four bytes at 14 and 18. Testing the exact size keeps both le32 reads in
            // range.
            if (body.size() == 22 && static_cast<uint8_t>(body[13]) == 0x04) {
                out.emplace_back(le32(body, 14), le32(body, 18));
            }
        }
        return out;
    }
};

// Follows one picture through the whole exchange. Nothing runs by itself here: each manager acts
// only when the test pumps its peer, so the pumps must follow the order message, request, reply. A
// pump made too early would wait until the receive timeout and fail.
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
    ASSERT_TRUE(ala.pumpUntil(GG_EVENT_IMAGE_REQUEST));
    ASSERT_TRUE(bob.pumpUntil(GG_EVENT_IMAGE_REPLY));
    EXPECT_EQ(readFile(cacheFolder(bob) + "/kot.png"), bytes) << "the missing folder is made";

    // The message carries the path with backslashes after the profile folder, while the check
    // above reads the file through forward slashes. Both spellings have to lead to the same cached
    // file.
    const std::string shownPath = bob.sim.rootFolder() + "/profiles/default\\imgcache\\kot.png";
    const auto messages = bob.sim.messages();
    ASSERT_EQ(messages.size(), 2u) << "the announcing message and the picture";
    EXPECT_EQ(messages[1].from, "1001");
    EXPECT_EQ(messages[1].body, "<img src=\"" + shownPath + "\" alt=\"kot.png\" />");
    EXPECT_EQ(messages[1].flags, 640u);
    EXPECT_NE(messages[1].time, 0u);
    const auto window = bob.sim.messageWindow(alaRow);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->shown.size(), 2u);

    // Ala's own conversation shows the picture she sent.
    const auto commands = ala.sent("HM_RUN_COMMAND");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].number("command"), 250);
    // Compares with sizeof rather than with 36, so the expectation follows the structure's layout
    // in the build under test.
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
    EXPECT_EQ(history[0].message.body, "<img src=\"" + path + "\" alt=\"kot.png\" />");
    EXPECT_EQ(ala.sim.windowProperty(bobRow, "MsgSession"), 1);
    ASSERT_TRUE(ala.sim.messageWindow(bobRow));
    EXPECT_TRUE(ala.sim.messageWindow(bobRow)->opened);

    // The acknowledgement of the last chunk tells Ala the picture went out.
    const uint32_t last = ala.manager->pendingImage().sequence;
    bool lastAcknowledged = false;
    // The announcing message and each chunk have acknowledgements of their own, so several may
    // come before the awaited one. The bound of eight ends the loop if it never comes.
    for (int i = 0; i < 8 && !lastAcknowledged; ++i) {
        // The lambda sees the event before the manager does, but pumpUntil returns only after
        // dispatching it. Once the flag is set, the manager has therefore already handled the
        // acknowledgement and its notice can be checked.
        ASSERT_TRUE(ala.pumpUntil(
            GG_EVENT_ACK, [&](const gg_event& e) { lastAcknowledged = e.event.ack.seq == last; }));
    }
    ASSERT_TRUE(lastAcknowledged);
    const auto notices = ala.sim.messages();
    // One notice in all: the acknowledgements of the message and of the earlier chunks must not
    // produce any.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].body, toHost("Obrazek wysłany poprawnie"));
    EXPECT_EQ(notices[0].from, "1002");
    EXPECT_EQ(notices[0].type, 2u);
    EXPECT_TRUE(ala.manager->pendingImage().present) << "the image stays offered";
}

TEST_F(Images, EmptyFileIsAnnouncedWithZeroSizeAndChecksum) {
    Peer& ala = join(kAla);
    ala.manager->sendImage(writeImage(ala, "pusty.gif", ""), kBob);
    ASSERT_TRUE(sync(ala));
    const auto sent = framesTo(GG_SEND_MSG80, kBob);
    ASSERT_EQ(sent.size(), 1u);
    const std::string& body = sent[0];
    // The words at 12 and 16 are offsets into the body. The HTML text fills the space from 20 to
    // plainAt, the plain text follows up to blockAt, and the format block takes the rest.
    const uint32_t plainAt = le32(body, 12), blockAt = le32(body, 16);
    // The explicit length of 30 keeps the closing null, which a plain literal conversion would
    // drop: 11 characters up to the quote, 16 digits, 2 closing characters and the null.
    EXPECT_EQ(body.substr(20, plainAt - 20), std::string("<img name=\"0000000000000000\">\0", 30));
    EXPECT_EQ(body.substr(plainAt, blockAt - plainAt), std::string("\xA0\0", 2));
    // The second and third bytes are a little-endian length, 0x000d = 13, which counts what
    // follows them: 2 bytes of position, 1 of font, 2 of image mark, 4 of size and 4 of checksum.
    // With the 3 leading bytes that makes 16.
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
}

TEST_F(Images, OnlyTheLastOfferedImageIsAnswered) {
    Peer& ala = join(kAla);
    const std::string one = pattern(300, 1), two = pattern(400, 2);
    // Loaded separately to learn the first picture's size and checksum, because the manager's own
    // record is replaced by the second sendImage.
    const auto first = messaging::loadPendingImage(writeImage(ala, "1.png", one));
    ala.manager->sendImage(first.path, kBob);
    ala.manager->sendImage(writeImage(ala, "2.png", two), kBob);
    const auto second = ala.manager->pendingImage();
    EXPECT_EQ(second.size, 400u);
    EXPECT_EQ(second.crc32, gg_crc32(0, two.data(), two.size()));

    // The acknowledgement of an image request of our own (sequence 0) is not the picture's.
    ala.manager->onAcknowledged({kBob, 2, 0});
    EXPECT_TRUE(ala.sim.messages().empty());

    ala.manager->onImageRequest({kBob, first.size, first.crc32});
    // Flipping the lowest bit leaves the size right and the checksum wrong, which shows that a
    // matching size alone gets no answer.
    ala.manager->onImageRequest({kBob, second.size, second.crc32 ^ 1});
    // Without this wait the zero below would prove nothing, since a wrongly sent reply might not
    // have reached the server yet.
    ASSERT_TRUE(sync(ala));
    EXPECT_EQ(repliesTo(kBob), 0u) << "the first image is no longer offered";
    ala.manager->onImageRequest({kBob, second.size, second.crc32});
    ASSERT_TRUE(sync(ala));
    EXPECT_EQ(repliesTo(kBob), 1u);

    // A file that cannot be opened withdraws the offer.
    ala.manager->sendImage(ala.sim.rootFolder() + "/missing.png", kBob);
    EXPECT_FALSE(ala.manager->pendingImage().present);
    // This request was answered a moment ago; the failed sendImage must have removed the earlier
    // offer too, so the count stays at 1.
    ala.manager->onImageRequest({kBob, second.size, second.crc32});
    ASSERT_TRUE(sync(ala));
    EXPECT_EQ(repliesTo(kBob), 1u);
    EXPECT_EQ(framesTo(GG_SEND_MSG80, kBob).size(), 2u) << "nothing sent for the missing file";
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
    // Unescaped, the quote would end the attribute after the letter a. The name is expected
    // escaped in both src and alt, with the quote as &quot; and the ampersand as &amp;.
    const std::string name = "a\"b&c.png", escaped = "a&quot;b&amp;c.png";
#endif
    ala.manager->sendImage(writeImage(ala, name, "x"), kBob);
    const auto history = ala.sim.history();
    ASSERT_EQ(history.size(), 1u);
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
    // The same entry object is reused: appendTo has already written the first image, so changing
    // position and image affects only the second, which belongs to the second character of the
    // text.
    e.position = 1;
    e.image = {0x0109, size2, crc2};
    e.appendTo(bytes);
    return std::string(bytes.begin(), bytes.end());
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
        Peer& bob = join(kBob);
        // The server keeps its frames from one case to the next, so each case compares with the
        // count taken before it.
        const size_t before = requestsTo(kAla).size();
        bob.know(kAla, "Ala", c.flags);
        bob.option(col::IMAGES_ON, c.imagesOn);
        std::string formats = twoImageEntries(100, 0x11111111, 200, 0x22222222);
        char text[] = "ab";
        // Zero-initialised, so the fields not set below, such as the recipient count, are 0. The
        // text and the format bytes stay owned by this scope, which outlives the call.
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
            EXPECT_EQ(requests.back(), std::make_pair(200u, 0x22222222u));
        } else {
            EXPECT_EQ(requests.size(), before);
        }
        // An ignored contact's message goes to the history and the others to the messages, so the
        // sum is 1 wherever it lands.
        EXPECT_EQ(bob.sim.messages().size() + bob.sim.history().size(), 1u)
            << "the message itself is delivered in every case";
        // Drops Bob with his host, so the next case starts without his contact row, options and
        // messages.
        peers_.clear();
    }
}

TEST(ImageNames, OnlyNamesWindowsCanHoldAreStored) {
    struct Case {
        const char* received;
        std::optional<std::string> stored;
    };
    // The name is what follows the last slash or backslash, which is why the colon in C: does no
    // harm while the one in a:b.gif does. Device names are matched without regard to case and up
    // to the first dot, so Nul.tar.gz is refused, but COM0, COM10 and console are ordinary names.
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
        EXPECT_EQ(storableImageName(c.received), c.stored) << '"' << c.received << '"';
    }
}

TEST_F(Images, ReceivedImagesAreStoredOnlyUnderSafeNamesWhileImagesAreOn) {
    // This peer never logs in: replies are handed straight to the manager, and storing them needs
    // no session.
    Peer bob(kBob);
    bob.know(kAla, "Ala");
    struct Case {
        const char* name;  // null: the peer has no such image
        int imagesOn;
        const char* stored;  // file name in the cache, or null when dropped
        const char* alt;
    };
    const Case cases[] = {
        {"..\\x.gif", 1, "x.gif", "x.gif"}, {"a&b.gif", 1, "a&b.gif", "a&amp;b.gif"},
        {"CON.gif", 1, nullptr, nullptr},   {"a:b.gif", 1, nullptr, nullptr},
        {"x.gif.", 1, nullptr, nullptr},    {"..", 1, nullptr, nullptr},
        {nullptr, 1, nullptr, nullptr},     {"y.gif", 0, nullptr, nullptr},
    };
    std::string data = "GIF89a";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(no name)");
        bob.option(col::IMAGES_ON, c.imagesOn);
        const size_t before = bob.sim.messages().size();
        // The reply takes a pointer to writable characters, hence the copy. A null name is passed
        // on as null and not as an empty string.
        std::string name = c.name ? c.name : "";
        gg_event_image_reply reply{kAla, static_cast<uint32_t>(data.size()), 0,
                                   c.name ? name.data() : nullptr, data.data()};
        bob.manager->onImageReply(reply);
        const auto messages = bob.sim.messages();
        if (!c.stored) {
            EXPECT_EQ(messages.size(), before);
            continue;
        }
        EXPECT_EQ(readFile(cacheFolder(bob) + "/" + c.stored), data);
        ASSERT_EQ(messages.size(), before + 1);
        // Only the markup is escaped: a&b.gif keeps its ampersand in the cache folder and appears
        // as a&amp;b.gif in alt.
        EXPECT_NE(messages.back().body.find(std::string("alt=\"") + c.alt + "\""),
                  std::string::npos)
            << messages.back().body;
    }
    // Nothing but the two stored names reached the cache.
    EXPECT_FALSE(platform::fileExists(cacheFolder(bob) + "/CON.gif"));
    EXPECT_FALSE(platform::fileExists(cacheFolder(bob) + "/y.gif"));
}

TEST_F(Images, ReceivedImageReplacesTheCachedFileOfItsName) {
    Peer bob(kBob);
    platform::makeDirectory(cacheFolder(bob));
    {
        std::ofstream old(cacheFolder(bob) + "/x.gif", std::ios::binary);
        // Longer than the new data on purpose: if the file were overwritten without being
        // truncated, the end of the old text would remain after "new".
        old << "an older and longer picture";
    }
    std::string name = "x.gif", data = "new";
    bob.manager->onImageReply({kAla, 3, 0, name.data(), data.data()});
    EXPECT_EQ(readFile(cacheFolder(bob) + "/x.gif"), "new");
}

TEST_F(Images, ImageIsDroppedWhenTheCacheFolderCannotBeMade) {
    Peer bob(kBob);
    {
        std::ofstream blocker(cacheFolder(bob));  // a file where the folder would go
        blocker << "x";
    }
    std::string name = "x.gif", data = "new";
    bob.manager->onImageReply({kAla, 3, 0, name.data(), data.data()});
    // A picture that could not be stored must not be announced, as the message would point to a
    // file that does not exist.
    EXPECT_TRUE(bob.sim.messages().empty());
}

}  // namespace
}  // namespace plover::test
