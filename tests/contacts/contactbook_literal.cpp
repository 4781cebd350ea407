/*
 * Reads a contact book from XML text by plain substring search, with no parser or tree, and also
 * renders a book as text and tests whether its contents meet the conditions for an exact round
 * trip. Reading narrows step by step: literalReadContactBook cuts out the root's content, readList
 * finds a list element, readItems peels off one item at a time, and a callback fills a struct from
 * that item's span through readSimple. Groups must be read before contacts, because the group
 * list's body is erased from the content in between. The rendering and the round-trip test only
 * inspect a finished book.
 */
#include "contactbook_literal.h"

#include <optional>

namespace {

using npos_t = std::string::size_type;
constexpr npos_t npos = std::string::npos;

// Offsets into the searched text, valid only until that text changes. For `<a x="1">v</a>`
// searched with attributes they are start 0, nameEnd 2, valueBegin 9, endTag 10 and end 14, so the
// attributes are the 6 characters from 2 and the value is the 1 character from 9.
struct Tag {
    size_t start, nameEnd, valueBegin, endTag, end;
};

// First start pattern (up to the next ">" when attributes are allowed) and first end
// pattern in the whole text; absent when either is missing or the end stands first.
std::optional<Tag> find(const std::string& text, const std::string& startPattern,
                        bool withAttributes, const std::string& endPattern) {
    const size_t start = text.find(startPattern);
    const size_t endTag = text.find(endPattern);
    if (start == npos || endTag == npos) return std::nullopt;
    size_t nameEnd = start + startPattern.size();
    size_t valueBegin = nameEnd;
    if (withAttributes) {
        const size_t gt = text.find('>', nameEnd);
        if (gt == npos) return std::nullopt;
        valueBegin = gt + 1;
    } else {
        // Stepping back onto the ">" makes attributeText compute a length of 0. For "<Group>" at
        // offset 0, nameEnd is 6 and valueBegin 7, giving 7 - 1 - 6 = 0; without the step the
        // unsigned subtraction would wrap around.
        nameEnd -= 1;  // the pattern ends with ">"
    }
    // Besides rejecting a misplaced end tag, this keeps the length in valueText from going below
    // zero. An empty element, where both offsets are equal, passes.
    if (endTag < valueBegin) return std::nullopt;
    return Tag{start, nameEnd, valueBegin, endTag, endTag + endPattern.size()};
}

std::optional<Tag> findElement(const std::string& text, const std::string& name) {
    return find(text, "<" + name, true, "</" + name + ">");
}

std::string attributeText(const std::string& text, const Tag& tag) {
    return text.substr(tag.nameEnd, tag.valueBegin - 1 - tag.nameEnd);
}
std::string valueText(const std::string& text, const Tag& tag) {
    return text.substr(tag.valueBegin, tag.endTag - tag.valueBegin);
}

// Value and attributes are reset before the search, so a missing element leaves the default value,
// no attributes and a false result. The parser is handed the field with the default already in it,
// and its outcome does not affect the result: true means only that the element was found.
template <typename T, typename Parse>
bool readSimple(const std::string& text, XmlProperty<T>& p, Parse parse) {
    p.value = p.defaultValue;
    p.attributes.clear();
    const auto tag = findElement(text, std::string(p.name));
    if (!tag) return false;
    xmlread::readAttributes(attributeText(text, *tag), p.attributes);
    parse(valueText(text, *tag), p.value);
    return true;
}

// With the property's flag set, an empty element counts as a failure just like a missing one,
// though its attributes have been stored by then.
bool readText(const std::string& text, XmlTextProperty& p) {
    const bool found = readSimple(text, p, [](const std::string& v, std::string& out) { out = v; });
    return found && !(p.flag && p.value.empty());
}
bool readBool(const std::string& text, XmlBoolProperty& p) {
    return readSimple(text, p, [](const std::string& v, bool& out) { xmlread::readBool(v, out); });
}
bool readInt(const std::string& text, XmlIntProperty& p) {
    return readSimple(text, p,
                      [](const std::string& v, int32_t& out) { xmlread::readInt(v, out); });
}
bool readGuid(const std::string& text, XmlGuidProperty& p) {
    return readSimple(text, p,
                      [](const std::string& v, Uuid::Guid& out) { out = Uuid::Guid::parse(v); });
}

// Erases each item from the list text and hands its span to `readItem` until one fails.
template <typename ReadItem>
void readItems(std::string listText, const std::string& startPattern, bool withAttributes,
               const std::string& endPattern, ReadItem readItem) {
    // The search restarts at the front each time, so progress depends on the erase below; listText
    // is a by-value copy for that reason. The three strings are copied out first because the erase
    // invalidates the tag's offsets.
    for (;;) {
        const auto tag = find(listText, startPattern, withAttributes, endPattern);
        if (!tag) return;
        const std::string span = listText.substr(tag->start, tag->end - tag->start);
        const std::string attributes = attributeText(listText, *tag);
        const std::string value = valueText(listText, *tag);
        listText.erase(tag->start, tag->end - tag->start);
        if (!readItem(span, attributes, value)) return;
    }
}

// Returns true once the list element exists, even if it holds no items or readItem stopped early;
// items stored before the stop stay. The callback must append to list.items itself, as this
// function only clears it.
template <typename List, typename ReadItem>
bool readList(const std::string& text, List& list, const std::string& startPattern,
              bool withAttributes, const std::string& endPattern, ReadItem readItem) {
    list.items.clear();
    list.attributes.clear();
    const auto tag = findElement(text, std::string(list.name));
    if (!tag) return false;
    xmlread::readAttributes(attributeText(text, *tag), list.attributes);
    readItems(text.substr(tag->valueBegin, tag->end - tag->valueBegin), startPattern,
              withAttributes, endPattern, readItem);
    return true;
}

// Id and Name decide whether the group is accepted. The two booleans are optional and fall back to
// their defaults, so their results are ignored.
bool readGroup(const std::string& span, Group& g) {
    if (!readGuid(span, g.Id)) return false;
    if (!readText(span, g.Name)) return false;
    readBool(span, g.IsExpanded);
    readBool(span, g.IsRemovable);
    return true;
}

// Fails when the Guid, GGNumber, ShowName or the Groups list is missing, or when a flagged text is
// empty. The contact may be half filled at that point, so the caller must drop it. Everything
// after the Groups check is optional.
bool readContact(const std::string& span, const std::string& attributes, Contact& c) {
    xmlread::readAttributes(attributes, c.attributes);
    if (!readGuid(span, c.Guid) || !readText(span, c.GGNumber) || !readText(span, c.ShowName)) {
        return false;
    }
    // An element with no ids inside still passes, since readList reports only that the list
    // element was found.
    const bool groups =
        readList(span, c.Groups, "<GroupId", true, "</GroupId>",
                 [&](const std::string&, const std::string& a, const std::string& v) {
                     GroupId id;
                     xmlread::readAttributes(a, id.attributes);
                     id.value = Uuid::Guid::parse(v);
                     c.Groups.items.push_back(id);
                     return true;
                 });
    if (!groups) return false;
    for (XmlTextProperty* p : {&c.MobilePhone, &c.HomePhone, &c.Email, &c.WwwAddress, &c.FirstName,
                               &c.LastName, &c.Birth, &c.City, &c.Province}) {
        readText(span, *p);
    }
    readInt(span, c.Gender);
    readInt(span, c.CurrentAvatar);
    readList(span, c.Avatars, "<URL", true, "</URL>",
             [&](const std::string&, const std::string& a, const std::string& v) {
                 URL url;
                 xmlread::readAttributes(a, url.attributes);
                 url.text = v;
                 c.Avatars.items.push_back(url);
                 return true;
             });
    for (XmlBoolProperty* p :
         {&c.UserActivatedInMG, &c.FlagBuddy, &c.FlagNormal, &c.FlagFriend, &c.FlagIgnored}) {
        readBool(span, *p);
    }
    return true;
}

void describeAttributes(std::string& out, const XmlAttributes& attributes) {
    for (const auto& [k, v] : attributes) out += " [" + k + "=" + v + "]";
}

// Strings are quoted so that an empty value stays visible; booleans go through std::to_string and
// appear as 1 or 0.
template <typename T>
void describe(std::string& out, const XmlProperty<T>& p) {
    out += "  " + std::string(p.name) + ": ";
    if constexpr (std::is_same_v<T, std::string>) {
        out += "'" + p.value + "'";
    } else if constexpr (std::is_same_v<T, Uuid::Guid>) {
        out += p.value.toString();
    } else {
        out += std::to_string(p.value);
    }
    describeAttributes(out, p.attributes);
    out += "\n";
}

// A "<" inside a value could be taken for the start of a tag by the substring search, so text
// containing one is refused.
bool clean(const std::string& text) {
    return text.find('<') == npos;
}
bool clean(const XmlAttributes& attributes) {
    for (const auto& [k, v] : attributes) {
        if (!clean(k) || !clean(v)) return false;
    }
    return true;
}
// Only string values need the character test; for the other types just the attributes are
// examined.
template <typename T>
bool clean(const XmlProperty<T>& p) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (!clean(p.value)) return false;
    }
    return clean(p.attributes);
}

}  // namespace

