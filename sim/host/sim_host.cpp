/*
 * Plays the messenger host for plug-ins inside one process, so that they can be driven and watched
 * without the real program. Calls into a plug-in mostly go through callMessage, which logs the
 * request, runs the plug-in's entry and logs the answer. Calls from a plug-in arrive at its copy's
 * HostControl, are checked against the interface's rules, decoded for the log and answered from
 * in-memory tables. A broken rule goes to the fault handler, or ends the process when there is
 * none. Delayed work waits in a task list that pump runs on the thread that constructed the host.
 * The tables share mutex_, while the log, the tasks, the copies and the handlers have locks of
 * their own.
 */
#include "sim/host/sim_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "host/host.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "platform/ui.h"

namespace plover::sim {

// --- One plug-in copy: its entry and the HostControl it is given ---------------------------

struct SimHost::Copy final : public HostControl {
    Copy(SimHost& host, size_t index) : host(host), index(index) {}

    uint32_t PLOVER_STDCALL GetPluginId() override {
        // As in the other overrides, live() comes first. A withdrawn copy gets zero or null once
        // the fault handler has returned, and the host's tables are not touched.
        return live("GetPluginId") ? host.pluginId(index) : 0;
    }
    void PLOVER_STDCALL SetError(int32_t code) override {
        if (live("SetError")) host.setError(index, code);
    }
    HostResult PLOVER_STDCALL Send(HostMessage* message) override {
        return live("Send") ? host.receive(index, message) : 0;
    }
    HostResult PLOVER_STDCALL SendDirect(uint32_t target, HostMessage* message) override {
        return live("SendDirect") ? host.receiveDirect(index, target, message) : 0;
    }
    void PLOVER_STDCALL PumpMessages() override {
        // A call from another thread is ignored without a fault. On the main thread pump() refuses
        // to nest, so a plug-in that pumps from inside a scheduled task gets control back at once.
        if (live("PumpMessages") && host.isMainThread()) host.pump();
    }
    void* PLOVER_STDCALL AllocTemp(uint32_t bytes) override {
        return live("AllocTemp") ? host.allocTemp(bytes) : nullptr;
    }
    int32_t PLOVER_STDCALL GetValue(int32_t table, int32_t row, int32_t column,
                                    HostValue* value) override {
        return live("GetValue") ? host.getValue(index, table, row, column, value) : 0;
    }
    int32_t PLOVER_STDCALL SetValue(int32_t table, int32_t row, int32_t column,
                                    HostValue* value) override {
        return live("SetValue") ? host.setValue(index, table, row, column, value) : 0;
    }
    void* PLOVER_STDCALL BeginThread(void* security, uint32_t stackSize, HostThreadProc procedure,
                                     void* argument, uint32_t flags, uint32_t* threadId) override {
        if (!live("BeginThread")) return nullptr;
        // Only the procedure and its argument reach platform::startThread, so a value in one of
        // the other parameters would be lost silently. It is reported as a fault instead.
        if (security || stackSize || !procedure || flags || threadId) {
            host.fault(index, "BeginThread",
                       "arguments other than 0, 0, a procedure, its argument, 0, null");
            return nullptr;
        }
        return host.beginThread(index, procedure, argument);
    }
    int32_t PLOVER_STDCALL IsMainThread() override {
        return live("IsMainThread") && host.isMainThread() ? 1 : 0;
    }
    int32_t PLOVER_STDCALL HasColumn(int32_t table, int32_t column) override {
        return live("HasColumn") ? host.hasColumn(table, column) : 0;
    }

    // False, with a fault, once HM_DEINIT has withdrawn this interface from the copy.
    bool live(const char* call) {
        // Runs for each interface call, even a refused one. A text that GetValue handed out
        // without a caller's buffer therefore lasts only until the same thread's next call to the
        // host.
        host.forgetValueText();
        // Atomic because a plug-in's own threads may still call in while HM_DEINIT is being
        // answered on another thread.
        if (!withdrawn.load()) return true;
        host.fault(index, call, "a call after HM_DEINIT withdrew the host's interface");
        return false;
    }

    SimHost& host;
    // The position in copies_. addCopy passes the size before it appends, and copies are removed
    // only all together in the destructor, so the number stays right for the copy's whole life.
    const size_t index;
    PluginEntry entry;
    // Null for a copy made by addInstance. iconHandle then has no module to load an icon from and
    // leaves the handle as it was.
    std::unique_ptr<platform::Library> library;
    // The path as the caller gave it, not that of a duplicate under root_. loadModule compares
    // against it, so a third load of one file is recognised too.
    std::string path;
    // Set by SetError while a message is being handled. callMessage clears it before the entry
    // runs, takes it afterwards, and stores it again for lastError().
    std::atomic<bool> error{false};
    std::atomic<bool> withdrawn{false};  // HM_DEINIT answered, no HM_INIT since
    // Set before HM_INIT and cleared after HM_DEINIT, so that stop() and the destructor end a copy
    // once and leave alone one that was never started.
    bool started = false;
};

namespace {

// The host constructed last. It serves bridge calls on threads that carry no host of their own.
std::atomic<SimHost*> activeHost{nullptr};
// The host calling the plug-in on this thread, or the host that started this thread.
thread_local SimHost* threadHost = nullptr;

// Marks this thread as working for `host` while it lives.
class ThreadHostScope {
  public:
    // The former value is kept because scopes nest: a plug-in may, while handling a message, cause
    // another call into a plug-in on the same thread, and the outer host has to be back
    // afterwards.
    explicit ThreadHostScope(SimHost* host) : previous_(threadHost) { threadHost = host; }
    ~ThreadHostScope() { threadHost = previous_; }
    ThreadHostScope(const ThreadHostScope&) = delete;
    ThreadHostScope& operator=(const ThreadHostScope&) = delete;

  private:
    SimHost* previous_;
};

// The messages a host is handing to a copy on this thread, innermost first: SetError
// belongs to one of them.
struct Handling {
    const SimHost* host;
    size_t copy;
    // Points into an outer HandlingScope on this thread's stack. The chain needs no allocation,
    // but scopes have to end in the reverse order of their creation.
    const Handling* previous;
};
thread_local const Handling* handling = nullptr;

// Puts one entry on the thread's chain for as long as it lives. It has to be a local variable, and
// it cannot be copied, because handling points into the object itself.
class HandlingScope {
  public:
    HandlingScope(const SimHost* host, size_t copy) : self_{host, copy, handling} {
        handling = &self_;
    }
    ~HandlingScope() { handling = self_.previous; }
    HandlingScope(const HandlingScope&) = delete;
    HandlingScope& operator=(const HandlingScope&) = delete;

