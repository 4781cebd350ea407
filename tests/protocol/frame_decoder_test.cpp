// The frame decoder in memory: every stream of the table decoded whole, split at every
// position and byte by byte must give the same frames and the same refusals.
#include "protocol/frame_decoder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/errors.h"
#include "protocol/framing.h"

namespace {

std::string header(uint32_t type, uint32_t length) {
    std::string out(8, '\0');
    gg_put32(out.data(), type);
    gg_put32(out.data() + 4, length);
    return out;
}

std::string frame(uint32_t type, const std::string& body) {
    return header(type, static_cast<uint32_t>(body.size())) + body;
}

// What a stream decodes to: each frame as "type:body", each refusal as "E<errno>", and
// "+partial" when the stream ends inside a frame.
std::vector<std::string> decode(const std::string& stream, const std::vector<size_t>& cuts) {
    std::vector<std::string> out;
    gg_frame_decoder d;
    size_t from = 0;
    auto feed = [&](size_t to) {
        while (from < to) {
            size_t used = 0;
            char* f = nullptr;
            const gg_decode_result r =
                gg_frame_decode(&d, stream.data() + from, to - from, &used, &f);
            EXPECT_LE(used, to - from) << "read past the piece";
            from += used;
            if (r == GG_DECODE_FRAME) {
                const uint32_t length = gg_get32(f + 4);
                EXPECT_EQ(f[8 + length], 0) << "a zero byte after the body";
                out.push_back(std::to_string(gg_get32(f)) + ":" + std::string(f + 8, length));
                std::free(f);
            } else if (r == GG_DECODE_ERROR) {
                out.push_back("E" + std::to_string(errno));
            } else {
                EXPECT_EQ(from, to) << "more wanted, but the piece was not taken";
            }
        }
    };
    for (size_t cut : cuts) feed(cut);
    feed(stream.size());
    if (gg_frame_decoder_partial(&d)) out.push_back("+partial");
    gg_frame_decoder_reset(&d);
    return out;
}

TEST(FrameDecoder, WholeSplitAndByteByByte) {
    const std::string big(65535, 'b');
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> frames;
    } cases[] = {
        {"empty body", frame(7, ""), {"7:"}},
        {"three frames",
         frame(1, "abc") + frame(2, "") + frame(3, std::string("\0z", 2)),
         {"1:abc", "2:", std::string("3:\0z", 4)}},
        {"largest body", frame(16, big), {"16:" + big}},
        // The decoder's buffer grows for the large frame and is reused after it.
        {"small, largest, small",
         frame(1, "abc") + frame(16, big) + frame(2, "z"),
         {"1:abc", "16:" + big, "2:z"}},
        {"too long, then a frame",
         header(16, 65536) + frame(5, "ok"),
         {"E" + std::to_string(GG_ERR_RANGE), "5:ok"}},
        {"cut in the header", frame(1, "x") + header(2, 4).substr(0, 5), {"1:x", "+partial"}},
        {"cut in the body", header(2, 4) + "ab", {"+partial"}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.stream, {}), c.frames);
        if (c.stream.size() > 1000) continue;  // the largest frame: whole only
        for (size_t cut = 1; cut < c.stream.size(); ++cut) {
            ASSERT_EQ(decode(c.stream, {cut}), c.frames) << "cut at " << cut;
        }
        std::vector<size_t> every;
        for (size_t cut = 1; cut < c.stream.size(); ++cut) every.push_back(cut);
        EXPECT_EQ(decode(c.stream, every), c.frames) << "byte by byte";
    }
    // The large frames in pieces of 1000 bytes.
    std::vector<size_t> cuts;
    const std::string stream = frame(1, "abc") + frame(16, big) + frame(2, "z");
    for (size_t cut = 1000; cut < stream.size(); cut += 1000) cuts.push_back(cut);
    EXPECT_EQ(decode(stream, cuts), (std::vector<std::string>{"1:abc", "16:" + big, "2:z"}));
}

}  // namespace

namespace {

// A long body received straight into the frame: the space is the rest of the body, never
// more, and the frame is handed over when it is full; headers still go through the feed.
TEST(FrameDecoder, BodyReceivedStraightIntoTheFrame) {
    gg_frame_decoder d;
    size_t room = 1;
    EXPECT_EQ(gg_frame_decoder_body_space(&d, &room), nullptr) << "no body in progress";
    EXPECT_EQ(room, 0u);
    const std::string h = header(9, 10);
    size_t used = 0;
    const char* f = nullptr;
    ASSERT_EQ(gg_frame_decode_view(&d, h.data(), h.size(), &used, &f), GG_DECODE_MORE);
    char* space = gg_frame_decoder_body_space(&d, &room);
    ASSERT_TRUE(space);
    ASSERT_EQ(room, 10u);
    std::memcpy(space, "abcd", 4);
    EXPECT_EQ(gg_frame_decoder_body_received(&d, 4, &f), GG_DECODE_MORE);
    space = gg_frame_decoder_body_space(&d, &room);
    ASSERT_EQ(room, 6u);
    std::memcpy(space, "efghij", 6);
    ASSERT_EQ(gg_frame_decoder_body_received(&d, 6, &f), GG_DECODE_FRAME);
    EXPECT_EQ(std::string(f, 8 + 10), h + "abcdefghij");
    EXPECT_EQ(f[18], 0);
    EXPECT_FALSE(gg_frame_decoder_partial(&d));
    gg_frame_decoder_reset(&d);
}

}  // namespace
