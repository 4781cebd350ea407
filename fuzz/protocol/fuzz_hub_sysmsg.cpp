// The hub's system message: a 200 reply with a message number, then arbitrary bytes as
// the message. What is collected must be whole lines of the input, in order from its
// start, within the cap, and stop only where the next line would pass the cap.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/hub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the header shape: plain, or with a long header line that the
    // line buffer cuts (its CR LF tail must not end the headers).
    if (size < 1) return 0;
    std::string reply = "HTTP/1.0 200 OK\r\n";
    if (data[0] & 1) reply += std::string(1023 - (data[0] >> 1) % 3, 'h') + "\r\n";
    reply += "\r\n5 0 10.0.0.1:8074\r\n";
    const std::string message(reinterpret_cast<const char*>(data + 1), size - 1);
    reply += message;
    gg_hub_reply r;
    if (gg_hub_reply_parse(reply.data(), reply.size(), &r) != 0) abort();
    if (r.sysmsg_number != 5 || !r.address_ok) abort();
    const size_t got = r.sysmsg ? std::strlen(r.sysmsg) : 0;
    if (got > GG_HUB_SYSMSG_MAX) abort();
    // A text line ends at a zero byte inside it; without one the message is whole lines
    // of the input from its start.
    if (got && message.find('\0') == std::string::npos &&
        (message.compare(0, got, r.sysmsg) != 0 || r.sysmsg[got - 1] != '\n')) {
        abort();
    }
    free(r.sysmsg);
    return 0;
}
