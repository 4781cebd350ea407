/*
 * Runs file transfers between the host, the user and the gg_dcc8 records of the logged-in session.
 * Outgoing files start in sendFile, incoming ones in onTransferOffer, whose question is answered
 * on a worker in answerOffer; both paths pass the record through adopt, which hooks its threads,
 * progress and end report to the manager, before the negotiation starts. Progress and end reports
 * then come back from transfer threads and meet the table row by transfer id. Since a report can
 * arrive before its row exists, it is parked in early_ and replayed by addTransferRow. Session
 * work goes through withSession_, so being offline is an ordinary outcome.
 */
#include "transfer/transfer_manager.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "host/columns.h"
#include "host/host.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/regular_file.h"
#include "platform/socket.h"
#include "transfer/format.h"
#include "transfer/history.h"

namespace plover::transfer {

namespace {

constexpr uint32_t kTransferIcon = 0x50A00070;
constexpr uint32_t kClearIcon = 1944001;
constexpr uint32_t kCancelIcon = 1944002;
// The toolbar hands these numbers back to command(), so the buttons and that method must agree on
// them.
constexpr int kClear = 0;
constexpr int kCancel = 1;
constexpr int kRefusedByUser = 2;

struct ThreadBody {
    std::function<void()> body;
};

// The thread start takes a plain function and one pointer, so the callable travels in a heap
// object. Ownership passes to the new thread here, and the unique_ptr frees it when the body
// returns.
uint32_t PLOVER_STDCALL runBody(void* argument) {
    std::unique_ptr<ThreadBody> body(static_cast<ThreadBody*>(argument));
    body->body();
    return 0;
}

// Multiplying by 100.0 makes the arithmetic floating point, so a large 32-bit count does not
// overflow: 1048576 of 4194304 gives "25.00%". The caller shows the finished text when done equals
// size, so an empty file with nothing done does not get to this division.
std::string percent(uint32_t done, uint32_t size) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f%%", done * 100.0 / size);
    return text;
}

}  // namespace

// Works in four steps whose order matters: cut to the last path component, replace forbidden
// characters, replace trailing dots and spaces, then guard against device names. For example
// "C:\tmp\a:b.txt" becomes "a_b.txt", ".." becomes "__", and a name ending in a slash leaves
// nothing and becomes "_".
std::string safeFileName(const std::string& offered) {
    const size_t slash = offered.find_last_of("\\/");
    std::string name = slash == std::string::npos ? offered : offered.substr(slash + 1);
    for (char& c : name) {
        // As a signed char, a CP1250 letter above 0x7F would be negative and count as a control
        // character; the unsigned value keeps such letters.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || std::strchr("<>:\"|?*", c)) c = '_';
    }
    // Windows drops trailing dots and spaces; "." and ".." name folders.
    for (size_t i = name.size(); i > 0 && (name[i - 1] == '.' || name[i - 1] == ' '); --i) {
        name[i - 1] = '_';
    }
    if (name.empty()) return "_";
    // A device's name (CON, NUL, COM1, ...), with any extension, opens the device on Windows.
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    // The comparison ignores case because the stem is upper-cased, while the name itself keeps its
    // spelling: "com1.tar.gz" has the stem "COM1" and becomes "_com1.tar.gz". Spaces before the
    // dot were dropped from the stem, so "NUL .txt" is caught too.
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool numbered = stem.size() == 4 &&
                          (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) &&
                          stem[3] >= '1' && stem[3] <= '9';
    if (numbered || stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") {
        name.insert(name.begin(), '_');
    }
    return name;
}

TransferManager::TransferManager(const Host& host, WithSession withSession,
                                 std::shared_ptr<const gg_endpoints> endpoints)
    : host_(host), withSession_(std::move(withSession)), endpoints_(std::move(endpoints)) {
    platform::ListWindowLayout layout;
    layout.className = "TransferWindow";
    layout.title = "Transfery";
    layout.toolbarClass = "TransferToolbar";
    layout.listClass = "TransferList";
    layout.width = 650;
    layout.height = 400;
    auto icon = [&](uint32_t id) {
        return reinterpret_cast<void*>(host_.send(HM_GET_ICON, static_cast<HostParam>(id)));
    };
    layout.icon = icon(kTransferIcon);
    layout.buttons = {{"Wyczyść", kClear, icon(kClearIcon)},
                      {"Anuluj", kCancel, icon(kCancelIcon)}};
    // The order fixes the cell numbers used further down: addTransferRow fills cells 0 to 3, and
    // updateTransferRow and showEnded write 0 for progress, 4 for speed and 6 for the time left,
    // with 5 for the time passed. Moving a column means changing those numbers.
    layout.columns = {{"Postęp", 100},  {"Nazwa pliku", 200}, {"Od/do", 50},    {"Rozmiar", 75},
                      {"Prędkość", 75}, {"Minęło", 75},       {"Pozostało", 75}};
    window_ = platform::createListWindow(layout);
    window_->setCommandHandler([this](int c) { command(c); });
}

