/*
 * Turns 16-byte identifiers into text and back, and draws new ones from a generator.
 * Guid::appendTo and Guid::parse walk the bytes in the same order and both ask dashAfter where a
 * dash stands, so a change to that rule alters writing and reading alike. A text that cannot be
 * read is reported only by the exception, not by a zero identifier.
 */
#include "contacts/uuid.h"

#include <stdexcept>

namespace Uuid {
namespace {

bool isBlankSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A dash follows these bytes (0-based index of the byte just written).
bool dashAfter(size_t byteIndex) {
    return byteIndex == 3 || byteIndex == 5 || byteIndex == 7 || byteIndex == 9;
}

}  // namespace

bool Guid::isZero() const {
    for (uint8_t b : bytes) {
        if (b != 0) return false;
    }
    return true;
}

void Guid::appendTo(std::string& out) const {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes.size(); ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
        if (dashAfter(i)) out += '-';
    }
}

std::string Guid::toString() const {
    std::string out;
    out.reserve(36);
    appendTo(out);
    return out;
}

Guid Guid::parse(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size() && isBlankSpace(text[pos])) ++pos;
    Guid guid;
    for (size_t i = 0; i < guid.bytes.size(); ++i) {
        // `pos` never passes the end of the text, so the subtraction cannot wrap, and both digits
        // are known to exist before they are read.
        if (text.size() - pos < 2) throw std::runtime_error(kBadUuidText);
        const int high = hexValue(text[pos]);
        const int low = hexValue(text[pos + 1]);
        if (high < 0 || low < 0) throw std::runtime_error(kBadUuidText);
        guid.bytes[i] = static_cast<uint8_t>(high << 4 | low);
        pos += 2;
        if (dashAfter(i)) {
            if (pos >= text.size() || text[pos] != '-') throw std::runtime_error(kBadUuidText);
            ++pos;
        }
    }
    return guid;
}

Guid Guid::random(std::minstd_rand& generator) {
    Guid guid;
    // Each draw supplies one byte, its bits 8 to 15: a draw of 0x12345 gives 0x23.
    for (uint8_t& b : guid.bytes) b = static_cast<uint8_t>(generator() >> 8);
    return guid;
}

}  // namespace Uuid