  private:
    Handling self_;
};

// Searches the whole chain, not just its innermost entry. While copy 1 handles a message that copy
// 0 sent with SendDirect, both are on the chain, so a SetError from either one is accepted.
bool isHandling(const SimHost* host, size_t copy) {
    for (const Handling* h = handling; h; h = h->previous) {
        if (h->host == host && h->copy == copy) return true;
    }
    return false;
}

// The bridge functions get no host argument, so the host is found from the calling thread first
// and from activeHost second. The result is null when neither is set.
SimHost* bridgeHost() {
    return threadHost ? threadHost : activeHost.load();
}

// A thread the plug-in starts through BeginThread works for the host that started it.
struct ThreadStart {
    // Allocated by beginThread. Once the thread has started, hostThread owns the record and frees
    // it.
    SimHost* host;
    HostThreadProc procedure;
    void* argument;
};

uint32_t PLOVER_STDCALL hostThread(void* raw) {
    // Copied and freed before the procedure runs, so the record is gone even if the procedure
    // never comes back here.
    const ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    ThreadHostScope scope(start.host);
    return start.procedure(start.argument);
}

// Returns 1 with the path in out. It returns 0 for a cancelled dialog, and also when there is no
// host, no buffer or not enough room, so the plug-in cannot tell these cases apart.
int bridgeFileDialog(int save, const char* title, const char* filterName, const char* filterPattern,
                     const char* initialName, char* out, uint32_t outSize) {
    SimHost* host = bridgeHost();
    if (!host || !out || outSize == 0) return 0;
    auto answer =
        host->fileDialog(save != 0, title ? title : "", filterName ? filterName : "",
                         filterPattern ? filterPattern : "", initialName ? initialName : "");
    // The terminator needs room as well: with outSize 260 a path of 259 bytes fits and one of 260
    // is refused. A path is never cut short, since a truncated one would name another file.
    if (!answer || answer->size() + 1 > outSize) return 0;
    std::memcpy(out, answer->c_str(), answer->size() + 1);
    return 1;
}

int bridgeOpenUrl(const char* url) {
    SimHost* host = bridgeHost();
    return host && url && host->openUrl(url) ? 1 : 0;
}

// The plug-in's windows without a desktop, by the host they were made for.
std::mutex listWindowsMutex;
// Callers hold listWindowsMutex. The map is on the heap and never deleted, so a window that ends
// while the program's static objects are being destroyed still finds it.
std::map<const PloverListWindow*, SimHost*>& listWindows() {
    static auto* windows = new std::map<const PloverListWindow*, SimHost*>;
    return *windows;
}

void bridgeListWindowCreated(const PloverListWindow* window) {
    // A structure smaller than this program's definition may lack fields that listWindowRows and
    // pressListWindow read, so such a window is not registered. A larger one is accepted.
    if (!window || window->size < sizeof(PloverListWindow)) return;
    std::lock_guard lock(listWindowsMutex);
    // The owner is settled at creation, from the thread that makes the window. If no host is found
    // the entry holds null, which matches no host in later searches.
    listWindows()[window] = bridgeHost();
}

void bridgeListWindowDestroyed(const PloverListWindow* window) {
    std::lock_guard lock(listWindowsMutex);
    // Erasing an unknown key does nothing, so a window that was refused at creation can be
    // reported here too.
    listWindows().erase(window);
}

const PloverUiBridge kBridge = {sizeof(PloverUiBridge), bridgeFileDialog, bridgeOpenUrl,
                                bridgeListWindowCreated, bridgeListWindowDestroyed};

// Null becomes an empty string, so decoding code can pass optional text pointers without a test of
// its own.
std::string utf8(const char* cp1250) {
    return cp1250 ? fromHost(cp1250) : std::string();
}

// Log fields hold signed numbers, so a value with the top bit set shows as negative: 64 one bits
// appear as -1.
int64_t num(uint64_t value) {
    return static_cast<int64_t>(value);
}

// Answers of the identity queries that are texts.
bool answersText(uint32_t id) {
    // callMessage reads the result of these ids as a char pointer. An id that answers with a
    // number must stay out of the list, or that number would be dereferenced for the log.
    switch (id) {
        case HM_GET_VERSION:
        case HM_GET_SIGNATURE:
        case HM_GET_NAME:
        case HM_GET_NET_NAME:
        case HM_GET_NET_SHORT_NAME:
        case HM_GET_UID_NAME:
        case HM_GET_STATUS_INFO:
        case HM_GET_UID:
            return true;
        default:
            return false;
    }
}

// Adds nothing for null. The int64_t conversions in this and the other decoders make temporaries,
// which matters because emplace_back takes references and those cannot bind to packed fields.
void addChatFields(LogEntry& entry, const ChatMessage* m) {
    if (!m) return;
    entry.fields.emplace_back("size", int64_t(m->size));
    entry.fields.emplace_back("net", int64_t(m->net));
    entry.fields.emplace_back("type", int64_t(m->type));
    entry.fields.emplace_back("from", utf8(m->from));
    entry.fields.emplace_back("to", utf8(m->to));
    entry.fields.emplace_back("body", utf8(m->body));
    entry.fields.emplace_back("ext", utf8(m->ext));
    entry.fields.emplace_back("flags", int64_t(m->flags));
    entry.fields.emplace_back("time", num(m->time));
}

// Copies the texts into strings of its own, because the queued entry outlives the record the
// plug-in passed. The number and the owning copy are left for the caller to set.
QueuedMessage copyMessage(const ChatMessage& m) {
    QueuedMessage q;
    q.net = m.net;
    q.type = m.type;
    q.flags = m.flags;
    q.time = m.time;
    q.from = m.from ? m.from : "";
    q.to = m.to ? m.to : "";
    q.body = m.body ? m.body : "";
    q.ext = m.ext ? m.ext : "";
    return q;
}

Cell intCell(int32_t n) {
    Cell c;
    c.number = n;
    return c;
}

Cell textCell(std::string text) {
    Cell c;
    c.isText = true;
    c.text = std::move(text);
    return c;
}

// A flag above the type byte of a column's type word. A secret text column made here has 0x401,
// and masking with 0xFF still gives 1. setValue hides the values of such columns in the log.
constexpr uint32_t kSecretFlag = 0x400;

}  // namespace

// --- Construction -----------------------------------------------------------------------

SimHost::SimHost() : mainThread_(std::this_thread::get_id()) {
    // If no directory can be made, root_ stays empty, and neither this block nor the destructor
    // touches the disk.
    root_ = platform::makeTempDirectory("plover-simhost-");
    if (!root_.empty()) {
        platform::makeDirectory(root_ + "/profiles");
        platform::makeDirectory(root_ + "/profiles/default");
        platform::makeDirectory(root_ + "/avatars");
    }
    struct HostColumn {
        uint32_t id;
        const char* name;
        bool text;
        int32_t value;
    };
    // Configuration columns that exist before a plug-in adds any, so an HM_ADD_COLUMN for one of
    // these ids is a fault. answer() uses two of them by number: 17 collects group names, and 20
    // decides whether a reconnect request is acted on.
    const HostColumn own[] = {
        {4, "Proxy/Use", false, 0},      {6, "Proxy/Auth", false, 0},
        {7, "Proxy/User", true, 0},      {8, "Proxy/Password", true, 0},
        {9, "Proxy/Host", true, 0},      {10, "Proxy/Port", false, 0},
        {17, "Groups", true, 0},         {20, "Reconnect", false, 0},
        {21, "Proxy/HubOnly", false, 0}, {186, "Messages/WarnUnacknowledged", false, 1},
    };
    for (const HostColumn& c : own) {
        ColumnInfo info;
        info.table = TABLE_CONFIG;
        info.id = c.id;
        info.name = c.name;
        info.typeWord = c.text ? 1 : 0;
        // Marks the password, so that a plug-in writing it leaves only asterisks in the log.
        if (c.id == 8) info.typeWord |= kSecretFlag;
        info.defaultValue = c.text ? textCell("") : intCell(c.value);
        columns_[{TABLE_CONFIG, c.id}] = info;
        // columns_ is sorted by its key. This list keeps the order in which configuration columns
        // were defined, which columns() gives back.
        columnOrder_.push_back(c.id);
    }
    // The contact table's own columns: the account number, network and flags, the
    // transfer address, the display name and the contact card (names, phones, address...).
    for (uint32_t id = 0; id <= 38; ++id) {
        ColumnInfo info;
        info.table = TABLE_CONTACTS;
        info.id = id;
        info.name = "Contact/" + std::to_string(id);
        // The conditional applies to the whole chain of comparisons: ids 1, 2, 5, 19 and 20 get
        // type 0, an integer, and the rest get type 1, a text. Id 3, for example, is a text.
        info.typeWord = id == 1 || id == 2 || id == 5 || id == 19 || id == 20 ? 0 : 1;
        info.defaultValue = info.typeWord ? textCell("") : intCell(0);
        columns_[{TABLE_CONTACTS, id}] = info;
    }
    Contact self;  // row 0: the user's own row
    self.cells[0] = textCell("0");
    self.cells[1] = intCell(0);
    self.cells[2] = intCell(0);
    // Added without indexContact, which skips row 0 anyway. A search by network and identifier
    // therefore does not find the user's own row.
    contacts_.push_back(self);
    // Comes last, so that a bridge call on another thread does not reach a host whose tables are
    // still being filled.
    activeHost.store(this);
}

SimHost::~SimHost() {
    // The copies are stopped while the tables and the log still work, because a plug-in may call
    // the host during HM_END and HM_DEINIT. Only then are the copies, with their modules, let go.
    for (size_t i = 0; i < copies(); ++i) {
        if (copyAt(i).started) stop(i);
    }
    {
        std::lock_guard lock(copiesMutex_);
        copies_.clear();
    }
    {
        std::lock_guard lock(mutex_);
        destroyWindows();
    }
    SimHost* self = this;
    // Clears the pointer only if it still names this host. If a second host was constructed in the
    // meantime, destroying the first leaves the second active.
    activeHost.compare_exchange_strong(self, nullptr);
    // Last, because module duplicates made by loadModule lie under root_, and their libraries were
    // released with copies_ above.
    if (!root_.empty()) platform::removeTree(root_);
}

// --- Copies -------------------------------------------------------------------------------

SimHost::Copy& SimHost::copyAt(size_t copy) const {
    // The lock covers the lookup only. The reference stays good afterwards because each Copy is a
    // heap object of its own, which does not move when the vector grows. An index out of range
    // throws std::out_of_range.
    std::lock_guard lock(copiesMutex_);
    return *copies_.at(copy);
}

size_t SimHost::copies() const {
    std::lock_guard lock(copiesMutex_);
    return copies_.size();
}

size_t SimHost::addCopy(PluginEntry entry, std::unique_ptr<platform::Library> library,
                        std::string path) {
    std::lock_guard lock(copiesMutex_);
    // The size before the append is the new copy's index. Lock and append belong together, or two
    // threads could give out the same number.
    auto copy = std::make_unique<Copy>(*this, copies_.size());
    copy->entry = std::move(entry);
    copy->library = std::move(library);
    copy->path = std::move(path);
    copies_.push_back(std::move(copy));
    return copies_.size() - 1;
}

size_t SimHost::addInstance(PluginEntry entry) {
    return addCopy(std::move(entry), nullptr, "");
}

HostControl* SimHost::startInertCopy() {
    // The plug-in's entry is a lambda that stays in the copy after this function returns, so the
    // slot it writes to is shared rather than a local variable.
    auto control = std::make_shared<HostControl*>(nullptr);
    // A plug-in that does nothing but keep the interface pointer from HM_INIT and answer 0 to the
    // rest. The returned pointer refers to the copy itself, so it is valid as long as the host.
    const size_t copy = addInstance([control](HostMessage* m) -> HostResult {
        if (m->id == HM_INIT) *control = reinterpret_cast<HostControl*>(m->p1);
        return 0;
    });
    start(copy);
    return *control;
}

std::optional<size_t> SimHost::loadModule(const std::string& path, std::string* error) {
    std::string loadPath = path;
    {
        // The lock ends with this block, before addCopy takes it again. It covers the file copy as
        // well, so the folder number chosen below stays unused by other loads meanwhile.
        std::lock_guard lock(copiesMutex_);
        bool loaded = std::any_of(copies_.begin(), copies_.end(),
                                  [&](const auto& c) { return c->path == path; });
        if (loaded) {
            // The loader hands out one instance per file: a second copy needs a second file.
            std::string folder = root_ + "/module" + std::to_string(copies_.size());
            // The number is the count of copies so far: with one copy present, the folder is
            // module1. A load that fails later leaves the count unchanged, so a retry meets the
            // same file, which overwrite_existing allows.
            platform::makeDirectory(folder);
            loadPath = folder + "/" + std::filesystem::path(path).filename().string();
            std::error_code failed;
            std::filesystem::copy_file(path, loadPath,
                                       std::filesystem::copy_options::overwrite_existing, failed);
            // The overload with an error code is used, so a missing or unreadable file comes back
            // as an error text instead of an exception.
            if (failed) {
                if (error) *error = "cannot copy " + path + ": " + failed.message();
                return std::nullopt;
            }
        }
    }
    auto library = platform::Library::open(loadPath, error);
    if (!library) return std::nullopt;
    using Proc = HostResult(PLOVER_STDCALL*)(HostMessage*);
    auto proc = reinterpret_cast<Proc>(library->symbol("IMessageProc"));
    if (!proc) {
        if (error) *error = loadPath + " does not export IMessageProc";
        return std::nullopt;
    }
    // The entry holds a bare function pointer into the module, so the library moves into the same
    // Copy. The stored path is the one asked for, which lets the next load of this file see that
    // it needs a duplicate.
    return addCopy([proc](HostMessage* m) { return proc(m); }, std::move(library), path);
}

void SimHost::start(size_t copy) {
    Copy& c = copyAt(copy);
    // Set before the first message: work that pump runs between the calls below may call stop(),
    // which would otherwise return without sending HM_END and HM_DEINIT.
    c.started = true;
    // The inner cast comes first because the plug-in turns the number back into a HostControl
    // pointer. The address passed must be that of the base, not of whatever the Copy object starts
    // with.
    call(copy, HM_INIT, reinterpret_cast<HostParam>(static_cast<HostControl*>(&c)));
    // The order is part of the interface: the plug-in has its host pointer before it is asked who
    // it is, and its columns come before HM_START. Each call made from the top level on the main
    // thread also pumps, so due tasks may run in between.
    for (uint32_t id :
         {HM_GET_API_LEVEL, HM_GET_PLUGIN_FLAGS, HM_GET_NET, HM_GET_NET_FLAGS, HM_GET_VERSION,
          HM_GET_SIGNATURE, HM_GET_NAME, HM_GET_NET_NAME, HM_GET_NET_SHORT_NAME, HM_GET_UID_NAME}) {
        call(copy, id);
    }
    call(copy, HM_SET_COLUMNS);
    call(copy, HM_UI_PREPARE);
    call(copy, HM_PLUGINS_LOADED);
    call(copy, HM_START);
}

void SimHost::stop(size_t copy) {
    Copy& c = copyAt(copy);
    // A second stop sends nothing. A stopped copy can be started again, since HM_INIT lifts the
    // withdrawal that HM_DEINIT caused.
    if (!c.started) return;
    call(copy, HM_END);
    call(copy, HM_DEINIT);
    c.started = false;
}

HostResult SimHost::call(size_t copy, uint32_t id, HostParam p1, HostParam p2) {
    HostMessage message;
    message.id = id;
    message.p1 = p1;
    message.p2 = p2;
    return callMessage(copy, message);
}

HostResult SimHost::callMessage(size_t copy, HostMessage& message) {
    // The logged way into a plug-in, usable from any thread. A message that came through
    // SendDirect arrives here as well, so calls may nest.
    Copy& c = copyAt(copy);
    LogEntry request;
    request.direction = LogEntry::Direction::ToPlugin;
    request.copy = copy;
    request.id = message.id;
    request.name = messageName(message.id);
    // Records behind p1 are shown by their fields, not by their address.
    if (message.id == HM_ACTION && message.p1) {
        const auto* notice = reinterpret_cast<const ActionNotice*>(message.p1);
        request.fields.emplace_back("number", int64_t(notice->number));
        request.fields.emplace_back("parent", int64_t(notice->parent));
        request.fields.emplace_back("contact", int64_t(notice->contact));
        request.fields.emplace_back("code", int64_t(notice->code));
    } else if ((message.id == HM_SEND_MESSAGE || message.id == HM_CAN_SEND_MESSAGE) && message.p1) {
        addChatFields(request, reinterpret_cast<const ChatMessage*>(message.p1));
    } else if (message.id == HM_STATUS_FORWARD && message.p1) {
        // This description is logged without utf8(), unlike the chat texts, since it is UTF-8
        // already and a second conversion would garble it.
        const auto* forward = reinterpret_cast<const StatusForward*>(message.p1);
        request.fields.emplace_back("row", int64_t(forward->contact));
        request.fields.emplace_back("status", int64_t(forward->status));
        request.fields.emplace_back("description",
                                    std::string(forward->description ? forward->description : ""));
    } else if (message.p1 && message.id != HM_INIT) {
        request.fields.emplace_back("p1", num(message.p1));
    }
    if (message.p2) {
        // HM_SET_STATUS carries its description text in p2.
        if (message.id == HM_SET_STATUS) {
            request.fields.emplace_back("description",
                                        utf8(reinterpret_cast<const char*>(message.p2)));
        } else {
            request.fields.emplace_back("p2", num(message.p2));
        }
    }
    // Logged before the entry runs, so on one thread the calls the plug-in makes while handling
    // the message stand between the request and its answer.
    append(std::move(request));

    const bool main = isMainThread();
    // Taken before the depth is raised. Only the outermost call on the main thread pumps at the
    // end, so tasks do not run in the middle of a plug-in's handler.
    const bool top = main && callDepth_ == 0;
    if (main) ++callDepth_;
    // Lifted before HM_INIT is delivered and, further down, set again only after HM_DEINIT has
    // returned. The plug-in can therefore use the interface while it handles either message.
    if (message.id == HM_INIT) c.withdrawn = false;
    // Drops an error left by an earlier message, which would otherwise be counted as a refusal of
    // this one.
    c.error = false;
    HostResult result;
    {
        ThreadHostScope scope(this);
        HandlingScope handled(this, copy);
        result = c.entry(&message);
    }
    const bool refused = c.error.exchange(false);
    if (main) --callDepth_;
    if (message.id == HM_DEINIT) c.withdrawn = true;

    LogEntry answer;
    answer.direction = LogEntry::Direction::Answer;
    answer.copy = copy;
    answer.id = message.id;
    answer.name = messageName(message.id);
    // A null answer to a text query goes to the other branch and is logged as the number 0.
    if (answersText(message.id) && result) {
        answer.fields.emplace_back("text", utf8(reinterpret_cast<const char*>(result)));
    } else {
        answer.fields.emplace_back("result", num(static_cast<uint64_t>(result)));
    }
    if (refused) answer.fields.emplace_back("error", 1);
    {
        std::lock_guard lock(copiesMutex_);
        copies_.at(copy)->error = refused;  // kept for lastError()
    }
    append(std::move(answer));
    // Comes after the answer is logged. If an HM_ACTION handler queues a message for sending, the
    // log shows the answer to HM_ACTION first and the resulting HM_SEND_MESSAGE after it.
    if (top) pump();
    return result;
}

HostResult SimHost::ask(size_t copy, uint32_t id, HostParam p1, HostParam p2) {
    // A query that leaves few traces: the call is not logged, does not pump and does not change
    // lastError(). Calls the plug-in makes to the host meanwhile are logged as usual.
    Copy& c = copyAt(copy);
    HostMessage message;
    message.id = id;
    message.p1 = p1;
    message.p2 = p2;
    const bool main = isMainThread();
    // The raised depth also keeps a callMessage nested inside this query from pumping.
    if (main) ++callDepth_;
    // Puts the flag of the last logged call aside. Whatever the plug-in sets during this query is
    // overwritten when the flag is put back below.
    const bool refused = c.error.exchange(false);
    HostResult result;
    {
        ThreadHostScope scope(this);
        HandlingScope handled(this, copy);
        result = c.entry(&message);
    }
    c.error = refused;  // lastError() still tells about the last logged call
    if (main) --callDepth_;
    return result;
}

HostResult SimHost::deliver(size_t copy, HostMessage& message) {
    // Hands over the caller's own message without logging or pumping. Unlike ask(), it leaves the
    // error flag as the plug-in set it, so lastError() then tells about this delivery.
    Copy& c = copyAt(copy);
    const bool main = isMainThread();
    if (main) ++callDepth_;
    c.error = false;
    HostResult result;
    {
        ThreadHostScope scope(this);
        HandlingScope handled(this, copy);
        result = c.entry(&message);
    }
    if (main) --callDepth_;
    return result;
}

bool SimHost::lastError(size_t copy) const {
    return copyAt(copy).error.load();
}

HostResult SimHost::action(size_t copy, uint32_t number, uint32_t code, uint32_t contact,
                           uint32_t parent) {
    // The record lives in this stack frame, so the plug-in can read it only while it is handling
    // HM_ACTION.
    ActionNotice notice;
    notice.number = number;
    notice.parent = parent;
    notice.contact = contact;
    notice.code = code;
    return call(copy, HM_ACTION, reinterpret_cast<HostParam>(&notice));
}

void SimHost::setError(size_t copy, int32_t code) {
    if (code != 1) {
        fault(copy, "SetError", "code " + std::to_string(code) + ", where the interface has 1");
        return;
    }
    // The chain is kept per thread, so a plug-in's own worker thread that calls SetError faults
    // even while the main thread is handling a message for the same copy.
    if (!isHandling(this, copy)) {
        fault(copy, "SetError", "no message of the host is being handled on this thread");
        return;
    }
    copyAt(copy).error = true;
}

// --- Main-thread work -----------------------------------------------------------------------

void SimHost::schedule(int64_t delayMs, std::function<void()> work) {
    // Copied under the lock and called after it, so the listener can itself schedule work or ask
    // nextWorkDueMs() without meeting tasksMutex_.
    std::function<void()> listener;
    {
        std::lock_guard lock(tasksMutex_);
        // Due times are absolute on the monotonic clock. A delay of 0 does not run the work here,
        // it makes it due for the next pump.
        tasks_.push_back({platform::monotonicMs() + delayMs, std::move(work)});
        listener = workListener_;
    }
    if (listener) listener();
}

std::optional<int64_t> SimHost::nextWorkDueMs() const {
    std::lock_guard lock(tasksMutex_);
    // The result is a point on the same monotonic clock, not a remaining delay, and is empty when
    // nothing waits. All tasks are looked at because the list is kept in the order of scheduling.
    std::optional<int64_t> due;
    for (const Task& t : tasks_) {
        if (!due || t.dueMs < *due) due = t.dueMs;
    }
    return due;
}

void SimHost::setWorkListener(std::function<void()> listener) {
    std::lock_guard lock(tasksMutex_);
    // schedule() calls the listener on whichever thread does the scheduling. An empty function
    // turns the notice off.
    workListener_ = std::move(listener);
}

void SimHost::pump() {
    // pumping_ is used on the main thread only, so it needs no lock. Work usually calls a plug-in
    // from the top level, and that call tries to pump again; the flag keeps tasks from running
    // inside one another.
    if (!isMainThread() || pumping_) return;
    pumping_ = true;
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(tasksMutex_);
            // The clock is read again in each round, so work that a task schedules with delay 0
            // still runs before this pump returns.
            const int64_t now = platform::monotonicMs();
            // Takes the first due task in scheduling order, not the one due earliest. With A due
            // at 120 and B, scheduled later, due at 100, a pump at 130 runs A first.
            auto due = std::find_if(tasks_.begin(), tasks_.end(),
                                    [&](const Task& t) { return t.dueMs <= now; });
            if (due == tasks_.end()) break;
            // Taken off the list before it runs and run with the lock released, because the work
            // may schedule more tasks.
            work = std::move(due->work);
            tasks_.erase(due);
        }
        work();
    }
    pumping_ = false;
}