TransferManager::~TransferManager() {
    // The handler captures this, so it is detached before any member goes away.
    window_->setCommandHandler(nullptr);
    // Only the manager's own threads can be left (the owner's workers were stopped with
    // their Connection); they were cancelled with their session.
    MutexLock lock(threadsMutex_);
    for (platform::ThreadHandle t : threads_) {
        platform::waitThread(t, 10000);
        platform::closeThread(t);
    }
}

// An empty starter sends later work to the manager's own threads. Users of starter_ copy it under
// the lock and call the copy afterwards, so a change affects only threads started from then on.
void TransferManager::setWorkerStarter(WorkerStarter starter) {
    MutexLock lock(starterMutex_);
    starter_ = std::move(starter);
}

// Cancelling comes first, because otherwise the waits below would last as long as the transfer
// itself. The handles are swapped out so that threadsMutex_ is free during the waits and
// startOwnThread is not held up.
bool TransferManager::stopTransfers(uint32_t timeoutMs) {
    withSession_([](gg_session& s) { gg_dcc8_cancel_current(&s); });
    std::vector<platform::ThreadHandle> threads;
    {
        MutexLock lock(threadsMutex_);
        threads.swap(threads_);
    }
    // One deadline is shared by all the threads. With 3000 ms, a first thread that takes 2000 ms
    // leaves 1000 ms for the second; once the time is used up, the remaining threads are merely
    // polled with a wait of 0.
    const int64_t deadline = platform::monotonicMs() + timeoutMs;
    std::vector<platform::ThreadHandle> left;
    for (platform::ThreadHandle t : threads) {
        const int64_t remaining = deadline - platform::monotonicMs();
        if (platform::waitThread(t, remaining > 0 ? static_cast<uint32_t>(remaining) : 0) ==
            platform::WaitResult::Signalled) {
            platform::closeThread(t);
        } else {
            left.push_back(t);
        }
    }
    // Unfinished threads go back into the list, so a later call or the destructor can wait for
    // them again. The result also counts threads started while this call was waiting.
    MutexLock lock(threadsMutex_);
    threads_.insert(threads_.end(), left.begin(), left.end());
    return threads_.empty();
}

// On a thread of the manager's own, cancel is dropped: stopTransfers cancels through the session
// instead.
bool TransferManager::startWorker(std::function<void()> body, std::function<void()> cancel) {
    WorkerStarter starter;
    {
        MutexLock lock(starterMutex_);
        starter = starter_;
    }
    if (!starter) return startOwnThread(std::move(body));
    return starter(std::move(body), std::move(cancel));
}

