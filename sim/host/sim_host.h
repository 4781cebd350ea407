// A simulated Tessera host for tests and the console host.
//
// It loads the plug-in module from a path (several copies from distinct file copies) or
// drives an instance linked into the program, implements every HostControl slot the
// plug-in uses, keeps the configuration and contacts tables, answers the host messages
// the plug-in sends and keeps a decoded, thread-safe log of the traffic.
//
// What the interface does not allow is a fault (setFaultHandler): the call changes nothing
// and answers 0. The faults:
// - Headers: shorter than a host message; an id the host sends to plug-ins sent to the
//   host, or one for the host sent to a plug-in with SendDirect; net, type, sender or
//   receiver other than 0 (HM_NOTIFY has type 774 and sender 0xFFFFFFFF, the contact
//   count's sender is 0xFFFFFFFF); SendDirect to a plug-in id no plug-in has.
// - Records: a size word that is not the record type's (an edit field's action record is
//   the longer one); a notification whose fixed words are not the record's; a chat
//   message, history record, own status or parameter without its text; an
//   HM_LOG with p2 other than 256 or a line over 255 characters; a column or an action
//   number defined twice (edit fields share theirs); an action definition without the
//   definition's mask, row and scope words, or under a parent that is neither a host
//   group (50, 43, 12, 200, 30) nor an action registered before; an update of an action
//   nobody registered or with a mask the interface does not give; HM_MESSAGE_PROCESS of a
//   number HM_MESSAGE_ADD never answered; HM_SET_CONTACT_STATUS, HM_CONTACT_UPDATED,
//   HM_CONTACT_REFRESH, HM_CONTACT_ACTIVITY, HM_RUN_COMMAND or HM_GET_OWNER_WINDOW for a
//   row the table does not have, or with other values than the inner records and the
//   window query carry; HM_SELECTION_ROW past the selection; HM_FIND_PLUGIN with p2 other
//   than 16, HM_INPUT_DIALOG with p2 other than 0, HM_RECONNECT_REQUEST with p1 other than
//   0 and 1.
// - HostControl calls: SetError with a code other than 1, or on a thread where no message
//   of the host to that copy is being handled (nothing would count as not handled);
//   BeginThread with other arguments than 0, 0, a procedure, its argument, 0, null; any
//   call after HM_DEINIT (until the next HM_INIT); the cell faults under Contacts below.
//
// Host semantics where the host's own behaviour is not fixed by the interface:
// - Threads: the thread that constructs the SimHost is the host's main thread
//   (IsMainThread). BeginThread starts a real thread (platform::startThread) and answers
//   its handle. AllocTemp hands out a buffer that stays valid until the next AllocTemp
//   on the same thread. The text a GetValue with bufferSize 0 hands out is freed at the
//   thread's next call into the host.
// - Work the real host does later on its main thread (handing a queued send request back
//   as HM_SEND_MESSAGE, HM_CONNECT after a reconnection request) is queued and run by
//   pump(), which call() runs after each top-level call, PumpMessages runs on the main
//   thread, and waitFor() runs while it waits.
// - Configuration (table 0, row 0): the host's own columns 4, 6, 7, 8, 9, 10, 17, 20, 21
//   and 186 exist from the start (all 0 or "" except 186 "warn about unacknowledged
//   messages" = 1); HM_ADD_COLUMN defines the plug-in's with their type and default. A
//   value set before its column is defined is kept (as a stored profile would be).
// - Contacts (table 1): row 0 is the user's own row (network 0); contact rows start at 1.
//   The host's own columns 0 to 38 exist from the start (columns() lists them); 780019
//   exists once a plug-in defines it (or defineColumn()). HasColumn answers by the columns
//   defined, in either table. GetValue and SetValue of a column never defined, of a table
//   other than 0 and 1, of a configuration row other than 0 or of a contact row the table
//   does not have, without a HostValue, with a value type other than the column's
//   (nothing is converted), GetValue of a text with a buffer size but no buffer and
//   SetValue of a null text are faults. The contact table's own columns 1, 2, 5, 19 and
//   20 are integers, the others texts.
//   A cell never written reads as 0, or as "" when read as text. HM_CONTACT_COUNT answers
//   the number of rows including row 0. HM_FIND_CONTACT (p1 network, p2 identifier)
//   answers the first row with both, else -1, from an index kept with the cells.
//   HM_ADD_CONTACT appends a row and answers it. removeContact() takes a row out (the rows
//   after it move up by one, as in a host that keeps its table dense).
//   HM_SET_CONTACT_STATUS stores the status word and text, and nothing else: the flags
//   column (column 2) is the plug-in's to write, a conference mark 0x2000 included.
//   HM_IGNORE / HM_UNIGNORE keep an ignore list and set / clear flag 0x400 of the
//   matching row; HM_IS_IGNORED answers 1 for listed numbers.
// - Message queue: HM_MESSAGE_ADD stores the message and answers its number (from 1).
//   HM_MESSAGE_PROCESS of a message with flag 0x2 hands it back to the plug-in that
//   added it as HM_SEND_MESSAGE (queued); other messages count as shown. Answers 1.
// - HM_RECONNECT_REQUEST p1 = 1 schedules HM_CONNECT after reconnectDelayMs when host
//   column 20 is non-zero; p1 = 0 withdraws it.
// - Actions: HM_ADD_ACTION keeps the definition and the copy that made it; HM_SET_ACTION
//   updates its text and icon, and with the kind mask records whether it shows for the
//   update's contact row (kind word 1 hidden, 0 shown).
// - Plug-ins: copy i has the plug-in id 1000 + i. HM_FIND_PLUGIN / _BY_KIND answer the
//   ids registered with addOtherPlugin(), else 0. SendDirect to a copy delivers to it
//   (a copy forwarding a status to itself receives its own record); an
//   HM_STATUS_FORWARD to any other id is received by the host itself playing the target
//   plug-in: the record (allocated with new) is logged and deleted.
// - Questions (HM_ASK_QUESTION), input dialogs (HM_INPUT_DIALOG), file dialogs and the
//   contact selection answer what the test queued; an unscripted question answers 0 (no),
//   an unscripted input dialog is cancelled (answers 0, text unchanged). A module's file
//   dialog (through the UI bridge) goes to the host that is calling the plug-in on that
//   thread or that started the thread, else to the host constructed last: with several
//   hosts in one program each one answers its own copies' dialogs.
// - Folders: profile "default"; HM_GET_PROFILE_DIR answers <root>/profiles/default\ and
//   HM_GET_APP_DIR <root>/ , under a temporary root folder removed with the host.
// - Windows and icons: HM_GET_OWNER_WINDOW without a record answers a fixed non-null
//   token; a test that shows real dialogs sets a real owner window with setOwnerWindow().
//   HM_GET_ICON answers the icon the asking copy (else any copy) registered with that id
//   (HM_ADD_ICON: the resource number in the copy's module), 0 for an id nobody
//   registered: on Windows the module's icon resource as an icon handle (0 when the
//   module lacks it), elsewhere, where modules carry no icons, a distinct token per
//   registration (an address, the same for every call).
// - Message windows (sim/host/windows.cpp): each contact row has at most one, made the
//   first time something needs it (a platform plain window, so window properties work).
//   HM_GET_OWNER_WINDOW with an OwnerWindowQuery of kind 3 answers the row's window;
//   HM_RUN_COMMAND with inner record 250 (p1 row, p2 310) opens it, inner record 138
//   (p1 row) marks the row shown in the contact list. A processed message that is not a
//   send request is shown in the window of the row whose identifier is its sender; an
//   HM_HISTORY_ADD to the folder "messages" is shown in the window of the record's row.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "host/host_api.h"
#include "platform/library.h"

