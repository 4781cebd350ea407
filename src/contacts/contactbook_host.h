// The ContactBook built from the host's groups and contacts, written back into the host,
// and the two file actions of the plug-in's menu. Every function here runs on the thread of
// its caller and keeps no state between calls; the book lives only for one call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "contacts/contactbook.h"
#include "session/feature.h"

class Host;

// The network number of this plug-in's contacts.
inline constexpr uint32_t kContactBookNetwork = 10;

// Contact columns the ContactBook reads or writes (table 1) beyond those of columns.h.
namespace bookcol {
enum : int32_t {
    FIRST_NAME = 6,
    LAST_NAME = 7,
    MOBILE_PHONE = 9,
    HOME_PHONE = 10,
    EMAIL = 11,
    CITY = 13,
    BIRTH = 19,  // packed date: year * 65536 + month * 256 + day
    GENDER = 20,
    GROUP = 21,   // the contact's group name
    STREET = 26,  // written before CITY into City on export, never written on import
    WWW = 36,
    PROVINCE = 38,
};
}  // namespace bookcol

// The default group, then the host's groups (column 17) with random identifiers, then
// every contact row from 1 on whose network is `network`, but conference rows, which are
// no contacts (host/action_visibility.h, isConferenceRow). The identifiers come from a
// generator seeded with the current second, so two builds within one second agree.
ContactBook buildContactBook(const Host& host, uint32_t network);

// Adds the book's groups (but the default one) and creates or overwrites its contacts in
// the host. Answers true. The rows it creates are added to `created` when given.
bool applyContactBook(const Host& host, const ContactBook& book, uint32_t network,
                      std::vector<int32_t>* created = nullptr);

// buildContactBook, written as text and converted to UTF-8. Empty when the host has no
// contact of `network` from row 1 on.
std::string contactBookText(const Host& host, uint32_t network);

// Reads a UTF-8 ContactBook text of `length` bytes (0xFFFFFFFF: up to its first zero byte)
// and applies it. False, with the host untouched, when it is not a contact list. The whole
// text is read before anything is written: a malformed identifier throws
// std::runtime_error("failed to extract valid uuid from stream.") with the host untouched.
bool importContactBookText(const Host& host, const char* bytes, uint32_t length, uint32_t network,
                           std::vector<int32_t>* created = nullptr);
// The same for a text the caller gives up: converted where it lies, not copied (what a
// file read into memory is imported with).
bool importContactBookText(const Host& host, std::string&& bytes, uint32_t network,
                           std::vector<int32_t>* created = nullptr);

// "Do pliku": asks for a file with the save dialog and writes the contact list of network
// 10 into it, each line feed as CR LF. Nothing is shown afterwards.
void exportContactBookToFile(const Host& host);

// "Z pliku": asks for a file with the open dialog, reads it up to its first zero byte and
// imports it for network 10; shows "Kontakty zaimportowano" on success, nothing for a
// text that is not a contact list, and the error's text for a malformed identifier.
// The rows it creates are added to `created` when given.
void importContactBookFromFile(const Host& host, std::vector<int32_t>* created = nullptr);

// The contact-book manager: the file export and import actions of the main menu.
class ContactBookManager : public Feature {
  public:
    explicit ContactBookManager(CopyContext& copy) : copy_(copy) {}
    void declare(FeatureRoutes& routes) override;

  private:
    CopyContext& copy_;
};
