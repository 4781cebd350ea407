#include "contacts/contactbook_host.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <unordered_map>

#include "codecs/codecs.h"
#include "contacts/notify_list.h"
#include "host/action_visibility.h"
#include "host/columns.h"
#include "host/host.h"
#include "host/ui_ids.h"
#include "platform/clock.h"
#include "platform/ui.h"

namespace {

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using CText = std::unique_ptr<char, FreeDeleter>;

std::string trimBlanks(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// escapeXml, without a copy for the common text that needs no escaping.
std::string escaped(std::string&& text) {
    if (text.find_first_of("&<>") == std::string::npos) return std::move(text);
    return escapeXml(text);
}

HostParam param(const std::string& text) {
    return reinterpret_cast<HostParam>(text.c_str());
}

Group makeGroup(const Uuid::Guid& id, std::string escapedName, bool removable) {
    Group group;
    group.Id.value = id;
    group.Name.value = std::move(escapedName);
    group.IsRemovable.value = removable;
    return group;
}

std::filesystem::path pathOf(const std::string& utf8) {
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// The open and save dialogs of both file actions are set up alike.
std::optional<std::string> askForListFile(const Host& host, bool save) {
    plover::platform::FileDialogRequest request;
    request.save = save;
    request.title = "Wybierz plik z listą";
    request.filterName = "Pliki XML";
    request.filterPattern = "*.xml";
    request.initialName = "";
    request.owner = reinterpret_cast<void*>(host.send(HM_GET_OWNER_WINDOW, 0));
    request.multiSelect = true;
    return plover::platform::ui().fileDialog(request);
}

}  // namespace

namespace {

// What the contacts of a book are made from: the book with its groups, each group's id by
// name, and the identifiers' random source (groups first, then each contact in turn).
struct BookSource {
    ContactBook book;
    std::unordered_map<std::string, Uuid::Guid> groupIds;
    std::minstd_rand random;
};

void readGroups(const Host& host, BookSource& s) {
    const std::string groupText = host.hostText(hostcol::GROUPS);
    s.random.seed(static_cast<uint32_t>(plover::platform::nowSeconds()));
    ContactBook& book = s.book;
    std::minstd_rand& random = s.random;
    book.Groups.items.push_back(makeGroup(Uuid::Guid(), defaultGroupName(), false));
    // Names are the non-empty runs that end at a line feed, from the second character on.
    for (size_t pos = 1; pos < groupText.size();) {
        const size_t lf = groupText.find('\n', pos);
        if (lf == std::string::npos) break;
        if (lf > pos) {
            book.Groups.items.push_back(makeGroup(
                Uuid::Guid::random(random), escapeXml(groupText.substr(pos, lf - pos)), true));
        }
        pos = lf + 1;
    }
    // The first group of each (escaped) name.
    for (const Group& group : book.Groups.items)
        s.groupIds.emplace(group.Name.value, group.Id.value);
}

void readContact(const Host& host, int32_t row, BookSource& s, Contact& contact) {
    std::minstd_rand& random = s.random;
    const auto& groupIds = s.groupIds;
    const auto text = [&](int32_t column) { return host.contactText(row, column); };
    contact.Guid.value = Uuid::Guid::random(random);
    contact.GGNumber.value = host.contactUid(row);
    const std::string firstName = text(bookcol::FIRST_NAME);
    const std::string lastName = text(bookcol::LAST_NAME);
    std::string showName = text(contactcol::DISPLAY);
    if (showName.empty()) showName = trimBlanks(firstName + " " + lastName);
    if (showName.empty()) showName = contact.GGNumber.value;
    contact.ShowName.value = escaped(std::move(showName));

    contact.Groups.items.emplace_back(Uuid::Guid());
    const std::string groupName = text(bookcol::GROUP);
    if (!groupName.empty()) {
        const auto group = groupIds.find(escapeXml(groupName));
        if (group != groupIds.end()) contact.Groups.items.emplace_back(group->second);
    }
    contact.MobilePhone.value = escaped(text(bookcol::MOBILE_PHONE));
    contact.HomePhone.value = escaped(text(bookcol::HOME_PHONE));
    contact.Email.value = escaped(text(bookcol::EMAIL));
    contact.WwwAddress.value = escaped(text(bookcol::WWW));
    contact.FirstName.value = escapeXml(firstName);
    contact.LastName.value = escapeXml(lastName);
    contact.Gender.value = host.contactInt(row, bookcol::GENDER);
    contact.Birth.value = formatBirth(static_cast<uint32_t>(host.contactInt(row, bookcol::BIRTH)));
    contact.City.value = escaped(trimBlanks(text(bookcol::STREET) + " " + text(bookcol::CITY)));
    contact.Province.value = escaped(text(bookcol::PROVINCE));
    contact.Avatars.items.emplace_back("avatar-empty.gif");
    contact.CurrentAvatar.value = 0;

    const auto flags = static_cast<uint32_t>(host.contactInt(row, contactcol::FLAGS));
    contact.FlagBuddy.value = (flags & contactcol::FLAG_HIDDEN_FROM) != 0;
    contact.FlagNormal.value = (flags & contactcol::FLAG_IGNORED) == 0;
    contact.FlagIgnored.value = (flags & contactcol::FLAG_IGNORED) != 0;
}

}  // namespace

ContactBook buildContactBook(const Host& host, uint32_t network) {
    BookSource s;
    readGroups(host, s);
    const int32_t count = host.contactCount();
    for (int32_t row = 1; row < count; ++row) {
        if (static_cast<uint32_t>(host.contactInt(row, contactcol::NET)) != network) continue;
        // A conference is no contact of the list: its identifier names several.
        if (isConferenceRow(host, row)) continue;
        readContact(host, row, s, s.book.Contacts.items.emplace_back());
    }
    return std::move(s.book);
}

bool applyContactBook(const Host& host, const ContactBook& book, uint32_t network,
                      std::vector<int32_t>* created) {
    std::unordered_map<std::string, const Group*> groupById;  // the first group of each Id
    for (const Group& group : book.Groups.items) {
        groupById.emplace(group.Id.value.toString(), &group);
        if (group.Name.value != defaultGroupName()) {
            host.send(HM_ADD_GROUP, param(unescapeXml(group.Name.value)));
        }
    }

    for (const Contact& contact : book.Contacts.items) {
        const std::string& uid = contact.GGNumber.value;
        int32_t row = host.findContact(network, uid);
        if (row < 0) {
            row = static_cast<int32_t>(host.send(HM_ADD_CONTACT, network, param(uid)));
            // A host that could not create the row answers no row; writing the contact
            // into a row that does not exist would only hit someone else's cells.
            if (row < 0) continue;
            if (created) created->push_back(row);
        }
        const auto setText = [&](int32_t column, const std::string& value) {
            if (value.find('&') == std::string::npos) {
                host.setText(TABLE_CONTACTS, row, column, value);  // nothing to undo
            } else {
                host.setText(TABLE_CONTACTS, row, column, unescapeXml(value));
            }
        };
        setText(contactcol::DISPLAY, contact.ShowName.value);
        for (const GroupId& id : contact.Groups.items) {
            if (id.value.isZero()) continue;
            const auto group = groupById.find(id.value.toString());
            if (group != groupById.end()) setText(bookcol::GROUP, group->second->Name.value);
        }
        setText(bookcol::MOBILE_PHONE, contact.MobilePhone.value);
        setText(bookcol::HOME_PHONE, contact.HomePhone.value);
        setText(bookcol::EMAIL, contact.Email.value);
        setText(bookcol::WWW, contact.WwwAddress.value);
        setText(bookcol::FIRST_NAME, contact.FirstName.value);
        setText(bookcol::LAST_NAME, contact.LastName.value);
        host.setInt(TABLE_CONTACTS, row, bookcol::GENDER, contact.Gender.value);
        host.setInt(TABLE_CONTACTS, row, bookcol::BIRTH,
                    static_cast<int32_t>(parseBirth(contact.Birth.value)));
        setText(bookcol::CITY, contact.City.value);
        setText(bookcol::PROVINCE, contact.Province.value);

        if (contact.FlagIgnored.value) {
            host.send(HM_IGNORE, network, param(uid));
        } else if (host.send(HM_IS_IGNORED, network, param(uid)) != 0) {
            host.send(HM_UNIGNORE, network, param(uid));
        }
        if (contact.FlagBuddy.value) {
            const int32_t flags = host.contactInt(row, contactcol::FLAGS);
            host.setInt(TABLE_CONTACTS, row, contactcol::FLAGS,
                        flags | static_cast<int32_t>(contactcol::FLAG_HIDDEN_FROM));
        }
        host.send(HM_CONTACT_UPDATED, static_cast<HostParam>(row));
        host.send(HM_CONTACT_REFRESH, static_cast<HostParam>(row));
    }
    return true;
}

std::string contactBookText(const Host& host, uint32_t network) {
    // Each contact is read from the host and written at once (no model of every contact is
    // kept), into room for all of them, then converted straight into the answer: a large
    // book is not copied from buffer to buffer.
    BookSource s;
    readGroups(host, s);
    const int32_t count = host.contactCount();
    std::string cp1250;
    cp1250.reserve(256 + 128 * s.book.Groups.items.size() +
                   1024 * static_cast<size_t>(count > 0 ? count : 0));
    int32_t row = 1;
    s.book.writeXml(cp1250, [&](Contact& contact) {
        for (; row < count; ++row) {
            if (static_cast<uint32_t>(host.contactInt(row, contactcol::NET)) != network) continue;
            if (isConferenceRow(host, row)) continue;
            readContact(host, row++, s, contact);
            return true;
        }
        return false;
    });
    const auto* in = reinterpret_cast<const unsigned char*>(cp1250.data());
    size_t size = 0;
    for (size_t i = 0; i < cp1250.size(); ++i) {
        const uint16_t cp = in[i] < 0x80 ? in[i] : gg_cp1250_to_unicode(in[i]);
        size += cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3;
    }
    std::string utf8(size, '\0');
    char* out = utf8.data();
    for (size_t i = 0; i < cp1250.size(); ++i) {
        if (in[i] < 0x80) {
            *out++ = static_cast<char>(in[i]);
            continue;
        }
        const uint16_t cp = gg_cp1250_to_unicode(in[i]);
        if (cp < 0x800) {
            *out++ = static_cast<char>(0xC0 | (cp >> 6));
        } else {
            *out++ = static_cast<char>(0xE0 | (cp >> 12));
            *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        }
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return utf8;
}

bool importContactBookText(const Host& host, const char* bytes, uint32_t length, uint32_t network,
                           std::vector<int32_t>* created) {
    if (!bytes) return false;
    const size_t size = length == 0xFFFFFFFFu ? std::strlen(bytes) : length;
    // The converter reads "0 bytes" as "up to the terminator": an empty text is no list.
    if (size == 0) return false;
    CText text(gg_utf8_to_cp(bytes, size));
    if (!text) return false;
    ContactBook book;
    if (!book.fromXml(text.get())) return false;
    return applyContactBook(host, book, network, created);
}

bool importContactBookText(const Host& host, std::string&& bytes, uint32_t network,
                           std::vector<int32_t>* created) {
    std::string text = std::move(bytes);
    text.resize(gg_utf8_to_cp_in_place(text.data(), text.size()));
    // What the converter reads as "up to the terminator" is no list when empty.
    if (text.empty()) return false;
    ContactBook book;
    if (!book.fromXml(text)) return false;
    return applyContactBook(host, book, network, created);
}

void exportContactBookToFile(const Host& host) {
    const auto path = askForListFile(host, true);
    if (!path) return;
    const std::string text = contactBookText(host, kContactBookNetwork);
    std::string lines;
    lines.reserve(text.size());
    for (char c : text) {
        if (c == '\n') lines += '\r';
        lines += c;
    }
    std::ofstream out(pathOf(*path), std::ios::binary | std::ios::trunc);
    out.write(lines.data(), static_cast<std::streamsize>(lines.size()));
}

void importContactBookFromFile(const Host& host, std::vector<int32_t>* created) {
    const auto path = askForListFile(host, false);
    if (!path) return;
    std::ifstream in(pathOf(*path), std::ios::binary);
    if (!in) return;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.resize(std::strlen(bytes.c_str()));  // the text ends at its first zero byte
    try {
        if (importContactBookText(host, std::move(bytes), kContactBookNetwork, created)) {
            host.showInfo("Kontakty zaimportowano");
        }
    } catch (const std::exception& e) {
        host.showInfo(e.what());
    }
}

void ContactBookManager::declare(FeatureRoutes& routes) {
    routes.action(act::EXPORT_FILE, [this](Connection*, const ActionNotice& notice) {
        if (notice.code == ActionNotice::CODE_USED) exportContactBookToFile(copy_.host());
    });
    routes.action(act::IMPORT_FILE, [this](Connection* connection, const ActionNotice& notice) {
        if (notice.code != ActionNotice::CODE_USED) return;
        // The host tells no plug-in about rows a plug-in created: the running session
        // watches the new contacts from here.
        std::vector<int32_t> created;
        importContactBookFromFile(copy_.host(), &created);
        if (connection) watchNewContacts(*connection, created);
    });
}