namespace plover::sim {

// One field of a decoded message: a number or a text (UTF-8).
using FieldValue = std::variant<int64_t, std::string>;

struct LogEntry {
    enum class Direction {
        ToHost,    // a host message the plug-in sent (or a HostControl call worth seeing)
        ToPlugin,  // a message the host sends to the plug-in
        Answer,    // the plug-in's answer to it: "result" (or "text"), "error"
    };
    uint64_t sequence = 0;
    Direction direction = Direction::ToHost;
    size_t copy = 0;   // the plug-in copy
    uint32_t id = 0;   // host message id; 0 for HostControl calls and UI requests
    std::string name;  // "HM_NOTIFY", "SetValue", "ui.fileDialog", ...
    std::vector<std::pair<std::string, FieldValue>> fields;

    // The field's value, or nothing.
    std::optional<FieldValue> field(const std::string& key) const;
    int64_t number(const std::string& key, int64_t fallback = 0) const;
    std::string text(const std::string& key) const;
    // True when any text field contains `needle`.
    bool mentions(const std::string& needle) const;
    // One readable line: name key=value ...
    std::string describe() const;
};

// How a host message's parameters are read (host/host_messages.h).
enum class HostDecoding { NONE, PARAMS, P1, TEXT, NET_UID, ROW, RECORD };

// A host message id's name ("HM_LOG"), or "#<id>".
std::string messageName(uint32_t id);
// How the id's parameters are read; nothing for an id the list does not have.
std::optional<HostDecoding> messageDecoding(uint32_t id);
// The id of a name, or 0.
uint32_t messageId(const std::string& name);
// True for an id the host (or a plug-in, through SendDirect) sends to plug-ins, which a
// plug-in never sends to the host.
bool addressedToPlugins(uint32_t id);

struct Cell {
    bool isText = false;
    int32_t number = 0;
    std::string text;  // CP1250
};

struct ColumnInfo {
    int32_t table = 0;
    uint32_t id = 0;
    std::string name;  // CP1250 as defined
    uint32_t typeWord = 0;
    Cell defaultValue;
    bool definedByPlugin = false;
};

struct Contact {
    std::map<uint32_t, Cell> cells;  // column -> value
    uint32_t status = 0;             // from HM_SET_CONTACT_STATUS
    std::string statusText;          // CP1250
};

struct ActionState {
    ActionRecord record{};  // as defined, icon updated (text pointer not kept)
    std::string text;       // CP1250, as last defined or updated
    uint16_t parameter = 0;
    bool edit = false;
    size_t copy = 0;  // the copy that registered it
    // Updates with the kind mask, by the contact row they name: true hides the action
    // there, false shows it. A row never named shows it.
    std::map<uint32_t, bool> hiddenFor;
};

struct QueuedMessage {
    uint32_t number = 0;
    size_t copy = 0;
    uint32_t net = 0, type = 0, flags = 0;
    uint64_t time = 0;
    std::string from, to, body, ext;  // CP1250
    bool processed = false;
    HostResult sendResult = 0;  // the plug-in's answer to HM_SEND_MESSAGE
};

struct MessageWindow {
    int32_t row = -1;
    void* handle = nullptr;  // platform plain window
    bool opened = false;     // HM_RUN_COMMAND 250 asked for it
    std::vector<QueuedMessage> shown;
};

struct HistoryEntry {
    QueuedMessage message;
    std::string folder, name;  // CP1250
    uint32_t contact = 0;
};

class SimHost {
  public:
    // An instance linked into the program: its IMessageProc equivalent.
    using PluginEntry = std::function<HostResult(HostMessage*)>;

