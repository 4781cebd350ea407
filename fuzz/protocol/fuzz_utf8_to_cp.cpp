// UTF-8 to CP1250 over arbitrary bytes: never beyond the given length, one output byte per
// character at most, and whatever converts converts back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;  // length 0 means "up to the terminator"
    // An exact-size copy without terminator, so a read past the length shows under ASan.
    std::vector<char> in(data, data + size);
    char* cp = gg_utf8_to_cp(in.data(), in.size());
    if (!cp) return 0;
    if (std::strlen(cp) > size) abort();
    char* back = gg_cp_to_utf8(cp);
    if (!back) abort();
    free(back);
    free(cp);
    return 0;
}
