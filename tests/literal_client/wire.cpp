#include "wire.h"

#include <algorithm>

namespace plover::literal {

void put8(std::string& s, uint8_t v) {
    s += static_cast<char>(v);
}
void put16(std::string& s, uint16_t v) {
    put8(s, static_cast<uint8_t>(v));
    put8(s, static_cast<uint8_t>(v >> 8));
}
void put32(std::string& s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v));
    put16(s, static_cast<uint16_t>(v >> 16));
}
uint16_t get16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1])
                                                                   << 8);
}
uint32_t get32(const std::string& s, size_t at) {
    return uint32_t{get16(s, at)} | uint32_t{get16(s, at + 2)} << 16;
}

std::string frame(uint32_t type, const std::string& body) {
    std::string f;
    put32(f, type);
    put32(f, static_cast<uint32_t>(body.size()));
    return f + body;
}

uint32_t hashGg32(const std::string& password, uint32_t seed) {
    uint32_t x = 0, y = seed;
    for (unsigned char c : password) {
        x = (x & 0xFFFFFF00u) | c;
        y ^= x;
        y += x;
        x <<= 8;
        y ^= x;
        x <<= 8;
        y -= x;
        x <<= 8;
        y ^= x;
        const uint32_t z = y & 0x1F;
        y = z ? (y << z | y >> (32 - z)) : y;
    }
    return y;
}