// The book is reset first, so nothing from an earlier read survives. A false result can still
// leave groups in it, when the contact list is the part that is missing.
bool literalReadContactBook(std::string_view input, ContactBook& book) {
    book = ContactBook();
    const std::string text(input);
    const size_t open = text.find("<ContactBook>");
    const size_t close = text.find("</ContactBook>");
    // 13 is the length of "<ContactBook>". The last test rejects an end tag standing before the
    // content, which would make the length below wrap around.
    if (open == npos || close == npos || close < open + 13) return false;
    std::string content = text.substr(open + 13, close - open - 13);

    // The pattern includes the ">", so only a bare start tag matches. If an attributed group comes
    // first, its end tag precedes the next bare "<Group>", find reports nothing and the list ends
    // there.
    const bool groups =
        readList(content, book.Groups, "<Group>", false, "</Group>",
                 [&](const std::string& span, const std::string&, const std::string&) {
                     Group g;
                     if (!readGroup(span, g)) return false;
                     book.Groups.items.push_back(g);
                     return true;
                 });
    if (!groups) return false;
    // Removes the group list's body and end tag so that the contact search cannot match anything
    // inside it; the opening tag stays. The unchecked dereference relies on readList having just
    // found the same element, so book.Groups.name has to be "Groups".
    const auto groupsTag = findElement(content, "Groups");
    content.erase(groupsTag->valueBegin, groupsTag->end - groupsTag->valueBegin);

    // A contact that fails to read ends the list but not the whole read: earlier contacts are kept
    // and the result is still true.
    return readList(
        content, book.Contacts, "<Contact", true, "</Contact>",
        [&](const std::string& span, const std::string& attributes, const std::string&) {
            Contact c;
            if (!readContact(span, attributes, c)) return false;
            book.Contacts.items.push_back(c);
            return true;
        });
}