// The lock is held from the start of the thread until its handle is listed, so stopTransfers
// cannot take the list in between and miss a thread that is already running.
bool TransferManager::startOwnThread(std::function<void()> body) {
    MutexLock lock(threadsMutex_);
    // Handles of threads that ended are released as new ones start.
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (platform::waitThread(*it, 0) == platform::WaitResult::Signalled) {
            platform::closeThread(*it);
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
    // Once the thread has started, runBody owns the argument; it is deleted here only when no
    // thread came to be.
    auto* argument = new ThreadBody{std::move(body)};
    platform::ThreadHandle t = platform::startThread(&runBody, argument);
    if (!t) {
        delete argument;
        return false;
    }
    threads_.push_back(t);
    return true;
}

// Has to run before gg_dcc8_start_negotiation, which needs the hooks set here. They hold a plain
// pointer to the manager, so the manager must outlive the records it adopted.
void TransferManager::adopt(gg_dcc8* record) {
    record->user = this;
    record->endpoints = endpoints_;
    record->callback = &TransferManager::transferProgress;
    record->start_thread = [this](gg_dcc8* rec, int (*run)(gg_dcc8*)) {
        WorkerStarter starter;
        {
            MutexLock lock(starterMutex_);
            starter = starter_;
        }
        // The session pointer is read before the body starts, and the cancel function holds
        // nothing else, so cancelling does not touch a record that its own thread may have
        // finished with.
        gg_session* session = rec->sess;
        auto body = [rec, run] { run(rec); };
        if (!starter) return startOwnThread(body);
        // The session outlives its transfer threads: they are stopped before it is released.
        return starter(body, [session] { gg_dcc8_cancel_current(session); });
    };
    // Only cancelled and failed transfers are reported here. A completed one is recognised in
    // updateTransferRow, when the bytes done reach the size.
    record->on_free = [this](gg_dcc8* rec, gg_dcc8_outcome_t outcome) {
        if (outcome == GG_DCC8_CANCELLED || outcome == GG_DCC8_FAILED) {
            onTransferEnded(rec->id, outcome, rec->failure, safeFileName(rec->filename),
                            rec->peer_uin);
        }
    };
    record->on_relay_unresolved = [this](gg_dcc8*, const char* server) {
        host_.log("%s%s%s", toHost("Nie można odnaleźć serwera pośredniczącego ").c_str(), server,
                  toHost(", pliki będą przesyłane tylko bezpośrednio").c_str());
    };
    record->on_connected = [this](gg_dcc8* rec, int kind, uint32_t addr, uint16_t port) {
        gg_event_dcc7_connected connected{};
        connected.dcc8 = rec;
        connected.peer_uin = rec->peer_uin;
        connected.kind = kind;
        connected.addr = addr;
        connected.port = port;
        onTransferConnected(connected);
    };
}

// The rejection needs the record, so it goes out before the record is freed. The caller must not
// use the pointer afterwards; whatever it still needs has to be copied first.
void TransferManager::refuse(gg_dcc8* record) {
    gg_dcc8_reject(record, kRefusedByUser);
    gg_dcc8_free(record);
}

// A sender the host does not know, or knows by no name, is named by its number: the user
// is asked whether to take a file from it and must see who offers it.
std::string TransferManager::displayName(uint32_t uin) const {
    const std::string number = std::to_string(uin);
    const int32_t row = host_.findContact(NET_GG, number);
    std::string name = row >= 0 ? host_.contactText(row, contactcol::DISPLAY) : "";
    return name.empty() ? number : name;
}

// Checks the file first, then claims the session's single transfer slot. The reason for a failure
// is collected on the way and told to the user at the end, outside the session lock. The path is
// converted to UTF-8 for opening, while the name given to the peer stays in the host's encoding.
bool TransferManager::sendFile(const std::string& hostPath, uint32_t recipient) {
    const size_t slash = hostPath.find_last_of("\\/");
    const std::string name = slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
    uint32_t address = 0;
    const std::string ip = host_.pluginShortText(col::DCC_IP);
    // An address that cannot be parsed counts as none, and the reset to 0 also discards anything a
    // failed parse left behind.
    if (!ip.empty() && !net::parseAddress(ip.c_str(), &address)) address = 0;
    const auto port = static_cast<uint16_t>(host_.pluginInt(col::DCC_START_PORT));
    const std::string path = fromHost(hostPath);  // opened by its UTF-8 name
    // Why the file cannot go out, for the user (UTF-8); empty when it went.
    const char* why = nullptr;
    // Looked at by its UTF-8 name, as it is opened: a regular file that fits 32 bits.
    if (std::FILE* probe = platform::openRegularFile(path)) {
        // The limit is inclusive: 4294967295 bytes still go out, 4294967296 do not, as sizes are
        // kept in 32 bits.
        const long long size = platform::fileSize(probe);
        std::fclose(probe);
        if (size < 0) {
            why = "nie można otworzyć pliku";
        } else if (size > 0xFFFFFFFFLL) {
            why = "plik ma 4 GB lub więcej";
        }
    } else {
        why = "nie można otworzyć pliku";
    }
    bool busy = false;
    bool sent = false;
    // When the file has already failed the check, the short circuit leaves the session alone; why
    // is then set, so the value of loggedIn is not looked at.
    const bool loggedIn = why || withSession_([&](gg_session& s) {
                              {
                                  std::lock_guard recordLock(s.dcc8_lock);
                                  // A session holds one transfer record at a time, so a second
                                  // file is turned down instead of replacing the first.
                                  busy = s.dcc8 != nullptr;
                              }
                              if (busy) return;
                              s.client_addr = address;
                              s.client_port = port;
                              if (gg_dcc8_send_file(&s, path.c_str(), name.c_str(), recipient) != 0)
                                  return;
                              gg_dcc8* record;
                              {
                                  std::lock_guard recordLock(s.dcc8_lock);
                                  record = s.dcc8;
                              }
                              if (!record) return;
                              adopt(record);
                              // From here the negotiation owns the record; it ends within its time
                              // limit.
                              sent = gg_dcc8_start_negotiation(record);
                          });
    if (sent) return true;
    if (!why) {
        // loggedIn is tested before busy because busy is set only inside the session callback and
        // says nothing when that did not run.
        if (!loggedIn) {
            why = "brak połączenia z siecią";
        } else if (busy) {
            why = "trwa inny transfer, spróbuj ponownie, gdy się zakończy";
        } else {
            why = "nie można otworzyć pliku";
        }
    }
    // The log line is the host's text: the words go through toHost like the path's CP1250.
    host_.log("%s%s", toHost("Nie można wysłać pliku ").c_str(), hostPath.c_str());
    host_.notify(toHost("Nie można wysłać pliku ") + name + toHost(std::string(": ") + why),
                 kTransferIcon);
    return false;
}

void TransferManager::onEvent(const gg_event& event) {
    switch (event.type) {
        case GG_EVENT_DCC7_NEW:
            onTransferOffer(event.event.dcc7_new);
            break;
        case GG_EVENT_DCC7_ACCEPT:
            onTransferAccepted(event.event.dcc7_accept);
            break;
        case GG_EVENT_DCC7_REJECT:
            onTransferRejected(event.event.dcc7_reject.reason);
            break;
        case GG_EVENT_DCC7_CONNECTED:
            onTransferConnected(event.event.dcc7_connected);
            break;
        default:  // errors show nothing to the user
            break;
    }
}

// Either refuses the offer at once or leaves it with the session while a worker asks the user.
// What the question needs is copied into an Offer, because the record may be gone by the time the
// user answers.
void TransferManager::onTransferOffer(gg_dcc8* record) {
    if (!record) return;
    // With file transfers switched off the offer is refused without a notice.
    if (!host_.pluginInt(col::FILES_ON)) {
        refuse(record);
        return;
    }
    Offer offer;
    offer.id = record->id;
    offer.uin = record->peer_uin;
    offer.size = record->size;
    offer.name = displayName(record->peer_uin);
    offer.fileName = safeFileName(record->filename);
    const std::string text =
        toHost("Kontakt ") + offer.name + toHost(" próbuje Ci wysłać plik ") + offer.fileName;
    if (record->offered_size > 0xFFFFFFFFull) {
        // Only 32 bits of a size travel: a larger file would arrive cut short.
        refuse(record);
        host_.notify(text + toHost(", ale plik jest większy niż 4 GB i nie może zostać odebrany"),
                     kTransferIcon);
        return;
    }
    host_.notify(text, kTransferIcon);
    // The user's decision runs on a worker: the session goes on meanwhile. The record stays
    // the session's until the answer claims it (a withdrawn or expired offer is gone then).
    const std::string question =
        text + " (" + formatSize(offer.size) + ")" + toHost(", czy zgadzasz się go przyjąć?");
    auto body = [this, offer, question] { answerOffer(offer, question); };
    // Nothing cuts a question short; the session it came with may be gone by the answer,
    // which then finds no record to claim.
    if (!startWorker(body, {})) refuse(record);
}

// The question, the file dialog and the opening of the file come first, without the session lock,
// since they can take as long as the user likes. Only then is the session entered to see whether
// the offer still stands. Three endings follow: the offer is gone, it is refused, or the record
// goes to its negotiation.
void TransferManager::answerOffer(const Offer& offer, const std::string& question) {
    const bool yes =
        host_.send(HM_ASK_QUESTION, reinterpret_cast<HostParam>(question.c_str())) != 0;
    std::optional<std::string> chosen;
    if (yes) {
        platform::FileDialogRequest request;
        request.save = true;
        request.title = "Wybierz plik";
        request.filterName = "Wszystkie pliki";
        request.filterPattern = "*.*";
        // The cut to 255 bytes is made before the conversion, while a character is one CP1250
        // byte; cutting the UTF-8 text could split a character.
        request.initialName = fromHost(offer.fileName.substr(0, 255));
        request.owner = reinterpret_cast<void*>(host_.send(HM_GET_OWNER_WINDOW, 0));
        chosen = platform::ui().fileDialog(request);
    }
    uint32_t address = 0;
    const std::string ip = host_.pluginShortText(col::DCC_IP);
    if (!ip.empty() && !net::parseAddress(ip.c_str(), &address)) address = 0;
    const auto port = static_cast<uint16_t>(host_.pluginInt(col::DCC_START_PORT));
    // A null file means that the user declined, closed the dialog, or picked a path that could not
    // be created; chosen tells the last case from the other two.
    FILE* file = chosen ? platform::openFile(*chosen, "wb") : nullptr;
    gg_dcc8* record = nullptr;
    bool found = false;
    bool negotiating = false;
    withSession_([&](gg_session& s) {
        {
            std::lock_guard recordLock(s.dcc8_lock);
            gg_dcc8* current = s.dcc8;
            // The slot may hold another transfer by now, so the id, the sender and the direction
            // must all match, and the record must be neither started nor cancelled.
            if (!current || !current->incoming || current->id != offer.id ||
                current->peer_uin != offer.uin || current->started || current->cancel) {
                return;
            }
            found = true;
            if (!file) return;  // refused below
            record = current;
            // Set under the same lock as the check above, so the offer cannot be claimed twice.
            // From here the record holds the open file, which this method therefore no longer
            // closes.
            record->started = true;  // the negotiation's from here on
            record->file = file;
            record->local_addr = address;
            record->local_port = port;
            s.client_addr = address;
        }
        adopt(record);
        // Accepted and negotiated on the transfer's own worker, started while the session
        // is published, so going offline stops it before the session is released.
        negotiating = gg_dcc8_start_negotiation(record);
    });
    if (!found) {
        // Withdrawn, expired or gone with its session: nothing is left to answer.
        if (file) {
            std::fclose(file);
            platform::removeFile(*chosen);
        }
        if (yes) {
            host_.notify(toHost("Propozycja przesłania pliku ") + offer.fileName +
                             toHost(" wygasła lub została wycofana"),
                         kTransferIcon);
        }
        return;
    }
    if (!record) {
        if (chosen) {
            // The peer hears of it at once instead of waiting for a connection that never comes.
            host_.log("%s%s", toHost("Nie można utworzyć pliku ").c_str(), toHost(*chosen).c_str());
            host_.notify(toHost("Nie można utworzyć pliku ") + toHost(*chosen), kTransferIcon);
        }
        // The session was released after the first look, so the offer is looked up and checked
        // again before it is refused; it may have been withdrawn meanwhile.
        withSession_([&](gg_session& s) {
            gg_dcc8* current;
            {
                std::lock_guard recordLock(s.dcc8_lock);
                current = s.dcc8;
            }
            if (current && current->id == offer.id && current->incoming && !current->started) {
                refuse(current);
            }
        });
        return;
    }
    // The negotiation is already running on its own thread and may have reported progress or an
    // end; addTransferRow picks up such reports.
    if (negotiating) {
        addTransferRow(offer.fileName, offer.id, offer.name, offer.uin, offer.size, true);
    }
}

// The peer has accepted a file sent from here. The row is built from the record's fields before
// gg_dcc8_accepted receives the record.
void TransferManager::onTransferAccepted(gg_dcc8* record) {
    if (!record) return;
    addTransferRow(safeFileName(record->filename), record->id, displayName(record->peer_uin),
                   record->peer_uin, record->size, false);
    record->callback = &TransferManager::transferProgress;
    gg_dcc8_accepted(record);
}

void TransferManager::onTransferRejected(uint32_t reason) {
    const char* text;
    switch (reason) {
        case 1:
            text = "Kontakt otrzymuje już inny plik i nie może odebrać kolejnego";
            break;
        // The same code that refuse() sends for an offer declined on this side.
        case 2:
            text = "Kontakt odrzucił Twój plik";
            break;
        case 3:
            text = "Kontakt jest ukryty i nie możesz mu wysyłać plików";
            break;
        case 6:
            text = "Kontakt posiada inną wersję klienta i nie możesz mu wysyłać plików";
            break;
        default:
            text = "Nieznany powód odrzucenia połączenia";
            break;
    }
    host_.notify(toHost(text), kTransferIcon);
}

// Reached both from session events and from the on_connected hook set in adopt. For kind 1 it
// stores the peer's address and port with the contact; other kinds, and peers not in the contact
// list, change nothing.
void TransferManager::onTransferConnected(const gg_event_dcc7_connected& connected) {
    if (connected.kind != 1) return;
    const int32_t row = host_.findContact(NET_GG, std::to_string(connected.peer_uin));
    if (row < 0) return;
    char dotted[16];
    host_.setText(TABLE_CONTACTS, row, contactcol::DCC_IP,
                  net::formatAddress(connected.addr, dotted));
    host_.setInt(TABLE_CONTACTS, row, contactcol::DCC_PORT, connected.port);
}

void TransferManager::onTransferEnded(uint64_t id, gg_dcc8_outcome_t outcome,
                                      gg_dcc8_failure_t failure, const std::string& fileName,
                                      uint32_t uin) {
    // Each text is joined directly to the contact's name, hence the leading space or colon. A
    // failure without a text here gives no notice, but the row is still updated.
    const char* why = nullptr;  // UTF-8
    switch (failure) {
        case GG_DCC8_NO_ANSWER:
            why = " nie odpowiedział na propozycję przesłania pliku ";
            break;
        case GG_DCC8_NOT_CONNECTED:
            why = ": nie udało się nawiązać połączenia, przerwano przesyłanie pliku ";
            break;
        case GG_DCC8_WITHDRAWN:
            why = " przerwał przesyłanie pliku ";
            break;
        case GG_DCC8_NO_RELAY:
            why =
                ": nie udało się połączyć z serwerem pośredniczącym, przerwano przesyłanie "
                "pliku ";
            break;
        default:
            break;
    }
    if (why) {
        host_.notify(toHost("Kontakt ") + displayName(uin) + toHost(why) + fileName, kTransferIcon);
    }
    // Without this test showEnded would park the outcome in early_ for a row that is not going to
    // be added.
    if (failure == GG_DCC8_NO_ANSWER && !hasRow(id)) return;  // an offer has no row
    showEnded(id, outcome);
}

// Also true for a row that has been cleared, since its id stays in known_.
bool TransferManager::hasRow(uint64_t id) const {
    MutexLock lock(entriesMutex_);
    return entries_.count(id) || known_.count(id);
}

// An unknown id has its outcome parked for the coming row, while an id whose row was cleared is
// ignored.
void TransferManager::showEnded(uint64_t id, gg_dcc8_outcome_t outcome) {
    int row;
    {
        MutexLock lock(entriesMutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) {
            if (!known_.count(id)) early_[id].ended = outcome;
            return;
        }
        // A finished transfer keeps its finished text even if its record is later reported as
        // cancelled or failed.
        if (it->second.finished) return;
        row = it->second.row;
    }
    window_->setCell(row, 0, outcome == GG_DCC8_CANCELLED ? kCancelledText : kFailedText);
    // A transfer that stopped has no speed and no time left.
    window_->setCell(row, 4, "");
    window_->setCell(row, 6, "");
}

void TransferManager::addTransferRow(const std::string& fileName, uint64_t id,
                                     const std::string& peerName, uint32_t uin, uint32_t size,
                                     bool incoming) {
    int row;
    Early early;
    {
        // Marking the id as known, taking the early report and creating the entry happen under one
        // lock. A report from a transfer thread therefore either comes before and is found in
        // early_, or comes after and finds the entry.
        MutexLock lock(entriesMutex_);
        known_.insert(id);
        if (auto it = early_.find(id); it != early_.end()) {
            early = it->second;
            early_.erase(it);
        }
        // Taken before entries_[id] adds the new entry: with two entries present the new row is
        // number 2. The clear command empties entries and window alike, so numbering then starts
        // at 0 again.
        row = static_cast<int>(entries_.size());
        TransferEntry& e = entries_[id];
        e.fileName = fileName;
        e.started = platform::nowSeconds();
        e.size = size;
        e.done = 0;
        e.peerName = peerName;
        e.uin = uin;
        e.row = row;
        e.incoming = incoming;
        e.finished = false;
    }
    window_->insertRow(row,
                       {kAcceptedText, fromHost(fileName), fromHost(peerName), formatSize(size)});
    // Progress is replayed before the end. For 400 of 1000 bytes and a failure, the row gets
    // "40.00%" and then the failed text; for 1000 of 1000 the entry becomes finished, its history
    // is written, and a later end report no longer changes the row.
    if (early.reported) updateTransferRow(id, early.done);
    if (early.ended != GG_DCC8_RUNNING) showEnded(id, early.ended);
}

// Figures are worked out under the lock and shown after it is released. With 2621440 of 10485760
// bytes after 10 seconds, the speed is 256 KB/s, the share 25.00% and the time left 7864320 /
// 262144 = 30 seconds.
void TransferManager::updateTransferRow(uint64_t id, uint32_t done) {
    TransferEntry e;
    bool writeHistory = false;
    int64_t shown;    // the time that passed, for the row
    int64_t elapsed;  // at least one second, for the speed and the history
    double speed;
    int64_t remaining;
    {
        MutexLock lock(entriesMutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) {
            // Before its row: kept for it; after "Wyczyść": nothing happens.
            if (!known_.count(id)) {
                Early& e = early_[id];
                e.done = done;
                e.reported = true;
            }
            return;
        }
        TransferEntry& entry = it->second;
        entry.done = done;
        const int64_t nowMs = platform::monotonicMs();
        const bool last = done == entry.size;
        // The count is stored even when the display is skipped. A shownMs of -1 lets the first
        // update through; after one shown at 0 ms, updates at 40 and 99 ms are skipped and one at
        // 100 ms is shown.
        if (!last && entry.shownMs >= 0 && nowMs - entry.shownMs < kRowUpdateIntervalMs) return;
        entry.shownMs = nowMs;
        // A clock set back shows no time passed rather than a negative one.
        shown = std::max<int64_t>(platform::nowSeconds() - entry.started, 0);
        elapsed = shown > 0 ? shown : 1;
        // The finished row shows the time its history entry records.
        if (last) shown = elapsed;
        speed = done / 1024.0 / static_cast<double>(elapsed);
        // With nothing done yet the speed is 0, and 1 KB/s stands in so that the division for the
        // time left has a divisor.
        if (speed == 0) speed = 1;
        remaining = static_cast<int64_t>((entry.size - done) / (speed * 1024));
        // The flag limits the history to one entry per transfer, even if the final count is
        // reported more than once.
        if (last && !entry.finished) {
            entry.finished = true;
            writeHistory = true;
        }
        // The copy lets the window and the history be written without the lock, whatever happens
        // to the entry meanwhile.
        e = entry;
    }
    char rate[48];
    std::snprintf(rate, sizeof rate, "%.2f KB/s", speed);
    window_->setCell(e.row, 0, done == e.size ? kFinishedText : percent(done, e.size));
    window_->setCell(e.row, 5, formatDuration(shown));
    window_->setCell(e.row, 4, rate);
    window_->setCell(e.row, 6, formatDuration(remaining));
    if (writeHistory) {
        addTransferToHistory(host_, e.fileName, e.uin, e.size, elapsed, e.incoming, speed);
    }
}

// Static because the record takes a plain function pointer; the manager is found through the user
// field that adopt fills in.
void TransferManager::transferProgress(gg_dcc8* record, uint32_t done, uint32_t) {
    if (auto* manager = static_cast<TransferManager*>(record->user.load())) {
        manager->updateTransferRow(record->id, done);
    }
}

void TransferManager::showWindow() {
    window_->show();
}

void TransferManager::command(int command) {
    if (command == kClear) {
        {
            MutexLock lock(entriesMutex_);
            // known_ keeps its ids, so a transfer still running continues without a row, and its
            // reports are dropped instead of piling up in early_.
            entries_.clear();
        }
        window_->clearRows();
    } else if (command == kCancel) {
        // A pending negotiation ends as a running transfer does (its worker tells the peer).
        withSession_([](gg_session& s) { gg_dcc8_cancel_current(&s); });
    }
}

std::vector<std::vector<std::string>> TransferManager::rows() const {
    std::vector<std::vector<std::string>> out;
    const int columns = static_cast<int>(window_->columns().size());
    for (int r = 0; r < window_->rowCount(); ++r) {
        std::vector<std::string> row;
        for (int c = 0; c < columns; ++c) row.push_back(window_->cell(r, c));
        out.push_back(std::move(row));
    }
    return out;
}

size_t TransferManager::entryCount() const {
    MutexLock lock(entriesMutex_);
    return entries_.size();
}

}  // namespace plover::transfer
