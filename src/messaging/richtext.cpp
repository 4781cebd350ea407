#include "messaging/richtext.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>

#include "protocol/codecs.h"

namespace {

uint16_t readU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t readU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void appendU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void appendU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void appendEscaped(std::string& out, const char* text, size_t length) {
    const char* run = text;
    const char* end = text + length;
    for (const char* p = text; p != end; ++p) {
        const char* replacement;
        switch (*p) {
            case '"':
                replacement = "&quot;";
                break;
            case '&':
                replacement = "&amp;";
                break;
            case '<':
                replacement = "&lt;";
                break;
            case '>':
                replacement = "&gt;";
                break;
            default:
                continue;
        }
        out.append(run, p);
        out.append(replacement);
        run = p + 1;
    }
    out.append(run, end);
}

uint32_t colourKey(const Colour& c) {
    return (static_cast<uint32_t>(c.red) << 16) | (static_cast<uint32_t>(c.green) << 8) | c.blue;
}

// The style tags of the plain part, in the order they are tested.
struct StyleTag {
    char lower;
    char upper;
    uint8_t flag;
};
constexpr StyleTag kStyleTags[] = {
    {'b', 'B', kFontBold},
    {'i', 'I', kFontItalic},
    {'u', 'U', kFontUnderline},
};

bool isStyleLetter(char c, const StyleTag& tag) {
    return c == tag.lower || c == tag.upper;
}

}  // namespace

ImageDescriptor ImageDescriptor::decode(const uint8_t* bytes) {
    ImageDescriptor d;
    d.marker = readU16(bytes);
    d.size = readU32(bytes + 2);
    d.crc32 = readU32(bytes + 6);
    return d;
}

void ImageDescriptor::appendTo(std::vector<uint8_t>& out) const {
    appendU16(out, marker);
    appendU32(out, size);
    appendU32(out, crc32);
}

size_t FormatEntry::wireSize() const {
    return kHeadSize + ((font & kFontColour) ? kColourSize : 0) +
           ((font & kFontImage) ? ImageDescriptor::kWireSize : 0);
}

void FormatEntry::appendTo(std::vector<uint8_t>& out) const {
    appendU16(out, position);
    out.push_back(font);
    if (font & kFontColour) {
        out.push_back(colour.red);
        out.push_back(colour.green);
        out.push_back(colour.blue);
    }
    if (font & kFontImage) image.appendTo(out);
}

std::optional<FormatEntry> FormatEntry::read(const uint8_t* data, size_t length, size_t& offset) {
    if (offset > length || length - offset < kHeadSize) return std::nullopt;
    const uint8_t* p = data + offset;
    FormatEntry entry;
    entry.position = readU16(p);
    entry.font = p[2];
    const size_t size = entry.wireSize();
    if (length - offset < size) return std::nullopt;
    p += kHeadSize;
    if (entry.font & kFontColour) {
        entry.colour = Colour{p[0], p[1], p[2]};
        p += kColourSize;
    }
    if (entry.font & kFontImage) entry.image = ImageDescriptor::decode(p);
    offset += size;
    return entry;
}

std::string escapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text.data(), text.size());
    return out;
}

