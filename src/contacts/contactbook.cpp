/*
 * Converts a contact book between its XML text and the Group, Contact and ContactBook models, and
 * a packed birth date to and from its text. Writing appends each element's start tag, children and
 * end tag to one output string. Reading goes the other way: ContactBook::read cuts the document
 * into its Groups and Contacts lists, and each item's readItem() indexes the children of its span
 * once and then picks them by enum position. The groups are read in full before the first contact,
 * which lets a caller that receives contacts one by one look up their groups at once.
 */
#include "contacts/contactbook.h"

#include <array>
#include <cstdlib>

#include "host/host.h"

namespace {

// Converted on the first call and then shared. formatBirth() and parseBirth() use the same table,
// so a name written by one is matched byte for byte by the other.
const std::array<std::string, 12>& monthNames() {
    static const std::array<std::string, 12> names = {
        toHost("styczeń"),  toHost("luty"),        toHost("marzec"),   toHost("kwiecień"),
        toHost("maj"),      toHost("czerwiec"),    toHost("lipiec"),   toHost("sierpień"),
        toHost("wrzesień"), toHost("październik"), toHost("listopad"), toHost("grudzień"),
    };
    return names;
}

// Children of a group and of a contact in the order in which they are written.
constexpr std::string_view kGroupChildren[] = {"Id", "Name", "IsExpanded", "IsRemovable"};
// Each enumerator is the position of its name in kGroupChildren, and readItem() passes it to
// ChildIndex::find().
enum GroupChild { kId, kName, kIsExpanded, kIsRemovable, kGroupChildCount };

constexpr std::string_view kContactChildren[] = {
    "Guid",
    "GGNumber",
    "ShowName",
    "MobilePhone",
    "HomePhone",
    "Email",
    "WwwAddress",
    "FirstName",
    "LastName",
    "Gender",
    "Birth",
    "City",
    "Province",
    "Groups",
    "CurrentAvatar",
    "Avatars",
    "UserActivatedInMG",
    "FlagBuddy",
    "FlagNormal",
    "FlagFriend",
    "FlagIgnored",
};
// Must follow the order of kContactChildren: a name moved in only one of the two would make
// readItem() fill a property from another child's element.
enum ContactChild {
    kGuid,
    kGGNumber,
    kShowName,
    kMobilePhone,
    kHomePhone,
    kEmail,
    kWwwAddress,
    kFirstName,
    kLastName,
    kGender,
    kBirth,
    kCity,
    kProvince,
    kGroups,
    kCurrentAvatar,
    kAvatars,
    kUserActivatedInMG,
    kFlagBuddy,
    kFlagNormal,
    kFlagFriend,
    kFlagIgnored,
    kContactChildCount,
};
// These catch a name added to just one of the two lists, but not two entries that changed places.
static_assert(std::size(kContactChildren) == kContactChildCount);
static_assert(std::size(kGroupChildren) == kGroupChildCount);

// Reads the first item of `text` the way a list does, for the items' own fromXml().
template <typename Item>
bool readFirstItem(Item& item, std::string_view text) {
    // An item with an exact start tag is searched as "<Group>", others by the prefix "<Contact",
    // which leaves room for attributes; next() is told which of the two it was given.
    std::string startPattern = "<" + std::string(item.name);
    if (Item::kExactStartTag) startPattern += '>';
    xmlread::CutText cut(text);
    std::string_view span;
    xmlread::Found found;
    if (!cut.next(startPattern, !Item::kExactStartTag, "</" + std::string(item.name) + ">", span,
                  found)) {
        return false;
    }
    return item.readItem(span, found);
}

// Leaves the element open: the caller appends the children and then the end tag.
void writeOpen(std::string& out, const XmlElement& element) {
    xmlread::writeStartTag(out, element.name, element.attributes);
    out += element.text;
}

}  // namespace

const std::string& defaultGroupName() {
    static const std::string name = toHost("Pozostałe");
    return name;
}

void Group::writeXml(std::string& out) const {
    writeOpen(out, *this);
    Id.writeXml(out);
    Name.writeXml(out);
    IsExpanded.writeXml(out);
    IsRemovable.writeXml(out);
    xmlread::writeEndTag(out, name);
}

bool Group::fromXml(std::string_view text) {
    return readFirstItem(*this, text);
}

bool Group::readItem(std::string_view span, const xmlread::Found& found) {
    // An item may be read into more than once, so attributes of an earlier read must not remain.
    attributes.clear();
    xmlread::readAttributes(found.attributes(span), attributes);
    const xmlread::ChildIndex children(span, kGroupChildren, kGroupChildCount);
    // Id and Name decide whether the group is accepted; the results of the two flags below are
    // ignored on purpose, as a group can do without them.
    if (!Id.readFound(span, children.find(kId))) return false;
    if (!Name.readFound(span, children.find(kName))) return false;
    IsExpanded.readFound(span, children.find(kIsExpanded));
    IsRemovable.readFound(span, children.find(kIsRemovable));
    return true;
}

