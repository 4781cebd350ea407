// The hub reply parser over arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/hub.h"

// Parses the input once and aborts if the result holds an overlong text or contradictory flags,
// whatever the parser returned.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gg_hub_reply r;
    gg_hub_reply_parse(reinterpret_cast<const char*>(data), size, &r);
    if (std::strlen(r.first_line) >= sizeof r.first_line) abort();
    if (r.sysmsg && std::strlen(r.sysmsg) > size) abort();
    if (r.address_ok && r.notoperating) abort();
    // The caller owns this text; freeing null is harmless.
    free(r.sysmsg);
    return 0;
}
