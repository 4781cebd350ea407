// Random texts as avatar descriptions. The parser must not fail on any of them, an address
// comes only from a document that names bigAvatar, and whatever address it yields must
// give a file name that stays inside the avatars folder: "gg_" + number + "_big", then
// nothing or a dot with one to five letters or digits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "avatars/description.h"
#include "avatars/retrieval.h"

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

bool isAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void checkFileName(std::string_view address) {
    const std::string name = plover::avatars::avatarFileName(4294967295u, address);
    const std::string_view stem = "gg_4294967295_big";
    check(name.compare(0, stem.size(), stem) == 0, "the name starts with its stem");
    const std::string_view extension = std::string_view(name).substr(stem.size());
    if (extension.empty()) return;
    check(extension[0] == '.' && extension.size() >= 2 && extension.size() <= 6,
          "an extension is a dot and one to five characters");
    for (char c : extension.substr(1)) check(isAlnum(c), "the extension is letters and digits");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    const plover::avatars::AvatarDescription d = plover::avatars::parseAvatarDescription(xml);
    if (d.bigAvatar) {
        check(!d.error, "no address from a broken document");
        check(!d.bigAvatar->empty(), "an address is never empty");
        check(xml.find("bigAvatar") != std::string_view::npos, "an address needs bigAvatar");
        checkFileName(*d.bigAvatar);
        plover::avatars::isPlaceholderImage(*d.bigAvatar);
    }
    checkFileName(xml);
    return 0;
}
