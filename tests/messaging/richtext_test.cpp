#include "messaging/richtext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct FakeEnvironment : RichTextEnvironment {
    int images = 0;
    int imageReads = 0;
    std::vector<std::string> lines;

    int imagesOn() override {
        ++imageReads;
        return images;
    }
    void debugLog(const char* line) override { lines.emplace_back(line); }
};

std::string hex(const Bytes& bytes) {
    std::string out;
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", b);
        out += buf;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

struct Converted {
    std::string html;
    bool image = false;
    ImageDescriptor descriptor;
    FakeEnvironment env;
};

// Runs ggToHtml over an exact-size copy of the entries, so that reading one byte too far
// shows under the address sanitizer.
void convert(Converted& out, const char* text, const Bytes& entries, int imagesOn = 1) {
    out.env.images = imagesOn;
    std::unique_ptr<uint8_t[]> exact(new uint8_t[entries.size() ? entries.size() : 1]);
    std::copy(entries.begin(), entries.end(), exact.get());
    out.image = ggToHtml(text, entries.empty() ? nullptr : exact.get(), entries.size(), out.html,
                         out.descriptor, out.env);
}

const std::string kRed = "<font color=\"#FF0000\">";
const std::string kBlue = "<font color=\"#0000FF\">";
const ImageDescriptor kFirstImage{0x0109, 0x1234, 0xAABBCCDD};
const ImageDescriptor kSecondImage{0x0000, 0x00010203, 0x04050607};
const std::string kWrongPosition = "ggToHtml - wrong position value";

TEST(RichTextGgToHtml, Cases) {
    struct Case {
        const char* name;
        const char* text;
        Bytes entries;  // position (2 bytes LE), flags, [r g b], [image descriptor]
        int imagesOn;
        std::string html;
        bool image;
        ImageDescriptor descriptor;  // expected output area; zero when untouched
        bool wrongPosition;
    } cases[] = {
        {"empty entry list escapes the text",
         "a<b>&\"c'\n",
         {},
         1,
         "a&lt;b&gt;&amp;&quot;c'\n",
         false,
         {},
         false},
        {"bold span", "abcdef", {0, 0, 0x01, 3, 0, 0x00}, 1, "<b>abc</b>def", false, {}, false},
        {"styles open and close in fixed order",
         "abcd",
         {0, 0, 0x07, 2, 0, 0x02},
         1,
         "<b><i><u>ab</b></u>cd</i>",
         false,
         {},
         false},
        {"styles still on are closed b, i, u at the end",
         "ab",
         {1, 0, 0x07},
         1,
         "a<b><i><u>b</b></i></u>",
         false,
         {},
         false},
        {"escaping inside a span",
         "a<&>b",
         {1, 0, 0x01, 4, 0, 0},
         1,
         "a<b>&lt;&amp;&gt;</b>b",
         false,
         {},
         false},
        {"red, blue, black: two opened, two closed",
         "abcdef",
         {0, 0, 0x08, 0xFF, 0, 0, 2, 0, 0x08, 0, 0, 0xFF, 4, 0, 0x08, 0, 0, 0},
         1,
         kRed + "ab" + kBlue + "cd</font></font>ef",
         false,
         {},
         false},
        {"returning to a colour still open writes no tag",
         "abcdef",
         {0, 0, 0x08, 0xFF, 0, 0, 2, 0, 0x08, 0, 0, 0xFF, 4, 0, 0x08, 0xFF, 0, 0},
         1,
         kRed + "ab" + kBlue + "cdef</font></font>",
         false,
         {},
         false},
        {"an entry without colour closes all colours",
         "abcdef",
         {0, 0, 0x08, 0xFF, 0, 0, 2, 0, 0x01},
         1,
         kRed + "ab<b></font>cdef</b>",
         false,
         {},
         false},
        {"colour in upper-case hexadecimal, red first",
         "x",
         {0, 0, 0x08, 0x0A, 0xBC, 0x0D},
         1,
         "<font color=\"#0ABC0D\">x</font>",
         false,
         {},
         false},
        {"two images with imagesOn: only the second reaches the output area",
         "ab",
         {0, 0, 0x80, 0x09, 0x01, 0x34, 0x12, 0, 0, 0xDD, 0xCC, 0xBB, 0xAA,
          1, 0, 0x80, 0,    0,    3,    2,    1, 0, 7,    6,    5,    4},
         1,
         "ab",
         true,
         kSecondImage,
         false},
        {"two images with imagesOn zero: area filled, result false",
         "ab",
         {0, 0, 0x80, 0x09, 0x01, 0x34, 0x12, 0, 0, 0xDD, 0xCC, 0xBB, 0xAA,
          1, 0, 0x80, 0,    0,    3,    2,    1, 0, 7,    6,    5,    4},
         0,
         "ab",
         false,
         kSecondImage,
         false},
        {"colour comes before the image descriptor",
         "ab",
         {1, 0, 0x88, 0xFF, 0, 0, 0x09, 0x01, 0x34, 0x12, 0, 0, 0xDD, 0xCC, 0xBB, 0xAA},
         1,
         "a" + kRed + "b</font>",
         true,
         kFirstImage,
         false},
        {"a position past the end counts as the end",
         "abc",
         {10, 0, 0x01},
         1,
         "abc<b></b>",
         false,
         {},
         false},
        {"a position going backwards stops at once",
         "abcdef",
         {3, 0, 0x01, 1, 0, 0x02, 5, 0, 0x04},
         1,
         "abc<b>",
         false,
         {},
         true},
        {"an image before a backwards position keeps the flag",
         "abcdef",
         {0, 0, 0x80, 0x09, 0x01, 0x34, 0x12, 0, 0, 0xDD, 0xCC, 0xBB, 0xAA, 4, 0, 0, 2, 0, 0},
         1,
         "abcd",
         true,
         kFirstImage,
         true},
        {"past the end then lower but still past the end goes backwards",
         "abc",
         {9, 0, 0x01, 5, 0, 0},
         1,
         "abc<b>",
         false,
         {},
         true},
        {"entry cut in its position ends the list",
         "abcdef",
         {0, 0, 0x01, 3},
         1,
         "<b>abcdef</b>",
         false,
         {},
         false},
        {"entry cut in its colour ends the list",
         "abcdef",
         {0, 0, 0x01, 3, 0, 0x08, 0xFF, 0},
         1,
         "<b>abcdef</b>",
         false,
         {},
         false},
        {"entry cut in its image ends the list",
         "abcdef",
         {0, 0, 0x01, 3, 0, 0x80, 0x09, 1, 2, 3, 4, 5, 6, 7, 8},
         1,
         "<b>abcdef</b>",
         false,
         {},
         false},
        {"bits outside the known flags are ignored",
         "ab",
         {1, 0, 0x71},
         1,
         "a<b>b</b>",
         false,
         {},
         false},
        {"null text reads as empty", nullptr, {0, 0, 0x01}, 1, "<b></b>", false, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Converted out;
        convert(out, c.text, c.entries, c.imagesOn);
        EXPECT_EQ(out.html, c.html);
        EXPECT_EQ(out.image, c.image);
        EXPECT_EQ(out.descriptor, c.descriptor);
        EXPECT_EQ(out.env.lines, c.wrongPosition ? std::vector<std::string>{kWrongPosition}
                                                 : std::vector<std::string>{});
    }
}

// An entry list cut at any byte gives what the whole entries before the cut give: the
// partial entry is dropped, never half-read.
TEST(RichTextGgToHtml, EntriesCutAtEveryLength) {
    const Bytes entries = {0,    0,    0x09, 0xFF, 0,    0,  // bold red at 0
                           2,    0,    0x80, 0x09, 0x01, 0x34, 0x12, 0, 0,    0xDD,
                           0xCC, 0xBB, 0xAA, 4,    0,    0x0A, 0,    0, 0xFF,  // italic blue at 4
                           5,    0,    0x00};
    const size_t wholeEnds[] = {0, 6, 19, 25, 28};
    for (size_t cut = 0; cut <= entries.size(); ++cut) {
        SCOPED_TRACE(cut);
        size_t whole = 0;
        for (size_t end : wholeEnds) {
            if (end <= cut) whole = end;
        }
        Converted got, want;
        convert(got, "abcdefgh", Bytes(entries.begin(), entries.begin() + cut));
        convert(want, "abcdefgh", Bytes(entries.begin(), entries.begin() + whole));
        EXPECT_EQ(got.html, want.html);
        EXPECT_EQ(got.image, want.image);
        EXPECT_EQ(got.descriptor, want.descriptor);
    }
}

// Many distinct colours open at once: a repeat of any of them, early or late, writes no
// tag, and black closes every one.
TEST(RichTextGgToHtml, ManyOpenColours) {
    const std::string text(40, 'x');
    Bytes entries;
    std::string want;
    auto add = [&](uint8_t position, uint8_t red, uint8_t green = 1, uint8_t blue = 2) {
        entries.insert(entries.end(), {position, 0, 0x08, red, green, blue});
    };
    for (uint8_t k = 0; k < 30; ++k) {
        add(k, static_cast<uint8_t>(k + 1));
        char tag[32];
        std::snprintf(tag, sizeof tag, "<font color=\"#%02X0102\">x", k + 1);
        want += tag;
    }
    add(30, 3);        // open, listed before the set grew
    add(31, 25);       // open, added after
    add(32, 0, 0, 0);  // black
    want += "xx";
    for (int k = 0; k < 30; ++k) want += "</font>";
    want += std::string(8, 'x');

    Converted out;
    convert(out, text.c_str(), entries);
    EXPECT_EQ(out.html, want);
}

TEST(RichTextGgToHtml, ReadsImagesOnOncePerDescriptor) {
    Converted out;
    convert(out, "abc", {0,    0, 0x80, 0,    0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0,
                         0x01, 2, 0,    0x80, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0});
    EXPECT_EQ(out.env.imageReads, 2);
    EXPECT_EQ(out.descriptor, (ImageDescriptor{0, 3, 4}));
}

// Positions reach only the first 65,535 bytes; the rest of a longer text follows as plain
// text after the last entry.
TEST(RichTextGgToHtml, TextLongerThanPositionsReach) {
    const std::string text(70000, 'a');
    Converted out;
    convert(out, text.c_str(), {0xFF, 0xFF, 0x01});
    EXPECT_EQ(out.html, std::string(65535, 'a') + "<b>" + std::string(70000 - 65535, 'a') + "</b>");
}

std::string span(const std::string& inner) {
    return "<span style=\"color:#000000; font-family:'MS Shell Dlg 2'; font-size:9pt; \">" + inner +
           "</span>" + std::string(1, '\0');
}

TEST(RichTextMessage, Cases) {
    struct Case {
        const char* body;
        std::string htmlInner;  // inside the span
        std::string plain;      // without its NUL
        std::string block;      // hexadecimal bytes of the whole block
    } cases[] = {
        // Plain 'abc'; entries (0, bold + colour, black) and (2, colour, black).
        {"<b>ab</b>c", "<b>ab</b>c", "abc", "02 0C 00 00 00 09 00 00 00 02 00 08 00 00 00"},
        // The initial entry shares position 0 with the bold one; the closing entry sits at
        // the end of the plain text. Both are dropped.
        {"<b>x</B>", "<b>x</B>", "x", "02 06 00 00 00 09 00 00 00"},
        {"a\r\nb", "a<br>b", "a\r\nb", "02 06 00 00 00 08 00 00 00"},
        {"<img src=x>", "&lt;img src=x&gt;", "<img src=x>", "02 06 00 00 00 08 00 00 00"},
        {"<font color=\"#FF0000\">r</font>", "<font color=\"#FF0000\">r</font>",
         "<font color=\"#FF0000\">r</font>", "02 06 00 00 00 08 00 00 00"},
        {"<p>x", "&lt;p&gt;x", "<p>x", "02 06 00 00 00 08 00 00 00"},
        {"", "", "", "02 06 00 00 00 08 00 00 00"},
        {"ab", "ab", "ab", "02 06 00 00 00 08 00 00 00"},
        // Only a tag: nothing is left to format.
        {"<b>", "<b>", "", "02 00 00"},
        {"<I>a<u>b</u></i>", "<I>a<u>b</u></i>", "ab",
         "02 0C 00 00 00 0A 00 00 00 01 00 0E 00 00 00"},
        {"x<u>y</U>z", "x<u>y</U>z", "xyz",
         "02 12 00 00 00 08 00 00 00 01 00 0C 00 00 00 "
         "02 00 08 00 00 00"},
        // A closing tag with no style on is text.
        {"a</b>b", "a</b>b", "a</b>b", "02 06 00 00 00 08 00 00 00"},
        // While any style is on, a closing tag of another style is removed too.
        {"<i>a</b>b", "<i>a</b>b", "ab", "02 0C 00 00 00 0A 00 00 00 01 00 0A 00 00 00"},
        // Tags of the plain part are recognised on CP1250 bytes; the HTML part is UTF-8.
        {"\xB9<b>\xEA", "\xC4\x85<b>\xC4\x99", "\xB9\xEA",
         "02 0C 00 00 00 08 00 00 00 01 00 09 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        RichTextMessage m(c.body);
        EXPECT_EQ(m.html(), span(c.htmlInner));
        EXPECT_EQ(m.plain(), c.plain + std::string(1, '\0'));
        EXPECT_EQ(hex(Bytes(m.formats(), m.formats() + m.formatsLength())), c.block);
    }
}

// The example message: both lengths count their final NUL, the block is 15 bytes.
TEST(RichTextMessage, LengthsIncludeTheirNul) {
    RichTextMessage m("<b>ab</b>c");
    EXPECT_EQ(m.plain().size(), 4u);
    EXPECT_EQ(m.plain().back(), '\0');
    EXPECT_EQ(m.html().back(), '\0');
    EXPECT_EQ(m.html().size(), span("<b>ab</b>c").size());
    EXPECT_EQ(m.formatsLength(), 15u);
}

// Positions past 65,535 are cut to 16 bits when stored.
TEST(RichTextMessage, PositionsPastSixteenBitsAreTruncated) {
    const std::string body = std::string(70000, 'x') + "<b>y</b>z";
    RichTextMessage m(body.c_str());
    EXPECT_EQ(m.plain(), std::string(70000, 'x') + "yz" + std::string(1, '\0'));
    // 70000 = 0x11170 and 70001 = 0x11171.
    EXPECT_EQ(hex(Bytes(m.formats(), m.formats() + m.formatsLength())),
              "02 12 00 00 00 08 00 00 00 70 11 09 00 00 00 71 11 08 00 00 00");
}

// More entries than the 16-bit length field can count: the block keeps what fits and its
// length field still matches its size.
TEST(RichTextMessage, BlockNeverOverflowsItsLengthField) {
    std::string body;
    for (int k = 0; k < 6000; ++k) body += "<b>x</b>y";
    RichTextMessage m(body.c_str());
    ASSERT_EQ(m.formatsLength(), 3 + 6 * RichTextMessage::kMaxEntries);
    const size_t field = m.formats()[1] | (m.formats()[2] << 8);
    EXPECT_EQ(field, m.formatsLength() - 3);
    EXPECT_EQ(m.plain().size(), 12000u + 1);
    // The kept entries are the first ones, in order: bold at 0, plain at 1, bold at 2...
    EXPECT_EQ(m.formats()[3 + 6 * 2], 2);
    EXPECT_EQ(m.formats()[3 + 6 * 2 + 2], 0x09);
}

TEST(RichTextSanitize, Cases) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"<b>x</b><i>y</i><u>z</u>", "<b>x</b><i>y</i><u>z</u>"},
        {"<B>x</B><BR>", "<B>x</B><BR>"},
        {"<font color=\"#FF0000\">r</font>", "<font color=\"#FF0000\">r</font>"},
        {"<br />", "<br />"},
        {"<p>x</p>", "&lt;p&gt;x&lt;/p&gt;"},
        // Whole tag escaped, attributes included.
        {"<img src=\"x\" onerror=\"y\">", "&lt;img src=&quot;x&quot; onerror=&quot;y&quot;&gt;"},
        // Comparison is case-sensitive.
        {"<Font>", "&lt;Font&gt;"},
        // Text outside tags is never escaped.
        {"a > b & \"c\"", "a > b & \"c\""},
        {"a < b > c", "a < b > c"},
        {"a<b", "a<b"},
        // The name ends at the first space: "</ br>" is the tag "/", not allowed.
        {"</ br>", "&lt;/ br&gt;"},
        // A ">" right after "<" is collected; the tag runs to the next ">".
        {"a<>b", "a<>b"},
        {"a<>b>c", "a&lt;&gt;b&gt;c"},
        {"<x<b>", "<x<b>"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitizeHtml(c.in), c.out) << c.in;
}

TEST(RichTextEscape, Cases) {
    EXPECT_EQ(escapeHtml("\"&<>"), "&quot;&amp;&lt;&gt;");
    EXPECT_EQ(escapeHtml("a\r\nb' \xB9"), "a\r\nb' \xB9");
    EXPECT_EQ(escapeHtml(std::string("a\0b", 3)), std::string("a\0b", 3));

    EXPECT_EQ(crlfToBr("a\r\nb\r\n"), "a<br>b<br>");
    EXPECT_EQ(crlfToBr("\r\r\n"), "\r<br>");
    EXPECT_EQ(crlfToBr("a\n\rb\r"), "a\n\rb\r");
}

TEST(RichTextFormatEntry, WritesWhatItReads) {
    FormatEntry e;
    e.position = 0x0102;
    e.font = kFontBold | kFontColour | kFontImage;
    e.colour = {1, 2, 3};
    e.image = {ImageDescriptor::kSentMarker, 0x0A0B0C0D, 0x11223344};
    Bytes out;
    e.appendTo(out);
    EXPECT_EQ(hex(out), "02 01 89 01 02 03 09 01 0D 0C 0B 0A 44 33 22 11");
    EXPECT_EQ(e.wireSize(), 16u);

    size_t offset = 0;
    auto back = FormatEntry::read(out.data(), out.size(), offset);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);
    EXPECT_EQ(offset, 16u);

    offset = 0;
    EXPECT_FALSE(FormatEntry::read(out.data(), 15, offset));
    EXPECT_EQ(offset, 0u);
}

}  // namespace