void Contact::writeXml(std::string& out) const {
    writeOpen(out, *this);
    Guid.writeXml(out);
    GGNumber.writeXml(out);
    ShowName.writeXml(out);
    MobilePhone.writeXml(out);
    HomePhone.writeXml(out);
    Email.writeXml(out);
    WwwAddress.writeXml(out);
    FirstName.writeXml(out);
    LastName.writeXml(out);
    Gender.writeXml(out);
    Birth.writeXml(out);
    City.writeXml(out);
    Province.writeXml(out);
    Groups.writeXml(out);
    CurrentAvatar.writeXml(out);
    Avatars.writeXml(out);
    UserActivatedInMG.writeXml(out);
    FlagBuddy.writeXml(out);
    FlagNormal.writeXml(out);
    FlagFriend.writeXml(out);
    FlagIgnored.writeXml(out);
    xmlread::writeEndTag(out, name);
}

bool Contact::fromXml(std::string_view text) {
    return readFirstItem(*this, text);
}

bool Contact::readItem(std::string_view span, const xmlread::Found& found) {
    attributes.clear();
    xmlread::readAttributes(found.attributes(span), attributes);
    const xmlread::ChildIndex children(span, kContactChildren, kContactChildCount);
    // The four required children come first, so a contact that lacks one is given up before its
    // optional children are read. After a false return the contact is only partly filled.
    if (!Guid.readFound(span, children.find(kGuid))) return false;
    if (!GGNumber.readFound(span, children.find(kGGNumber))) return false;
    if (!ShowName.readFound(span, children.find(kShowName))) return false;
    if (!Groups.readFound(span, children.find(kGroups))) return false;
    MobilePhone.readFound(span, children.find(kMobilePhone));
    HomePhone.readFound(span, children.find(kHomePhone));
    Email.readFound(span, children.find(kEmail));
    WwwAddress.readFound(span, children.find(kWwwAddress));
    FirstName.readFound(span, children.find(kFirstName));
    LastName.readFound(span, children.find(kLastName));
    Gender.readFound(span, children.find(kGender));
    Birth.readFound(span, children.find(kBirth));
    City.readFound(span, children.find(kCity));
    Province.readFound(span, children.find(kProvince));
    CurrentAvatar.readFound(span, children.find(kCurrentAvatar));
    Avatars.readFound(span, children.find(kAvatars));
    UserActivatedInMG.readFound(span, children.find(kUserActivatedInMG));
    FlagBuddy.readFound(span, children.find(kFlagBuddy));
    FlagNormal.readFound(span, children.find(kFlagNormal));
    FlagFriend.readFound(span, children.find(kFlagFriend));
    FlagIgnored.readFound(span, children.find(kFlagIgnored));
    return true;
}

void ContactBook::writeXml(std::string& out) const {
    if (Groups.items.empty() || Contacts.items.empty()) return;
    writeOpen(out, *this);
    Groups.writeXml(out);
    Contacts.writeXml(out);
    xmlread::writeEndTag(out, name);
}

// Only ever appends to `out` and keeps no position in it, so `next` may take away and clear what
// has been written so far. contactBookText() relies on this to convert the book piece by piece.
void ContactBook::writeXml(std::string& out, const std::function<bool(Contact&)>& next) const {
    if (Groups.items.empty()) return;
    Contact first;
    // The first contact is fetched before anything is written, so a book without contacts leaves
    // `out` unchanged, as the other overload does.
    if (!next(first)) return;
    writeOpen(out, *this);
    Groups.writeXml(out);
    xmlread::writeStartTag(out, Contacts.name, Contacts.attributes);
    first.writeXml(out);
    for (;;) {
        // A new Contact for each call: a callback that appends to the Groups or Avatars list would
        // otherwise add to the previous contact's items.
        Contact contact;
        if (!next(contact)) break;
        contact.writeXml(out);
    }
    xmlread::writeEndTag(out, Contacts.name);
    xmlread::writeEndTag(out, name);
}

bool ContactBook::fromXml(std::string_view text) {
    return read(text, [&](std::string_view listText) { Contacts.readItems(listText); });
}

bool ContactBook::fromXml(std::string_view text, const std::function<void(const Contact&)>& each) {
    // One Contact serves the whole list, so `each` must copy what it wants to keep. Contacts
    // already handed over are not taken back when a later identifier throws.
    Contact contact;
    return read(text, [&](std::string_view listText) {
        decltype(Contacts)::readEach(listText, contact, each);
    });
}

