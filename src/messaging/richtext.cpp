#include "messaging/richtext.h"

#include <algorithm>
#include <cstdint>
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
    uint8_t flag;
};
constexpr StyleTag kStyleTags[] = {
    {'b', kFontBold},
    {'i', kFontItalic},
    {'u', kFontUnderline},
};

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

namespace {

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A tag of a host body: "<", an optional "/", an ASCII letter and more letters or digits
// (the name), then anything but "<" up to ">". Any other "<" is text.
struct BodyTag {
    size_t end = 0;  // just past its ">"
    bool closing = false;
    char name[8] = {};  // lower-case; names longer than 7 characters are none of ours
    std::string_view attributes;
};

std::optional<BodyTag> readTag(std::string_view text, size_t at) {
    size_t i = at + 1;
    BodyTag tag;
    if (i < text.size() && text[i] == '/') {
        tag.closing = true;
        ++i;
    }
    if (i >= text.size() || !isAsciiLetter(text[i])) return std::nullopt;
    const size_t nameStart = i;
    while (i < text.size() && (isAsciiLetter(text[i]) || isAsciiDigit(text[i]))) ++i;
    const size_t close = text.find_first_of("<>", i);
    if (close == std::string_view::npos || text[close] == '<') return std::nullopt;
    if (i - nameStart < sizeof tag.name) {
        for (size_t k = nameStart; k < i; ++k) tag.name[k - nameStart] = asciiLower(text[k]);
    }
    tag.attributes = text.substr(i, close - i);
    tag.end = close + 1;
    return tag;
}

int hexDigit(char c) {
    if (isAsciiDigit(c)) return c - '0';
    c = asciiLower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The colour of a font tag's attributes: color="#RRGGBB" (quotes and "#" optional,
// hexadecimal in either case). Nothing for any other form.
std::optional<Colour> fontColour(std::string_view attributes) {
    for (size_t at = 0; at + 5 <= attributes.size(); ++at) {
        bool named = at == 0 || attributes[at - 1] == ' ' || attributes[at - 1] == '\t';
        for (size_t k = 0; named && k < 5; ++k)
            named = asciiLower(attributes[at + k]) == "color"[k];
        if (!named) continue;
        size_t i = at + 5;
        while (i < attributes.size() && attributes[i] == ' ') ++i;
        if (i >= attributes.size() || attributes[i] != '=') continue;
        ++i;
        while (i < attributes.size() && attributes[i] == ' ') ++i;
        if (i < attributes.size() && (attributes[i] == '"' || attributes[i] == '\'')) ++i;
        if (i < attributes.size() && attributes[i] == '#') ++i;
        if (attributes.size() - i < 6) return std::nullopt;
        int digits[6];
        for (int k = 0; k < 6; ++k) {
            digits[k] = hexDigit(attributes[i + k]);
            if (digits[k] < 0) return std::nullopt;
        }
        if (attributes.size() > i + 6 && hexDigit(attributes[i + 6]) >= 0) return std::nullopt;
        return Colour{static_cast<uint8_t>(digits[0] << 4 | digits[1]),
                      static_cast<uint8_t>(digits[2] << 4 | digits[3]),
                      static_cast<uint8_t>(digits[4] << 4 | digits[5])};
    }
    return std::nullopt;
}

// The formatting a host body has reached: its styles and its open font tags.
struct BodyFormat {
    uint8_t styles = 0;           // kFontBold, kFontItalic, kFontUnderline
    std::vector<Colour> colours;  // one per open font tag, innermost last
    Colour colour() const { return colours.empty() ? Colour{} : colours.back(); }
};

enum class TagKind { Unknown, Format, Break };

// What a tag of the body does to its formatting. Closing a style that is off, or a font
// when none is open, changes nothing; a font tag without a colour this system reads keeps
// the colour it is in, so that its closing tag still closes it.
TagKind applyTag(const BodyTag& tag, BodyFormat& format) {
    const std::string_view name(tag.name);
    if (name.size() == 1) {
        for (const StyleTag& style : kStyleTags) {
            if (name[0] != style.lower) continue;
            if (tag.closing) {
                format.styles &= static_cast<uint8_t>(~style.flag);
            } else {
                format.styles |= style.flag;
            }
            return TagKind::Format;
        }
    }
    if (name == "font") {
        if (tag.closing) {
            if (!format.colours.empty()) format.colours.pop_back();
        } else {
            format.colours.push_back(fontColour(tag.attributes).value_or(format.colour()));
        }
        return TagKind::Format;
    }
    if (name == "br") return TagKind::Break;
    return TagKind::Unknown;
}

// Writes HTML whose elements follow a BodyFormat, opened just before the text they hold
// and always properly nested.
class HtmlWriter {
  public:
    explicit HtmlWriter(std::string& out) : out_(out) {}

    // Closes what the format no longer has (and what is nested inside it), then opens what
    // it has and is not open, bold, italic, underline, then the colour.
    void follow(const BodyFormat& format) {
        const Colour colour = format.colour();
        size_t keep = 0;
        while (keep < open_.size() && wanted(open_[keep], format.styles, colour)) ++keep;
        while (open_.size() > keep) closeTop();
        for (const StyleTag& style : kStyleTags) {
            if (!(format.styles & style.flag) || isOpen(style.flag)) continue;
            open_.push_back({style.flag, {}});
            out_ += '<';
            out_ += style.lower;
            out_ += '>';
        }
        if (!colour.isBlack() && !isOpen(kFontColour)) {
            open_.push_back({kFontColour, colour});
            appendFontTag(out_, colour);
        }
    }
    void closeAll() {
        while (!open_.empty()) closeTop();
    }

  private:
    struct Element {
        uint8_t flag;  // a style's, or kFontColour
        Colour colour;
    };
    static bool wanted(const Element& e, uint8_t styles, const Colour& colour) {
        if (e.flag == kFontColour) return !colour.isBlack() && e.colour == colour;
        return (styles & e.flag) != 0;
    }
    bool isOpen(uint8_t flag) const {
        for (const Element& e : open_) {
            if (e.flag == flag) return true;
        }
        return false;
    }
    void closeTop() {
        const uint8_t flag = open_.back().flag;
        open_.pop_back();
        if (flag == kFontColour) {
            out_ += "</font>";
            return;
        }
        for (const StyleTag& style : kStyleTags) {
            if (style.flag != flag) continue;
            out_ += "</";
            out_ += style.lower;
            out_ += '>';
        }
    }

    std::string& out_;
    std::vector<Element> open_;
};

// The text of a host body as it reads: the body is HTML, so "&amp;", "&lt;", "&gt;",
// "&quot;", "&apos;", "&#39;" and "&nbsp;" stand for their characters (in CP1250); any
// other "&" is the character itself.
std::string decodeEntities(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'},   {"&lt;", '<'},   {"&gt;", '>'},      {"&quot;", '"'},
        {"&apos;", '\''}, {"&#39;", '\''}, {"&nbsp;", '\xA0'},
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            bool matched = false;
            for (const auto& [name, ch] : kEntities) {
                if (text.substr(i, name.size()) == name) {
                    out += ch;
                    i += name.size() - 1;
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
        }
        out += text[i];
    }
    return out;
}

// sanitizeHtml, appending to `out`.
void appendSanitized(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + text.size() / 8);
    HtmlWriter writer(out);
    BodyFormat format;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '<') {
            if (const auto tag = readTag(text, i)) {
                switch (applyTag(*tag, format)) {
                    case TagKind::Format:
                        break;  // written with the next text
                    case TagKind::Break:
                        writer.follow(format);
                        out += "<br>";
                        break;
                    case TagKind::Unknown:
                        // Shown as the text it is, never as markup.
                        writer.follow(format);
                        appendEscaped(out, text.data() + i, tag->end - i);
                        break;
                }
                i = tag->end;
                continue;
            }
        }
        size_t next = text.find('<', i + 1);
        if (next == std::string_view::npos) next = text.size();
        writer.follow(format);
        const std::string run = decodeEntities(text.substr(i, next - i));
        appendEscaped(out, run.data(), run.size());
        i = next;
    }
    writer.closeAll();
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
    bool wrongPosition = false;
    while (auto entry = FormatEntry::read(formats, formatsLength, offset)) {
        // An entry that goes back is skipped whole: the text it would have cut is still
        // shown, and what is open is closed at the end. Noted once per message.
        if (entry->position < current) {
            if (!wrongPosition) environment.debugLog("ggToHtml - wrong position value");
            wrongPosition = true;
            continue;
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
    const std::string_view text(body);

    // HTML part: the escaped text and the tags written here, in the host's code page, then
    // in UTF-8 (all markup is ASCII, the same in both).
    {
        std::string html =
            "<span style=\"color:#000000; font-family:'MS Shell Dlg 2'; font-size:9pt; \">";
        appendSanitized(html, crlfToBr(body));
        html += "</span>";
        std::unique_ptr<char, decltype(&std::free)> utf8(gg_cp_to_utf8(html.c_str()), &std::free);
        if (!utf8) throw std::bad_alloc();
        html_ = utf8.get();
        html_ += '\0';
    }

    // Plain part and its entries: the text without any markup, a line break for each
    // "<br>", and an entry wherever the styles or the colour change. Positions are kept
    // whole while building and cut to 16 bits only when stored.
    struct Pending {
        size_t position;
        uint8_t font;
        Colour colour;
    };
    std::vector<Pending> entries{{0, kFontColour, Colour{}}};
    plain_.reserve(text.size() + 1);
    BodyFormat format;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '<') {
            if (const auto tag = readTag(text, i)) {
                const TagKind kind = applyTag(*tag, format);
                if (kind == TagKind::Break) plain_ += "\r\n";
                if (kind == TagKind::Format) {
                    const Pending now{plain_.size(),
                                      static_cast<uint8_t>(format.styles | kFontColour),
                                      format.colour()};
                    if (now.font != entries.back().font || now.colour != entries.back().colour) {
                        entries.push_back(now);
                    }
                }
                i = tag->end;
                continue;
            }
        }
        size_t next = text.find('<', i + 1);
        if (next == std::string_view::npos) next = text.size();
        plain_ += decodeEntities(text.substr(i, next - i));
        i = next;
    }
    // An entry at the very end of the plain text formats nothing. (An empty body keeps its
    // one initial entry.)
    const size_t end = text.empty() ? SIZE_MAX : plain_.size();
    plain_ += '\0';

    // Of several entries at one position only the last survives; the last entry survives
    // only when it does not sit at the end of the plain text. The block's 16-bit length
    // field holds at most kMaxEntries entries; formatting past that is dropped.
    formats_.reserve(kRichTextHeadSize + 6 * std::min(entries.size(), kMaxEntries));
    formats_.push_back(kRichTextBlockFlag);
    appendU16(formats_, 0);  // filled in below
    size_t surviving = 0;
    for (size_t k = 0; k < entries.size() && surviving < kMaxEntries; ++k) {
        const size_t next = k + 1 < entries.size() ? entries[k + 1].position : end;
        if (next == entries[k].position) continue;
        FormatEntry stored;
        stored.position = static_cast<uint16_t>(entries[k].position);
        stored.font = entries[k].font;
        stored.colour = entries[k].colour;
        stored.appendTo(formats_);
        ++surviving;
    }
    const size_t length = formats_.size() - kRichTextHeadSize;
    formats_[1] = static_cast<uint8_t>(length);
    formats_[2] = static_cast<uint8_t>(length >> 8);
}
