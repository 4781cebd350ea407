#include "contacts/server_list.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include "codecs/codecs.h"
#include "contacts/contactbook_host.h"
#include "contacts/list_codec.h"
#include "contacts/notify_list.h"
#include "host/host.h"
#include "host/ui_ids.h"
#include "platform/clock.h"
#include "protocol/packets.h"
#include "protocol/requests.h"
#include "session/connection.h"

namespace {

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

// Start tags as the reader looks for a book's items: "<Contact" (also the start of
// "<Contacts" and "<ContactBook", which are not counted) and "<Group>". Counted before
// the parse, so that a list with too many items costs no more than this pass; items the
// reader could only make by joining the text around a cut-out item are caught by the
// count after the parse.
size_t occurrences(std::string_view text, std::string_view pattern) {
    size_t count = 0;
    for (size_t at = text.find(pattern); at != std::string_view::npos;
         at = text.find(pattern, at + pattern.size())) {
        ++count;
    }
    return count;
}

std::string tooMany(size_t limit, const char* what) {
    return toHost("Lista kontaktów na serwerze ma więcej niż " + std::to_string(limit) + " " +
                  what + ": nie zaimportowano jej.");
}

}  // namespace

ServerList::ServerList(const Host& host, SessionAccess withLoggedInSession, ServerListLimits limits)
    : host_(host), withLoggedInSession_(std::move(withLoggedInSession)), limits_(limits) {}

void ServerList::endFetch() {
    fetching_ = false;
    parts_.clear();
    parts_.shrink_to_fit();
}

ServerList::Sent ServerList::request(char type, const void* data, size_t length) {
    int result = -1;
    const bool online = withLoggedInSession_(
        [&](gg_session& session) { result = gg_userlist_request(&session, type, data, length); });
    if (!online) return Sent::NotLoggedIn;
    return result == 0 ? Sent::Yes : Sent::Failed;
}

void ServerList::tellNotSent(const char* what, Sent why) {
    host_.showInfo(
        toHost(std::string(what) + (why == Sent::NotLoggedIn
                                        ? ": brak połączenia z serwerem."
                                        : ": połączenie z serwerem zostało przerwane.")));
}

void ServerList::exportListToServer() {
    const std::string text = contactBookText(host_, kContactBookNetwork);
    std::string compressed;
    try {
        compressed = compressList(text.data(), text.size());
    } catch (const std::exception& e) {
        // Nothing is sent; the user learns why, as the fetch path tells its failures.
        host_.showInfo(e.what());
        return;
    }
    // One packet carries the whole list behind its type byte, and no frame is longer than
    // the framing allows: a server drops the connection on a longer one.
    if (compressed.size() + 1 > GG_MAX_PACKET_BODY) {
        host_.showInfo(toHost("Kontaktów nie wyeksportowano: spakowana lista ma " +
                              std::to_string((compressed.size() + 1023) / 1024) +
                              " KB, a na serwerze mieści się najwyżej 64 KB."));
        return;
    }
    const Sent sent = request(GG_USERLIST_PUT, compressed.data(), compressed.size());
    if (sent == Sent::Yes) {
        host_.showInfo("Kontakty wyeksportowano");
    } else {
        tellNotSent("Kontaktów nie wyeksportowano", sent);
    }
}

void ServerList::requestListFromServer() {
    // The fetch is open before the request leaves, so that an answer racing the return of
    // the send is not taken for a stray one.
    {
        plover::MutexLock lock(mutex_);
        fetching_ = true;
        fetchAskedMs_ = plover::platform::monotonicMs();
        parts_.clear();
    }
    const Sent sent = request(GG_USERLIST_GET, nullptr, 0);
    if (sent == Sent::Yes) return;
    {
        plover::MutexLock lock(mutex_);
        endFetch();
    }
    tellNotSent("Kontaktów nie zaimportowano", sent);
}

void ServerList::deleteListFromServer() {
    const Sent sent = request(GG_USERLIST_PUT, kEmptyStoredList, sizeof kEmptyStoredList);
    if (sent == Sent::Yes) {
        host_.showInfo(toHost("Listę usunięto"));
    } else {
        tellNotSent("Listy nie usunięto", sent);
    }
}

void ServerList::sessionEnded() {
    bool waiting;
    {
        plover::MutexLock lock(mutex_);
        waiting = fetching_;
        endFetch();
    }
    if (waiting) tellNotSent("Kontaktów nie zaimportowano", Sent::Failed);
}

void ServerList::ageFetch(int64_t nowMs) {
    {
        plover::MutexLock lock(mutex_);
        if (!fetching_ || nowMs - fetchAskedMs_ < kFetchWaitMs) return;
        endFetch();
    }
    host_.showInfo(toHost("Kontaktów nie zaimportowano: serwer nie przysłał listy w ciągu " +
                          std::to_string(kFetchWaitMs / 1000) + " s."));
}

bool ServerList::fetchInProgress() const {
    plover::MutexLock lock(mutex_);
    return fetching_;
}