// --- Log --------------------------------------------------------------------------------------

void SimHost::append(LogEntry entry) {
    // Held across both the numbering and the listener's call, so the listener gets the entries in
    // sequence order even when several threads log at once.
    std::lock_guard order(listenerMutex_);
    {
        std::lock_guard lock(logMutex_);
        // Numbers go on rising when entries are not kept and after clearLog(), so a gap between
        // two numbers is still visible.
        entry.sequence = nextSequence_++;
        if (logKept_) log_.push_back(entry);
    }
    logChanged_.notify_all();
    // logMutex_ is free again at this point, so the listener can read log() or logSize(), and the
    // entry it was called for is already there if the log is kept.
    if (listener_) listener_(entry);
}

void SimHost::setListener(std::function<void(const LogEntry&)> listener) {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(listener);
}

std::vector<LogEntry> SimHost::log() const {
    std::lock_guard lock(logMutex_);
    return log_;
}

std::vector<LogEntry> SimHost::logFrom(size_t from) const {
    std::lock_guard lock(logMutex_);
    // A position past the end gives an empty list. This happens, for example, when the log was
    // cleared after the caller took the position.
    if (from >= log_.size()) return {};
    return {log_.begin() + static_cast<std::ptrdiff_t>(from), log_.end()};
}

size_t SimHost::logSize() const {
    std::lock_guard lock(logMutex_);
    // Read before an action, this is the position to give waitFor as `from`, so that older entries
    // do not match.
    return log_.size();
}

void SimHost::setLogKept(bool kept) {
    std::lock_guard lock(logMutex_);
    // Entries that are not kept still reach the listener, but log() and waitFor() do not see them.
    logKept_ = kept;
}

void SimHost::clearLog() {
    std::lock_guard lock(logMutex_);
    log_.clear();
    // Tells a waitFor in progress that its position refers to a log that is gone.
    ++logClears_;
}

std::optional<LogEntry> SimHost::waitFor(const std::function<bool(const LogEntry&)>& match,
                                         int timeoutMs, size_t from,
                                         const std::atomic<bool>* cancel) {
    // Scans the kept log from `from` on, and goes on with new entries until one matches, the time
    // is up or the wait is cancelled. The monotonic clock keeps a change of the system time from
    // altering the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t next = from;
    uint64_t clears = 0;
    {
        std::lock_guard lock(logMutex_);
        clears = logClears_;
    }
    for (;;) {
        // A reply may depend on a scheduled task, and on the main thread nobody else would run it
        // during the wait. It is called before the lock is taken, since tasks write to the log. On
        // other threads it does nothing.
        pump();
        std::unique_lock lock(logMutex_);
        // After a clear the old position means nothing, so the scan starts over: with next at 40
        // and a cleared log that now has 3 entries, those 3 would otherwise be missed.
        if (clears != logClears_) {
            clears = logClears_;
            next = 0;
        }
        for (; next < log_.size(); ++next) {
            // match runs with logMutex_ held, so it should judge by the entry it is given and not
            // read the log.
            if (match(log_[next])) return log_[next];
        }
        // Tested after the scan, so even a timeout of 0 looks once through what is already there.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        if (cancel && cancel->load()) return std::nullopt;
        // The short limit matters as much as the signal: due tasks, the deadline and the cancel
        // flag are looked at every 10 ms even if no entry arrives.
        logChanged_.wait_for(lock, std::chrono::milliseconds(10));
    }
}

std::optional<LogEntry> SimHost::waitFor(const std::string& name, const std::string& text,
                                         int timeoutMs, size_t from) {
    // Sees only entries on their way to the host, so a request or an answer with the same name
    // does not match. An empty text accepts an entry by its name alone.
    return waitFor(
        [&](const LogEntry& e) {
            return e.direction == LogEntry::Direction::ToHost && e.name == name &&
                   (text.empty() || e.mentions(text));
        },
        timeoutMs, from);
}

// --- Decoding ---------------------------------------------------------------------------------

