// The Birth text and the host's packed date (year * 65536 + month * 256 + day).
#include <gtest/gtest.h>

#include "contacts/contactbook.h"

namespace {

TEST(Birth, Format) {
    struct Case {
        uint32_t packed;
        const char* text;  // CP1250
    } cases[] = {
        {0x7BC0C1F, "31 grudzie\xF1 1980"},
        {0x7BC0D1F, "31 stycze\xF1 1980"},  // month byte 13 is named as January
        {0x7BC001F, "31 stycze\xF1 1980"},  // month byte 0 as well
        {0x7D00A05,
         "5 pa\x9F"
         "dziernik 2000"},
        {0x7CF0901, "1 wrzesie\xF1 1999"},
        {0x1000000, "0 stycze\xF1 256"},
        {0xFFFFFFF, "255 stycze\xF1 4095"},
        {0x0FFFFFF, ""},
        {0x10000000, ""},
        {0, ""},
        {0xFFFFFFFF, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(formatBirth(c.packed), c.text) << std::hex << c.packed;
}

// Every month's name, written out, both ways.
TEST(Birth, EveryMonthByItsName) {
    const char* const texts[12] = {
        "15 stycze\xF1 1990",
        "15 luty 1990",
        "15 marzec 1990",
        "15 kwiecie\xF1 1990",
        "15 maj 1990",
        "15 czerwiec 1990",
        "15 lipiec 1990",
        "15 sierpie\xF1 1990",
        "15 wrzesie\xF1 1990",
        ("15 pa\x9F"
         "dziernik 1990"),
        "15 listopad 1990",
        "15 grudzie\xF1 1990",
    };
    for (uint32_t month = 1; month <= 12; ++month) {
        const uint32_t packed = 1990u * 65536 + month * 256 + 15;
        EXPECT_EQ(formatBirth(packed), texts[month - 1]) << month;
        EXPECT_EQ(parseBirth(texts[month - 1]), packed) << month;
    }
}

TEST(Birth, Parse) {
    struct Case {
        const char* text;
        uint32_t packed;
    } cases[] = {
        {"31 grudzie\xF1 1980", 0x7BC0C1F},
        {"  7 maj 2001 ", 0x7D10507},
        {"7  maj   2001", 0x7D10507},
        {"7 May 2001", 0x7D10007},     // unknown month name: month 0
        {"300 luty 1990", 0x7C6022C},  // the day is kept to one byte
        {"x luty 1990", 0x7C60200},
        {"", 0},
        {"1 luty", 0},
        {"1 luty 1990 extra", 0},
        // Signs and numbers beyond 32 bits, as a stream reads them: a sign is taken, a
        // number past 0xFFFFFFFF reads as 0, and the parts wrap into their places.
        {"+5 luty 1990", 0x7C60205},
        {"-1 luty 1990", 0x7C602FF},
        {"1 luty -1990", 0xF83A0201},
        {"4294967295 luty 1990", 0x7C602FF},
        {"4294967296 luty 1990", 0x7C60200},
        {"1 luty 99999999999", 0x201},
        {"1 luty 65536", 0x201},
    };
    for (const auto& c : cases) EXPECT_EQ(parseBirth(c.text), c.packed) << c.text;
    // Every date the writer can produce reads back as the same value.
    for (uint32_t month = 1; month <= 12; ++month) {
        const uint32_t packed = 1975u * 65536 + month * 256 + 28;
        EXPECT_EQ(parseBirth(formatBirth(packed)), packed) << month;
    }
}

}  // namespace
