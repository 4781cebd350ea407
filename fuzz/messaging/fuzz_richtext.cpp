// Feeds random received texts and format entries to ggToHtml and random host bodies to
// RichTextMessage.
//
// Input layout: a u16 (little-endian) text length L, then L bytes of received text, then
// the format entries up to the end. The whole input, read as a NUL-terminated text, is
// also the body of an outgoing message.
//
// Checks: the tag filter agrees with a plain reference scan; the HTML of a received message holds
// the whole text, escaped, unless a position went backwards; the tags it opens are closed; the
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

// The tag scan written the plain way, with the collected text kept as a string; the
// library's faster scan must agree with it on every input.
std::string sanitizeReference(const std::string& text) {
    struct Tag {
        size_t start, end;
        std::string name;
    };
    std::vector<Tag> tags;
    std::string buffer;
    bool inTag = false;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<') {
            start = i;
            buffer = "<";
            inTag = true;
        } else if (c == ' ') {
            inTag = false;
        } else if (c == '>' && buffer.size() >= 2) {
            tags.push_back({start, i, buffer.substr(1)});
            inTag = false;
            buffer.clear();
        } else if (inTag) {
            buffer += c;
        }
    }
    const auto& allowed = RichTextMessage::allowedTags();
    std::string out;
    size_t copied = 0;
    for (const Tag& tag : tags) {
        out += text.substr(copied, tag.start - copied);
        const std::string whole = text.substr(tag.start, tag.end - tag.start + 1);
        const bool ok = std::find(allowed.begin(), allowed.end(), tag.name) != allowed.end();
        out += ok ? whole : escapeHtml(whole);
        copied = tag.end + 1;
    }
    return out + text.substr(copied);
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
    if (!env.wrongPosition) {
        check(shownText(html) == std::string(text.c_str()));
        check(count(html, "<font ") == count(html, "</font>"));
        check(count(html, "<b>") == count(html, "</b>"));
        check(count(html, "<i>") == count(html, "</i>"));
        check(count(html, "<u>") == count(html, "</u>"));
    }
}

void outgoing(const uint8_t* data, size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    check(sanitizeHtml(raw) == sanitizeReference(raw));

    const std::string body(raw.c_str());
    RichTextMessage m(body.c_str());

    check(!m.html().empty() && m.html().back() == '\0');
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
        check(block[at + 3] == 0 && block[at + 4] == 0 && block[at + 5] == 0);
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
