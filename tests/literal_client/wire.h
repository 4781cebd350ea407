// The other user's client, as the protocol's description lays the packets out: the frame,
// the login, the message packets both ways, their option blocks (conference, rich-text
// attributes, image request and image chunks) and the format entries. Pure byte work, no
// I/O. Every integer is little-endian; every parser takes the bytes and never reads past
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plover::literal {

// Frame: type u32, body length u32, body.
inline constexpr size_t kHeader = 8;
inline constexpr uint32_t kMaxBody = 65535;

// Packet types.
inline constexpr uint32_t kSeed = 0x01;         // server: seed u32
inline constexpr uint32_t kMsgAck = 0x05;       // server: status, recipient, sequence
inline constexpr uint32_t kPong = 0x07;         // server
inline constexpr uint32_t kPing = 0x08;         // client, empty
inline constexpr uint32_t kLoginFailed = 0x09;  // server verdict: wrong password
inline constexpr uint32_t kRecvMsg = 0x0a;      // server: old-form message
inline constexpr uint32_t kSendMsg = 0x0b;      // client: old-form message
inline constexpr uint32_t kLoginOkAlt = 0x14;   // server verdict: accepted
inline constexpr uint32_t kListEmpty = 0x12;    // client, empty notify list
inline constexpr uint32_t kSendMsg80 = 0x2d;    // client: version-8 message
inline constexpr uint32_t kRecvMsg80 = 0x2e;    // server: version-8 message
inline constexpr uint32_t kLogin80 = 0x31;      // client
inline constexpr uint32_t kLogin80Ok = 0x35;    // server verdict: accepted

// Message classes.
inline constexpr uint32_t kClassMsg = 0x04;   // image requests and chunks
inline constexpr uint32_t kClassChat = 0x08;  // ordinary and conference messages

// Option block kinds.
inline constexpr uint8_t kOptConference = 0x01;    // count u32, count uins
inline constexpr uint8_t kOptAttributes = 0x02;    // length u16, entries
inline constexpr uint8_t kOptImageRequest = 0x04;  // size u32, crc u32
inline constexpr uint8_t kOptImageReply = 0x05;    // size, crc, name NUL, data
inline constexpr uint8_t kOptImageMore = 0x06;     // size, crc, data

// Font flags of a format entry.
inline constexpr uint8_t kBold = 0x01, kItalic = 0x02, kUnderline = 0x04, kColour = 0x08,
                         kImage = 0x80;
inline constexpr uint16_t kImageWord = 0x0109;

// The data area of one image chunk packet behind its 12-byte head.
inline constexpr size_t kChunkArea = 1910;

void put8(std::string& s, uint8_t v);
void put16(std::string& s, uint16_t v);
void put32(std::string& s, uint32_t v);
uint16_t get16(const std::string& s, size_t at);
uint32_t get32(const std::string& s, size_t at);

std::string frame(uint32_t type, const std::string& body);

// Password hashes of the login packet.
uint32_t hashGg32(const std::string& password, uint32_t seed);
std::string hashSha1(const std::string& password, uint32_t seed);  // 20 bytes
std::string sha1(const std::string& bytes);                        // 20 bytes
uint32_t crc32(const std::string& bytes);

// GG_LOGIN80 body: 138 fixed bytes, then the description.
std::string login80(uint32_t uin, uint8_t hashType, const std::string& hash, uint32_t status,
                    uint8_t imageSize, const std::string& description = "");

// One format entry; colour and image parts only when the flags say so.
struct Entry {
    uint16_t position = 0;
    uint8_t flags = 0;
    uint8_t red = 0, green = 0, blue = 0;
    uint16_t imageWord = kImageWord;
    uint32_t imageSize = 0, imageCrc = 0;
};
std::string entryBytes(const Entry& e);
// The entries back to back (what follows the block's three-byte head).
std::string entries(const std::vector<Entry>& list);
// Reads entries as a receiver does; an entry cut off by the end ends the list.
std::vector<Entry> readEntries(const std::string& bytes);

// Option blocks.
std::string attributesBlock(const std::string& entryBytes);  // 0x02, length, entries
std::string conferenceBlock(const std::vector<uint32_t>& others);
std::string imageRequestBlock(uint32_t size, uint32_t crc);

// GG_SEND_MSG80 body: recipient, sequence, class, plain offset, option offset, then the
// HTML part, the plain part (both with their terminating zero) and the options.
std::string sendMsg80(uint32_t to, uint32_t seq, uint32_t msgClass, const std::string& html,
                      const std::string& plain, const std::string& options);
// GG_SEND_MSG body: recipient, sequence, class, text with its zero, one option block.
std::string sendMsg(uint32_t to, uint32_t seq, uint32_t msgClass, const std::string& text,
                    const std::string& options);

// The image chunks of a reply, as a sender cuts a file: the data areas of the packets (the
// empty text's zero byte, the kind, size, crc, the name and its zero in the first chunk
// only, then data), each at most kChunkArea bytes.
std::vector<std::string> imageChunks(const std::string& name, const std::string& bytes);

// A received message (0x0a or 0x2e) with its options read.
struct Message {
    uint32_t type = 0;
    uint32_t sender = 0, seq = 0, time = 0, msgClass = 0;
    std::string html;   // 0x2e only, without its zero
    std::string plain;  // without its zero
    std::vector<uint32_t> conference;
    bool hasAttributes = false;
    std::string attributes;  // the entries, without the block's head
    // Image blocks: a request, or a chunk (kind 0x05 or 0x06).
    bool imageRequest = false;
    uint8_t chunkKind = 0;
    uint32_t imageSize = 0, imageCrc = 0;
    std::string chunkName;  // first chunk only
    std::string chunkData;
    std::vector<uint8_t> optionKinds;  // in the order met
};
// Reads a received message body; nullopt when it is malformed.
std::optional<Message> readMessage(uint32_t type, const std::string& body);

}  // namespace plover::literal
