// Feeds random received texts and format entries to ggToHtml and random host bodies to
// RichTextMessage.
//
// Input layout: a u16 (little-endian) text length L, then L bytes of received text, then
// the format entries up to the end. The whole input, read as a NUL-terminated text, is
// also the body of an outgoing message.
//
// Checks: the HTML of a host body holds only the tags the converter writes, properly nested; the
// HTML of a received message holds the whole text, escaped, and the tags it opens are closed; the
// outgoing block's length field matches its size, its positions never go backwards and lie within
// the plain part, and the receiving side reads the block back without complaint.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "messaging/richtext.h"

namespace {

struct Environment : RichTextEnvironment {
    int images = 1;
    bool wrongPosition = false;
    int imagesOn() override { return images ^= 1; }
    void debugLog(const char*) override { wrongPosition = true; }
};

void check(bool ok) {
    if (!ok) std::abort();
}

size_t count(const std::string& s, const char* what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// The text an HTML body shows: tags dropped, the four entities decoded.
std::string shownText(const std::string& html) {
    std::string out;
    for (size_t i = 0; i < html.size(); ++i) {
        if (html[i] == '<') {
            i = html.find('>', i);
            check(i != std::string::npos);
        } else if (html[i] == '&') {
            static const struct {
                const char* entity;
                char c;
            } entities[] = {{"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};
            bool found = false;
            for (const auto& e : entities) {
                if (html.compare(i, std::strlen(e.entity), e.entity) == 0) {
                    out += e.c;
                    i += std::strlen(e.entity) - 1;
                    found = true;
                    break;
                }
            }
            check(found);
        } else {
            out += html[i];
        }
    }
    return out;
}

// The HTML of a host body holds only the tags the converter writes, properly nested, and
// entities it writes: any other markup shows as text.
void checkWrittenHtml(const std::string& html) {
    static const char* const kTags[] = {"b", "i", "u", "font"};
    std::vector<std::string> open;
    for (size_t i = 0; i < html.size(); ++i) {
        if (html[i] == '>') std::abort();
        if (html[i] != '<') continue;
        const size_t end = html.find('>', i);
        check(end != std::string::npos);
        const std::string tag = html.substr(i + 1, end - i - 1);
        i = end;
        if (tag == "br") continue;
        if (tag.starts_with("/")) {
            check(!open.empty() && open.back() == tag.substr(1));
            open.pop_back();
            continue;
        }
        std::string name = tag;
        if (tag.starts_with("font ")) {
            check(tag.size() == 20 && tag.compare(0, 13, "font color=\"#") == 0 && tag[19] == '"');
            for (size_t k = 13; k < 19; ++k) check(std::strchr("0123456789ABCDEF", tag[k]));
            name = "font";
        }
        check(std::find(std::begin(kTags), std::end(kTags), name) != std::end(kTags));
        check(std::find(open.begin(), open.end(), name) == open.end());
        open.push_back(name);
    }
    check(open.empty());
    (void)shownText(html);
}

void received(const uint8_t* data, size_t size) {
    if (size < 2) return;
    size_t textLength = data[0] | (data[1] << 8);
    textLength = std::min(textLength, size - 2);
    const std::string text(reinterpret_cast<const char*>(data + 2), textLength);
    // The entries in a buffer of exactly their size, so an overread shows.
    const size_t entriesLength = size - 2 - textLength;
    std::unique_ptr<uint8_t[]> entries(new uint8_t[entriesLength ? entriesLength : 1]);
    std::memcpy(entries.get(), data + 2 + textLength, entriesLength);

    Environment env;
    std::string html;
    ImageDescriptor image;
    (void)ggToHtml(text.c_str(), entries.get(), entriesLength, html, image, env);
    // Entries that go back are skipped: the text is whole and every tag closed either way.
    check(shownText(html) == std::string(text.c_str()));
    check(count(html, "<font ") == count(html, "</font>"));
    check(count(html, "<b>") == count(html, "</b>"));
    check(count(html, "<i>") == count(html, "</i>"));
    check(count(html, "<u>") == count(html, "</u>"));
}

void outgoing(const uint8_t* data, size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    checkWrittenHtml(sanitizeHtml(raw));

    const std::string body(raw.c_str());
    RichTextMessage m(body.c_str());

    check(!m.html().empty() && m.html().back() == '\0');
    // The span around it is the converter's too.
    checkWrittenHtml(
        m.html().substr(m.html().find('>') + 1, m.html().size() - 1 - m.html().find('>') - 1 - 7));
    check(!m.plain().empty() && m.plain().back() == '\0');
    const size_t plainLength = m.plain().size() - 1;
    check(std::strlen(m.plain().c_str()) == plainLength);

    const uint8_t* block = m.formats();
    check(m.formatsLength() >= kRichTextHeadSize);
    check(block[0] == kRichTextBlockFlag);
    const size_t field = block[1] | (block[2] << 8);
    check(field == m.formatsLength() - kRichTextHeadSize);
    check(field % 6 == 0);

    long previous = -1;
    for (size_t at = kRichTextHeadSize; at < m.formatsLength(); at += 6) {
        const long position = block[at] | (block[at + 1] << 8);
        check(block[at + 2] & kFontColour);
        if (plainLength <= 0xFFFF) {
            check(position > previous);
            check(static_cast<size_t>(position) < plainLength ||
                  (plainLength == 0 && position == 0));
        }
        previous = position;
    }

    if (plainLength <= 0xFFFF) {
        Environment env;
        std::string html;
        ImageDescriptor image;
        check(!ggToHtml(m.plain().c_str(), block + kRichTextHeadSize, field, html, image, env));
        check(!env.wrongPosition);
        check(shownText(html) == m.plain().c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    received(data, size);
    outgoing(data, size);
    return 0;
}
