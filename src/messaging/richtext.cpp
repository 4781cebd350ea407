#include "messaging/richtext.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_set>

#include "codecs/codecs.h"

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

// The replacement of each byte in HTML text, null for the bytes that stay as they are.
struct EscapeTable {
    const char* text[256] = {};
    uint8_t size[256] = {};

    constexpr EscapeTable() {
        for (auto& n : size) n = 1;
        set('"', "&quot;", 6);
        set('&', "&amp;", 5);
        set('<', "&lt;", 4);
        set('>', "&gt;", 4);
    }
    constexpr void set(unsigned char c, const char* replacement, uint8_t n) {
        text[c] = replacement;
        size[c] = n;
    }
};
constexpr EscapeTable kEscape;

size_t escapedSize(const char* text, size_t length) {
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    size_t size = 0;
    for (size_t i = 0; i < length; ++i) size += kEscape.size[in[i]];
    return size;
}

void appendEscaped(std::string& out, const char* text, size_t length) {
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    const size_t size = escapedSize(text, length);
    const size_t start = out.size();
    out.resize(start + size);
    char* o = out.data() + start;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = in[i];
        if (const char* replacement = kEscape.text[c]) {
            std::memcpy(o, replacement, kEscape.size[c]);
            o += kEscape.size[c];
        } else {
            *o++ = static_cast<char>(c);
        }
    }
}

// <font color="#RRGGBB">, upper-case hexadecimal, red first.
void appendFontTag(std::string& out, const Colour& c) {
    static const char kDigits[] = "0123456789ABCDEF";
    char tag[] = "<font color=\"#000000\">";
    const uint8_t parts[3] = {c.red, c.green, c.blue};
    for (int k = 0; k < 3; ++k) {
        tag[14 + 2 * k] = kDigits[parts[k] >> 4];
        tag[15 + 2 * k] = kDigits[parts[k] & 0x0F];
    }
    out.append(tag, sizeof tag - 1);
}

uint32_t colourKey(const Colour& c) {
    return (static_cast<uint32_t>(c.red) << 16) | (static_cast<uint32_t>(c.green) << 8) | c.blue;
}

// Colours with an open font tag: a short list searched in place, indexed once it grows,
// so that many distinct colours still cost constant time each.
class OpenColours {
  public:
    // Adds the colour; false when it is already open.
    bool insert(const Colour& c) {
        const uint32_t key = colourKey(c);
        if (list_.size() < kListed) {
            for (uint32_t k : list_) {
                if (k == key) return false;
            }
            list_.push_back(key);
            if (list_.size() == kListed) index_.insert(list_.begin(), list_.end());
            return true;
        }
        if (!index_.insert(key).second) return false;
        list_.push_back(key);
        return true;
    }
    size_t size() const { return list_.size(); }
    void clear() {
        list_.clear();
        // A fresh index rather than clear(), which would sweep every bucket ever grown.
        if (!index_.empty()) index_ = std::unordered_set<uint32_t>();
    }

  private:
    static constexpr size_t kListed = 16;
    std::vector<uint32_t> list_;
    std::unordered_set<uint32_t> index_;
};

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
    out.reserve(text.size() + text.size() / 8);
    size_t copied = 0;
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", copied)) {
        out.append(text, copied, at - copied);
        out += "<br>";
        copied = at + 2;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

const std::vector<std::string>& RichTextMessage::allowedTags() {
    static const std::vector<std::string> tags = {
        "b", "u", "i", "/b", "/u", "/i", "font", "/font", "br", "/ br",
        "B", "U", "I", "/B", "/U", "/I", "FONT", "/FONT", "BR", "/BR",
    };
    return tags;
}

