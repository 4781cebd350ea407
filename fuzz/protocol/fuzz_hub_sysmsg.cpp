// The hub's system message: a 200 reply with a message number, then arbitrary bytes as
// the message. What is collected must be the input from its start, read line by line,
// and stay within the cap.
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
    // A text line ends at a zero byte inside it; without one the message is the input
    // from its start, in whole lines or in the pieces a long line is read in.
    if (got && message.find('\0') == std::string::npos && message.compare(0, got, r.sysmsg) != 0) {
        abort();
    }
    free(r.sysmsg);
    return 0;
}