    SimHost();
    // Ends every started copy (HM_END, HM_DEINIT), unloads modules, removes the folder.
    ~SimHost();
    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

    // --- Plug-in copies ---------------------------------------------------------------
    // Loads the module at path (a file copy when that path is already loaded); the copy
    // index, or nothing with the reason in *error.
    std::optional<size_t> loadModule(const std::string& path, std::string* error = nullptr);
    size_t addInstance(PluginEntry entry);
    // Adds a copy that answers every message with 0, runs its start sequence and answers
    // the HostControl it was given, so a test can talk to the host as that copy would.
    HostControl* startInertCopy();
    size_t copies() const;
    uint32_t pluginId(size_t copy) const { return 1000 + static_cast<uint32_t>(copy); }

    // The host's start sequence: HM_INIT, the identity queries, HM_SET_COLUMNS,
    // HM_UI_PREPARE, HM_PLUGINS_LOADED, HM_START.
    void start(size_t copy);
    // HM_END then HM_DEINIT.
    void stop(size_t copy);

    // Sends a host message to the plug-in; the answer. lastError() tells whether the
    // plug-in called SetError during it.
    HostResult call(size_t copy, uint32_t id, HostParam p1 = 0, HostParam p2 = 0);
    HostResult callMessage(size_t copy, HostMessage& message);
    // Asks the plug-in without a log entry, as a host polls a state (HM_IS_CONNECTED).
    HostResult ask(size_t copy, uint32_t id, HostParam p1 = 0, HostParam p2 = 0);
    bool lastError(size_t copy) const;
    // Hands the message to the copy as it stands, with no log entry and no look at the
    // records it points to (a test's malformed ones); lastError() then tells whether the
    // plug-in called SetError during it.
    HostResult deliver(size_t copy, HostMessage& message);
    // HM_ACTION with an ActionNotice.
    HostResult action(size_t copy, uint32_t number, uint32_t code = ActionNotice::CODE_USED,
                      uint32_t contact = 0, uint32_t parent = 0);