namespace {

bool isAllowedTag(std::string_view name) {
    for (const auto& tag : RichTextMessage::allowedTags()) {
        if (tag.size() == name.size() && tag[0] == name[0] && tag == name) return true;
    }
    return false;
}

// sanitizeHtml, appending to `out`.
void appendSanitized(std::string& out, const std::string& text) {
    const size_t n = text.size();
    const char* data = text.data();
    out.reserve(out.size() + n + n / 8);
    // The collected text always starts at the last "<" and runs on without gaps (a space
    // stops it, a new "<" restarts it), so its length stands for it.
    size_t collected = 0;
    bool inTag = false;
    size_t tagStart = 0;
    size_t copied = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!inTag && collected < 2) {
            // Only a "<" can change anything from here.
            const void* next = std::memchr(data + i, '<', n - i);
            if (!next) break;
            i = static_cast<size_t>(static_cast<const char*>(next) - data);
        }
        const char c = data[i];
        if (c == '<') {
            tagStart = i;
            collected = 1;
            inTag = true;
        } else if (c == ' ') {
            // The name ends at its first space; the rest of the tag is not collected.
            inTag = false;
        } else if (c == '>' && collected >= 2) {
            // A tag from tagStart to i: text before it unchanged, the tag itself unchanged
            // when its name is allowed, else escaped whole.
            out.append(data + copied, tagStart - copied);
            if (isAllowedTag(std::string_view(data + tagStart + 1, collected - 1))) {
                out.append(data + tagStart, i - tagStart + 1);
            } else {
                appendEscaped(out, data + tagStart, i - tagStart + 1);
            }
            copied = i + 1;
            inTag = false;
            collected = 0;
        } else if (inTag) {
            // A ">" right after "<" lands here and is collected like any character.
            ++collected;
        }
    }
    out.append(data + copied, n - copied);
}

}  // namespace

std::string sanitizeHtml(const std::string& text) {
    std::string out;
    appendSanitized(out, text);
    return out;
}

bool ggToHtml(const char* text, const uint8_t* formats, size_t formatsLength, std::string& html,
              ImageDescriptor& image, RichTextEnvironment& environment) {
    if (!text) text = "";
    if (!formats) formatsLength = 0;
    const size_t textLength = std::strlen(text);
    // Room for the escaped text and a generous share of tags, so that long messages are
    // not copied over and over while the HTML grows.
    html.reserve(html.size() + escapedSize(text, textLength) +
                 8 * std::min<size_t>(formatsLength, 0x10000) + 64);

    bool bold = false;
    bool italic = false;
    bool underline = false;
    // Colours with an open font tag. Only membership and the count matter: one "</font>"
    // closes each.
    OpenColours openColours;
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
            if (openColours.insert(entry->colour)) {
                appendFontTag(html, entry->colour);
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
    std::string lines;
    {
        std::unique_ptr<char, decltype(&std::free)> utf8(gg_cp_to_utf8(body), &std::free);
        if (!utf8) throw std::bad_alloc();
        lines = crlfToBr(utf8.get());
    }
    html_ = "<span style=\"color:#000000; font-family:'MS Shell Dlg 2'; font-size:9pt; \">";
    appendSanitized(html_, lines);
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
    plain_.reserve(n + 1);
    size_t copied = 0;  // body[0, copied) is in plain_ or removed
    auto remove = [&](size_t from, size_t to) {
        plain_.append(body + copied, from - copied);
        copied = to;
    };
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
                    remove(i - 3, i + 1);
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
                    remove(i - 2, i + 1);
                    break;
                }
            }
        }
    }

    plain_.append(body + copied, n - copied);
    plain_ += '\0';

    // Of several entries at one position only the last survives; the last entry survives
    // only when it does not sit at the end of the plain text. The block's 16-bit length
    // field holds at most kMaxEntries entries; formatting past that is dropped.
    formats_.reserve(kRichTextHeadSize + 6 * std::min(entries.size(), kMaxEntries));
    formats_.push_back(kRichTextBlockFlag);
    appendU16(formats_, 0);  // filled in below
    size_t surviving = 0;
    for (size_t k = 0; k < entries.size() && surviving < kMaxEntries; ++k) {
        const long long next = k + 1 < entries.size() ? entries[k + 1].position : o;
        if (next == entries[k].position) continue;
        FormatEntry stored;
        stored.position = static_cast<uint16_t>(entries[k].position);
        stored.font = entries[k].font;
        stored.appendTo(formats_);
        ++surviving;
    }
    const size_t length = formats_.size() - kRichTextHeadSize;
    formats_[1] = static_cast<uint8_t>(length);
    formats_[2] = static_cast<uint8_t>(length >> 8);
}
