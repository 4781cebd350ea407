#include "contacts/contactbook_host.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codecs/codecs.h"
#include "contacts/notify_list.h"
#include "host/action_visibility.h"
#include "host/columns.h"
#include "host/host.h"
#include "host/ui_ids.h"
#include "platform/clock.h"
#include "platform/ui.h"

namespace {

// gg_utf8_to_cp returns memory from malloc, so it has to go back through free and not delete.
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using CText = std::unique_ptr<char, FreeDeleter>;

// Strips blanks only, not tabs or line ends; a text made of blanks alone becomes empty.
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

// Passes the string's own buffer, so the string must live until the call returns. A temporary
// built within the same send expression does.
HostParam param(const std::string& text) {
    return reinterpret_cast<HostParam>(text.c_str());
}

// The name must already be escaped, since it goes into the model unchanged.
Group makeGroup(const Uuid::Guid& id, std::string escapedName, bool removable) {
    Group group;
    group.Id.value = id;
    group.Name.value = std::move(escapedName);
    group.IsRemovable.value = removable;
    return group;
}

// The char8_t string tells std::filesystem that the bytes are UTF-8; a plain char string would be
// read in the platform's narrow encoding.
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

namespace {

// One contact as it is written into the host: its texts as the book holds them (escaped,
// but the account number) and the groups its identifiers name, in their order.
struct ContactCells {
    std::string_view uid;
    std::string_view showName;
    std::string_view mobilePhone;
    std::string_view homePhone;
    std::string_view email;
    std::string_view www;
    std::string_view firstName;
    std::string_view lastName;
    std::string_view city;
    std::string_view province;
    int32_t gender = 0;
    int32_t birth = 0;
    bool ignored = false;
    bool buddy = false;
    const Group* const* groups = nullptr;
    size_t groupCount = 0;
};

struct GuidHash {
    size_t operator()(const Uuid::Guid& id) const {
        uint64_t a;
        uint64_t b;
        std::memcpy(&a, id.bytes.data(), 8);
        std::memcpy(&b, id.bytes.data() + 8, 8);
        return static_cast<size_t>(a * 0x9E3779B97F4A7C15ull ^ b);
    }
};

// The book's groups as the contacts name them: the first group of each identifier.
class GroupsById {
  public:
    explicit GroupsById(const ContactBook& book) {
        for (const Group& group : book.Groups.items) byId_.emplace(group.Id.value, &group);
    }
    // Appends the groups `contact` names, in order; the zero identifier names none.
    void named(const Contact& contact, std::vector<const Group*>& out) const {
        for (const GroupId& id : contact.Groups.items) {
            if (id.value.isZero()) continue;
            const auto group = byId_.find(id.value);
            if (group != byId_.end()) out.push_back(group->second);
        }
    }

  private:
    std::unordered_map<Uuid::Guid, const Group*, GuidHash> byId_;
};

// Every group's name but the default group's, in the book's order.
void addGroups(const Host& host, const ContactBook& book) {
    for (const Group& group : book.Groups.items) {
        if (group.Name.value != defaultGroupName()) {
            host.send(HM_ADD_GROUP, param(unescapeXml(group.Name.value)));
        }
    }
}

// Texts handed to the host: a NUL-terminated copy in reused room.
class CellWriter {
  public:
    CellWriter(const Host& host, uint32_t network) : host_(host), network_(network) {}

    void write(const ContactCells& c, std::vector<int32_t>* created) {
        const std::string& uid = hold(uid_, c.uid);
        int32_t row = host_.findContact(network_, uid);
        if (row < 0) {
            row = static_cast<int32_t>(host_.send(HM_ADD_CONTACT, network_, param(uid)));
            // A host that could not create the row answers no row; writing the contact
            // into a row that does not exist would only hit someone else's cells.
            if (row < 0) return;
            if (created) created->push_back(row);
        }
        setText(row, contactcol::DISPLAY, c.showName);
        for (size_t i = 0; i < c.groupCount; ++i) {
            setText(row, bookcol::GROUP, c.groups[i]->Name.value);
        }
        setText(row, bookcol::MOBILE_PHONE, c.mobilePhone);
        setText(row, bookcol::HOME_PHONE, c.homePhone);
        setText(row, bookcol::EMAIL, c.email);
        setText(row, bookcol::WWW, c.www);
        setText(row, bookcol::FIRST_NAME, c.firstName);
        setText(row, bookcol::LAST_NAME, c.lastName);
        host_.setInt(TABLE_CONTACTS, row, bookcol::GENDER, c.gender);
        host_.setInt(TABLE_CONTACTS, row, bookcol::BIRTH, c.birth);
        setText(row, bookcol::CITY, c.city);
        setText(row, bookcol::PROVINCE, c.province);

        if (c.ignored) {
            host_.send(HM_IGNORE, network_, param(uid));
        } else if (host_.send(HM_IS_IGNORED, network_, param(uid)) != 0) {
            host_.send(HM_UNIGNORE, network_, param(uid));
        }
        if (c.buddy) {
            const int32_t flags = host_.contactInt(row, contactcol::FLAGS);
            host_.setInt(TABLE_CONTACTS, row, contactcol::FLAGS,
                         flags | static_cast<int32_t>(contactcol::FLAG_HIDDEN_FROM));
        }
        host_.send(HM_CONTACT_UPDATED, static_cast<HostParam>(row));
        host_.send(HM_CONTACT_REFRESH, static_cast<HostParam>(row));
    }