LogEntry SimHost::decode(size_t copy, const HostMessage& m) const {
    // Turns a message into named log fields and changes nothing. Simple shapes are handled through
    // the messageDecoding table, and ids marked RECORD go on to the second switch.
    LogEntry e;
    e.copy = copy;
    e.id = m.id;
    e.name = messageName(m.id);
    auto& f = e.fields;
    auto text = [](HostParam p) { return utf8(reinterpret_cast<const char*>(p)); };
    // An id the table does not have is shown by its raw parameters, which happens when an
    // unknown-message handler has let it through.
    switch (messageDecoding(m.id).value_or(HostDecoding::PARAMS)) {
        case HostDecoding::NONE:
            return e;
        case HostDecoding::PARAMS:
            if (m.p1) f.emplace_back("p1", num(m.p1));
            if (m.p2) f.emplace_back("p2", num(m.p2));
            return e;
        case HostDecoding::P1:
            f.emplace_back("p1", num(m.p1));
            return e;
        case HostDecoding::TEXT:
            f.emplace_back("text", text(m.p1));
            return e;
        case HostDecoding::NET_UID:
            f.emplace_back("net", num(m.p1));
            f.emplace_back("uid", text(m.p2));
            return e;
        case HostDecoding::ROW:
            f.emplace_back("row", num(m.p1));
            return e;
        case HostDecoding::RECORD:
            break;
    }
    switch (m.id) {
        case HM_LOG:
            f.emplace_back("text", text(m.p1));
            f.emplace_back("p2", num(m.p2));
            break;
        case HM_CONTACT_COUNT:
            f.emplace_back("sender", int64_t(m.sender));
            break;
        case HM_MESSAGE_ADD:
            addChatFields(e, reinterpret_cast<const ChatMessage*>(m.p1));
            break;
        case HM_MESSAGE_PROCESS:
            if (auto* s = reinterpret_cast<const MessageSelector*>(m.p1)) {
                f.emplace_back("number", int64_t(s->messageNumber));
                f.emplace_back("size", int64_t(s->size));
            }
            break;
        case HM_ADD_COLUMN: {
            // Here the message is itself the start of a longer record, so m is cast and not p1.
            // For messages that come through Send, recordFault has checked the size beforehand.
            const auto& r = reinterpret_cast<const ColumnRecord&>(m);
            f.emplace_back("size", int64_t(r.size));
            f.emplace_back("table", int64_t(r.table));
            f.emplace_back("column", int64_t(r.column));
            f.emplace_back("typeWord", int64_t(r.typeWord));
            // The low byte of the type word decides how the default is read: as a pointer for a
            // text column, as a number otherwise. A null text default adds no field.
            if ((r.typeWord & 0xFF) == HostValue::TEXT) {
                if (r.defaultValue) {
                    f.emplace_back("default", utf8(reinterpret_cast<const char*>(r.defaultValue)));
                }
            } else {
                f.emplace_back("default", num(static_cast<uint64_t>(r.defaultValue)));
            }
            f.emplace_back("name", utf8(r.name));
            break;
        }
        case HM_SET_CONTACT_STATUS: {
            const auto& r = reinterpret_cast<const ContactStatusMessage&>(m);
            f.emplace_back("row", num(r.header.p1));
            f.emplace_back("status", num(r.header.p2));
            if (r.description) f.emplace_back("description", utf8(r.description));
            break;
        }
        case HM_OWN_STATUS_CHANGED: {
            const auto& r = reinterpret_cast<const OwnStatusMessage&>(m);
            f.emplace_back("status", num(r.header.p2));
            f.emplace_back("description", utf8(r.description));
            break;
        }
        case HM_FIND_PLUGIN:
            f.emplace_back("signature", text(m.p1));
            f.emplace_back("p2", num(m.p2));
            break;
        case HM_FIND_PLUGIN_BY_KIND:
            f.emplace_back("kind", num(m.p1));
            break;
        case HM_PLUGIN_WARNING: {
            const auto& r = reinterpret_cast<const PluginWarning&>(m);
            f.emplace_back("size", int64_t(r.header.size));
            f.emplace_back("plugin", num(r.header.p1));
            f.emplace_back("text", text(r.header.p2));
            f.emplace_back("word1", int64_t(r.word1));
            f.emplace_back("word2", int64_t(r.word2));
            break;
        }
        case HM_ADD_ACTION:
        case HM_SET_ACTION:
            if (auto* a = reinterpret_cast<const ActionRecord*>(m.p1)) {
                f.emplace_back("size", int64_t(a->size));
                f.emplace_back("number", int64_t(a->number));
                f.emplace_back("parent", int64_t(a->parent));
                if (m.id == HM_SET_ACTION) f.emplace_back("contact", int64_t(a->contact));
                f.emplace_back("mask", int64_t(a->mask));
                if (m.id == HM_SET_ACTION) {
                    f.emplace_back("scope", int64_t(a->scope));
                    f.emplace_back("kindMask", int64_t(a->kindMask));
                }
                // A definition is logged in full, while an update gives only the fields its mask
                // names. The others carry no meaning there and would mislead a reader of the log.
                if (m.id == HM_ADD_ACTION || (a->mask & ActionRecord::MASK_KIND)) {
                    f.emplace_back("kind", int64_t(a->kind));
                }
                if (m.id == HM_ADD_ACTION || (a->mask & ActionRecord::MASK_TEXT)) {
                    if (a->text && *a->text) f.emplace_back("text", utf8(a->text));
                }
                if (m.id == HM_ADD_ACTION || (a->mask & ActionRecord::MASK_ICON)) {
                    if (a->icon) f.emplace_back("icon", int64_t(a->icon));
                }
                if (a->width) f.emplace_back("width", int64_t(a->width));
                // An edit field has a longer record, and its size is what tells. Reading the
                // parameter of a plain action would go past its end.
                if (a->size >= sizeof(ActionEditRecord)) {
                    f.emplace_back(
                        "parameter",
                        int64_t(reinterpret_cast<const ActionEditRecord*>(a)->parameter));
                }
            }
            break;
        case HM_RUN_COMMAND:
            if (auto* inner = reinterpret_cast<const HostMessage*>(m.p1)) {
                f.emplace_back("command", int64_t(inner->id));
                f.emplace_back("size", int64_t(inner->size));
                f.emplace_back("p1", num(inner->p1));
                f.emplace_back("p2", num(inner->p2));
                // p1 leads to a second, inner message, which for some commands is a longer
                // WindowRequest. Its size says whether the extra field exists.
                if (inner->size >= sizeof(WindowRequest)) {
                    f.emplace_back(
                        "activate",
                        int64_t(reinterpret_cast<const WindowRequest*>(inner)->activate));
                }
            }
            break;
        case HM_ADD_ICON:
            f.emplace_back("icon", num(m.p1));
            f.emplace_back("resource", num(m.p2));
            break;
        case HM_GET_OWNER_WINDOW:
            if (auto* q = reinterpret_cast<const OwnerWindowQuery*>(m.p1)) {
                f.emplace_back("kind", int64_t(q->kind));
                f.emplace_back("contact", int64_t(q->contact));
            }
            break;
        case HM_GET_ICON:
            f.emplace_back("icon", num(m.p1));
            break;
        case HM_INPUT_DIALOG:
            if (auto* d = reinterpret_cast<const InputDialogRecord*>(m.p1)) {
                f.emplace_back("size", int64_t(d->size));
                f.emplace_back("title", utf8(d->title));
                f.emplace_back("prompt", utf8(d->prompt));
                f.emplace_back("text", utf8(d->text));
                f.emplace_back("name", utf8(d->name));
                f.emplace_back("maxLength", int64_t(d->maxLength));
            }
            break;
        case HM_SELECTION_ROW:
            f.emplace_back("index", num(m.p1));
            break;
        case HM_HISTORY_ADD:
            if (auto* h = reinterpret_cast<const HistoryRecord*>(m.p1)) {
                f.emplace_back("folder", utf8(h->folder));
                f.emplace_back("name", utf8(h->name));
                f.emplace_back("contact", int64_t(h->contact));
                addChatFields(e, h->message);
            }
            break;
        case HM_NOTIFY: {
            const auto& n = reinterpret_cast<const NotifyMessage&>(m);
            f.emplace_back("size", int64_t(n.size));
            f.emplace_back("text", utf8(n.text));
            f.emplace_back("icon", int64_t(n.icon));
            f.emplace_back("type", int64_t(n.type));
            f.emplace_back("sender", int64_t(n.sender));
            break;
        }
        case HM_STATUS_FORWARD:
            if (auto* s = reinterpret_cast<const StatusForward*>(m.p1)) {
                f.emplace_back("row", int64_t(s->contact));
                f.emplace_back("status", int64_t(s->status));
                // The description travels in UTF-8 already.
                f.emplace_back("description", std::string(s->description ? s->description : ""));
            }
            break;
        // An id marked RECORD that has no case here still shows its raw parameters, so a missing
        // case loses detail but not the entry.
        default:
            if (m.p1) f.emplace_back("p1", num(m.p1));
            if (m.p2) f.emplace_back("p2", num(m.p2));
            break;
    }
    return e;
}

// --- Host messages ----------------------------------------------------------------------------

void SimHost::setReceiveHook(ReceiveHook hook) {
    std::lock_guard lock(receiveHookMutex_);
    // Held by a shared pointer so that a receive() already running keeps its hook alive when
    // another thread replaces it. An empty function removes the hook.
    receiveHook_ = hook ? std::make_shared<ReceiveHook>(std::move(hook)) : nullptr;
}

void SimHost::setUnknownMessageHandler(UnknownMessageHandler handler) {
    std::lock_guard lock(receiveHookMutex_);
    unknownHandler_ =
        handler ? std::make_shared<UnknownMessageHandler>(std::move(handler)) : nullptr;
}

void SimHost::setFaultHandler(FaultHandler handler) {
    std::lock_guard lock(receiveHookMutex_);
    faultHandler_ = handler ? std::make_shared<FaultHandler>(std::move(handler)) : nullptr;
}

void SimHost::fault(size_t copy, const std::string& call, const std::string& what) {
    std::shared_ptr<FaultHandler> handler;
    {
        // Only the pointer is copied under the lock. The handler itself runs without it and may
        // install another one.
        std::lock_guard lock(receiveHookMutex_);
        handler = faultHandler_;
    }
    if (handler) {
        (*handler)(copy, call, what);
        return;
    }
    std::fprintf(stderr, "simulated host: copy %zu called %s, which the host does not allow: %s\n",
                 copy, call.c_str(), what.c_str());
    // Callers carry on after fault() only when a handler took the report. They then give the
    // plug-in 0, null or nothing and leave its request undone.
    std::abort();
}

void SimHost::checkKnown(size_t copy, const HostMessage& message) {
    // The decoding table doubles as the list of ids the host knows. If a handler accepts an
    // unknown one, the message goes on: the checks pass it, decode() shows its parameters and
    // answer() gives 0.
    if (messageDecoding(message.id)) return;
    std::shared_ptr<UnknownMessageHandler> handler;
    {
        std::lock_guard lock(receiveHookMutex_);
        handler = unknownHandler_;
    }
    if (handler) {
        (*handler)(copy, message);
        return;
    }
    std::fprintf(stderr, "simulated host: copy %zu sent host message %u, which no host knows\n",
                 copy, unsigned(message.id));
    std::abort();
}

std::string SimHost::headerFault(const HostMessage& m, bool direct) {
    // Comes first because the other header fields may not exist in a shorter message. Longer ones
    // are fine, since several records begin with this header.
    if (m.size < sizeof(HostMessage)) {
        return "a header of " + std::to_string(m.size) + " bytes, shorter than a host message";
    }
    if (!messageDecoding(m.id)) return {};  // the unknown-message handler's case
    if (!direct && addressedToPlugins(m.id)) return "an id the host sends to plug-ins";
    if (direct && !addressedToPlugins(m.id)) return "an id for the host, sent to a plug-in";
    // net, type, sender and receiver are 0, except in the records that give them.
    const bool notify = m.id == HM_NOTIFY;
    const uint32_t type = notify ? uint32_t(NOTIFY_KIND) : 0u;
    // The || binds tighter than the conditional, so both HM_CONTACT_COUNT and HM_NOTIFY have to
    // carry all one bits as sender, and other messages 0.
    const uint32_t sender = m.id == HM_CONTACT_COUNT || notify ? 0xFFFFFFFF : 0;
    if (m.net != 0 || m.type != type || m.sender != sender || m.receiver != 0) {
        return "net " + std::to_string(m.net) + ", type " + std::to_string(m.type) + ", sender " +
               std::to_string(m.sender) + ", receiver " + std::to_string(m.receiver) +
               " in the header";
    }
    return {};
}

namespace {

// The record has to have exactly the expected size and all four text pointers. Empty texts are
// accepted, null ones are not.
std::string chatFault(const ChatMessage* m) {
    if (!m) return "no chat message record";
    if (m->size != sizeof(ChatMessage)) {
        return "a chat message record of " + std::to_string(m->size) + " bytes";
    }
    if (!m->from || !m->to || !m->body || !m->ext) return "a chat message without a text";
    return {};
}

// Returns an empty text if the sizes agree. For a selector of 8 bytes where 12 are expected it
// gives "a selector of 8 bytes, not 12".
std::string sized(const char* what, size_t size, size_t expected) {
    if (size == expected) return {};
    return std::string(what) + " of " + std::to_string(size) + " bytes, not " +
           std::to_string(expected);
}

}  // namespace