// The common part of both fromXml() overloads, which differ only in what `readContacts` does with
// the text of the Contacts list.
template <typename ReadContacts>
bool ContactBook::read(std::string_view text, ReadContacts&& readContacts) {
    using xmlread::npos;
    // Cleared before any check, so a text that is refused leaves an empty book rather than the
    // previous one.
    Groups.items.clear();
    Groups.attributes.clear();
    Contacts.items.clear();
    Contacts.attributes.clear();
    attributes.clear();

    static constexpr std::string_view kOpen = "<ContactBook>";
    const size_t open = text.find(kOpen);
    const size_t close = text.find("</ContactBook>");
    // Also refuses an end tag that stands before the start tag, which would make the length below
    // wrap around.
    if (open == npos || close == npos || close < open + kOpen.size()) return false;
    const std::string_view content = text.substr(open + kOpen.size(), close - open - kOpen.size());

    const auto groups = xmlread::locate(content, Groups.name);
    if (!Groups.readFound(content, groups)) return false;

    // The Groups list's items and end tag are erased from the content before the contacts
    // are looked for; its start tag stays. The remaining content is `before` + `after`.
    // `before` ends with the ">" of that start tag, so neither "<Contacts" nor
    // "</Contacts>" can form across the join.
    const std::string_view before = content.substr(0, groups->valueBegin);
    const std::string_view after = content.substr(groups->end);
    // Answers positions as if `before` and `after` were one string: with 40 characters in
    // `before`, a hit at 5 in `after` is 45.
    const auto find = [&](std::string_view pattern) {
        const size_t inBefore = before.find(pattern);
        if (inBefore != npos) return inBefore;
        const size_t inAfter = after.find(pattern);
        return inAfter == npos ? npos : before.size() + inAfter;
    };
    static constexpr std::string_view kContactsOpen = "<Contacts";
    const size_t start = find(kContactsOpen);
    const size_t endTag = find("</Contacts>");
    if (start == npos || endTag == npos) return false;
    const size_t nameEnd = start + kContactsOpen.size();
    size_t gt;
    if (nameEnd <= before.size()) {
        gt = before.find('>', nameEnd);  // `before` ends with ">"
    } else {
        gt = after.find('>', nameEnd - before.size());
        if (gt == npos) return false;
        gt += before.size();
    }
    // The list's end tag must follow its start tag; otherwise the body piece would have its end
    // before its beginning.
    if (endTag < gt + 1) return false;
    const size_t end = endTag + std::string_view("</Contacts>").size();

    // Cuts a range given in joined positions. A range within one part is a view without a copy;
    // only one that spans the join is put together in `copy`, which must outlive the returned
    // view.
    const auto piece = [&](size_t from, size_t to, std::string& copy) -> std::string_view {
        if (to <= before.size()) return before.substr(from, to - from);
        if (from >= before.size()) return after.substr(from - before.size(), to - from);
        copy.assign(before.substr(from));
        copy.append(after.substr(0, to - before.size()));
        return copy;
    };
    std::string attributeCopy;
    std::string bodyCopy;
    xmlread::readAttributes(piece(nameEnd, gt, attributeCopy), Contacts.attributes);
    // The body includes the "</Contacts>" tag. Both callers drop the list reader's result, so a
    // contact that fails ends the list but not the read.
    readContacts(piece(gt + 1, end, bodyCopy));
    return true;
}

std::string formatBirth(uint32_t packed) {
    // The accepted range covers the years 256 to 4095. The day is not checked and is written as it
    // stands.
    if (packed < 0x1000000 || packed > 0xFFFFFFF) return {};
    // For example 0x7BC0C1F gives year 0x7BC = 1980, month 0x0C = 12 and day 0x1F = 31.
    const uint32_t year = packed / 65536;
    uint32_t month = (packed / 256) % 256;
    const uint32_t day = packed % 256;
    if (month < 1 || month > 12) month = 1;
    return std::to_string(day) + " " + monthNames()[month - 1] + " " + std::to_string(year);
}

namespace {

// Leading decimal digits, with an optional sign, as a stream would read them; 0 when the
// text does not begin with a number.
int64_t leadingNumber(std::string_view text) {
    size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
    int64_t value = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        value = value * 10 + (text[pos] - '0');
        // Checked after every digit, so `value` cannot overflow however long the run is; a number
        // above 32 bits counts as 0.
        if (value > 0xFFFFFFFFLL) return 0;
    }
    return negative ? -value : value;
}

}  // namespace

uint32_t parseBirth(std::string_view text) {
    std::string_view runs[4];
    size_t count = 0;
    for (size_t pos = 0; pos < text.size();) {
        if (text[pos] == ' ') {
            ++pos;
            continue;
        }
        const size_t blank = text.find(' ', pos);
        const size_t end = blank == std::string_view::npos ? text.size() : blank;
        // There is room for four runs, so a fourth can be stored and then refused by the count
        // below; a fifth must stop here, before it is written past the array.
        if (count == 4) return 0;
        runs[count++] = text.substr(pos, end - pos);
        pos = end;
    }
    if (count != 3) return 0;
    uint32_t month = 0;
    const auto& names = monthNames();
    for (size_t i = 0; i < names.size(); ++i) {
        if (runs[1] == names[i]) {
            month = static_cast<uint32_t>(i + 1);
            break;
        }
    }
    const auto day = static_cast<uint32_t>(leadingNumber(runs[0]));
    const auto year = static_cast<uint32_t>(leadingNumber(runs[2]));
    // "31 grudzień 1980" gives 1980 * 65536 + 12 * 256 + 31 = 129764383, which formatBirth() turns
    // back into the same text. The remainders keep day and month within their own bytes, so a day
    // of 300 becomes 44 instead of changing the month.
    return year * 65536u + (month % 256u) * 256u + (day % 256u);
}