  private:
    static const std::string& hold(std::string& room, std::string_view text) {
        room.assign(text);
        return room;
    }
    void setText(int32_t row, int32_t column, std::string_view value) {
        if (value.find('&') == std::string_view::npos) {
            host_.setText(TABLE_CONTACTS, row, column, hold(text_, value));  // nothing to undo
        } else {
            host_.setText(TABLE_CONTACTS, row, column, unescapeXml(value));
        }
    }

    const Host& host_;
    uint32_t network_;
    std::string uid_;
    std::string text_;
};

// What the host is given for each contact of a book read without its model, kept until
// the whole text has been read: a contact's texts one after another, each after its length,
// in blocks of room made once, and the named groups in one list; a sixth of what the
// contacts' model holds (all the model's room beyond the cache costs a large book more per
// contact than a small one).
class PendingContacts {
  public:
    explicit PendingContacts(const ContactBook& book) : groups_(book) {}

    void add(const Contact& contact) {
        const std::string* const texts[kTexts] = {
            &contact.GGNumber.value,  &contact.ShowName.value, &contact.MobilePhone.value,
            &contact.HomePhone.value, &contact.Email.value,    &contact.WwwAddress.value,
            &contact.FirstName.value, &contact.LastName.value, &contact.City.value,
            &contact.Province.value,
        };
        // Each text as its length in 7-bit groups (the lowest first, the high bit set on
        // all but the last), then its bytes.
        size_t size = 0;
        for (const std::string* text : texts) size += text->size() + lengthSize(text->size());
        Entry& e = entries_.emplace_back();
        char* out = room(size);
        e.texts = out;
        for (const std::string* text : texts) {
            for (size_t n = text->size();; n >>= 7) {
                *out++ = static_cast<char>(n < 0x80 ? n : (n & 0x7F) | 0x80);
                if (n < 0x80) break;
            }
            std::memcpy(out, text->data(), text->size());
            out += text->size();
        }
        e.groupsAt = named_.size();
        groups_.named(contact, named_);
        e.groupCount = static_cast<uint32_t>(named_.size() - e.groupsAt);
        e.gender = contact.Gender.value;
        e.birth = static_cast<int32_t>(parseBirth(contact.Birth.value));
        e.ignored = contact.FlagIgnored.value;
        e.buddy = contact.FlagBuddy.value;
    }

    void write(CellWriter& writer, std::vector<int32_t>* created) const {
        for (const Entry& e : entries_) {
            std::string_view t[kTexts];
            const char* in = e.texts;
            for (std::string_view& text : t) {
                size_t n = 0;
                for (int shift = 0;; shift += 7) {
                    const auto byte = static_cast<unsigned char>(*in++);
                    n |= static_cast<size_t>(byte & 0x7F) << shift;
                    if (byte < 0x80) break;
                }
                text = std::string_view(in, n);
                in += n;
            }
            ContactCells c;
            c.uid = t[0];
            c.showName = t[1];
            c.mobilePhone = t[2];
            c.homePhone = t[3];
            c.email = t[4];
            c.www = t[5];
            c.firstName = t[6];
            c.lastName = t[7];
            c.city = t[8];
            c.province = t[9];
            c.gender = e.gender;
            c.birth = e.birth;
            c.ignored = e.ignored;
            c.buddy = e.buddy;
            c.groups = named_.data() + e.groupsAt;
            c.groupCount = e.groupCount;
            writer.write(c, created);
        }
    }

  private:
    static constexpr size_t kTexts = 10;
    static constexpr size_t kBlock = 64 * 1024;
    struct Entry {
        const char* texts;
        size_t groupsAt;
        uint32_t groupCount;
        int32_t gender;
        int32_t birth;
        bool ignored;
        bool buddy;
    };

    static size_t lengthSize(size_t n) {
        size_t bytes = 1;
        while (n >= 0x80) {
            n >>= 7;
            ++bytes;
        }
        return bytes;
    }
    // `size` bytes in one piece; a contact larger than a block gets a block of its own.
    char* room(size_t size) {
        if (left_ < size) {
            const size_t block = size > kBlock ? size : kBlock;
            blocks_.push_back(std::unique_ptr<char[]>(new char[block]));
            next_ = blocks_.back().get();
            left_ = block;
        }
        char* at = next_;
        next_ += size;
        left_ -= size;
        return at;
    }

