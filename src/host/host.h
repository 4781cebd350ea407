// Typed access to the host for every subsystem of the plug-in: messages, records, table
// cells, the log and the slot-based column numbers. Feature code uses this class instead
// of raw HostControl calls.
//
// Texts: every text given to or returned by this class is CP1250, as the host keeps it.
// Literals written in UTF-8 in the source go through toHost() first.
//
// Threads: a Host may be used from any thread. The HostControl pointer and the slot are
// atomics; calls made while no HostControl is set do nothing and answer 0 / "" / false.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/config.h"
#include "host/host_api.h"

// Slot-based numbering of columns and actions: 1944000 + 1000 * slot + n.
constexpr uint32_t kColumnBase = 1944000;
constexpr uint32_t kSlotStride = 1000;
constexpr uint32_t slotNumber(uint32_t slot, uint32_t n) {
    return kColumnBase + kSlotStride * slot + n;
}

// UTF-8 source text to the host's CP1250 ("?" for characters outside the code page).
std::string toHost(std::string_view utf8);
// Host CP1250 text to UTF-8.
std::string fromHost(std::string_view cp1250);

// A send request as the host makes one when its user sends something through the plug-in:
// TYPE (ChatMessage::TYPE_CHAT, TYPE_FILE, TYPE_IMAGE) from "0" to the uid TO with BODY,
// flag FLAG_SEND. The texts are borrowed.
inline ChatMessage sendRequest(uint32_t type, const char* to, const char* body) {
    ChatMessage message;
    message.net = NET_GG;
    message.type = type;
    message.from = "0";
    message.to = to;
    message.body = body;
    message.ext = "";
    message.flags = ChatMessage::FLAG_SEND;
    return message;
}

// An account number in a host text, read as the runtime's atoi reads it: leading blanks
// skipped, an optional sign, then decimal digits up to the first other character; no
// digits give 0. The value wraps modulo 2^32 (the same on every platform, where strtoul
// would saturate on one with a 32-bit long).
uint32_t parseAccountNumber(std::string_view text);

class Host : public ConfigSource {
  public:
    Host() = default;
    explicit Host(HostControl* control) : control_(control) {}
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    HostControl* control() const { return control_.load(std::memory_order_acquire); }
    void setControl(HostControl* control) { control_.store(control, std::memory_order_release); }

    uint32_t slot() const { return slot_.load(std::memory_order_acquire); }
    void setSlot(uint32_t slot) { slot_.store(slot, std::memory_order_release); }
    // Host id of this copy's column or action number n.
    uint32_t column(uint32_t n) const { return slotNumber(slot(), n); }
    // "GG/slot" + slot + "/" + name.
    std::string columnName(std::string_view name) const;

    // --- Messages -------------------------------------------------------------------
    // A plain 30-byte message; net, type, sender and receiver are 0.
    HostResult send(uint32_t id, HostParam p1 = 0, HostParam p2 = 0) const;
    // A message whose header the caller filled (extended records start with one).
    HostResult sendMessage(HostMessage& message) const;
    // An extended record of type R: sets its size word and sends it.
    template <class R>
    HostResult sendRecord(R& record) const {
        record.size = sizeof(R);
        return sendMessage(*reinterpret_cast<HostMessage*>(&record));
    }
    HostResult sendDirect(uint32_t pluginId, HostMessage& message) const;
    // SetError(1): the message being handled counts as not handled.
    void refuse() const;
    uint32_t pluginId() const;
    void pumpMessages() const;
    bool isMainThread() const;
    bool hasColumn(int32_t table, int32_t column) const;
    // Host-owned buffer (valid until the host reuses it); null without a host.
    void* allocTemp(uint32_t bytes) const;
    // Copies text with its NUL into allocTemp(size + 1); the copy or null.
    const char* tempCopy(std::string_view text) const;
    // Starts procedure(argument) through the host; the thread handle or null.
    void* beginThread(HostThreadProc procedure, void* argument) const;

    // --- Table cells ----------------------------------------------------------------
    int32_t getInt(int32_t table, int32_t row, int32_t column) const;
    bool setInt(int32_t table, int32_t row, int32_t column, int32_t value) const;
    // A text the host owns, copied at once (bufferSize 0).
    std::string getText(int32_t table, int32_t row, int32_t column) const;
    // A short text read into a 16-byte buffer: at most 15 characters are seen.
    std::string getShortText(int32_t table, int32_t row, int32_t column) const;
    bool setText(int32_t table, int32_t row, int32_t column, const std::string& text) const;

    // Configuration (table 0, row 0): this copy's column n and the host's own ids.
    int32_t pluginInt(uint32_t n) const override { return getInt(TABLE_CONFIG, 0, column(n)); }
    std::string pluginText(uint32_t n) const override {
        return getText(TABLE_CONFIG, 0, column(n));
    }
    std::string pluginShortText(uint32_t n) const override {
        return getShortText(TABLE_CONFIG, 0, column(n));
    }
    int32_t hostInt(uint32_t id) const override { return getInt(TABLE_CONFIG, 0, id); }
    std::string hostText(uint32_t id) const override { return getText(TABLE_CONFIG, 0, id); }
    bool setPluginInt(uint32_t n, int32_t value) const {
        return setInt(TABLE_CONFIG, 0, column(n), value);
    }
    bool setPluginText(uint32_t n, const std::string& text) const {
        return setText(TABLE_CONFIG, 0, column(n), text);
    }

    // Contacts (table 1).
    int32_t contactInt(int32_t row, int32_t column) const {
        return getInt(TABLE_CONTACTS, row, column);
    }
    std::string contactText(int32_t row, int32_t column) const {
        return getText(TABLE_CONTACTS, row, column);
    }
    // The account number text of a row (column 0, 16-byte buffer).
    std::string contactUid(int32_t row) const;
    // HM_CONTACT_COUNT (sender 0xFFFFFFFF).
    int32_t contactCount() const;
    // HM_FIND_CONTACT: the row, or a negative answer when the host does not know it.
    int32_t findContact(uint32_t net, const std::string& identifier) const;

    // --- Common notices -------------------------------------------------------------
    // The log line: printf-style, at most 255 characters, sent as HM_LOG with p2 = 256.
    void log(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    // HM_NOTIFY with a CP1250 text and an icon id.
    HostResult notify(const std::string& text, uint32_t icon) const;
    // HM_SHOW_INFO with a CP1250 text.
    HostResult showInfo(const std::string& text) const;

  private:
    std::atomic<HostControl*> control_{nullptr};
    std::atomic<uint32_t> slot_{0};
};
