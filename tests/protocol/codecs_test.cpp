#include "codecs/codecs.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "protocol/debug.h"
#include "protocol/settings.h"
#include "protocol/socket_helpers.h"

namespace {

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using CText = std::unique_ptr<char, FreeDeleter>;

std::string hex(const char* s) {
    std::string out;
    char buf[4];
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        std::snprintf(buf, sizeof buf, "%02X ", *p);
        out += buf;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

TEST(Cp1250, ToUtf8Cases) {
    struct Case {
        const char* in;
        const char* outHex;
    } cases[] = {
        {"\xB9\xEA", "C4 85 C4 99"},  // a-ogonek, e-ogonek
        {"\x80", "E2 82 AC"},         // euro sign
        {"\x81", "3F"},               // undefined in the code page
        {"", ""},
        {"abc", "61 62 63"},
    };
    for (const auto& c : cases) {
        CText out(gg_cp_to_utf8(c.in));
        ASSERT_TRUE(out) << c.outHex;
        EXPECT_EQ(hex(out.get()), c.outHex);
    }
}

// What CP1250 cannot hold becomes "?", one per character or malformed sequence; nothing
// around it is lost.
TEST(Cp1250, FromUtf8Cases) {
    struct Case {
        const char* in;
        const char* outHex;
    } cases[] = {
        {"\xC4\x85", "B9"},
        {"\xE2\x82\xAC", "80"},
        {"\xE4\xB8\x80", "3F"},                              // U+4E00 is outside CP1250
        {"Kasia \xF0\x9F\x8C\xB8", "4B 61 73 69 61 20 3F"},  // an emoji
        {"\xC4\x85\xF0\x9F\x98\x80\xC4\x99", "B9 3F EA"},    // an emoji between letters
        {"\xC0\x80", "3F 3F"},                               // overlong: two bytes, neither starts
        {"\x80", "3F"},                                      // lone continuation byte
        {"ab\xC4", "61 62 3F"},                              // cut off by the end
        {"\xF0\x9F\x98", "3F"},                              // an emoji cut off: one "?"
        {"\xE0\x80\x80", "3F 3F 3F"},                        // overlong three-byte form
        {"\xC4\x41", "3F 41"},                               // the byte after a broken lead is kept
        {"\xF5\x80", "3F 3F"},                               // beyond U+10FFFF
        {"\xF4\x90\x80\x80", "3F 3F 3F 3F"},
        {"", ""},
    };
    for (const auto& c : cases) {
        CText out(gg_utf8_to_cp(c.in));
        ASSERT_TRUE(out) << hex(c.in);
        EXPECT_EQ(hex(out.get()), c.outHex) << hex(c.in);
        // The same where the text lies, behind a plain run long enough for the fast path.
        std::string text = std::string(19, 'p') + c.in;
        text.resize(gg_utf8_to_cp_in_place(text.data(), text.size()));
        EXPECT_EQ(text, std::string(19, 'p') + out.get()) << hex(c.in);
    }
}

// Cuts at a byte limit keep whole characters: 200 x "ą" is 400 bytes, cut to 254 at 255.
TEST(Utf8Cut, KeepsWholeCharacters) {
    std::string ogonki;
    for (int i = 0; i < 200; ++i) ogonki += "\xC4\x85";
    const std::string emoji = std::string(253, 'a') + "\xF0\x9F\x8C\xB8";
    const std::string broken = std::string(254, 'a') + "\xF0\x9F";  // a cut-off tail
    struct Case {
        std::string text;
        size_t limit;
        size_t cut;
    } cases[] = {
        {ogonki, 255, 254},
        {ogonki, 254, 254},
        {std::string(300, 'x'), 255, 255},
        {emoji, 255, 253},
        {emoji, 257, 257},
        {broken, 255, 254},
        {std::string("ab\0cd", 5), 255, 2},  // ends at the zero byte
        {"abc", 255, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gg_utf8_cut(c.text.data(), c.text.size(), c.limit), c.cut)
            << c.text.size() << " bytes, limit " << c.limit;
    }
}

TEST(Cp1250, LengthBoundsTheInput) {
    // Only the first two bytes are read: the broken tail is never looked at.
    CText out(gg_utf8_to_cp("\xC4\x85\xC4", 2));
    ASSERT_TRUE(out);
    EXPECT_EQ(hex(out.get()), "B9");
}

// Every byte value against glibc's CP1250; the five bytes the code page leaves undefined
// read as "?" by design.
TEST(Cp1250, MatchesIconvForEveryByte) {
    iconv_t cd = iconv_open("UTF-8", "CP1250");
    ASSERT_NE(cd, (iconv_t)-1);
    for (int b = 1; b < 256; ++b) {
        char in[2] = {static_cast<char>(b), 0};
        CText ours(gg_cp_to_utf8(in));
        ASSERT_TRUE(ours);
        char outbuf[8] = {};
        char* ip = in;
        size_t il = 1;
        char* op = outbuf;
        size_t ol = sizeof outbuf - 1;
        const bool undefined = b == 0x81 || b == 0x83 || b == 0x88 || b == 0x90 || b == 0x98;
        const size_t r = iconv(cd, &ip, &il, &op, &ol);
        if (undefined) {
            EXPECT_STREQ(ours.get(), "?") << b;
        } else {
            ASSERT_NE(r, (size_t)-1) << b;
            EXPECT_STREQ(ours.get(), outbuf) << b;
            // And back again.
            CText back(gg_utf8_to_cp(ours.get()));
            ASSERT_TRUE(back);
            EXPECT_EQ(static_cast<unsigned char>(back.get()[0]), b);
        }
    }
    iconv_close(cd);
}

// Long texts are converted in runs of plain ASCII: a letter of the code page at every
// position of a 40-byte text, both ways, against glibc's CP1250.
TEST(Cp1250, LongTextsMatchIconvAtEveryPosition) {
    iconv_t cd = iconv_open("UTF-8", "CP1250");
    ASSERT_NE(cd, (iconv_t)-1);
    const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    for (size_t at = 0; at < plain.size(); ++at) {
        std::string cp = plain;
        cp[at] = '\xB9';                              // a-ogonek
        if (at + 9 < cp.size()) cp[at + 9] = '\x80';  // the euro sign, three bytes
        std::string expected(3 * cp.size() + 1, '\0');
        char* ip = cp.data();
        size_t il = cp.size();
        char* op = expected.data();
        size_t ol = expected.size() - 1;
        ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), (size_t)-1);
        expected.resize(static_cast<size_t>(op - expected.data()));
        CText utf8(gg_cp_to_utf8(cp.c_str()));
        ASSERT_TRUE(utf8);
        EXPECT_EQ(std::string(utf8.get()), expected) << "at " << at;
        CText back(gg_utf8_to_cp(expected.data(), expected.size()));
        ASSERT_TRUE(back);
        EXPECT_EQ(std::string(back.get()), cp) << "at " << at;
    }
    iconv_close(cd);
}

}  // namespace