std::string SimHost::recordFault(const HostMessage& m) const {
    // Called with mutex_ held, as it compares the message with the tables. An empty result means
    // no fault. Within a case the order matters: the pointer is tested first, then the record's
    // size, and only then its fields.
    auto text = [](HostParam p) { return reinterpret_cast<const char*>(p); };
    switch (m.id) {
        case HM_LOG:
            if (!m.p1) return "no text";
            if (m.p2 != 256) return "p2 " + std::to_string(m.p2) + ", not the buffer size 256";
            // 255 characters and the terminator fill the 256 bytes that p2 announces.
            if (std::strlen(text(m.p1)) > 255) return "a line longer than 255 characters";
            return {};
        case HM_ADD_GROUP:
        case HM_SHOW_INFO:
        case HM_ASK_QUESTION:
            return m.p1 ? "" : "no text";
        case HM_FIND_PLUGIN:
            if (!m.p1) return "no signature";
            return m.p2 == 16 ? "" : "p2 " + std::to_string(m.p2) + ", not 16";
        case HM_FIND_CONTACT:
        case HM_ADD_CONTACT:
        case HM_IS_IGNORED:
        case HM_IGNORE:
        case HM_UNIGNORE:
            return m.p2 ? "" : "no identifier text";
        case HM_MESSAGE_ADD:
            return chatFault(reinterpret_cast<const ChatMessage*>(m.p1));
        case HM_CONTACT_UPDATED:
        case HM_CONTACT_REFRESH:
        case HM_CONTACT_ACTIVITY:
            // Row 0, the user's own, is allowed here, unlike in the window commands further down,
            // which start at 1.
            if (m.p1 >= contacts_.size())
                return "contact row " + std::to_string(m.p1) + ", which the host does not have";
            return {};
        case HM_MESSAGE_PROCESS: {
            const auto* selector = reinterpret_cast<const MessageSelector*>(m.p1);
            if (!selector) return "no selector record";
            if (auto w = sized("a selector", selector->size, sizeof(MessageSelector)); !w.empty())
                return w;
            // Numbers start at 1 because HM_MESSAGE_ADD returns the position plus one. With three
            // messages queued, 1 to 3 pass, while 0 and 4 are faults.
            if (selector->messageNumber == 0 || selector->messageNumber > messages_.size()) {
                return "message number " + std::to_string(selector->messageNumber) +
                       ", which the host never gave";
            }
            return {};
        }
        case HM_ADD_COLUMN: {
            const auto& r = reinterpret_cast<const ColumnRecord&>(m);
            if (auto w = sized("a column record", r.size, sizeof(ColumnRecord)); !w.empty())
                return w;
            if (r.table != TABLE_CONFIG && r.table != TABLE_CONTACTS)
                return "table " + std::to_string(r.table);
            // Only the low byte is the type. Higher bits are flags, so a type word such as 0x401
            // passes.
            if ((r.typeWord & 0xFF) > HostValue::TEXT)
                return "type word " + std::to_string(r.typeWord);
            if (!r.name || !*r.name) return "a column without a name";
            const int32_t table = r.table;  // packed fields: copied
            const uint32_t column = r.column;
            // The key names no copy, so a column defined by one copy counts as taken for the
            // others as well.
            if (columns_.count({table, column})) {
                return "column " + std::to_string(column) + " of table " + std::to_string(r.table) +
                       ", which is defined already";
            }
            return {};
        }
        case HM_SET_CONTACT_STATUS: {
            const auto& r = reinterpret_cast<const ContactStatusMessage&>(m);
            if (auto w = sized("a contact status", r.header.size, sizeof(ContactStatusMessage));
                !w.empty())
                return w;
            if (r.header.p1 >= contacts_.size())
                return "contact row " + std::to_string(r.header.p1) +
                       ", which the host does not have";
            return {};
        }
        case HM_OWN_STATUS_CHANGED: {
            if (auto w = sized("an own status", m.size, sizeof(OwnStatusMessage)); !w.empty())
                return w;
            return reinterpret_cast<const OwnStatusMessage&>(m).description ? "" : "no description";
        }
        case HM_PLUGIN_WARNING:
            if (auto w = sized("a plug-in warning", m.size, sizeof(PluginWarning)); !w.empty())
                return w;
            return m.p2 ? "" : "no text";
        case HM_NOTIFY: {
            const auto& n = reinterpret_cast<const NotifyMessage&>(m);
            if (auto w = sized("a notification", n.size, sizeof(NotifyMessage)); !w.empty())
                return w;
            if (n.byte28 != 0 || n.byte29 != 1 || n.byte30 != 0 || n.zero36 != 0 || n.zero40 != 0 ||
                n.word44 != 0xFFFFFFFE || n.zero48 != 0)
                return "a notification with other fixed words than the record's";
            return n.text ? "" : "no text";
        }
        case HM_ADD_ACTION: {
            const auto* a = reinterpret_cast<const ActionRecord*>(m.p1);
            if (!a) return "no action record";
            // Edit fields share one reserved number, so the number selects which record size is
            // expected, and the check for duplicates below leaves them out.
            const bool edit = a->number == ActionRecord::NUMBER_EDIT;
            if (auto w = sized(edit ? "an edit field's record" : "an action record", a->size,
                               edit ? sizeof(ActionEditRecord) : sizeof(ActionRecord));
                !w.empty())
                return w;
            // A definition gives all its fields at once, so these words have fixed values. They
            // also tell it from an update, whose mask is partial and whose scope is 0.
            if (a->mask != ActionRecord::MASK_DEFINITION ||
                a->contact != ActionRecord::CONTACT_DEFINITION || a->scope != 0xFFFFFFFF ||
                a->kindMask != 0xFFFFFFFF)
                return "a definition without the definition's mask, row and scope words";
            const uint32_t number = a->number;
            // The number 0 and the edit field's number never count as registered. Several entries
            // may therefore carry them, and none of these can serve as a parent.
            auto registered = [&](uint32_t n) {
                return n != 0 && n != ActionRecord::NUMBER_EDIT &&
                       std::any_of(actions_.begin(), actions_.end(),
                                   [&](const ActionState& s) { return s.record.number == n; });
            };
            if (!edit && registered(number)) {
                return "action " + std::to_string(number) + ", which is registered already";
            }
            // The host's groups that take top-level entries, or an action defined before.
            const uint32_t parent = a->parent;
            const bool group =
                parent == 50 || parent == 43 || parent == 12 || parent == 200 || parent == 30;
            // A parent has to exist first: if a plug-in defines a submenu's entry before the
            // submenu itself, the entry is a fault.
            if (!group && !registered(parent)) {
                return "parent " + std::to_string(parent) +
                       ", neither a host group nor an action registered before";
            }
            return {};
        }
        case HM_SET_ACTION: {
            const auto* a = reinterpret_cast<const ActionRecord*>(m.p1);
            if (!a) return "no action record";
            if (auto w = sized("an action update", a->size, sizeof(ActionRecord)); !w.empty())
                return w;
            const uint32_t known =
                ActionRecord::MASK_KIND | ActionRecord::MASK_ICON | ActionRecord::MASK_TEXT;
            // An update has to name at least one field, and only ones that answer() can apply.
            if (a->mask == 0 || (a->mask & ~known)) return "mask " + std::to_string(a->mask);
            if (a->scope != 0) return "an update with the scope word " + std::to_string(a->scope);
            if ((a->mask & ActionRecord::MASK_KIND) && (a->kindMask != 1 || a->kind > 1))
                return "a kind update with kind " + std::to_string(a->kind) + " and status mask " +
                       std::to_string(a->kindMask);
            if ((a->mask & ActionRecord::MASK_TEXT) && !a->text) return "no text";
            const uint32_t number = a->number;
            const bool registered = number != 0 && std::any_of(actions_.begin(), actions_.end(),
                                                               [&](const ActionState& s) {
                                                                   return s.record.number == number;
                                                               });
            if (!registered)
                return "action " + std::to_string(number) + ", which nobody registered";
            return {};
        }
        case HM_HISTORY_ADD: {
            const auto* h = reinterpret_cast<const HistoryRecord*>(m.p1);
            if (!h) return "no history record";
            if (auto w = sized("a history record", h->size, sizeof(HistoryRecord)); !w.empty())
                return w;
            // Only the folder and the message are required. A null name is stored as an empty text
            // by answer().
            if (!h->folder) return "a history record without its folder";
            return chatFault(h->message);
        }
        case HM_INPUT_DIALOG: {
            const auto* d = reinterpret_cast<const InputDialogRecord*>(m.p1);
            if (!d) return "no dialog record";
            if (auto w = sized("a dialog record", d->size, sizeof(InputDialogRecord)); !w.empty())
                return w;
            if (!d->title || !d->prompt || !d->text || !d->name)
                return "a dialog record without a text";
            if (m.p2 != 0) return "p2 " + std::to_string(m.p2);
            return {};
        }
        case HM_RUN_COMMAND: {
            const auto* inner = reinterpret_cast<const HostMessage*>(m.p1);
            if (!inner) return "no inner record";
            if (inner->id != HOST_CMD_SHOW_CONTACT && inner->id != HOST_CMD_OPEN_MESSAGE_WINDOW)
                return "inner record " + std::to_string(inner->id);
            const bool window = inner->id == HOST_CMD_OPEN_MESSAGE_WINDOW;
            if (auto w = sized("an inner record", inner->size,
                               window ? sizeof(WindowRequest) : sizeof(HostMessage));
                !w.empty())
                return w;
            // The two commands differ in size and in p2: opening a message window needs a
            // WindowRequest and 310, showing a contact needs a plain message and 1.
            if (inner->p2 != (window ? 310u : 1u))
                return "inner record " + std::to_string(inner->id) + " with p2 " +
                       std::to_string(inner->p2);
            if (inner->p1 < 1 || inner->p1 >= contacts_.size())
                return "contact row " + std::to_string(inner->p1) +
                       ", which the host does not have";
            return {};
        }
        case HM_GET_OWNER_WINDOW: {
            const auto* query = reinterpret_cast<const OwnerWindowQuery*>(m.p1);
            if (!query) return {};  // the main window
            if (query->kind != 3) return "a window query of kind " + std::to_string(query->kind);
            if (query->contact < 1 || query->contact >= contacts_.size())
                return "contact row " + std::to_string(query->contact) +
                       ", which the host does not have";
            return {};
        }
        case HM_SELECTION_ROW:
            if (m.p1 >= selection_.size())
                return "selected contact " + std::to_string(m.p1) + " of " +
                       std::to_string(selection_.size());
            return {};
        case HM_RECONNECT_REQUEST:
            return m.p1 <= 1 ? "" : "p1 " + std::to_string(m.p1);
        default:
            return {};
    }
}

HostResult SimHost::receive(size_t copy, HostMessage* message) {
    if (!message) {
        fault(copy, "Send", "no message");
        return 0;
    }
    // Before the other checks, since headerFault leaves unknown ids to this one.
    checkKnown(copy, *message);
    // The message as the plug-in made it (a test's hook may play a host that changes it).
    std::string wrong = headerFault(*message, false);
    if (wrong.empty()) {
        // The lock ends before fault() is called, so a fault handler can use the host's own
        // accessors, which take mutex_.
        std::lock_guard lock(mutex_);
        wrong = recordFault(*message);
    }
    if (!wrong.empty()) {
        fault(copy, "Send(" + messageName(message->id) + ")", wrong);
        return 0;
    }
    std::shared_ptr<ReceiveHook> hook;
    {
        std::lock_guard lock(receiveHookMutex_);
        hook = receiveHook_;
    }
    // Runs after the checks and before decode(), so the log and the answer both see the message as
    // the hook leaves it. answer() therefore tests pointers and rows itself.
    if (hook) (*hook)(copy, *message);
    // Decoded as the plug-in sent it; logged once the host has acted on it, so a wait that
    // sees the entry also sees its effect on the tables.
    LogEntry entry = decode(copy, *message);
    const HostResult result = answer(copy, *message);
    append(std::move(entry));
    return result;
}

