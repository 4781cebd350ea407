/*
 * Carries the contact list between the host and the server. Storing is one pass: the contacts
 * become text, are compressed and leave in a single request. Fetching comes in two halves: the
 * action opens a fetch and sends the request, then the replies add compressed parts until the last
 * one, when the whole is inflated and written into the host. The feature class at the end ties
 * this to the menu actions and to whichever connection is current.
 */
#include "contacts/server_list.h"

#include <exception>
#include <utility>

#include "contacts/contactbook_host.h"
#include "contacts/list_codec.h"
#include "contacts/notify_list.h"
#include "host/host.h"
#include "host/ui_ids.h"
#include "protocol/packets.h"
#include "protocol/requests.h"
#include "session/connection.h"

// A `limit` of 0 selects kListLimit. The same value bounds both the compressed bytes collected and
// the inflated text.
ServerList::ServerList(const Host& host, SessionAccess withLoggedInSession, size_t limit)
    : host_(host),
      withLoggedInSession_(std::move(withLoggedInSession)),
      limit_(limit ? limit : kListLimit) {}

bool ServerList::request(char type, const void* data, size_t length) {
    // Stays -1 when the lambda is not run. The lambda captures by reference, so it has to finish
    // before withLoggedInSession_ returns.
    int result = -1;
    const bool online = withLoggedInSession_(
        [&](gg_session& session) { result = gg_userlist_request(&session, type, data, length); });
    return online && result == 0;
}

void ServerList::exportListToServer() {
    // Without contacts of this network the text is empty; it still compresses to a valid stream
    // and is sent.
    const std::string text = contactBookText(host_, kContactBookNetwork);
    std::string compressed;
    try {
        compressed = compressList(text.data(), text.size());
    } catch (const std::exception& e) {
        // Nothing is sent; the user learns why, as the fetch path tells its failures.
        host_.showInfo(e.what());
        return;
    }
    if (request(GG_USERLIST_PUT, compressed.data(), compressed.size())) {
        host_.showInfo("Kontakty wyeksportowano");
    }
}

void ServerList::requestListFromServer() {
    // The fetch is open before the request leaves, so that an answer racing the return of
    // the send is not taken for a stray one.
    {
        plover::MutexLock lock(mutex_);
        fetching_ = true;
        // Asking again during a fetch discards the parts gathered so far and starts over.
        parts_.clear();
    }
    // A request that did not go out will get no reply, so the fetch is closed again, without a
    // message.
    if (!request(GG_USERLIST_GET, nullptr, 0)) sessionEnded();
}

void ServerList::deleteListFromServer() {
    if (request(GG_USERLIST_PUT, kEmptyStoredList, sizeof kEmptyStoredList)) {
        host_.showInfo(toHost("Listę usunięto"));
    }
}

void ServerList::sessionEnded() {
    plover::MutexLock lock(mutex_);
    fetching_ = false;
    parts_.clear();
    // clear() alone would keep the capacity, which can have grown towards the limit.
    parts_.shrink_to_fit();
}

bool ServerList::fetchInProgress() const {
    plover::MutexLock lock(mutex_);
    return fetching_;
}

void ServerList::onUserListReply(uint8_t type, const char* data, size_t length) {
    if (type != GG_USERLIST_GET_MORE_REPLY && type != GG_USERLIST_GET_REPLY) return;  // put
    std::string compressed;
    bool overflow = false;
    {
        plover::MutexLock lock(mutex_);
        if (!fetching_) return;  // no fetch asked for on this session
        // An empty part that is not the last is skipped and the fetch stays open.
        if (length < 1 || !data) {
            // An empty last part ends the fetch without an import or a message.
            if (type == GG_USERLIST_GET_REPLY) {
                fetching_ = false;
                parts_.clear();
            }
            return;
        }
        // parts_ never exceeds limit_, so the subtraction cannot wrap, whereas adding the lengths
        // could. With a limit of 100 and 60 bytes held, 40 more are taken and 41 are refused.
        if (length > limit_ - parts_.size()) {
            overflow = true;
            // Closing the fetch makes the remaining parts of the same answer fall out at the check
            // above.
            fetching_ = false;
            parts_.clear();
            parts_.shrink_to_fit();
        } else {
            parts_.append(data, length);
            if (type != GG_USERLIST_GET_REPLY) return;
            fetching_ = false;
            // Moves the bytes into a local, so the import runs without the lock and parts_ is
            // empty for the next fetch.
            compressed.swap(parts_);
        }
    }
    if (overflow) {
        // More compressed bytes than any list we accept inflates to.
        host_.showInfo("There was not enough room in the output buffer");
        return;
    }
    import(compressed);
}

void ServerList::import(const std::string& compressed) {
    try {
        const std::string text = inflateList(compressed.data(), compressed.size(), limit_);
        std::vector<int32_t> created;
        // At the default limit of 64 MiB the size fits 32 bits and stays clear of 0xFFFFFFFF,
        // which would mean reading up to the first zero byte.
        if (importContactBookText(host_, text.data(), static_cast<uint32_t>(text.size()),
                                  kContactBookNetwork, &created)) {
            // The rows are handed on before the message is shown, so watching them does not wait
            // for it.
            if (rowsCreated_) rowsCreated_(created);
            host_.showInfo("Kontakty zaimportowano");
        } else {
            host_.showInfo(toHost("Błąd: Niepoprawny format danych"));
        }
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
