// Random texts into ContactBook::fromXml. Whatever was read must be written again: the
// text begins and ends with the root tags (or is empty when a list is empty), converts to
// UTF-8, and, when nothing read can disturb the tags, reads back to the same model. The
// literal reader, which applies the reading rules word for word, and the contact-by-contact
// reader must agree on every input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "codecs/codecs.h"
#include "contactbook_literal.h"
#include "contacts/contactbook.h"

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

// The reader's answer as text: the model, "rejected" or the error.
template <typename Read>
std::string outcome(Read read, ContactBook& book) {
    try {
        return read(book) ? describeBook(book) : std::string("rejected");
    } catch (const std::runtime_error& e) {
        return std::string("error: ") + e.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every attribute read is traced on standard output; keep the run quiet.
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ContactBook book;
    const std::string fast = outcome([&](ContactBook& b) { return b.fromXml(text); }, book);
    // The literal reader copies and erases: keep its inputs small.
    if (size <= 4096) {
        ContactBook literal;
        const std::string slow =
            outcome([&](ContactBook& b) { return literalReadContactBook(text, b); }, literal);
        check(fast == slow, "the reader and the literal reader disagree");
    }
    // Contact by contact, as a large book is imported: the same answer and contacts.
    ContactBook streamed;
    const std::string each = outcome(
        [&](ContactBook& b) {
            return b.fromXml(text, [&](const Contact& c) { b.Contacts.items.push_back(c); });
        },
        streamed);
    check(each == fast, "the contact-by-contact reader and the reader disagree");
    if (fast == "rejected" || fast.rfind("error: ", 0) == 0) return 0;

    const std::string written = book.toXml();
    const bool bothLists = !book.Groups.items.empty() && !book.Contacts.items.empty();
    check(written.empty() == !bothLists, "a book is written empty exactly when a list is empty");
    if (!written.empty()) {
        check(written.rfind("<ContactBook>", 0) == 0, "written text starts with the root");
        check(
            written.size() >= 14 && written.compare(written.size() - 14, 14, "</ContactBook>") == 0,
            "written text ends with the root");
        std::unique_ptr<char, decltype(&std::free)> utf8(gg_cp_to_utf8(written.c_str()),
                                                         &std::free);
        // The model may hold zero bytes read from the input; the conversion stops there.
        check(utf8 != nullptr, "written text converts to UTF-8");
    }
    if (roundTripsExactly(book)) {
        ContactBook again;
        const std::string back = outcome([&](ContactBook& b) { return b.fromXml(written); }, again);
        check(back == fast, "a written book reads back to the same model");
    }
    return 0;
}