HostResult SimHost::receiveDirect(size_t copy, uint32_t target, HostMessage* message) {
    if (!message) {
        fault(copy, "SendDirect", "no message");
        return 0;
    }
    checkKnown(copy, *message);
    if (const std::string wrong = headerFault(*message, true); !wrong.empty()) {
        fault(copy, "SendDirect(" + messageName(message->id) + ")", wrong);
        return 0;
    }
    bool otherPlugin = false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [signature, id] : otherPlugins_) otherPlugin = otherPlugin || id == target;
        for (const auto& [kind, id] : pluginsByKind_) otherPlugin = otherPlugin || id == target;
    }
    // A copy is reached by 1000 plus its index: 1002 means copy 2 and needs at least three copies.
    // Other ids have to come from addOtherPlugin.
    if (!otherPlugin && !(target >= 1000 && target - 1000 < copies())) {
        fault(copy, "SendDirect(" + messageName(message->id) + ")",
              "plug-in id " + std::to_string(target) + ", which no plug-in has");
        return 0;
    }
    // Decoded and logged before delivery, unlike in receive(). The receiver may free the record
    // behind p1, after which it could no longer be read, and the receiver's own request entry then
    // follows this one.
    LogEntry entry = decode(copy, *message);
    entry.fields.insert(entry.fields.begin(), {"target", num(target)});
    append(std::move(entry));
    // Runs the receiving copy at once on the sender's thread and returns its answer. On the main
    // thread the sender is normally still handling a message, so the nested call does not pump.
    if (target >= 1000 && target - 1000 < copies()) return callMessage(target - 1000, *message);
    if (message->id == HM_STATUS_FORWARD) {
        // The host plays the receiving plug-in, which owns the record from now on.
        delete reinterpret_cast<StatusForward*>(message->p1);
        return 1;
    }
    return 0;
}

HostResult SimHost::iconHandle(size_t copy, uint32_t id) {
    // Called from answer() with mutex_ held. The asking copy's own icon wins over another copy's
    // with the same id. If copies 0 and 1 both added icon 7, copy 1 gets its own, while copy 2,
    // which added none, gets the first one in the list.
    Icon* found = nullptr;
    for (Icon& icon : icons_) {
        if (icon.id != id) continue;
        if (icon.copy == copy) {
            found = &icon;
            break;
        }
        if (!found) found = &icon;
    }
    if (!found) return 0;
    if (!found->loaded) {
        // Marked before loading, so a resource that cannot be loaded is tried only once and its
        // handle stays as it was.
        found->loaded = true;
        if (!platform::hasIconResources()) {
            // Where the platform has no icon resources, the entry's own address serves as the
            // handle. It is not null and differs between icons, but it is no real icon.
            found->handle = found;
        } else {
            // The module asked is that of the copy that added the icon, which need not be the one
            // asking now. copiesMutex_ is taken inside mutex_ here, so code that needs both has to
            // keep this order.
            std::lock_guard lock(copiesMutex_);
            const auto& owner = copies_.at(found->copy);
            if (owner->library)
                found->handle = owner->library->icon(static_cast<int>(found->resource));
        }
    }
    return reinterpret_cast<HostResult>(found->handle);
}

// Keeps a string alive so that a plug-in can read it after the call has returned. The newest 256
// are kept: the pointer from the first call goes bad when the 257th text is handed out.
const char* SimHost::hostText(const std::string& text) {
    // Called with mutex_ held.
    hostTexts_.push_back(text);
    while (hostTexts_.size() > 256) hostTexts_.pop_front();
    return hostTexts_.back().c_str();
}

void SimHost::defineFromRecord(const ColumnRecord& r) {
    ColumnInfo info;
    info.table = r.table;
    info.id = r.column;
    info.name = r.name ? r.name : "";
    info.typeWord = r.typeWord;
    info.definedByPlugin = true;
    // For a text column the default is a pointer into the plug-in, so its text is copied and the
    // address is not kept.
    if ((r.typeWord & 0xFF) == HostValue::TEXT) {
        const char* d = reinterpret_cast<const char*>(r.defaultValue);
        info.defaultValue = textCell(d ? d : "");
    } else {
        info.defaultValue = intCell(static_cast<int32_t>(r.defaultValue));
    }
    const uint32_t column = r.column;
    auto key = std::make_pair(static_cast<int32_t>(r.table), column);
    // Tested before the assignment below, so that a column defined again keeps its one place in
    // the order.
    if (!columns_.count(key) && r.table == TABLE_CONFIG) columnOrder_.push_back(column);
    columns_[key] = info;
}

HostResult SimHost::answer(size_t copy, HostMessage& m) {
    // The helpers called below expect mutex_ to be held. It is a unique_lock because the cases
    // that schedule work release it first.
    std::unique_lock lock(mutex_);
    switch (m.id) {
        case HM_LOG:
        case HM_SHOW_INFO:
        case HM_NOTIFY:
        case HM_CONTACT_REFRESH:
        case HM_CONTACTS_REFRESH:
        case HM_CONTACT_ACTIVITY:
        case HM_CONTACT_UPDATED:
        case HM_PLUGIN_WARNING:
            // These messages change nothing in the tables. The entry that receive() logs is their
            // whole effect.
            return 1;
        case HM_GET_PROFILE_NAME:
            return reinterpret_cast<HostResult>(hostText("default"));
        case HM_GET_PROFILE_DIR:
            return reinterpret_cast<HostResult>(hostText(root_ + "/profiles/default\\"));
        case HM_GET_APP_DIR:
            return reinterpret_cast<HostResult>(hostText(root_ + "/"));
        case HM_RECONNECT_REQUEST: {
            // Counts withdrawals too, so a task scheduled earlier sees that it is out of date.
            // After request, withdrawal and request the counter has moved by three, and only the
            // task of the last request still matches.
            ++reconnectGeneration_;
            reconnectRequested_ = m.p1 != 0;
            auto reconnect = config_.find(20);
            // Looks only at a value stored for column 20. When nothing was written there, the
            // column's default of 0 applies, which also means no reconnect.
            if (reconnectRequested_ && reconnect != config_.end() && reconnect->second.number) {
                uint64_t generation = reconnectGeneration_;
                // Released before scheduling because schedule() calls the work listener, which may
                // ask the host something that needs mutex_.
                lock.unlock();
                schedule(reconnectDelayMs_.load(), [this, copy, generation] {
                    {
                        std::lock_guard relock(mutex_);
                        // Clearing the flag and comparing the generation happen under one lock, so
                        // a single request leads to one HM_CONNECT at most.
                        if (generation != reconnectGeneration_ || !reconnectRequested_) return;
                        reconnectRequested_ = false;
                    }
                    call(copy, HM_CONNECT);
                });
            }
            return 1;
        }
        case HM_MESSAGE_ADD: {
            auto* chat = reinterpret_cast<const ChatMessage*>(m.p1);
            if (!chat) return 0;
            QueuedMessage q = copyMessage(*chat);
            // Position plus one, which keeps 0 free to mean no message. HM_MESSAGE_PROCESS finds
            // the entry again at number minus one.
            q.number = static_cast<uint32_t>(messages_.size() + 1);
            q.copy = copy;
            messages_.push_back(q);
            return q.number;
        }
        case HM_MESSAGE_PROCESS: {
            auto* selector = reinterpret_cast<const MessageSelector*>(m.p1);
            if (!selector || selector->messageNumber == 0 ||
                selector->messageNumber > messages_.size()) {
                return 0;
            }
            QueuedMessage& q = messages_[selector->messageNumber - 1];
            q.processed = true;
            // The flag gives the direction. A message without it is shown as received here, and
            // one with it is handed back for sending to the copy that queued it, whichever copy
            // asked for the processing.
            if (!(q.flags & ChatMessage::FLAG_SEND)) showReceived(q);
            if (q.flags & ChatMessage::FLAG_SEND) {
                // Copied out before the lock is released: q refers into a vector, and another
                // HM_MESSAGE_ADD may move its elements.
                uint32_t number = q.number;
                size_t owner = q.copy;
                lock.unlock();
                // Scheduled rather than called, so that the plug-in gets HM_SEND_MESSAGE from pump
                // on the main thread and not inside its own HM_MESSAGE_PROCESS.
                schedule(0, [this, number, owner] {
                    QueuedMessage q;
                    {
                        std::lock_guard relock(mutex_);
                        // A full copy, since the pointers set below refer to its strings and have
                        // to stay valid during the call, which runs without the lock.
                        q = messages_[number - 1];
                    }
                    ChatMessage chat;
                    chat.id = q.number;
                    chat.net = q.net;
                    chat.type = q.type;
                    chat.from = q.from.c_str();
                    chat.to = q.to.c_str();
                    chat.body = q.body.c_str();
                    chat.ext = q.ext.c_str();
                    chat.flags = q.flags;
                    chat.time = q.time;
                    HostResult r = call(owner, HM_SEND_MESSAGE, reinterpret_cast<HostParam>(&chat));
                    std::lock_guard relock(mutex_);
                    // The entry is looked up again by number, because the plug-in may have queued
                    // more messages while it was sending this one.
                    messages_[number - 1].sendResult = r;
                });
            }
            return 1;
        }
        case HM_ADD_COLUMN:
            defineFromRecord(reinterpret_cast<const ColumnRecord&>(m));
            return 1;
        case HM_FIND_CONTACT: {
            const char* uid = reinterpret_cast<const char*>(m.p2);
            // Not found is -1, since 0 is a valid row, the user's own.
            if (!uid) return -1;
            auto it = contactIndex_.find({static_cast<int32_t>(m.p1), uid});
            return it == contactIndex_.end() ? -1 : static_cast<HostResult>(*it->second.begin());
        }
        case HM_CONTACT_COUNT:
            // Includes row 0, so a host with two added contacts answers 3.
            return static_cast<HostResult>(contacts_.size());
        case HM_ADD_CONTACT: {
            const char* uid = reinterpret_cast<const char*>(m.p2);
            Contact c;
            c.cells[0] = textCell(uid ? uid : "");
            c.cells[1] = intCell(static_cast<int32_t>(m.p1));
            c.cells[2] = intCell(0);
            contacts_.push_back(c);
            // Has to follow the append, because the index key is read from the row itself. Nothing
            // looks for an existing contact, so adding the same identifier twice gives two rows.
            indexContact(static_cast<int32_t>(contacts_.size() - 1));
            return static_cast<HostResult>(contacts_.size() - 1);
        }
        case HM_SET_CONTACT_STATUS: {
            const auto& r = reinterpret_cast<const ContactStatusMessage&>(m);
            size_t row = r.header.p1;
            if (row >= contacts_.size()) return 0;
            contacts_[row].status = static_cast<uint32_t>(r.header.p2);
            contacts_[row].statusText = r.description ? r.description : "";
            return 1;
        }
        case HM_OWN_STATUS_CHANGED: {
            const auto& r = reinterpret_cast<const OwnStatusMessage&>(m);
            ownStatus_ = static_cast<uint32_t>(r.header.p2);
            ownDescription_ = r.description ? r.description : "";
            return 1;
        }
        case HM_FIND_PLUGIN_BY_KIND: {
            auto it = pluginsByKind_.find(static_cast<uint32_t>(m.p1));
            return it == pluginsByKind_.end() ? 0 : it->second;
        }
        case HM_FIND_PLUGIN: {
            const char* signature = reinterpret_cast<const char*>(m.p1);
            auto it = signature ? otherPlugins_.find(signature) : otherPlugins_.end();
            return it == otherPlugins_.end() ? 0 : it->second;
        }
        case HM_ADD_GROUP: {
            const char* name = reinterpret_cast<const char*>(m.p1);
            if (!name) return 0;
            // Groups are kept in one configuration text, separated by line breaks: adding "A" and
            // then "B" leaves "A\nB". An equal name is not searched for and would be added again.
            Cell& groups = config_[17];
            groups.isText = true;
            if (!groups.text.empty()) groups.text += "\n";
            groups.text += name;
            return 1;
        }
        case HM_IS_IGNORED:
        case HM_IGNORE:
        case HM_UNIGNORE: {
            const char* uid = reinterpret_cast<const char*>(m.p2);
            auto key = std::make_pair(uint32_t(m.p1), std::string(uid ? uid : ""));
            if (m.id == HM_IS_IGNORED) return ignored_.count(key) ? 1 : 0;
            if (m.id == HM_IGNORE) {
                ignored_.insert(key);
            } else {
                ignored_.erase(key);
            }
            // The ignore list works without a contact, so identifiers that have no row are done
            // here. For known ones the state is repeated in each matching row.
            auto rows = contactIndex_.find({static_cast<int32_t>(key.first), key.second});
            if (rows == contactIndex_.end()) return 1;
            for (int32_t row : rows->second) {
                // This 0x400 is a bit of the contact's flags in column 2. It has nothing to do
                // with kSecretFlag, which belongs to a column's type word.
                Cell& flags = contacts_[static_cast<size_t>(row)].cells[2];
                if (m.id == HM_IGNORE) {
                    flags.number |= 0x400;
                } else {
                    flags.number &= ~0x400;
                }
            }
            return 1;
        }
        case HM_ADD_ACTION: {
            auto* a = reinterpret_cast<const ActionRecord*>(m.p1);
            if (!a) return 0;
            ActionState s;
            s.record = *a;
            // The pointer belongs to the plug-in and may be gone after this call. The text is kept
            // in s.text, so readers of the record have to take it from there.
            s.record.text = nullptr;
            s.text = a->text ? a->text : "";
            s.edit = a->size >= sizeof(ActionEditRecord);
            if (s.edit) s.parameter = reinterpret_cast<const ActionEditRecord*>(a)->parameter;
            s.copy = copy;
            actions_.push_back(s);
            return 1;
        }
        case HM_SET_ACTION: {
            auto* a = reinterpret_cast<const ActionRecord*>(m.p1);
            if (!a) return 0;
            for (ActionState& s : actions_) {
                // Number 0 marks entries that cannot be addressed, so it never matches. Otherwise
                // the first action with the number is updated and the search ends.
                if (s.record.number != a->number || a->number == 0) continue;
                // An update's kind word says whether the action shows for its contact row;
                // the definition's kind stays.
                if (a->mask & ActionRecord::MASK_KIND) {
                    // Kind 1 hides the action for this row and kind 0 shows it again. Rows without
                    // an entry have had no such update.
                    const uint32_t contact = a->contact;  // a packed field: copied
                    s.hiddenFor[contact] = a->kind != 0;
                }
                if (a->mask & ActionRecord::MASK_ICON) s.record.icon = a->icon;
                if (a->mask & ActionRecord::MASK_TEXT) {
                    // An update gives the length of its text, and that many bytes are taken. A
                    // definition's text is read up to its terminator instead.
                    s.text = a->text ? std::string(a->text, a->textLength) : "";
                }
                return 1;
            }
            return 0;
        }
        case HM_ADD_ICON:
            icons_.push_back({copy, static_cast<uint32_t>(m.p1), static_cast<uint32_t>(m.p2)});
            return 1;
        case HM_GET_OWNER_WINDOW:
            return ownerWindow(m);
        case HM_GET_ICON:
            return iconHandle(copy, static_cast<uint32_t>(m.p1));
        case HM_ASK_QUESTION: {
            // Answers come from a queue filled beforehand, in order. With nothing queued the
            // answer is 0 at once, so the plug-in never waits for a user.
            if (questionAnswers_.empty()) return 0;
            bool yes = questionAnswers_.front();
            questionAnswers_.pop_front();
            return yes ? 1 : 0;
        }
        case HM_INPUT_DIALOG: {
            auto* d = reinterpret_cast<InputDialogRecord*>(m.p1);
            if (!d || inputAnswers_.empty()) return 0;
            auto answer = inputAnswers_.front();
            inputAnswers_.pop_front();
            // A queued empty optional plays a cancelled dialog, which the plug-in sees the same
            // way as an empty queue.
            if (!answer) return 0;
            // The new text is returned by replacing the record's pointer. It refers to the host's
            // kept texts, so the plug-in should copy it soon.
            d->text = hostText(*answer);
            return 1;
        }
        case HM_SELECTION_COUNT:
            return static_cast<HostResult>(selection_.size());
        case HM_SELECTION_ROW:
            return m.p1 < selection_.size() ? selection_[m.p1] : -1;
        case HM_HISTORY_ADD: {
            auto* h = reinterpret_cast<const HistoryRecord*>(m.p1);
            if (!h || !h->message) return 0;
            HistoryEntry entry;
            entry.message = copyMessage(*h->message);
            entry.message.copy = copy;
            entry.folder = h->folder ? h->folder : "";
            entry.name = h->name ? h->name : "";
            entry.contact = h->contact;
            history_.push_back(entry);
            // Only this folder is shown in a message window. Entries for other folders are just
            // recorded.
            if (entry.folder == "messages")
                showInWindow(static_cast<int32_t>(h->contact), entry.message);
            return static_cast<HostResult>(history_.size());
        }
        case HM_RUN_COMMAND:
            return runCommand(m);
        default:
            return 0;
    }
}

