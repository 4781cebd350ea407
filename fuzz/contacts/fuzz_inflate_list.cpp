// Random bytes as a contact list fetched from the server: inflated under a 64 KiB limit
// (the growth and limit paths of the real one, without a megabyte to compress back for
// every small stream that inflates far), then imported into a host that is not there.
// inflateList must agree with zlib's one-shot decompression wherever that fits, fail only
// with the texts it documents, and what it gives must compress and inflate back to itself.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "contacts/contactbook_host.h"
#include "contacts/list_codec.h"
#include "host/host.h"

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

constexpr size_t kLimit = size_t{64} << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    // zlib's room, allocated once: only the bytes it reports as written are compared.
    static std::vector<char> reference(kLimit);
    uLongf referenceSize = kLimit;
    const int zlib = uncompress(reinterpret_cast<Bytef*>(reference.data()), &referenceSize,
                                data ? data : reinterpret_cast<const Bytef*>(""), size);
    std::string text;
    std::string error;
    try {
        text = inflateList(bytes, size, kLimit);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    if (zlib == Z_OK) {
        check(error.empty(), "what zlib inflates within the limit inflates here");
        check(text.size() == referenceSize &&
                  std::memcmp(text.data(), reference.data(), referenceSize) == 0,
              "the same text as zlib's");
    } else if (zlib == Z_DATA_ERROR) {
        check(error == "The input data was corrupted.", "a stream zlib rejects is corrupted");
    }
    if (!error.empty()) {
        check(error == "The input data was corrupted." ||
                  error == "There was not enough room in the output buffer" ||
                  error == "There was not enough memory",
              "only the documented texts");
        return 0;
    }
    check(text.size() <= kLimit, "never more than the limit");
    const std::string packed = compressList(text.data(), text.size());
    check(inflateList(packed.data(), packed.size(), kLimit) == text, "round trip");

    const Host nobody;
    try {
        importContactBookText(nobody, text.data(), static_cast<uint32_t>(text.size()), 10);
    } catch (const std::runtime_error& e) {
        check(std::strcmp(e.what(), "failed to extract valid uuid from stream.") == 0,
              "an import fails only for a malformed identifier");
    }
    return 0;
}