std::string sha1(const std::string& bytes) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string m = bytes;
    const uint64_t bits = uint64_t{bytes.size()} * 8;
    m += '\x80';
    while (m.size() % 64 != 56) m += '\0';
    for (int i = 7; i >= 0; --i) m += static_cast<char>(bits >> (8 * i));
    auto rol = [](uint32_t v, int n) { return v << n | v >> (32 - n); };
    for (size_t block = 0; block < m.size(); block += 64) {
        uint32_t w[80];
        for (int t = 0; t < 16; ++t) {
            w[t] = 0;
            for (int k = 0; k < 4; ++k)
                w[t] = w[t] << 8 | static_cast<uint8_t>(m[block + 4 * t + k]);
        }
        for (int t = 16; t < 80; ++t) w[t] = rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int t = 0; t < 80; ++t) {
            uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const uint32_t temp = rol(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = rol(b, 30);
            b = a;
            a = temp;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    std::string out;
    for (uint32_t v : h) {
        for (int i = 3; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
    }
    return out;
}

std::string hashSha1(const std::string& password, uint32_t seed) {
    std::string input = password;
    put32(input, seed);
    return sha1(input);
}

uint32_t crc32(const std::string& bytes) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

std::string login80(uint32_t uin, uint8_t hashType, const std::string& hash, uint32_t status,
                    uint8_t imageSize, const std::string& description) {
    static const std::string kVersion = "Gadu-Gadu Client build 8.0.0.8713";
    std::string b;
    put32(b, uin);
    b += "pl";
    put8(b, hashType);
    std::string field = hash.substr(0, 64);
    field.resize(64, '\0');
    b += field;
    put32(b, status ? status : 0x02);
    put32(b, 0);     // flags
    put32(b, 0x17);  // features
    put32(b, 0);     // local address
    put16(b, 0);     // local port
    put32(b, 0);     // external address
    put16(b, 0);     // external port
    put8(b, imageSize);
    put8(b, 0x64);
    put32(b, static_cast<uint32_t>(kVersion.size()));
    b += kVersion;
    put32(b, static_cast<uint32_t>(description.size()));
    return b + description;
}

std::string entryBytes(const Entry& e) {
    std::string b;
    put16(b, e.position);
    put8(b, e.flags);
    if (e.flags & kColour) {
        put8(b, e.red);
        put8(b, e.green);
        put8(b, e.blue);
    }
    if (e.flags & kImage) {
        put16(b, e.imageWord);
        put32(b, e.imageSize);
        put32(b, e.imageCrc);
    }
    return b;
}

std::string entries(const std::vector<Entry>& list) {
    std::string b;
    for (const Entry& e : list) b += entryBytes(e);
    return b;
}

std::vector<Entry> readEntries(const std::string& bytes) {
    std::vector<Entry> out;
    size_t at = 0;
    while (at + 3 <= bytes.size()) {
        Entry e;
        e.position = get16(bytes, at);
        e.flags = static_cast<uint8_t>(bytes[at + 2]);
        at += 3;
        if (e.flags & kColour) {
            if (at + 3 > bytes.size()) break;
            e.red = static_cast<uint8_t>(bytes[at]);
            e.green = static_cast<uint8_t>(bytes[at + 1]);
            e.blue = static_cast<uint8_t>(bytes[at + 2]);
            at += 3;
        }
        if (e.flags & kImage) {
            if (at + 10 > bytes.size()) break;
            e.imageWord = get16(bytes, at);
            e.imageSize = get32(bytes, at + 2);
            e.imageCrc = get32(bytes, at + 6);
            at += 10;
        }
        out.push_back(e);
    }
    return out;
}

std::string attributesBlock(const std::string& entryBytes) {
    std::string b;
    put8(b, kOptAttributes);
    put16(b, static_cast<uint16_t>(entryBytes.size()));
    return b + entryBytes;
}

std::string conferenceBlock(const std::vector<uint32_t>& others) {
    std::string b;
    put8(b, kOptConference);
    put32(b, static_cast<uint32_t>(others.size()));
    for (uint32_t uin : others) put32(b, uin);
    return b;
}

std::string imageRequestBlock(uint32_t size, uint32_t crc) {
    std::string b;
    put8(b, kOptImageRequest);
    put32(b, size);
    put32(b, crc);
    return b;
}

std::string sendMsg80(uint32_t to, uint32_t seq, uint32_t msgClass, const std::string& html,
                      const std::string& plain, const std::string& options) {
    const uint32_t htmlLength = static_cast<uint32_t>(html.size() + 1);
    const uint32_t plainLength = static_cast<uint32_t>(plain.size() + 1);
    std::string b;
    put32(b, to);
    put32(b, seq);
    put32(b, msgClass);
    put32(b, 20 + htmlLength);
    put32(b, 20 + htmlLength + plainLength);
    b += html;
    b += '\0';
    b += plain;
    b += '\0';
    return b + options;
}

std::string sendMsg(uint32_t to, uint32_t seq, uint32_t msgClass, const std::string& text,
                    const std::string& options) {
    std::string b;
    put32(b, to);
    put32(b, seq);
    put32(b, msgClass);
    b += text;
    b += '\0';
    return b + options;
}

std::vector<std::string> imageChunks(const std::string& name, const std::string& bytes) {
    std::vector<std::string> out;
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    const uint32_t crc = crc32(bytes);
    size_t at = 0;
    do {
        std::string area;
        put8(area, 0);  // the empty text
        put8(area, out.empty() ? kOptImageReply : kOptImageMore);
        put32(area, size);
        put32(area, crc);
        if (out.empty()) {
            area += name;
            area += '\0';
        }
        const size_t n = std::min(bytes.size() - at, kChunkArea - area.size());
        area.append(bytes, at, n);
        at += n;
        out.push_back(area);
    } while (at < bytes.size());
    return out;
}

namespace {

// The option blocks from `at` to the end of the body, into `m`; false when malformed.
bool readOptions(const std::string& body, size_t at, Message& m) {
    while (at < body.size()) {
        const uint8_t kind = static_cast<uint8_t>(body[at]);
        const size_t left = body.size() - at;
        m.optionKinds.push_back(kind);
        switch (kind) {
            case kOptConference: {
                if (left < 5) return false;
                const uint32_t count = get32(body, at + 1);
                if (count > 0xFFFF || left - 5 < size_t{count} * 4) return false;
                for (uint32_t i = 0; i < count; ++i)
                    m.conference.push_back(get32(body, at + 5 + 4 * i));
                at += 5 + size_t{count} * 4;
                break;
            }
            case kOptAttributes: {
                if (left < 3) return false;
                const uint16_t length = get16(body, at + 1);
                if (left - 3 < length) return false;
                m.hasAttributes = true;
                m.attributes = body.substr(at + 3, length);
                at += 3 + size_t{length};
                break;
            }
            case kOptImageRequest:
                if (left < 9) return false;
                m.imageRequest = true;
                m.imageSize = get32(body, at + 1);
                m.imageCrc = get32(body, at + 5);
                return true;
            case kOptImageReply:
            case kOptImageMore: {
                if (left < 9) return false;
                m.chunkKind = kind;
                m.imageSize = get32(body, at + 1);
                m.imageCrc = get32(body, at + 5);
                if (left == 9) return true;  // the sender does not have the image
                size_t data = at + 9;
                if (kind == kOptImageReply) {
                    const size_t end = body.find('\0', data);
                    if (end == std::string::npos) return false;
                    m.chunkName = body.substr(data, end - data);
                    data = end + 1;
                }
                m.chunkData = body.substr(data);
                return true;
            }
            default:
                return true;  // unknown kind: parsing stops, the message stays
        }
    }
    return true;
}

}  // namespace

std::optional<Message> readMessage(uint32_t type, const std::string& body) {
    Message m;
    m.type = type;
    const size_t head = type == kRecvMsg80 ? 24 : 16;
    if ((type != kRecvMsg && type != kRecvMsg80) || body.size() < head) return std::nullopt;
    m.sender = get32(body, 0);
    m.seq = get32(body, 4);
    m.time = get32(body, 8);
    m.msgClass = get32(body, 12);
    size_t options = 0;
    if (type == kRecvMsg) {
        const size_t end = body.find('\0', 16);
        if (end == std::string::npos) return std::nullopt;
        m.plain = body.substr(16, end - 16);
        options = end + 1;
    } else {
        const uint32_t plainAt = get32(body, 16);
        const uint32_t optionsAt = get32(body, 20);
        if (plainAt >= body.size() || optionsAt > body.size()) return std::nullopt;
        const size_t end = body.find('\0', plainAt);
        if (end == std::string::npos) return std::nullopt;
        m.plain = body.substr(plainAt, end - plainAt);
        if (plainAt > 24) {
            const std::string html = body.substr(24, plainAt - 24);
            m.html = html.substr(0, html.find('\0'));
        }
        options = optionsAt;
    }
    if (!readOptions(body, options, m)) return std::nullopt;
    return m;
}

}  // namespace plover::literal