// --- Table cells --------------------------------------------------------------------------------

void SimHost::forgetValueText() {
    std::lock_guard lock(tempMutex_);
    valueTexts_.erase(std::this_thread::get_id());  // a later read of it is a use after free
}

void* SimHost::allocTemp(uint32_t bytes) {
    // Each thread has one buffer, so a second request on the same thread ends the first while
    // other threads keep theirs. At least one byte is reserved, so a request for 0 still gives a
    // real pointer.
    std::lock_guard lock(tempMutex_);
    auto& buffer = temp_[std::this_thread::get_id()];
    buffer.assign(std::max<uint32_t>(bytes, 1), '\0');  // the previous buffer is released
    return buffer.data();
}

int32_t SimHost::hasColumn(int32_t table, int32_t column) const {
    std::lock_guard lock(mutex_);
    // Tested before the cast, which would turn -1 into 4294967295 and look up that id.
    if (column < 0) return 0;
    return columns_.count({table, static_cast<uint32_t>(column)}) ? 1 : 0;
}

std::string SimHost::cellFault(int32_t table, int32_t row, int32_t column, const HostValue* value,
                               bool write) const {
    // Called with mutex_ held. Each check makes the next one possible: the value exists before its
    // type is read, and the column is known before columns_.at looks it up.
    if (!value) return "no HostValue";
    if (value->type != HostValue::INT && value->type != HostValue::TEXT) {
        return "value type " + std::to_string(value->type);
    }
    if (table != TABLE_CONFIG && table != TABLE_CONTACTS)
        return "no table " + std::to_string(table);
    const std::string where = "table " + std::to_string(table) + " row " + std::to_string(row) +
                              " column " + std::to_string(column);
    if (table == TABLE_CONFIG && row != 0) return where + ": the configuration has row 0 only";
    if (table == TABLE_CONTACTS && (row < 0 || static_cast<size_t>(row) >= contacts_.size())) {
        return where + ": no such contact row";
    }
    if (column < 0 || !columns_.count({table, static_cast<uint32_t>(column)})) {
        return where + ": a column never defined";
    }
    if (write && value->type == HostValue::TEXT && !value->value) return where + ": no text";
    // A read with buffer size 0 needs no pointer, because the host then supplies the text itself.
    // A size above 0 promises a buffer.
    if (!write && value->type == HostValue::TEXT && value->bufferSize > 0 && !value->value)
        return where + ": a buffer size without a buffer";
    const bool textColumn =
        (columns_.at({table, static_cast<uint32_t>(column)}).typeWord & 0xFF) == HostValue::TEXT;
    if (textColumn != (value->type == HostValue::TEXT)) {
        return where +
               (textColumn ? ": an integer of a text column" : ": a text of an integer column");
    }
    return {};
}

int32_t SimHost::getValue(size_t copy, int32_t table, int32_t row, int32_t column,
                          HostValue* value) {
    std::string wrong;
    {
        // The lock is released again before fault() runs, so that the handler can use the host.
        std::lock_guard lock(mutex_);
        wrong = cellFault(table, row, column, value, false);
    }
    if (!wrong.empty()) {
        fault(copy, "GetValue", wrong);
        return 0;
    }
    std::optional<Cell> cell;
    {
        // The table may have changed since the check, as the lock was free in between. Row and
        // column are therefore tested once more, and cell stays empty if they are gone.
        std::lock_guard lock(mutex_);
        const auto key = std::make_pair(table, static_cast<uint32_t>(column));
        if (table == TABLE_CONFIG && row == 0 && columns_.count(key)) {
            auto it = config_.find(static_cast<uint32_t>(column));
            // A configuration value never written falls back to the column's default. Contact
            // cells, below, do not look at their column's default.
            cell = it != config_.end() ? it->second : columns_.at(key).defaultValue;
        } else if (table == TABLE_CONTACTS && row >= 0 &&
                   static_cast<size_t>(row) < contacts_.size() && column >= 0 &&
                   columns_.count(key)) {
            auto& cells = contacts_[static_cast<size_t>(row)].cells;
            auto it = cells.find(static_cast<uint32_t>(column));
            // A cell never written is empty: 0 as a number, "" as a text.
            cell = it != cells.end() ? it->second : textCell("");
        }
    }
    if (value->type == HostValue::INT) {
        // The caller's type agrees with the column, but the stored cell may not, since
        // setContactText and its relatives do not check types. A text is then read as a number:
        // "12ab" gives 12.
        value->value = !cell ? 0 : cell->isText ? std::atoi(cell->text.c_str()) : cell->number;
        return cell ? 1 : 0;
    }
    std::string text = !cell ? "" : cell->isText ? cell->text : std::to_string(cell->number);
    if (value->bufferSize > 0) {
        auto* out = reinterpret_cast<char*>(value->value);
        if (out) {
            // Cut to leave room for the terminator: a buffer of 4 bytes gets "hel" for "hello".
            // The plug-in is not told that something is missing.
            size_t n = std::min<size_t>(text.size(), value->bufferSize - 1);
            std::memcpy(out, text.data(), n);
            out[n] = '\0';
        }
    } else {
        std::lock_guard lock(tempMutex_);
        // On the heap of its own, so that a read after it is gone is seen.
        auto& owned = valueTexts_[std::this_thread::get_id()];
        owned = std::make_unique<char[]>(text.size() + 1);
        std::memcpy(owned.get(), text.c_str(), text.size() + 1);
        value->value = reinterpret_cast<intptr_t>(owned.get());
    }
    return cell ? 1 : 0;
}

int32_t SimHost::setValue(size_t copy, int32_t table, int32_t row, int32_t column,
                          HostValue* value) {
    std::string wrong;
    {
        std::lock_guard lock(mutex_);
        wrong = cellFault(table, row, column, value, true);
    }
    if (!wrong.empty()) {
        fault(copy, "SetValue", wrong);
        return 0;
    }
    Cell cell;
    if (value->type == HostValue::TEXT) {
        const char* text = reinterpret_cast<const char*>(value->value);
        cell = textCell(text ? text : "");
    } else {
        // The record's field is wide enough for a pointer. An integer cell keeps its low 32 bits.
        cell = intCell(static_cast<int32_t>(value->value));
    }
    bool secret = false;
    bool stored = false;
    {
        std::lock_guard lock(mutex_);
        const auto key = std::make_pair(table, static_cast<uint32_t>(column));
        auto info = columns_.find(key);
        secret = info != columns_.end() && (info->second.typeWord & kSecretFlag);
        if (table == TABLE_CONFIG && row == 0 && info != columns_.end()) {
            config_[static_cast<uint32_t>(column)] = cell;
            stored = true;
        } else if (table == TABLE_CONTACTS && row >= 0 &&
                   static_cast<size_t>(row) < contacts_.size() && column >= 0 &&
                   info != columns_.end()) {
            // Goes through setContactCell and not straight into the cells, because columns 0 and 1
            // also decide where the row stands in the contact index.
            setContactCell(row, static_cast<uint32_t>(column), cell);
            stored = true;
        }
    }
    LogEntry e;
    e.copy = copy;
    e.name = "SetValue";
    e.fields.emplace_back("table", table);
    e.fields.emplace_back("row", row);
    e.fields.emplace_back("column", column);
    if (secret) {
        // The value is replaced before the entry exists, so neither the kept log nor the listener
        // gets to see it.
        e.fields.emplace_back("value", std::string("***"));
    } else if (cell.isText) {
        e.fields.emplace_back("value", fromHost(cell.text));
    } else {
        e.fields.emplace_back("value", int64_t(cell.number));
    }
    // Appears only if the row or column vanished between the check and the write.
    if (!stored) e.fields.emplace_back("stored", 0);
    append(std::move(e));
    return stored ? 1 : 0;
}