namespace {

TEST(Codecs, Base64AndUrlencode) {
    struct Case {
        char* (*fn)(const char*);
        const char* in;
        const char* out;
    } cases[] = {
        {gg_base64_encode, "", ""},
        {gg_base64_encode, "ab", "YWI="},
        {gg_base64_encode, "a", "YQ=="},
        {gg_base64_encode, "abc", "YWJj"},
        {gg_base64_encode, "user:p\xB9ss", "dXNlcjpwuXNz"},
        {gg_urlencode, "8.0.0.8713", "8.0.0.8713"},
        {gg_urlencode, "a b/c", "a+b%2Fc"},
        {gg_urlencode, "-_.~AZaz09", "-_.~AZaz09"},
        {gg_urlencode, "\xB9&=", "%B9%26%3D"},
    };
    for (const auto& c : cases) {
        CText out(c.fn(c.in));
        ASSERT_TRUE(out) << c.in;
        EXPECT_STREQ(out.get(), c.out) << c.in;
    }
}

TEST(Codecs, Chomp) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"line\r\n", "line"}, {"line\n", "line"}, {"line\n\r", "line\n"},
        {"\r\n", ""},         {"", ""},           {"line\r", "line"},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        gg_chomp(s.data());
        EXPECT_STREQ(s.c_str(), c.out) << c.in;
    }
}

}  // namespace

// The codecs have no log of their own: their notes arrive in the protocol's debug log.
TEST(CodecsLog, NotesReachTheProtocolDebugLog) {
    static std::string seen;
    seen.clear();
    gg_settings_reset();
    gg_debug_handler = [](int level, const char* format, va_list) {
        if (level == GG_DEBUG_MISC) seen += format;
    };
    CText out(gg_utf8_to_cp("\xC0\x80"));
    gg_debug_handler = nullptr;
    EXPECT_NE(seen.find("gg_utf8_to_cp()"), std::string::npos) << seen;
}