// Fields come out in a fixed order with their attributes, whether or not they hold defaults. The
// flag and default value of a property are not printed.
std::string describeBook(const ContactBook& book) {
    std::string out = "Groups";
    describeAttributes(out, book.Groups.attributes);
    out += "\n";
    for (const Group& g : book.Groups.items) {
        out += " Group";
        describeAttributes(out, g.attributes);
        out += "\n";
        describe(out, g.Id);
        describe(out, g.Name);
        describe(out, g.IsExpanded);
        describe(out, g.IsRemovable);
    }
    out += "Contacts";
    describeAttributes(out, book.Contacts.attributes);
    out += "\n";
    for (const Contact& c : book.Contacts.items) {
        out += " Contact";
        describeAttributes(out, c.attributes);
        out += "\n";
        describe(out, c.Guid);
        for (const XmlTextProperty* p :
             {&c.GGNumber, &c.ShowName, &c.MobilePhone, &c.HomePhone, &c.Email, &c.WwwAddress,
              &c.FirstName, &c.LastName, &c.Birth, &c.City, &c.Province}) {
            describe(out, *p);
        }
        describe(out, c.Gender);
        describe(out, c.CurrentAvatar);
        out += "  Groups";
        describeAttributes(out, c.Groups.attributes);
        out += "\n";
        for (const GroupId& id : c.Groups.items) describe(out, id);
        out += "  Avatars";
        describeAttributes(out, c.Avatars.attributes);
        out += "\n";
        for (const URL& url : c.Avatars.items) {
            out += "   URL '" + url.text + "'";
            describeAttributes(out, url.attributes);
            out += "\n";
        }
        for (const XmlBoolProperty* p :
             {&c.UserActivatedInMG, &c.FlagBuddy, &c.FlagNormal, &c.FlagFriend, &c.FlagIgnored}) {
            describe(out, *p);
        }
    }
    return out;
}

// Judges only the book in memory; it neither writes nor reads XML. Both top-level lists need at
// least one item.
bool roundTripsExactly(const ContactBook& book) {
    if (book.Groups.items.empty() || book.Contacts.items.empty()) return false;
    if (!clean(book.Groups.attributes) || !clean(book.Contacts.attributes)) return false;
    for (const Group& g : book.Groups.items) {
        if (!clean(g.attributes) || !clean(g.Id) || !clean(g.Name) || !clean(g.IsExpanded) ||
            !clean(g.IsRemovable)) {
            return false;
        }
    }
    for (const Contact& c : book.Contacts.items) {
        if (!clean(c.attributes) || !clean(c.Guid) || !clean(c.Gender) || !clean(c.CurrentAvatar)) {
            return false;
        }
        for (const XmlTextProperty* p :
             {&c.GGNumber, &c.ShowName, &c.MobilePhone, &c.HomePhone, &c.Email, &c.WwwAddress,
              &c.FirstName, &c.LastName, &c.Birth, &c.City, &c.Province}) {
            if (!clean(*p)) return false;
        }
        for (const XmlBoolProperty* p :
             {&c.UserActivatedInMG, &c.FlagBuddy, &c.FlagNormal, &c.FlagFriend, &c.FlagIgnored}) {
            if (!clean(*p)) return false;
        }
        if (c.Groups.items.empty() || !clean(c.Groups.attributes)) return false;
        for (const GroupId& id : c.Groups.items) {
            if (!clean(id)) return false;
        }
        if (!clean(c.Avatars.attributes)) return false;
        // An absent list is read back by readList as no items and no attributes, so an empty
        // Avatars list is accepted only in that same state.
        if (c.Avatars.items.empty() && !c.Avatars.attributes.empty()) return false;
        for (const URL& url : c.Avatars.items) {
            if (!clean(url.text) || !clean(url.attributes)) return false;
            if (url.text.empty() && url.attributes.empty()) return false;
        }
    }
    return true;
}
