// The transfer-control packet bodies and the relay server's messages, as bytes: every
// parser takes a pointer and a length and never reads past it; every encoder answers the
// exact body. No I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Minimum body sizes; shorter packets are ignored.
inline constexpr size_t kDcc7IdReplySize = 12;
inline constexpr size_t kDcc7NewSize = 303;
inline constexpr size_t kDcc7AcceptSize = 20;
inline constexpr size_t kDcc7RejectSize = 16;
inline constexpr size_t kDcc7InfoSize = 80;
inline constexpr size_t kDcc7SyncSize = 20;

struct Dcc7IdReply {
    uint32_t kind = 0;
    uint64_t id = 0;
};
struct Dcc7New {
    uint64_t id = 0;
    uint32_t sender = 0;
    uint32_t receiver = 0;
    uint32_t kind = 0;
    char filename[256] = {};  // up to the field's first NUL, never beyond its 255 bytes
    uint64_t size = 0;
};
struct Dcc7Accept {
    uint32_t uin = 0;
    uint64_t id = 0;
    uint32_t offset = 0;
};
struct Dcc7Reject {
    uint32_t uin = 0;
    uint64_t id = 0;
    uint32_t reason = 0;
};
struct Dcc7Info {
    uint32_t uin = 0;
    uint32_t type = 0;
    uint64_t id = 0;
    char info[33] = {};  // the 32-byte field, terminated
    char hash[33] = {};
};

// false when the body is shorter than the packet's size.
bool parseDcc7IdReply(const char* body, size_t length, Dcc7IdReply* out);
bool parseDcc7New(const char* body, size_t length, Dcc7New* out);
bool parseDcc7Accept(const char* body, size_t length, Dcc7Accept* out);
bool parseDcc7Reject(const char* body, size_t length, Dcc7Reject* out);
bool parseDcc7Info(const char* body, size_t length, Dcc7Info* out);

std::string encodeDcc7IdRequest(uint32_t kind);
// The file name is cut at 255 characters; the hash is zeros.
std::string encodeDcc7New(uint64_t id, uint32_t sender, uint32_t receiver, uint32_t kind,
                          const char* filename, uint64_t size);
std::string encodeDcc7Accept(uint32_t uin, uint64_t id);
std::string encodeDcc7Reject(uint32_t uin, uint64_t id, uint32_t reason);
// info and hash are cut at 32 bytes and NUL-padded (null: all zeros).
std::string encodeDcc7Info(uint32_t uin, uint32_t type, uint64_t id, const char* info,
                           const char* hash);

// The connection text of GG_DCC7_INFO type 1: an address of at most 16 characters, one
// space, a decimal port that is not 0.
enum class InfoTextProblem { None, NoPort, AddressTooLong, BadAddress };
InfoTextProblem parseInfoText(const char* info, uint32_t* address, uint16_t* port);

// The relay connection text of GG_DCC7_INFO type 2.
std::string relayInfoText(uint64_t id);

// The relay server query (20 bytes) and reply (12-byte head, 7-byte entries).
inline constexpr size_t kRelayRequestSize = 20;
inline constexpr size_t kRelayHeadSize = 12;
inline constexpr size_t kRelayEntrySize = 7;
inline constexpr uint32_t kRelayMaxEntries = 50;
std::string encodeRelayRequest(uint64_t id, uint16_t kind);
// The entry count of a reply head (its third word).
uint32_t relayEntryCount(const char head[kRelayHeadSize]);
struct RelayEntry {
    uint32_t address = 0;  // network order
    uint16_t port = 0;
    uint8_t last = 0;  // only logged
};
RelayEntry parseRelayEntry(const char entry[kRelayEntrySize]);

// The greeting on a relay proxy connection: 0xC0DEBABE and the transfer id.
inline constexpr size_t kRelayGreetingSize = 12;
inline constexpr uint32_t kRelayGreetingMagic = 0xC0DEBABE;
std::string encodeRelayGreeting(uint64_t id);
// true when the 12 bytes are a greeting for this id.
bool isRelayGreeting(const char bytes[kRelayGreetingSize], uint64_t id);
