/*
 * Converts transfer-control bodies and relay messages between structs and little-endian bytes. The
 * Dcc7 parsers compare the length with the packet's minimum once and then read at fixed offsets,
 * leaving the output untouched when the body is too short. The encoders append their fields in
 * wire order, so the order of the put calls is the layout. No state is kept between calls.
 */
#include "transfer/packets.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/socket.h"

namespace {

// Built byte by byte, so neither the host's byte order nor the pointer's alignment matters. The
// unsigned view keeps bytes above 0x7f from being sign-extended: 50 00 00 00 gives 80.
uint32_t get32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}
uint64_t get64(const char* p) {
    return uint64_t{get32(p)} | uint64_t{get32(p + 4)} << 32;
}
void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
// Low word first, matching get64.
void put64(std::string& s, uint64_t v) {
    put32(s, static_cast<uint32_t>(v));
    put32(s, static_cast<uint32_t>(v >> 32));
}
// A fixed text field: at most `width` bytes of `text`, NUL-padded.
void putField(std::string& s, const char* text, size_t width) {
    // n never exceeds width, so width - n below cannot wrap. A null text gives a field of zeros,
    // and a text that fills the width is written without a NUL.
    size_t n = text ? strnlen(text, width) : 0;
    s.append(text ? text : "", n);
    s.append(width - n, '\0');
}
// Copies a fixed field up to its first NUL into out[width + 1].
void copyField(const char* field, size_t width, char* out) {
    // A field without a NUL is copied whole, and the extra byte of out takes the terminator. Bytes
    // of out after the terminator keep their old content.
    const size_t n = strnlen(field, width);
    std::memcpy(out, field, n);
    out[n] = 0;
}

}  // namespace

bool parseDcc7IdReply(const char* body, size_t length, Dcc7IdReply* out) {
    if (length < kDcc7IdReplySize) return false;
    out->kind = get32(body);
    out->id = get64(body + 4);
    return true;
}

// The name field covers bytes 20 to 274, so the size starts at the odd offset 275 and ends at 283.
// The remaining 20 bytes of the 303 are required but not read.
bool parseDcc7New(const char* body, size_t length, Dcc7New* out) {
    if (length < kDcc7NewSize) return false;
    out->id = get64(body);
    out->sender = get32(body + 8);
    out->receiver = get32(body + 12);
    out->kind = get32(body + 16);
    copyField(body + 20, 255, out->filename);
    out->size = get64(body + 275);
    return true;
}

// The fields end at byte 16; the last four of the required 20 bytes are not read.
bool parseDcc7Accept(const char* body, size_t length, Dcc7Accept* out) {
    if (length < kDcc7AcceptSize) return false;
    out->uin = get32(body);
    out->id = get64(body + 4);
    out->offset = get32(body + 12);
    return true;
}

bool parseDcc7Reject(const char* body, size_t length, Dcc7Reject* out) {
    if (length < kDcc7RejectSize) return false;
    out->uin = get32(body);
    out->id = get64(body + 4);
    out->reason = get32(body + 12);
    return true;
}

bool parseDcc7Info(const char* body, size_t length, Dcc7Info* out) {
    if (length < kDcc7InfoSize) return false;
    out->uin = get32(body);
    out->type = get32(body + 4);
    out->id = get64(body + 8);
    copyField(body + 16, 32, out->info);
    copyField(body + 48, 32, out->hash);
    return true;
}

std::string encodeDcc7IdRequest(uint32_t kind) {
    std::string s;
    put32(s, kind);
    return s;
}

// The pieces add up to kDcc7NewSize: 8 + 4 + 4 + 4 + 255 + 8 + 20 = 303. Changing one of them
// moves the offsets that parseDcc7New reads.
std::string encodeDcc7New(uint64_t id, uint32_t sender, uint32_t receiver, uint32_t kind,
                          const char* filename, uint64_t size) {
    std::string s;
    put64(s, id);
    put32(s, sender);
    put32(s, receiver);
    put32(s, kind);
    putField(s, filename, 255);
    put64(s, size);
    s.append(20, '\0');
    return s;
}

std::string encodeDcc7Accept(uint32_t uin, uint64_t id) {
    std::string s;
    put32(s, uin);
    put64(s, id);
    // This zero sits where parseDcc7Accept reads the offset; the next one fills the body up to 20
    // bytes.
    put32(s, 0);
    put32(s, 0);
    return s;
}

std::string encodeDcc7Reject(uint32_t uin, uint64_t id, uint32_t reason) {
    std::string s;
    put32(s, uin);
    put64(s, id);
    put32(s, reason);
    return s;
}

std::string encodeDcc7Info(uint32_t uin, uint32_t type, uint64_t id, const char* info,
                           const char* hash) {
    std::string s;
    put32(s, uin);
    put32(s, type);
    put64(s, id);
    putField(s, info, 32);
    putField(s, hash, 32);
    return s;
}

InfoTextProblem parseInfoText(const char* info, uint32_t* address, uint16_t* port) {
    const char* space = std::strchr(info, ' ');
    if (!space) return InfoTextProblem::NoPort;
    const long value = std::strtol(space + 1, nullptr, 10);
    if (value <= 0 || value > 65535) return InfoTextProblem::NoPort;
    const size_t length = static_cast<size_t>(space - info);
    // Sixteen characters and the terminator exactly fill text[17], so this check must come before
    // the copy.
    if (length > 16) return InfoTextProblem::AddressTooLong;
    char text[17];
    std::memcpy(text, info, length);
    text[length] = 0;
    if (!plover::net::parseAddress(text, address)) return InfoTextProblem::BadAddress;
    *port = static_cast<uint16_t>(value);
    return InfoTextProblem::None;
}

std::string relayInfoText(uint64_t id) {
    // A 64-bit id has at most 20 digits, so the longest text is 2 + 20 + 6 characters and fits
    // with its NUL.
    char text[40];
    std::snprintf(text, sizeof text, "GG%" PRIu64 "CH9358", id);
    return text;
}

// The body is 4 + 4 + 8 + 2 + 1 + 1 = 20 bytes, as kRelayRequestSize says; the kind goes low byte
// first.
std::string encodeRelayRequest(uint64_t id, uint16_t kind) {
    std::string s;
    put32(s, 10);
    put32(s, 20);
    put64(s, id);
    s += static_cast<char>(kind & 0xff);
    s += static_cast<char>(kind >> 8);
    s += '\x02';
    s += '\0';
    return s;
}

// The array size in the parameter is not enforced by the language: the caller must have read all
// 12 bytes. The same holds for the entry and greeting functions below.
uint32_t relayEntryCount(const char head[kRelayHeadSize]) {
    return get32(head + 8);
}

RelayEntry parseRelayEntry(const char entry[kRelayEntrySize]) {
    RelayEntry e;
    std::memcpy(&e.address, entry, 4);  // already in network order
    const auto* b = reinterpret_cast<const unsigned char*>(entry);
    // Unlike the address, the port is low byte first and ends up in host order: 50 00 gives 80.
    e.port = static_cast<uint16_t>(b[4] | b[5] << 8);
    e.last = b[6];
    return e;
}

std::string encodeRelayGreeting(uint64_t id) {
    std::string s;
    put32(s, kRelayGreetingMagic);
    put64(s, id);
    return s;
}

bool isRelayGreeting(const char bytes[kRelayGreetingSize], uint64_t id) {
    return get32(bytes) == kRelayGreetingMagic && get64(bytes + 4) == id;
}
