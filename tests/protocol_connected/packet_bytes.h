// Building packet bodies byte by byte, and feeding them to the connected-state handlers
// from a buffer of exactly their size, so that a read past the end shows up under ASan.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "protocol/protocol.h"

namespace plover::test {

// Little-endian body builder: Bytes().u32(1).u8(2).str("ab").z() ...
class Bytes {
  public:
    Bytes& u8(uint8_t v) {
        s_ += static_cast<char>(v);
        return *this;
    }
    Bytes& u16(uint16_t v) { return u8(v & 0xff).u8(v >> 8); }
    Bytes& u32(uint32_t v) { return u16(v & 0xffff).u16(v >> 16); }
    Bytes& ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return u8(a).u8(b).u8(c).u8(d); }
    Bytes& str(const std::string& text) {
        s_ += text;
        return *this;
    }
    Bytes& z() { return u8(0); }  // a zero byte
    Bytes& zeros(size_t n) {
        s_.append(n, '\0');
        return *this;
    }
    operator std::string() const { return s_; }
    const std::string& s() const { return s_; }
    size_t size() const { return s_.size(); }

  private:
    std::string s_;
};

using EventPtr = std::unique_ptr<gg_event, decltype(&gg_event_free)>;

struct Fed {
    EventPtr event{nullptr, &gg_event_free};
    int result = 0;
    int error = 0;
    gg_event_t type() const { return event->type; }
    auto& e() const { return event->event; }
};

// Copies the body into a heap buffer of exactly its size (no terminator behind it).
inline std::unique_ptr<char[]> exactCopy(const std::string& body) {
    std::unique_ptr<char[]> copy(new char[body.size() ? body.size() : 1]);
    if (!body.empty()) std::memcpy(copy.get(), body.data(), body.size());
    return copy;
}

// Feeds one packet body to the dispatch of the connected state.
inline Fed feed(gg_session* session, uint32_t type, const std::string& body) {
    Fed out;
    out.event.reset(gg_event_new());
    auto copy = exactCopy(body);
    errno = 0;
    out.result = gg_handle_packet(session, type, copy.get(), body.size(), out.event.get());
    out.error = errno;
    return out;
}

}  // namespace plover::test
