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
        // An entry going back is skipped: the text stays whole, what is open is closed.
        {"a position going backwards is skipped",
         "abcdef",
         {2, 0, 0x01, 1, 0, 0x00},
         1,
         "ab<b>cdef</b>",
         false,
         {},
         true},
        {"entries after a backwards one still apply",
         "abcdef",
         {3, 0, 0x01, 1, 0, 0x02, 5, 0, 0x04},
         1,
         "abc<b>de</b><u>f</u>",
         false,
         {},
         true},
        {"an image before a backwards position keeps the flag",
         "abcdef",
         {0, 0, 0x80, 0x09, 0x01, 0x34, 0x12, 0, 0, 0xDD, 0xCC, 0xBB, 0xAA, 4, 0, 0, 2, 0, 0},
         1,
         "abcdef",
         true,
         kFirstImage,
         true},
        {"past the end then lower but still past the end goes backwards",
         "abc",
         {9, 0, 0x01, 5, 0, 0},
         1,
         "abc<b></b>",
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
        {"<b>x</B>", "<b>x</b>", "x", "02 06 00 00 00 09 00 00 00"},
        {"a\r\nb", "a<br>b", "a\r\nb", "02 06 00 00 00 08 00 00 00"},
        {"a<br>b", "a<br>b", "a\r\nb", "02 06 00 00 00 08 00 00 00"},
        // Markup of no style reaches the HTML part escaped, the plain part not at all.
        {"<img src=x>", "&lt;img src=x&gt;", "", "02 00 00"},
        {"<p>x", "&lt;p&gt;x", "x", "02 06 00 00 00 08 00 00 00"},
        // Text is escaped in the HTML part, also before a later tag.
        {"a & \"b\" > c", "a &amp; &quot;b&quot; &gt; c", "a & \"b\" > c",
         "02 06 00 00 00 08 00 00 00"},
        {"<img src=x onerror=alert(1) <b>y</b>", "&lt;img src=x onerror=alert(1) <b>y</b>",
         "<img src=x onerror=alert(1) y", "02 0C 00 00 00 08 00 00 00 1C 00 09 00 00 00"},
        {"x<3 and y>2", "x&lt;3 and y&gt;2", "x<3 and y>2", "02 06 00 00 00 08 00 00 00"},
        // The body is HTML: its entities are the characters they stand for, escaped once in
        // the HTML part; an "&" that starts none is itself.
        {"&lt;b&gt; R&amp;B &quot;x&#39;&nbsp;&x; &amp;amp;",
         "&lt;b&gt; R&amp;B &quot;x'\xC2\xA0&amp;x; &amp;amp;", "<b> R&B \"x'\xA0&x; &amp;",
         "02 06 00 00 00 08 00 00 00"},
        {"a&lt;<b>b</b>", "a&lt;<b>b</b>", "a<b", "02 0C 00 00 00 08 00 00 00 02 00 09 00 00 00"},
        // Colours become colour entries; the HTML part has the converter's font tags only.
        {"<font color=\"#FF0000\">r</font>", "<font color=\"#FF0000\">r</font>", "r",
         "02 06 00 00 00 08 FF 00 00"},
        {"<font face=\"Arial\" color=#00ff00 onclick=x>g</font>k",
         "<font color=\"#00FF00\">g</font>k", "gk", "02 0C 00 00 00 08 00 FF 00 01 00 08 00 00 00"},
        {"<font color=#FF0000>r<font color=#0000FF>b</font>r</font>k",
         "<font color=\"#FF0000\">r</font><font color=\"#0000FF\">b</font>"
         "<font color=\"#FF0000\">r</font>k",
         "rbrk",
         "02 18 00 00 00 08 FF 00 00 01 00 08 00 00 FF 02 00 08 FF 00 00 03 00 08 00 00 00"},
        {"<b><font color=#FF0000>x</font></b>y", "<b><font color=\"#FF0000\">x</font></b>y", "xy",
         "02 0C 00 00 00 09 FF 00 00 01 00 08 00 00 00"},
        // A font without a colour read here changes nothing, and its closing tag closes it.
        {"<font color=#FF0000><font face=x>a</font>b</font>c", "<font color=\"#FF0000\">ab</font>c",
         "abc", "02 0C 00 00 00 08 FF 00 00 02 00 08 00 00 00"},
        {"", "", "", "02 06 00 00 00 08 00 00 00"},
        {"ab", "ab", "ab", "02 06 00 00 00 08 00 00 00"},
        // Only a tag: nothing is left to format.
        {"<b>", "", "", "02 00 00"},
        {"<I>a<u>b</u></i>", "<i>a<u>b</u></i>", "ab",
         "02 0C 00 00 00 0A 00 00 00 01 00 0E 00 00 00"},
        {"x<u>y</U>z", "x<u>y</u>z", "xyz",
         "02 12 00 00 00 08 00 00 00 01 00 0C 00 00 00 "
         "02 00 08 00 00 00"},
        // Tags cross: the HTML part is nested all the same.
        {"<b>a<i>b</b>c</i>", "<b>a<i>b</i></b><i>c</i>", "abc",
         "02 12 00 00 00 09 00 00 00 01 00 0B 00 00 00 02 00 0A 00 00 00"},
        // A closing tag of a style that is off changes nothing.
        {"a</b>b", "ab", "ab", "02 06 00 00 00 08 00 00 00"},
        {"<i>a</b>b", "<i>ab</i>", "ab", "02 06 00 00 00 0A 00 00 00"},
        // Look-alikes of the style tags are markup of no style: bold stays on past them.
        {"<b>ab<xb>cd</xb>e</b>f", "<b>ab&lt;xb&gt;cd&lt;/xb&gt;e</b>f", "abcdef",
         "02 0C 00 00 00 09 00 00 00 05 00 08 00 00 00"},
        {"<bx>a<b>c</bx>d", "&lt;bx&gt;a<b>c&lt;/bx&gt;d</b>", "acd",
         "02 0C 00 00 00 08 00 00 00 01 00 09 00 00 00"},
        // Tags of the plain part are recognised on CP1250 bytes; the HTML part is UTF-8.
        {"\xB9<b>\xEA", "\xC4\x85<b>\xC4\x99</b>", "\xB9\xEA",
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
    // 65,535 bytes of entries at most: 10,922 entries of 6 bytes, 65,532 bytes, and the head.
    ASSERT_EQ(m.formatsLength(), 65535u);
    const size_t field = m.formats()[1] | (m.formats()[2] << 8);
    EXPECT_EQ(field, m.formatsLength() - 3);
    EXPECT_EQ(m.plain().size(), 12000u + 1);
    // The kept entries are the first ones, in order: bold at 0, plain at 1, bold at 2...
    EXPECT_EQ(m.formats()[3 + 6 * 2], 2);
    EXPECT_EQ(m.formats()[3 + 6 * 2 + 2], 0x09);
}

// The HTML of a body holds escaped text and the tags the converter writes, nothing else.
TEST(RichTextSanitize, Cases) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"<b>x</b><i>y</i><u>z</u>", "<b>x</b><i>y</i><u>z</u>"},
        {"<B>x</B><BR>", "<b>x</b><br>"},
        {"<font color=\"#FF0000\">r</font>", "<font color=\"#FF0000\">r</font>"},
        {"<Font COLOR='#ff0000'>r</FONT>", "<font color=\"#FF0000\">r</font>"},
        // Only the colour of a font tag is kept.
        {"<font color=\"#FF0000\" onmouseover=\"alert(1)\">r</font>",
         "<font color=\"#FF0000\">r</font>"},
        {"<font bgcolor=#FF0000>r</font>", "r"},
        {"<br />", "<br>"},
        {"<p>x</p>", "&lt;p&gt;x&lt;/p&gt;"},
        // Whole tag escaped, attributes included.
        {"<img src=\"x\" onerror=\"y\">", "&lt;img src=&quot;x&quot; onerror=&quot;y&quot;&gt;"},
        // Text is escaped wherever it stands.
        {"a > b & \"c\"", "a &gt; b &amp; &quot;c&quot;"},
        {"a < b > c", "a &lt; b &gt; c"},
        {"a<b", "a&lt;b"},
        {"<img src=x onerror=alert(1) <b>y</b>", "&lt;img src=x onerror=alert(1) <b>y</b>"},
        // No letter after "<" or "</": text.
        {"</ br>", "&lt;/ br&gt;"},
        {"a<>b", "a&lt;&gt;b"},
        {"<x<b>y", "&lt;x<b>y</b>"},
        // Everything opened is closed; closing what is not open writes nothing.
        {"<b><i>x", "<b><i>x</i></b>"},
        {"</b></font>x", "x"},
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