    GroupsById groups_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;  // the free room of the last block
    size_t left_ = 0;
    std::vector<const Group*> named_;
    BlockList<Entry, 512> entries_;
};

// Reads `text` contact by contact, keeping only what the host is given, and applies it
// once the whole text has been read: a malformed identifier anywhere leaves the host
// untouched, as when the whole model is read first.
bool importText(const Host& host, std::string_view text, uint32_t network,
                std::vector<int32_t>* created) {
    ContactBook book;
    // Made at the first contact: the groups have all been read by then.
    std::optional<PendingContacts> pending;
    const bool read = book.fromXml(text, [&](const Contact& contact) {
        if (!pending) pending.emplace(book);
        pending->add(contact);
    });
    if (!read) return false;
    addGroups(host, book);
    if (pending) {
        CellWriter writer(host, network);
        pending->write(writer, created);
    }
    return true;
}

}  // namespace

bool applyContactBook(const Host& host, const ContactBook& book, uint32_t network,
                      std::vector<int32_t>* created) {
    const GroupsById groups(book);
    addGroups(host, book);
    CellWriter writer(host, network);
    std::vector<const Group*> named;
    for (const Contact& contact : book.Contacts.items) {
        named.clear();
        groups.named(contact, named);
        ContactCells c;
        c.uid = contact.GGNumber.value;
        c.showName = contact.ShowName.value;
        c.mobilePhone = contact.MobilePhone.value;
        c.homePhone = contact.HomePhone.value;
        c.email = contact.Email.value;
        c.www = contact.WwwAddress.value;
        c.firstName = contact.FirstName.value;
        c.lastName = contact.LastName.value;
        c.city = contact.City.value;
        c.province = contact.Province.value;
        c.gender = contact.Gender.value;
        c.birth = static_cast<int32_t>(parseBirth(contact.Birth.value));
        c.ignored = contact.FlagIgnored.value;
        c.buddy = contact.FlagBuddy.value;
        c.groups = named.data();
        c.groupCount = named.size();
        writer.write(c, created);
    }
    return true;
}

namespace {

// Appends the CP1250 `text` to `utf8`, converted.
void appendUtf8(std::string& utf8, std::string_view text) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    size_t size = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const uint16_t cp = in[i] < 0x80 ? in[i] : gg_cp1250_to_unicode(in[i]);
        size += cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3;
    }
    const size_t at = utf8.size();
    utf8.resize(at + size);
    char* out = utf8.data() + at;
    for (size_t i = 0; i < text.size(); ++i) {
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
}

}  // namespace

std::string contactBookText(const Host& host, uint32_t network) {
    // Each contact is read from the host and written at once (no model of every contact is
    // kept) into a small text that is converted into the answer before the next one is
    // written: no CP1250 copy of a large book is made, and the answer has room for all of
    // them from the start (room never written costs no memory).
    BookSource s;
    readGroups(host, s);
    const int32_t count = host.contactCount();
    std::string utf8;
    utf8.reserve(256 + 128 * s.book.Groups.items.size() +
                 1024 * static_cast<size_t>(count > 0 ? count : 0));
    std::string cp1250;
    const auto convert = [&] {
        appendUtf8(utf8, cp1250);
        cp1250.clear();
    };
    int32_t row = 1;
    s.book.writeXml(cp1250, [&](Contact& contact) {
        convert();
        for (; row < count; ++row) {
            if (static_cast<uint32_t>(host.contactInt(row, contactcol::NET)) != network) continue;
            if (isConferenceRow(host, row)) continue;
            readContact(host, row++, s, contact);
            return true;
        }
        return false;
    });
    convert();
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
    return importText(host, text.get(), network, created);
}

bool importContactBookText(const Host& host, std::string&& bytes, uint32_t network,
                           std::vector<int32_t>* created) {
    std::string text = std::move(bytes);
    text.resize(gg_utf8_to_cp_in_place(text.data(), text.size()));
    // What the converter reads as "up to the terminator" is no list when empty.
    if (text.empty()) return false;
    return importText(host, text, network, created);
}

void exportContactBookToFile(const Host& host) {
    const auto path = askForListFile(host, true);
    if (!path) return;
    const std::string text = contactBookText(host, kContactBookNetwork);
    std::string lines;
    lines.reserve(text.size());
    for (char c : text) {
        // Each "\n" becomes "\r\n" here, and the file is opened in binary mode so that the runtime
        // does not translate the line ends a second time.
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

// The handlers capture `this`, so the manager must outlive the routes. Both react only to
// CODE_USED and ignore other notices of the same action.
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
        // Without a connection the contacts are still imported; there is just no session to watch
        // them.
        if (connection) watchNewContacts(*connection, created);
    });
}