void ServerList::onUserListReply(uint8_t type, const char* data, size_t length) {
    if (type != GG_USERLIST_GET_MORE_REPLY && type != GG_USERLIST_GET_REPLY) return;  // put
    std::string compressed;
    bool overflow = false;
    bool nothingStored = false;
    {
        plover::MutexLock lock(mutex_);
        if (!fetching_) return;  // no fetch asked for on this session
        if (length < 1 || !data) {
            // An empty part is only a part; an empty last part ends the fetch without an
            // import: the server keeps no list for the account, unless parts came before.
            if (type != GG_USERLIST_GET_REPLY) return;
            fetching_ = false;
            if (parts_.empty()) {
                nothingStored = true;
            } else {
                compressed.swap(parts_);
            }
        } else if (length > limits_.bytes - parts_.size()) {
            overflow = true;
            endFetch();
        } else {
            parts_.append(data, length);
            if (type != GG_USERLIST_GET_REPLY) return;
            fetching_ = false;
            compressed.swap(parts_);
        }
    }
    if (overflow) {
        // More compressed bytes than any list we accept inflates to.
        host_.showInfo("There was not enough room in the output buffer");
        return;
    }
    if (nothingStored) {
        host_.showInfo(toHost("Na serwerze nie ma zapisanej listy kontaktów."));
        return;
    }
    import(compressed);
}

void ServerList::onUserListTooLong(uint8_t type) {
    if (type != GG_USERLIST_GET_REPLY) return;  // a put reply: nothing was fetched
    {
        plover::MutexLock lock(mutex_);
        if (!fetching_) return;
        endFetch();
    }
    host_.showInfo(toHost("Lista kontaktów na serwerze jest większa niż " +
                          std::to_string(GG_USERLIST_REPLY_MAX >> 20) +
                          " MB: nie zaimportowano jej."));
}

void ServerList::import(const std::string& compressed) {
    const std::string badFormat = toHost("Błąd: Niepoprawny format danych");
    try {
        std::unique_ptr<char, FreeDeleter> cp1250;
        {
            const std::string text =
                inflateList(compressed.data(), compressed.size(), limits_.bytes);
            // The converter reads "0 bytes" as "up to the terminator": an empty text is no
            // list.
            if (!text.empty()) cp1250.reset(gg_utf8_to_cp(text.data(), text.size()));
        }
        if (!cp1250) {
            host_.showInfo(badFormat);
            return;
        }
        const std::string_view text(cp1250.get());
        const size_t contacts = occurrences(text, "<Contact") - occurrences(text, "<Contacts") -
                                occurrences(text, "<ContactBook");
        if (contacts > limits_.contacts) {
            host_.showInfo(tooMany(limits_.contacts, "kontaktów"));
            return;
        }
        if (occurrences(text, "<Group>") > limits_.groups) {
            host_.showInfo(tooMany(limits_.groups, "grup"));
            return;
        }
        // The whole text is read before anything is written.
        ContactBook book;
        if (!book.fromXml(text)) {
            host_.showInfo(badFormat);
            return;
        }
        if (book.Contacts.items.size() > limits_.contacts) {
            host_.showInfo(tooMany(limits_.contacts, "kontaktów"));
            return;
        }
        if (book.Groups.items.size() > limits_.groups) {
            host_.showInfo(tooMany(limits_.groups, "grup"));
            return;
        }
        std::vector<int32_t> created;
        applyContactBook(host_, book, kContactBookNetwork, &created);
        if (rowsCreated_) rowsCreated_(created);
        host_.showInfo("Kontakty zaimportowano");
    } catch (const std::exception& e) {
        host_.showInfo(e.what());
    }
}

ServerListManager::ServerListManager(CopyContext& copy)
    : list_(copy.host(), [&copy](const std::function<void(gg_session&)>& fn) {
          // The connection is looked up at each request, and the shared pointer keeps it alive
          // while `fn` runs. Having none counts as not logged in. `copy` is held by reference and
          // must outlive this object.
          const std::shared_ptr<Connection> connection = copy.connection();
          return connection && connection->withLoggedInSession(fn);
      }) {
    // The host tells no plug-in about rows a plug-in created: the running session watches
    // the imported contacts from here.
    list_.setRowsCreated([&copy](const std::vector<int32_t>& rows) {
        // With no connection the rows are left alone; the next login's list is built from the
        // host's rows and picks them up.
        if (const std::shared_ptr<Connection> connection = copy.connection()) {
            watchNewContacts(*connection, rows);
        }
    });
}

void ServerListManager::keepAlivePass(Connection&) {
    list_.ageFetch(plover::platform::monotonicMs());
}

void ServerListManager::declare(FeatureRoutes& routes) {
    // The connection passed in is ignored, since list_ finds the current one itself; notices other
    // than a use of the action do nothing.
    routes.action(act::EXPORT_SERVER, [this](Connection*, const ActionNotice& notice) {
        if (notice.code == ActionNotice::CODE_USED) list_.exportListToServer();
    });
    routes.action(act::IMPORT_SERVER, [this](Connection*, const ActionNotice& notice) {
        if (notice.code == ActionNotice::CODE_USED) list_.requestListFromServer();
    });
    routes.action(act::DELETE_SERVER_LIST, [this](Connection*, const ActionNotice& notice) {
        if (notice.code == ActionNotice::CODE_USED) list_.deleteListFromServer();
    });
}