    // Runs the host's queued main-thread work that is due. Only on the main thread.
    void pump();
    // When the earliest queued main-thread work is due (platform::monotonicMs), or
    // nothing when none is queued.
    std::optional<int64_t> nextWorkDueMs() const;
    // Called (on the queueing thread, no lock of the host held) whenever work is queued
    // for the main thread, so a program that sleeps between pumps can wake and pump.
    void setWorkListener(std::function<void()> listener);

    // --- Log ----------------------------------------------------------------------------
    std::vector<LogEntry> log() const;
    // Entries from position `from` on.
    std::vector<LogEntry> logFrom(size_t from) const;
    size_t logSize() const;
    void clearLog();
    // With false, new entries only go to the listener: log() and waitFor() see none of
    // them. For a program that looks at no log and runs long (a benchmark), whose log
    // would otherwise grow with every message.
    void setLogKept(bool kept);
    // Waits, pumping on the main thread, until an entry from position `from` on matches;
    // at most timeoutMs of real time, less when `cancel` becomes true. Each entry is
    // looked at once: a wake-up goes on where the last one stopped.
    std::optional<LogEntry> waitFor(const std::function<bool(const LogEntry&)>& match,
                                    int timeoutMs = 5000, size_t from = 0,
                                    const std::atomic<bool>* cancel = nullptr);
    // A message the plug-in sent, by name, whose texts contain `text` when given.
    std::optional<LogEntry> waitFor(const std::string& name, const std::string& text = "",
                                    int timeoutMs = 5000, size_t from = 0);
    // Called for every new entry, on the thread that produced it (serialised).
    void setListener(std::function<void(const LogEntry&)> listener);
    // Called for every message a copy sends with Send, on the sending thread, before the
    // host logs or answers it, with no lock of the host held (so it may wait for other
    // threads that talk to the host).
    using ReceiveHook = std::function<void(size_t copy, const HostMessage&)>;
    void setReceiveHook(ReceiveHook hook);
    // Called when a copy sends an id the host message list does not have. The default
    // writes the id to standard error and aborts, so the test (or program) fails; a test
    // that sends such ids on purpose sets its own.
    using UnknownMessageHandler = std::function<void(size_t copy, const HostMessage&)>;
    void setUnknownMessageHandler(UnknownMessageHandler handler);
    // Called when a copy makes a call the host interface does not allow: a record of the
    // wrong size or with a missing text, a column or table never defined, an action never
    // registered, an id the host sends to plug-ins, a call after HM_DEINIT, ... with the
    // call's name and what is wrong. The default writes both to standard error and aborts,
    // so the test (or program) fails; a test that makes such calls on purpose sets its own
    // (it is called on the calling thread and must not call the host). The call then
    // changes nothing and answers 0.
    using FaultHandler =
        std::function<void(size_t copy, const std::string& call, const std::string& what)>;
    void setFaultHandler(FaultHandler handler);

    // --- Configuration ------------------------------------------------------------------
    void setConfigInt(uint32_t column, int32_t value);
    void setConfigText(uint32_t column, const std::string& cp1250);
    std::optional<Cell> config(uint32_t column) const;
    std::vector<ColumnInfo> columns() const;
    // A column's id by its defined name ("GG/slot0/login"), or nothing.
    std::optional<uint32_t> columnByName(const std::string& name) const;
    // Defines a column as another plug-in would.
    void defineColumn(int32_t table, uint32_t id, const std::string& name, bool text);

    // --- Contacts -----------------------------------------------------------------------
    // Appends a contact row; its row number.
    int32_t addContact(const std::string& uid, uint32_t net = NET_GG,
                       const std::string& displayCp1250 = "", int32_t flags = 0);
    std::optional<Contact> contact(int32_t row) const;
    int32_t contactCount() const;
    void setContactInt(int32_t row, uint32_t column, int32_t value);
    void setContactText(int32_t row, uint32_t column, const std::string& cp1250);
    // Takes contact row `row` (from 1) out of the table; false when there is none.
    bool removeContact(int32_t row);