void* SimHost::beginThread(size_t copy, HostThreadProc procedure, void* argument) {
    // The new thread frees this record. If it could not be started nobody else will, so it is
    // deleted here.
    auto* start = new ThreadStart{this, procedure, argument};
    void* handle = platform::startThread(hostThread, start);
    if (!handle) delete start;
    // The thread may already be running at this point, so entries of its own can stand before this
    // one in the log.
    LogEntry e;
    e.copy = copy;
    e.name = "BeginThread";
    e.fields.emplace_back("started", handle ? 1 : 0);
    append(std::move(e));
    return handle;
}

// --- Test-side access -------------------------------------------------------------------------

void SimHost::setConfigInt(uint32_t column, int32_t value) {
    std::lock_guard lock(mutex_);
    // Writes without a log entry and without asking whether the column exists. A value for an
    // undefined column is stored, but config() reports nothing until the column is defined.
    config_[column] = intCell(value);
}

void SimHost::setConfigText(uint32_t column, const std::string& cp1250) {
    std::lock_guard lock(mutex_);
    config_[column] = textCell(cp1250);
}

std::optional<Cell> SimHost::config(uint32_t column) const {
    std::lock_guard lock(mutex_);
    auto info = columns_.find({TABLE_CONFIG, column});
    if (info == columns_.end()) return std::nullopt;
    auto it = config_.find(column);
    // An empty result means the column is undefined. One that is defined but never written gives
    // its default.
    return it != config_.end() ? it->second : info->second.defaultValue;
}

std::vector<ColumnInfo> SimHost::columns() const {
    std::lock_guard lock(mutex_);
    std::vector<ColumnInfo> out;
    // Configuration columns come in the order of definition, then the other tables' columns in key
    // order. An id enters columnOrder_ only together with its columns_ entry, so at() finds it.
    for (uint32_t id : columnOrder_) out.push_back(columns_.at({TABLE_CONFIG, id}));
    for (const auto& [key, info] : columns_) {
        if (key.first != TABLE_CONFIG) out.push_back(info);
    }
    return out;
}

std::optional<uint32_t> SimHost::columnByName(const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (const auto& [key, info] : columns_) {
        if (key.first == TABLE_CONFIG && info.name == name) return key.second;
    }
    return std::nullopt;
}

void SimHost::defineColumn(int32_t table, uint32_t id, const std::string& name, bool text) {
    std::lock_guard lock(mutex_);
    ColumnInfo info;
    info.table = table;
    info.id = id;
    info.name = name;
    info.typeWord = text ? 1 : 0;
    info.defaultValue = text ? textCell("") : intCell(0);
    // Unlike HM_ADD_COLUMN, this may define a column again: the entry is replaced without a fault
    // and its place in the order stays.
    if (!columns_.count({table, id}) && table == TABLE_CONFIG) columnOrder_.push_back(id);
    columns_[{table, id}] = info;
}

int32_t SimHost::addContact(const std::string& uid, uint32_t net, const std::string& displayCp1250,
                            int32_t flags) {
    std::lock_guard lock(mutex_);
    Contact c;
    c.cells[0] = textCell(uid);
    c.cells[1] = intCell(static_cast<int32_t>(net));
    c.cells[2] = intCell(flags);
    c.cells[8] = textCell(displayCp1250);
    contacts_.push_back(c);
    const auto row = static_cast<int32_t>(contacts_.size() - 1);
    // After the append, because indexContact builds the key from the row's cells.
    indexContact(row);
    return row;
}

std::optional<Contact> SimHost::contact(int32_t row) const {
    std::lock_guard lock(mutex_);
    if (row < 0 || static_cast<size_t>(row) >= contacts_.size()) return std::nullopt;
    return contacts_[static_cast<size_t>(row)];
}

int32_t SimHost::contactCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int32_t>(contacts_.size());
}

void SimHost::setContactInt(int32_t row, uint32_t column, int32_t value) {
    std::lock_guard lock(mutex_);
    // A row that does not exist is ignored silently. Plug-ins get a fault for the same mistake in
    // SetValue.
    if (row >= 0 && static_cast<size_t>(row) < contacts_.size()) {
        setContactCell(row, column, intCell(value));
    }
}

void SimHost::setContactText(int32_t row, uint32_t column, const std::string& cp1250) {
    std::lock_guard lock(mutex_);
    if (row >= 0 && static_cast<size_t>(row) < contacts_.size()) {
        setContactCell(row, column, textCell(cp1250));
    }
}

bool SimHost::removeContact(int32_t row) {
    std::lock_guard lock(mutex_);
    // Row 0 belongs to the user and stays. Removing row 2 of four turns the old row 3 into row 2,
    // so row numbers held elsewhere have to be read anew.
    if (row < 1 || static_cast<size_t>(row) >= contacts_.size()) return false;
    contacts_.erase(contacts_.begin() + row);
    // The rows after it moved up: the index is rebuilt.
    contactIndex_.clear();
    for (size_t r = 1; r < contacts_.size(); ++r) indexContact(static_cast<int32_t>(r));
    return true;
}

SimHost::ContactKey SimHost::contactKey(const Contact& contact) {
    // The key is built the same way whatever type the cells have: a missing network counts as 0,
    // and an identifier stored as the number 123 equals the text "123". Index and search would
    // disagree otherwise.
    auto cellOf = [&](uint32_t column) {
        auto it = contact.cells.find(column);
        return it == contact.cells.end() ? textCell("") : it->second;
    };
    const Cell uid = cellOf(0), net = cellOf(1);
    return {net.isText ? std::atoi(net.text.c_str()) : net.number,
            uid.isText ? uid.text : std::to_string(uid.number)};
}

void SimHost::indexContact(int32_t row) {
    if (row < 1) return;  // row 0 is the user's own
    // The row must already hold its final cells. Rows with the same network and identifier share
    // one set.
    contactIndex_[contactKey(contacts_[static_cast<size_t>(row)])].insert(row);
}

void SimHost::unindexContact(int32_t row) {
    if (row < 1) return;
    // Has to run while the row still holds its old cells. After a change the key would lead to
    // another set, and the old entry would stay behind.
    auto it = contactIndex_.find(contactKey(contacts_[static_cast<size_t>(row)]));
    if (it == contactIndex_.end()) return;
    it->second.erase(row);
    // A set must not stay empty: HM_FIND_CONTACT takes the first element of whatever set it finds,
    // without looking at its size.
    if (it->second.empty()) contactIndex_.erase(it);
}

void SimHost::setContactCell(int32_t row, uint32_t column, Cell cell) {
    // Only these two columns form the index key. For them the order is to unindex, write and index
    // again. The caller holds mutex_ and has checked the row.
    const bool key = column == 0 || column == 1;
    if (key) unindexContact(row);
    contacts_[static_cast<size_t>(row)].cells[column] = std::move(cell);
    if (key) indexContact(row);
}

void SimHost::addOtherPlugin(const std::string& signature, uint32_t id, uint32_t kind) {
    std::lock_guard lock(mutex_);
    // An empty signature or a kind of 0 leaves the plug-in out of that lookup. An id in either map
    // is accepted as a target by SendDirect.
    if (!signature.empty()) otherPlugins_[signature] = id;
    if (kind) pluginsByKind_[kind] = id;
}

void SimHost::queueQuestionAnswer(bool yes) {
    std::lock_guard lock(mutex_);
    questionAnswers_.push_back(yes);
}

void SimHost::queueInputAnswer(std::optional<std::string> cp1250) {
    std::lock_guard lock(mutex_);
    // An empty optional plays the user cancelling. Answers are used up in the order they were
    // queued.
    inputAnswers_.push_back(std::move(cp1250));
}

void SimHost::queueFileAnswer(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    fileAnswers_.push_back(std::move(path));
}

void SimHost::setSelection(std::vector<int32_t> rows) {
    std::lock_guard lock(mutex_);
    selection_ = std::move(rows);
}

std::vector<std::pair<uint32_t, uint32_t>> SimHost::icons() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const Icon& icon : icons_) out.emplace_back(icon.id, icon.resource);
    return out;
}

std::vector<ActionState> SimHost::actions() const {
    std::lock_guard lock(mutex_);
    // In these copies record.text is null. The text is in the action's own text member.
    return actions_;
}

std::optional<ActionState> SimHost::actionByNumber(uint32_t number) const {
    std::lock_guard lock(mutex_);
    for (const ActionState& a : actions_) {
        if (a.record.number == number) return a;
    }
    return std::nullopt;
}

std::vector<QueuedMessage> SimHost::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<HistoryEntry> SimHost::history() const {
    std::lock_guard lock(mutex_);
    return history_;
}

uint32_t SimHost::ownStatus() const {
    std::lock_guard lock(mutex_);
    return ownStatus_;
}

std::string SimHost::ownDescription() const {
    std::lock_guard lock(mutex_);
    return ownDescription_;
}

bool SimHost::reconnectRequested() const {
    std::lock_guard lock(mutex_);
    return reconnectRequested_;
}

std::optional<std::string> SimHost::fileDialog(bool save, const std::string& title,
                                               const std::string& filterName,
                                               const std::string& filterPattern,
                                               const std::string& initialName) {
    // The lock is released before the entry is appended, so a log listener can use the host's
    // accessors.
    std::optional<std::string> answer;
    {
        std::lock_guard lock(mutex_);
        if (!fileAnswers_.empty()) {
            answer = fileAnswers_.front();
            fileAnswers_.pop_front();
        }
    }
    LogEntry e;
    e.name = "ui.fileDialog";
    e.fields.emplace_back("save", save ? 1 : 0);
    e.fields.emplace_back("title", title);
    e.fields.emplace_back("filter", filterName);
    e.fields.emplace_back("pattern", filterPattern);
    e.fields.emplace_back("initial", initialName);
    // A cancelled dialog is logged with an empty answer, while the caller gets an empty optional.
    e.fields.emplace_back("answer", answer.value_or(""));
    append(std::move(e));
    return answer;
}

bool SimHost::openUrl(const std::string& url) {
    LogEntry e;
    e.name = "ui.openUrl";
    e.fields.emplace_back("url", url);
    // Nothing is opened: the log entry is the whole effect, and the plug-in is told that it
    // worked.
    append(std::move(e));
    return true;
}

}  // namespace plover::sim

// The UI bridge a plug-in module finds in this program (see platform/ui.h).
namespace plover::sim {

std::optional<std::vector<std::vector<std::string>>> SimHost::listWindowRows(
    const std::string& title) const {
    // The registry stays locked during the window's callbacks, so the window cannot be
    // unregistered in the middle. The callbacks used here must not create or end list windows,
    // which would take the same lock.
    std::lock_guard lock(listWindowsMutex);
    for (const auto& [window, host] : listWindows()) {
        if (host != this || title != (window->title ? window->title : "")) continue;
        std::vector<std::vector<std::string>> rows;
        const int columns = window->columnCount(window->context);
        for (int r = 0; r < window->rowCount(window->context); ++r) {
            std::vector<std::string> row;
            for (int c = 0; c < columns; ++c) {
                char text[1024];
                // A cell whose callback returns false is given as an empty text, so each row has
                // the full number of columns.
                row.push_back(window->cell(window->context, r, c, text, sizeof text) ? text : "");
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }
    // No window with this title, which differs from a window without rows, where the list is
    // present but empty.
    return std::nullopt;
}

// False means either that this host has no window with the title or that the window did not accept
// the command.
bool SimHost::pressListWindow(const std::string& title, int command) {
    const PloverListWindow* found = nullptr;
    {
        std::lock_guard lock(listWindowsMutex);
        for (const auto& [window, host] : listWindows()) {
            if (host == this && title == (window->title ? window->title : "")) found = window;
        }
    }
    // Outside the registry's lock: the button's work may make or end windows.
    return found && found->press(found->context, command) != 0;
}

}  // namespace plover::sim

// C linkage and default visibility keep the name plain and exported, so that a module loaded into
// the process can look it up. The table is a constant with static storage and is not to be freed.
extern "C" __attribute__((visibility("default"))) const PloverUiBridge* plover_ui_bridge() {
    return &plover::sim::kBridge;
}