std::string crlfToBr(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += "<br>";
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

const std::vector<std::string>& RichTextMessage::allowedTags() {
    static const std::vector<std::string> tags = {
        "b", "u", "i", "/b", "/u", "/i", "font", "/font", "br", "/ br",
        "B", "U", "I", "/B", "/U", "/I", "FONT", "/FONT", "BR", "/BR",
    };
    return tags;
}

std::string sanitizeHtml(const std::string& text) {
    struct Tag {
        size_t start;  // index of "<"
        size_t end;    // index of ">"
        bool allowed;
    };
    const auto& allowed = RichTextMessage::allowedTags();
    auto isAllowed = [&allowed](const std::string& name) {
        for (const auto& tag : allowed) {
            if (tag == name) return true;
        }
        return false;
    };

    std::vector<Tag> tags;
    std::string collected;
    bool inTag = false;
    size_t tagStart = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<') {
            tagStart = i;
            collected = "<";
            inTag = true;
        } else if (c == ' ') {
            // The name ends at its first space; the rest of the tag is not collected.
            inTag = false;
        } else if (c == '>' && collected.size() >= 2) {
            tags.push_back({tagStart, i, isAllowed(collected.substr(1))});
            inTag = false;
            collected.clear();
        } else if (inTag) {
            // A ">" right after "<" lands here and is collected like any character.
            collected += c;
        }
    }

    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (const Tag& tag : tags) {
        out.append(text, copied, tag.start - copied);
        const size_t length = tag.end - tag.start + 1;
        if (tag.allowed) {
            out.append(text, tag.start, length);
        } else {
            appendEscaped(out, text.data() + tag.start, length);
        }
        copied = tag.end + 1;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

bool ggToHtml(const char* text, const uint8_t* formats, size_t formatsLength, std::string& html,
              ImageDescriptor& image, RichTextEnvironment& environment) {
    if (!text) text = "";
    if (!formats) formatsLength = 0;
    const size_t textLength = std::strlen(text);

    bool bold = false;
    bool italic = false;
    bool underline = false;
    // Colours with an open font tag. Only membership and the count matter: one "</font>"
    // closes each.
    std::unordered_set<uint32_t> openColours;
    size_t current = 0;
    bool wantImage = false;

    auto appendText = [&](size_t from, size_t to) {
        from = std::min(from, textLength);
        to = std::min(to, textLength);
        if (to > from) appendEscaped(html, text + from, to - from);
    };
    auto closeColours = [&] {
        for (size_t n = openColours.size(); n > 0; --n) html += "</font>";
        openColours.clear();
    };
    auto style = [&html](bool on, bool& state, const char* open, const char* close) {
        if (on && !state) {
            html += open;
            state = true;
        } else if (!on && state) {
            html += close;
            state = false;
        }
    };

    size_t offset = 0;
    while (auto entry = FormatEntry::read(formats, formatsLength, offset)) {
        if (entry->position < current) {
            environment.debugLog("ggToHtml - wrong position value");
            return wantImage;
        }
        if (entry->position > current) {
            appendText(current, entry->position);
            current = entry->position;
        }

        style(entry->font & kFontBold, bold, "<b>", "</b>");
        style(entry->font & kFontItalic, italic, "<i>", "</i>");
        style(entry->font & kFontUnderline, underline, "<u>", "</u>");

        if ((entry->font & kFontColour) && !entry->colour.isBlack()) {
            if (openColours.insert(colourKey(entry->colour)).second) {
                char tag[32];
                std::snprintf(tag, sizeof tag, "<font color=\"#%.2X%.2X%.2X\">", entry->colour.red,
                              entry->colour.green, entry->colour.blue);
                html += tag;
            }
        } else {
            closeColours();
        }

        if (entry->font & kFontImage) {
            // No tag for the image: it arrives later as a message of its own.
            image = entry->image;
            if (environment.imagesOn() != 0) wantImage = true;
        }
    }

    appendText(current, textLength);
    if (bold) html += "</b>";
    if (italic) html += "</i>";
    if (underline) html += "</u>";
    closeColours();
    return wantImage;
}

RichTextMessage::RichTextMessage(const char* body) {
    if (!body) body = "";

    // HTML part.
    std::unique_ptr<char, decltype(&std::free)> utf8(gg_cp_to_utf8(body), &std::free);
    if (!utf8) throw std::bad_alloc();
    html_ = "<span style=\"color:#000000; font-family:'MS Shell Dlg 2'; font-size:9pt; \">";
    html_ += sanitizeHtml(crlfToBr(utf8.get()));
    html_ += "</span>";
    html_ += '\0';

    // Plain part and its entries, from the unconverted body. Every entry carries black,
    // so each takes 6 bytes.
    const size_t n = std::strlen(body);
    // Positions are kept whole while building and cut to 16 bits only when stored.
    struct Pending {
        long long position;
        uint8_t font;
    };
    uint8_t font = kFontColour;
    std::vector<Pending> entries{{0, font}};
    std::vector<bool> removed(n, false);
    bool on[3] = {false, false, false};

    // o is the index in the plain part that corresponds to i; it dips below zero right
    // after a tag at the very start.
    long long o = 1;
    if (n > 2) {
        o = 2;
        for (size_t i = 2; i < n; ++i, ++o) {
            if (body[i] != '>') continue;
            if ((on[0] || on[1] || on[2]) && i >= 3 && body[i - 3] == '<' && body[i - 2] == '/') {
                for (int s = 0; s < 3; ++s) {
                    if (!isStyleLetter(body[i - 1], kStyleTags[s])) continue;
                    font &= static_cast<uint8_t>(~kStyleTags[s].flag);
                    o -= 4;
                    entries.push_back({o + 1, font});
                    on[s] = false;
                    for (size_t k = i - 3; k <= i; ++k) removed[k] = true;
                    break;
                }
            }
            if (body[i - 2] == '<') {
                for (int s = 0; s < 3; ++s) {
                    if (!isStyleLetter(body[i - 1], kStyleTags[s])) continue;
                    font |= kStyleTags[s].flag;
                    o -= 3;
                    entries.push_back({o + 1, font});
                    on[s] = true;
                    for (size_t k = i - 2; k <= i; ++k) removed[k] = true;
                    break;
                }
            }
        }
    }

    plain_.reserve(n + 1);
    for (size_t i = 0; i < n; ++i) {
        if (!removed[i]) plain_ += body[i];
    }
    plain_ += '\0';

    // Of several entries at one position only the last survives; the last entry survives
    // only when it does not sit at the end of the plain text. The block's 16-bit length
    // field holds at most kMaxEntries entries; formatting past that is dropped.
    std::vector<uint8_t> packed;
    size_t surviving = 0;
    for (size_t k = 0; k < entries.size() && surviving < kMaxEntries; ++k) {
        const long long next = k + 1 < entries.size() ? entries[k + 1].position : o;
        if (next == entries[k].position) continue;
        FormatEntry stored;
        stored.position = static_cast<uint16_t>(entries[k].position);
        stored.font = entries[k].font;
        stored.appendTo(packed);
        ++surviving;
    }

    formats_.reserve(kRichTextHeadSize + packed.size());
    formats_.push_back(kRichTextBlockFlag);
    appendU16(formats_, static_cast<uint16_t>(packed.size()));
    formats_.insert(formats_.end(), packed.begin(), packed.end());
}