    // --- Scripted answers ---------------------------------------------------------------
    void addOtherPlugin(const std::string& signature, uint32_t id, uint32_t kind = 0);
    void queueQuestionAnswer(bool yes);
    void queueInputAnswer(std::optional<std::string> cp1250);
    // File dialogs of the plug-in (UTF-8 paths; nothing = cancelled).
    void queueFileAnswer(std::optional<std::string> path);
    void setSelection(std::vector<int32_t> rows);
    // What the host does when its user sends something through the plug-in: queues the
    // send request (flag 0x2) as HM_MESSAGE_ADD would and processes it, so it comes back
    // to the copy as HM_SEND_MESSAGE on the next pump. The message number.
    uint32_t submit(size_t copy, const ChatMessage& request);
    void setReconnectDelayMs(int ms) { reconnectDelayMs_ = ms; }
    // What HM_GET_OWNER_WINDOW answers (0x10000 unless set).
    void setOwnerWindow(HostResult window) { ownerWindow_.store(window); }

    // --- What the host holds --------------------------------------------------------------
    std::vector<std::pair<uint32_t, uint32_t>> icons() const;  // (id, resource) in order
    std::vector<ActionState> actions() const;                  // in definition order
    std::optional<ActionState> actionByNumber(uint32_t number) const;
    std::vector<QueuedMessage> messages() const;
    std::vector<HistoryEntry> history() const;
    // The message window of a contact row, if it was ever needed.
    std::optional<MessageWindow> messageWindow(int32_t row) const;
    // A property of a row's message window (0 when not set or no window).
    intptr_t windowProperty(int32_t row, const std::string& name) const;
    // Rows HM_RUN_COMMAND 138 asked to show, in order.
    std::vector<int32_t> shownContacts() const;
    uint32_t ownStatus() const;
    std::string ownDescription() const;  // CP1250
    bool reconnectRequested() const;

    const std::string& rootFolder() const { return root_; }
    // The profile's folder as HM_GET_PROFILE_DIR names it, without the final backslash.
    std::string profileFolder() const { return root_ + "/profiles/default"; }

    // --- The HostControl side (called by the copies' HostControl objects) ---------------
    HostResult receive(size_t copy, HostMessage* message);
    // Hands an id the host message list does not have to the unknown-message handler.
    void checkKnown(size_t copy, const HostMessage& message);
    // Reports a call the interface does not allow (see setFaultHandler).
    void fault(size_t copy, const std::string& call, const std::string& what);
    // What is wrong with the header of a message a copy sends (with Send, or with
    // SendDirect when `direct`), or "".
    static std::string headerFault(const HostMessage& message, bool direct);
    // What is wrong with the record of a message a copy sends to the host (mutex_ held):
    // its size, a missing text, an action or queued message the host does not have; "".
    std::string recordFault(const HostMessage& message) const;
    HostResult receiveDirect(size_t copy, uint32_t target, HostMessage* message);
    void setError(size_t copy, int32_t code);
    void* allocTemp(uint32_t bytes);
    // Releases the text the last GetValue with bufferSize 0 handed this thread: the
    // plug-in copies or uses it at once, before it calls the host again.
    void forgetValueText();
    int32_t getValue(size_t copy, int32_t table, int32_t row, int32_t column, HostValue* value);
    int32_t setValue(size_t copy, int32_t table, int32_t row, int32_t column, HostValue* value);
    int32_t hasColumn(int32_t table, int32_t column) const;
    void* beginThread(size_t copy, HostThreadProc procedure, void* argument);
    bool isMainThread() const { return std::this_thread::get_id() == mainThread_; }

    // UI requests of a plug-in module (through the process's UI bridge).
    std::optional<std::string> fileDialog(bool save, const std::string& title,
                                          const std::string& filterName,
                                          const std::string& filterPattern,
                                          const std::string& initialName);
    bool openUrl(const std::string& url);
    // A window the plug-in made for this host without a desktop (by title): its rows
    // (UTF-8), or nothing when there is none; pressing one of its toolbar buttons.
    std::optional<std::vector<std::vector<std::string>>> listWindowRows(
        const std::string& title) const;
    bool pressListWindow(const std::string& title, int command);

  private:
    struct Copy;
    struct Task {
        int64_t dueMs;
        std::function<void()> work;
    };

