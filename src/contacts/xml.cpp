/*
 * Finds elements in a text by their tags, takes attributes and values out of the spans found, and
 * writes elements back by appending to the caller's string. Reading goes through positions: locate
 * or a ChildIndex gives a Found, whose offsets mean something only in the text that was searched,
 * and readFound uses it on that same text. CutText serves lists instead and changes its own state
 * with every cut. The readFound functions reset value and attributes first, so an absent element
 * ends up with its default. No reader or writer here calls escapeXml or unescapeXml; they handle
 * values exactly as they stand in the XML.
 */
#include "contacts/xml.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// Replaces every `from` by `to` in one pass from the start, continuing after the inserted
// text, so a replacement never re-reads its own output.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos;) {
        out.append(text, pos, hit - pos);
        out.append(to);
        // Moves past the match; `from` must hold at least one character, or the position would
        // never advance.
        pos = hit + from.size();
    }
    out.append(text, pos);
    return out;
}

// Narrower than isWhiteSpace on purpose of its use: attribute names lose spaces only, so a tab or
// line break stays part of the name.
bool isBlank(char c) {
    return c == ' ';
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string escapeXml(std::string_view text) {
    // The three passes never see each other's output ("&lt;" holds no "<" or ">"), so one
    // pass per character gives the same text.
    std::string out;
    // Room for some growth only; a text with many escapes still grows the string as needed.
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string unescapeXml(std::string_view text) {
    // Each of the three patterns begins with "&", so a text without one cannot change and is
    // copied once instead of three times.
    if (text.find('&') == std::string_view::npos) return std::string(text);
    return replaceAll(replaceAll(replaceAll(text, "&amp;", "&"), "&lt;", "<"), "&gt;", ">");
}

namespace xmlread {

namespace {

// Turns two search hits into a Found, or nothing. For `<Name a="1">Bob</Name>` start is 0, nameEnd
// 5, the ">" is at 11, valueBegin 12, endTag 15 and end 15 + 4 + 3 = 22, the 3 being "</" and ">".
std::optional<Found> complete(std::string_view text, size_t start, size_t nameSize, size_t endTag) {
    if (start == npos || endTag == npos) return std::nullopt;
    const size_t nameEnd = start + 1 + nameSize;
    const size_t gt = text.find('>', nameEnd);
    // An end tag right at gt + 1 is accepted and gives an empty value. An earlier one rejects the
    // element even if a matching end tag follows later, because only the first hit is considered.
    if (gt == npos || endTag < gt + 1) return std::nullopt;
    return Found{start, nameEnd, gt + 1, endTag, endTag + nameSize + 3};
}

}  // namespace

std::optional<Found> locate(std::string_view text, std::string_view name) {
    const std::string startPattern = "<" + std::string(name);
    const std::string endPattern = "</" + std::string(name) + ">";
    return complete(text, text.find(startPattern), name.size(), text.find(endPattern));
}

// Jumps from one "<" to the next and compares what follows with the names still missing, stopping
// early once every start and end is known. Names beyond kMaxNames are not indexed, and find
// answers nothing for them.
ChildIndex::ChildIndex(std::string_view text, const std::string_view* names, size_t count)
    : text_(text), names_(names), count_(count < kMaxNames ? count : kMaxNames) {
    for (size_t i = 0; i < count_; ++i) starts_[i] = ends_[i] = npos;
    size_t missingStarts = count_;
    size_t missingEnds = count_;
    const char* const begin = text.data();
    const size_t size = text.size();
    for (size_t pos = 0; pos < size && (missingStarts || missingEnds);) {
        const void* hit = std::memchr(begin + pos, '<', size - pos);
        if (!hit) break;
        const size_t at = static_cast<const char*>(hit) - begin;
        pos = at + 1;
        if (at + 1 < size && begin[at + 1] == '/') {
            const std::string_view after = text.substr(at + 2);
            // Guards the after[0] below when the text ends right after "</".
            if (after.empty()) continue;
            for (size_t i = 0; i < count_; ++i) {
                const std::string_view name = names_[i];
                // Only the first end tag of a name is recorded. The size test must precede the
                // look at after[name.size()], which would otherwise read past the view.
                if (ends_[i] == npos && after[0] == name[0] && after.size() > name.size() &&
                    after[name.size()] == '>' && after.starts_with(name)) {
                    ends_[i] = at;
                    --missingEnds;
                }
            }
        } else {
            const std::string_view after = text.substr(at + 1);
            if (after.empty()) continue;
            for (size_t i = 0; i < count_; ++i) {
                // No character is required after the name, so one tag can serve several names:
                // "<Items>" is recorded for "Item" as well as for "Items". The loop therefore goes
                // on after a hit.
                if (starts_[i] == npos && after[0] == names_[i][0] &&
                    after.starts_with(names_[i])) {
                    starts_[i] = at;
                    --missingStarts;
                }
            }
        }
    }
}

std::optional<Found> ChildIndex::find(size_t nameIndex) const {
    if (nameIndex >= count_) return std::nullopt;
    return complete(text_, starts_[nameIndex], names_[nameIndex].size(), ends_[nameIndex]);
}

size_t CutText::find(std::string_view pattern) const {
    // A match may begin in the kept text and end in the rest; the earliest one wins.
    const size_t kept = kept_.size();
    // At least one character of the pattern must lie in the rest, hence size - 1. With "a<ite"
    // kept and "m>x" as the rest, "<item>" matches at k = 4 and the answer is 5 - 4 = 1, an offset
    // into the two texts joined.
    const size_t longest = pattern.size() - 1 < kept ? pattern.size() - 1 : kept;
    // The longest overlap begins earliest, so counting down returns the first match.
    for (size_t k = longest; k >= 1; --k) {
        if (std::string_view(kept_).substr(kept - k) == pattern.substr(0, k) &&
            rest_.substr(0, pattern.size() - k) == pattern.substr(k)) {
            return kept - k;
        }
    }
    const size_t hit = rest_.find(pattern);
    return hit == npos ? npos : kept + hit;
}

// Works on offsets into the kept text joined to the rest, and changes neither until both tags have
// been found, so a false answer leaves the state as it was.
bool CutText::next(std::string_view startPattern, bool attributes, std::string_view endPattern,
                   std::string_view& span, Found& found) {
    const size_t kept = kept_.size();
    const size_t start = find(startPattern);
    if (start == npos) return false;
    // The kept text holds no complete start pattern, so the pattern ends in the rest.
    const size_t nameEnd = start + startPattern.size();
    size_t valueBegin = nameEnd;
    if (attributes) {
        const size_t gt = rest_.find('>', nameEnd - kept);
        if (gt == npos) return false;
        valueBegin = kept + gt + 1;
    }
    const size_t endTag = find(endPattern);
    if (endTag == npos || endTag < valueBegin) return false;
    // The end tag lies at or after valueBegin, which is past the kept text, so end - kept below
    // cannot underflow.
    const size_t end = endTag + endPattern.size();

    if (start >= kept) {
        span = rest_.substr(start - kept, end - start);
    } else {
        // The item straddles the join, so it has no contiguous source and is put together in
        // spanCopy_. This must happen before kept_ is shortened below.
        spanCopy_.assign(kept_, start);
        spanCopy_.append(rest_.substr(0, end - kept));
        span = spanCopy_;
    }
    // Positions relative to the span; without attributes the name includes its ">".
    found.start = 0;
    found.nameEnd = attributes ? nameEnd - start : nameEnd - start - 1;
    found.valueBegin = valueBegin - start;
    found.endTag = endTag - start;
    found.end = end - start;

    if (start >= kept) {
        // The text skipped before the item joins the kept text. The span views the caller's text
        // here, so growing kept_ does not disturb it.
        kept_.append(rest_.substr(0, start - kept));
    } else {
        kept_.resize(start);
    }
    rest_ = rest_.substr(end - kept);
    return true;
}

// Adds to `out` without clearing it; a name that occurs twice keeps its last value.
void readAttributes(std::string_view text, XmlAttributes& out) {
    for (;;) {
        const size_t pair = text.find("=\"");
        if (pair == npos) return;
        const std::string_view name = trimBlanks(text.substr(0, pair));
        text.remove_prefix(pair + 2);
        const size_t quote = text.find('"');
        const std::string_view value = text.substr(0, quote);
        // The views are not null-terminated, so their lengths are passed as precisions.
        std::printf("ATTRR: %.*s %.*s\n", static_cast<int>(name.size()), name.data(),
                    static_cast<int>(value.size()), value.data());
        out[std::string(name)] = std::string(value);
        // Without a closing quote the value is everything left, which has been stored by now, and
        // nothing remains to read.
        if (quote == npos) return;
        text.remove_prefix(quote + 1);
    }
}

void writeStartTag(std::string& out, std::string_view name, const XmlAttributes& attributes) {
    out += '<';
    out += name;
    for (const auto& [key, value] : attributes) {
        out += ' ';
        out += key;
        out += "=\"";
        out += value;
        out += '"';
    }
    out += '>';
}

void writeEndTag(std::string& out, std::string_view name) {
    out += "</";
    out += name;
    out += '>';
}

// Case matters and no white space is skipped: "True" or " 1" leaves the value alone.
void readBool(std::string_view text, bool& value) {
    if (text.size() <= 1) {
        if (text == "0") value = false;
        if (text == "1") value = true;
    } else if (text == "true") {
        value = true;
    } else if (text == "false") {
        value = false;
    }
}

// Skips what std::from_chars does not accept itself: leading white space and one "+" before a
// digit. Reading stops at the first non-digit, so " +42x" gives 42, while "3000000000" is out of
// range and leaves the value untouched.
void readInt(std::string_view text, int32_t& value) {
    size_t pos = 0;
    while (pos < text.size() && isWhiteSpace(text[pos])) ++pos;
    text.remove_prefix(pos);
    if (text.size() > 1 && text[0] == '+' && text[1] >= '0' && text[1] <= '9') {
        text.remove_prefix(1);
    }
    int32_t parsed = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (result.ec == std::errc()) value = parsed;
}

}  // namespace xmlread

void XmlElement::writeXml(std::string& out) const {
    if (text.empty() && attributes.empty()) return;
    xmlread::writeStartTag(out, name, attributes);
    out += text;
    xmlread::writeEndTag(out, name);
}

bool XmlElement::readFound(std::string_view source, const std::optional<xmlread::Found>& found) {
    text = defaultText;
    attributes.clear();
    if (!found) return false;
    xmlread::readAttributes(found->attributes(source), attributes);
    // An element that is present but empty replaces the default text with an empty one; the
    // default stands only for an absent element.
    text.assign(found->value(source));
    return !(required && text.empty());
}

namespace {

// Shared frame of the four writers: the caller decides whether the element is left out, and
// `writeValue` appends the value straight into `out` between the tags.
template <typename T, typename WriteValue>
void writeSimple(std::string& out, const XmlProperty<T>& property, bool leftOut,
                 WriteValue writeValue) {
    if (leftOut) return;
    xmlread::writeStartTag(out, property.name, property.attributes);
    writeValue();
    xmlread::writeEndTag(out, property.name);
}

}  // namespace

template <>
void XmlProperty<std::string>::writeXml(std::string& out) const {
    // Unlike the other types, text is left out by emptiness alone; neither the default nor the
    // flag is consulted.
    writeSimple(out, *this, value.empty() && attributes.empty(), [&] { out += value; });
}

template <>
void XmlProperty<bool>::writeXml(std::string& out) const {
    writeSimple(out, *this, !flag && value == defaultValue && attributes.empty(),
                [&] { out += value ? "true" : "false"; });
}

template <>
void XmlProperty<int32_t>::writeXml(std::string& out) const {
    writeSimple(out, *this, !flag && value == defaultValue && attributes.empty(), [&] {
        // The longest value, -2147483648, takes 11 characters, so the conversion cannot run out of
        // room and its error code needs no check.
        char digits[16];
        const auto result = std::to_chars(digits, digits + sizeof digits, value);
        out.append(digits, result.ptr);
    });
}

template <>
void XmlProperty<Uuid::Guid>::writeXml(std::string& out) const {
    writeSimple(out, *this, !flag && value == defaultValue && attributes.empty(),
                [&] { value.appendTo(out); });
}

template <>
bool XmlProperty<std::string>::readFound(std::string_view text,
                                         const std::optional<xmlread::Found>& found) {
    value = defaultValue;
    attributes.clear();
    if (!found) return false;
    xmlread::readAttributes(found->attributes(text), attributes);
    value.assign(found->value(text));  // an item read again keeps its room
    return !(flag && value.empty());
}

template <>
bool XmlProperty<bool>::readFound(std::string_view text,
                                  const std::optional<xmlread::Found>& found) {
    value = defaultValue;
    attributes.clear();
    if (!found) return false;
    xmlread::readAttributes(found->attributes(text), attributes);
    // Text that is not a boolean leaves the default set above, and the element still counts as
    // read.
    xmlread::readBool(found->value(text), value);
    return true;
}

template <>
bool XmlProperty<int32_t>::readFound(std::string_view text,
                                     const std::optional<xmlread::Found>& found) {
    value = defaultValue;
    attributes.clear();
    if (!found) return false;
    xmlread::readAttributes(found->attributes(text), attributes);
    xmlread::readInt(found->value(text), value);
    return true;
}

template <>
bool XmlProperty<Uuid::Guid>::readFound(std::string_view text,
                                        const std::optional<xmlread::Found>& found) {
    value = defaultValue;
    attributes.clear();
    if (!found) return false;
    xmlread::readAttributes(found->attributes(text), attributes);
    // May throw, also for an empty element; the value is then still the default, but the
    // attributes have already been replaced.
    value = Uuid::Guid::parse(found->value(text));
    return true;
}
