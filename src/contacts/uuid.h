// The 16-byte identifiers of ContactBook groups and contacts.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace Uuid {

// Text of the error raised when an identifier cannot be read; shown to the user as it is.
inline constexpr const char* kBadUuidText = "failed to extract valid uuid from stream.";

struct Guid {
    std::array<uint8_t, 16> bytes{};

    bool isZero() const;
    bool operator==(const Guid&) const = default;

    // 36 characters: the bytes in order as two lower-case hexadecimal digits each, with "-"
    // after the 4th, 6th, 8th and 10th byte.
    std::string toString() const;
    void appendTo(std::string& out) const;

    // Reads an identifier from the start of `text`: leading white space is skipped, the
    // letters may be of either case, each "-" must stand in its place; whatever follows
    // the 36 characters is ignored. Throws std::runtime_error(kBadUuidText) on any other
    // character or when the text ends too early.
    static Guid parse(std::string_view text);

    // 16 bytes drawn from `generator`.
    static Guid random(std::minstd_rand& generator);
};

}  // namespace Uuid
