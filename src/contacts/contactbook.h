// The ContactBook document: the model of a contact list as it travels in XML files and on
// the network's server. All texts in the model are CP1250; texts that came from the host
// are stored escaped (escapeXml), except the account number.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "contacts/xml.h"

// "Pozostałe" in CP1250: the name of the default group, whose identifier is all zero.
const std::string& defaultGroupName();

// An identifier item of a contact's Groups list.
class GroupId : public XmlGuidProperty {
  public:
    static constexpr bool kExactStartTag = false;
    GroupId() : XmlGuidProperty("GroupId", {}, {}) {}
    explicit GroupId(const Uuid::Guid& id) : XmlGuidProperty("GroupId", id, {}) {}
    bool readItem(std::string_view span, const xmlread::Found& found) {
        return readFound(span, found);
    }
};

// An avatar address item of a contact's Avatars list; the address is the element's text.
class URL : public XmlElement {
  public:
    static constexpr bool kExactStartTag = false;
    URL() : XmlElement("URL") {}
    explicit URL(std::string address) : XmlElement("URL") { text = std::move(address); }
    bool readItem(std::string_view span, const xmlread::Found& found) {
        return readFound(span, found);
    }
};

class Group : public XmlElement {
  public:
    static constexpr bool kExactStartTag = true;  // "<Group>" with attributes is not found
    Group() : XmlElement("Group") {}

    XmlGuidProperty Id{"Id", {}, {}};
    XmlTextProperty Name{"Name", "", "", true};
    XmlBoolProperty IsExpanded{"IsExpanded", true, true};
    XmlBoolProperty IsRemovable{"IsRemovable", true, true};

    void writeXml(std::string& out) const override;
    // Reads the first "<Group>" ... "</Group>" of `text`.
    bool fromXml(std::string_view text) override;
    // Reads the group from its cut-out span: false when Id or Name fails; throws for a
    // malformed Id.
    bool readItem(std::string_view span, const xmlread::Found& found);
};

class Contact : public XmlElement {
  public:
    static constexpr bool kExactStartTag = false;
    Contact() : XmlElement("Contact") {}

    XmlGuidProperty Guid{"Guid", {}, {}};
    XmlTextProperty GGNumber{"GGNumber", "", "", true};
    XmlTextProperty ShowName{"ShowName", "", "", true};
    XmlTextProperty MobilePhone{"MobilePhone", "", ""};
    XmlTextProperty HomePhone{"HomePhone", "", ""};
    XmlTextProperty Email{"Email", "", ""};
    XmlTextProperty WwwAddress{"WwwAddress", "", ""};
    XmlTextProperty FirstName{"FirstName", "", ""};
    XmlTextProperty LastName{"LastName", "", ""};
    XmlIntProperty Gender{"Gender", 0, 0};
    XmlTextProperty Birth{"Birth", "", ""};
    XmlTextProperty City{"City", "", ""};
    XmlTextProperty Province{"Province", "", ""};
    XmlList<GroupId> Groups{"Groups", 1, -1};
    XmlIntProperty CurrentAvatar{"CurrentAvatar", 0, 0};
    XmlList<URL> Avatars{"Avatars", 0, 3};
    XmlBoolProperty UserActivatedInMG{"UserActivatedInMG", false, false};
    XmlBoolProperty FlagBuddy{"FlagBuddy", false, false};
    XmlBoolProperty FlagNormal{"FlagNormal", false, false};
    XmlBoolProperty FlagFriend{"FlagFriend", false, false};
    XmlBoolProperty FlagIgnored{"FlagIgnored", false, false};

    void writeXml(std::string& out) const override;
    // Reads the first "<Contact" ... "</Contact>" of `text`.
    bool fromXml(std::string_view text) override;
    // Reads the contact from its cut-out span: false when Guid, GGNumber, ShowName or the
    // Groups list fails (in that order); throws for a malformed identifier.
    bool readItem(std::string_view span, const xmlread::Found& found);
};

class ContactBook : public XmlElement {
  public:
    ContactBook() : XmlElement("ContactBook") {}

    XmlList<Group, std::deque<Group>> Groups{"Groups", 0, -1};
    XmlList<Contact, BlockList<Contact>> Contacts{"Contacts", 0, -1};

    // Writes nothing at all when either list is empty.
    void writeXml(std::string& out) const override;
    // The same text with the contacts `next` fills one at a time in place of
    // Contacts.items (which play no part): `next` answers false when it has none left. A
    // large book is written without a model of all its contacts.
    void writeXml(std::string& out, const std::function<bool(Contact&)>& next) const;
    // Reads a whole document. False when `text` is not a contact list (no "<ContactBook>"
    // and "</ContactBook>", or no Groups or Contacts list); the groups and contacts read
    // until an item failed are kept. Throws std::runtime_error with
    // Uuid::kBadUuidText for a malformed identifier.
    bool fromXml(std::string_view text) override;
    // Reads a whole document as fromXml(text) does, but hands each contact read to `each`
    // in turn, all read into one Contact, rather than keeping them: Contacts.items stays
    // empty. What a large book is imported with, keeping only what the host is given.
    bool fromXml(std::string_view text, const std::function<void(const Contact&)>& each);

  private:
    template <typename ReadContacts>
    bool read(std::string_view text, ReadContacts&& readContacts);
};

// Packed host date (year * 65536 + month * 256 + day) to the Birth text, "31 grudzień
// 1980" (CP1250). Empty outside 0x1000000..0xFFFFFFF; a month outside 1..12 is named as 1.
std::string formatBirth(uint32_t packed);
// The Birth text back to a packed date; 0 for an empty text or one that is not made of
// three blank-separated runs. An unknown month name gives month 0.
uint32_t parseBirth(std::string_view text);
