// The codecs that read sockets and files: gg_read_line, gg_connect, gg_file_crc32.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "codecs/codecs.h"
#include "platform/sha1.h"
#include "platform/socket.h"
#include "protocol/errors.h"
#include "protocol/login.h"
#include "protocol/settings.h"
#include "protocol/socket_helpers.h"
#include "support/net_support.h"

namespace net = plover::net;

namespace {

struct Pair {
    int a = -1, b = -1;
    Pair() {
        int s[2];
        if (net::socketPair(s) == 0) {
            a = s[0];
            b = s[1];
            net::setReceiveTimeout(a, 5000);
        }
    }
    ~Pair() {
        if (a >= 0) net::closeSocket(a);
        if (b >= 0) net::closeSocket(b);
    }
};

TEST(ReadLine, LongLineComesInPiecesThenEof) {
    Pair p;
    ASSERT_GE(p.a, 0);
    const std::string line = std::string(150, 'x') + "\n" + "tail";
    ASSERT_EQ(net::sendSome(p.b, line.data(), line.size()), static_cast<long>(line.size()));
    net::shutdownBoth(p.b);

    char buf[99];
    ASSERT_NE(gg_read_line(p.a, buf, sizeof buf), nullptr);
    EXPECT_EQ(std::string(buf), std::string(98, 'x'));
    ASSERT_NE(gg_read_line(p.a, buf, sizeof buf), nullptr);
    EXPECT_EQ(std::string(buf), std::string(52, 'x') + "\n");
    // The stream ends without a line feed: null, but the bytes stay in the buffer.
    EXPECT_EQ(gg_read_line(p.a, buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "tail");
    EXPECT_EQ(gg_read_line(p.a, buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "");
}

TEST(Connect, RefusedPortGivesWinsockCode) {
    // A port nobody listens on, kept bound so that nothing else can take it meanwhile (a
    // closed one may be given to another test's server, or to this very connect as its
    // own local port, and the connect then succeeds).
    const uint16_t port = plover::test::closedPort();
    ASSERT_NE(port, 0);

    errno = 0;
    EXPECT_EQ(gg_connect(net::kLoopback, port, 0), -1);
    EXPECT_EQ(errno, net::kSockRefused);
    EXPECT_EQ(gg_connect(net::kLoopback, port, 1), -1);  // non-blocking is not offered
    EXPECT_EQ(errno, GG_ERR_INVALID);
}

TEST(Crc32, PublishedVectorsAndFiles) {
    EXPECT_EQ(gg_crc32(0, "123456789", 9), 0xCBF43926u);
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(gg_crc32(0, fox.data(), fox.size()), 0x414FA339u);
    // Chained calls give the CRC of the concatenation.
    EXPECT_EQ(gg_crc32(gg_crc32(0, "12345", 5), "6789", 4), 0xCBF43926u);

    FILE* f = std::tmpfile();
    ASSERT_TRUE(f);
    EXPECT_EQ(gg_file_crc32(f), 0u);  // empty file
    // More than one 4096-byte block, position left anywhere before the call.
    std::string big;
    for (int i = 0; i < 1000; ++i) big += fox;
    std::fwrite(big.data(), 1, big.size(), f);
    std::fseek(f, 17, SEEK_SET);
    EXPECT_EQ(gg_file_crc32(f), gg_crc32(0, big.data(), big.size()));
    std::fclose(f);
    EXPECT_EQ(gg_file_crc32(nullptr), 0u);
}

std::string hex(const unsigned char* d, size_t n) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        out += b;
    }
    return out;
}

TEST(Hashes, Sha1PublishedVectors) {
    struct Case {
        std::string in;
        const char* digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) {
        unsigned char d[20];
        ASSERT_TRUE(plover::crypto::sha1(c.in.data(), c.in.size(), d));
        EXPECT_EQ(hex(d, 20), c.digest) << c.in.size();
    }
    // The login hash is SHA-1 over the password and the seed's four little-endian bytes:
    // with the seed spelling "nopq" it is the published two-block vector.
    unsigned char d[20];
    gg_login_hash_sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnop", 0x71706f6e, d);
    EXPECT_EQ(hex(d, 20), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    gg_login_hash_sha1("", 0x64636261, d);  // "abcd"
    EXPECT_EQ(hex(d, 20), "81fe8bfe87576c3ecb22426f8e57847382917acf");
}

// Worked through the algorithm by hand (for "a" with seed 0: x = 0x61, y goes 0x61, 0xc2,
// 0x61c2, 0xff9f61c2, 0x9e9f61c2, rotated left by 2).
TEST(Hashes, Gg32Vectors) {
    struct Case {
        const char* password;
        uint32_t seed;
        uint32_t hash;
    } cases[] = {
        {"", 0x12345678, 0x12345678},
        {"a", 0, 0x7a7d870a},
        {"haslo", 0x11223344, 0x19b9a086},
        {"\xB9\xEA\xFF", 0xdeadbeef, 0x322cc313},  // bytes above 0x7f count as unsigned
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gg_login_hash(reinterpret_cast<const unsigned char*>(c.password), c.seed), c.hash)
            << c.password;
    }
}

TEST(ProxyAuth, OnlyWithProxyAndBothCredentials) {
    gg_settings_reset();
    gg_proxy_username = "user";
    gg_proxy_password = "secret";
    EXPECT_EQ(gg_proxy_auth(), nullptr);  // proxy not enabled
    gg_proxy_enabled = 1;
    char* line = gg_proxy_auth();
    ASSERT_TRUE(line);
    EXPECT_STREQ(line, "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n");
    gg_free_secret(line);
    gg_proxy_password = nullptr;
    EXPECT_EQ(gg_proxy_auth(), nullptr);
    gg_settings_reset();
}

}  // namespace