    Copy& copyAt(size_t copy) const;
    size_t addCopy(PluginEntry entry, std::unique_ptr<platform::Library> library, std::string path);
    void append(LogEntry entry);
    LogEntry decode(size_t copy, const HostMessage& message) const;
    HostResult answer(size_t copy, HostMessage& message);
    void schedule(int64_t delayMs, std::function<void()> work);
    const char* hostText(const std::string& text);
    // The contact index (mutex_ held): rows by (network, identifier).
    using ContactKey = std::pair<int32_t, std::string>;
    static ContactKey contactKey(const Contact& contact);
    void indexContact(int32_t row);
    void unindexContact(int32_t row);
    void setContactCell(int32_t row, uint32_t column, Cell cell);
    void defineFromRecord(const ColumnRecord& record);
    // What is wrong with a cell call (mutex_ held), or "".
    std::string cellFault(int32_t table, int32_t row, int32_t column, const HostValue* value,
                          bool write) const;
    // Message windows (windows.cpp), called with mutex_ held.
    MessageWindow& windowOf(int32_t row);
    void showInWindow(int32_t row, const QueuedMessage& message);
    void showReceived(const QueuedMessage& message);
    HostResult ownerWindow(const HostMessage& message);
    HostResult runCommand(const HostMessage& message);
    // HM_GET_ICON (mutex_ held).
    HostResult iconHandle(size_t copy, uint32_t id);
    void destroyWindows();

    std::thread::id mainThread_;
    std::string root_;

    mutable std::mutex copiesMutex_;
    std::vector<std::unique_ptr<Copy>> copies_;

    mutable std::mutex mutex_;  // tables and scripted answers
    std::map<uint32_t, Cell> config_;
    std::map<std::pair<int32_t, uint32_t>, ColumnInfo> columns_;  // (table, id)
    std::vector<uint32_t> columnOrder_;
    std::vector<Contact> contacts_;
    std::map<ContactKey, std::set<int32_t>> contactIndex_;
    std::set<std::pair<uint32_t, std::string>> ignored_;
    std::map<std::string, uint32_t> otherPlugins_;
    std::map<uint32_t, uint32_t> pluginsByKind_;
    std::deque<bool> questionAnswers_;
    std::atomic<HostResult> ownerWindow_{0x10000};
    std::deque<std::optional<std::string>> inputAnswers_;
    std::deque<std::optional<std::string>> fileAnswers_;
    std::vector<int32_t> selection_;
    // Icons as the copies registered them, in order; the handle is made on the first
    // HM_GET_ICON. A deque: where there are no icon resources an entry's address is the
    // handle.
    struct Icon {
        size_t copy = 0;
        uint32_t id = 0, resource = 0;
        void* handle = nullptr;
        bool loaded = false;
    };
    std::deque<Icon> icons_;
    std::vector<ActionState> actions_;
    std::vector<QueuedMessage> messages_;
    std::vector<HistoryEntry> history_;
    std::map<int32_t, MessageWindow> windows_;
    std::vector<int32_t> shownContacts_;
    uint32_t ownStatus_ = 0;
    std::string ownDescription_;
    bool reconnectRequested_ = false;
    uint64_t reconnectGeneration_ = 0;
    std::atomic<int> reconnectDelayMs_{0};
    std::deque<std::string> hostTexts_;  // texts handed out by pointer, kept alive

    mutable std::mutex tasksMutex_;
    std::vector<Task> tasks_;
    std::function<void()> workListener_;  // under tasksMutex_ (copied out before the call)
    bool pumping_ = false;                // main thread only
    int callDepth_ = 0;                   // main thread only

    std::mutex listenerMutex_;
    std::function<void(const LogEntry&)> listener_;
    std::mutex receiveHookMutex_;
    std::shared_ptr<ReceiveHook> receiveHook_;               // under receiveHookMutex_
    std::shared_ptr<UnknownMessageHandler> unknownHandler_;  // under receiveHookMutex_
    std::shared_ptr<FaultHandler> faultHandler_;             // under receiveHookMutex_
    mutable std::mutex logMutex_;
    std::condition_variable logChanged_;
    std::vector<LogEntry> log_;
    uint64_t logClears_ = 0;  // a wait started before a clear starts over
    uint64_t nextSequence_ = 1;
    bool logKept_ = true;

    std::mutex tempMutex_;
    std::map<std::thread::id, std::vector<char>> temp_;  // AllocTemp, per thread
    // GetValue bufferSize 0: valid until the thread's next call into the host.
    std::map<std::thread::id, std::unique_ptr<char[]>> valueTexts_;
};

}  // namespace plover::sim
