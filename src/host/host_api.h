// The host's binary interface: the records the host and the plug-in exchange, the host
// message ids, and the host's control interface.
//
// Layout rules. Every record is packed and little-endian. Fields that carry a pointer are
// pointer-sized, so the code is also correct where pointers have 64 bits; where pointers
// have 32 bits (the host's own platform) every size and offset is the host's exactly, which
// the static_asserts at the end of this file check. The `size` word of a record is always
// sizeof the record as built on this platform.
//
// Texts handed to and received from the host are NUL-terminated CP1250 strings.
//
// Records that begin with a HostMessage header ("extended messages") are sent as the
// message itself (Host::sendRecord); the others travel behind p1 of a plain message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_messages.h"
#include "platform/stdcall.h"

// Result of a host message and of IMessageProc: 32 bits on the host's platform, wide
// enough for a pointer everywhere.
using HostResult = intptr_t;
// A host message parameter: an integer or a pointer.
using HostParam = uintptr_t;

// ---------------------------------------------------------------------------------------
// Host message ids.

enum HostMessageId : uint32_t {
#define PLOVER_HOST_MESSAGE_ID(name, number, decoding) name = number,
    PLOVER_HOST_MESSAGES(PLOVER_HOST_MESSAGE_ID)
#undef PLOVER_HOST_MESSAGE_ID
};

// Inner message numbers carried by HM_RUN_COMMAND.
enum : uint32_t {
    HOST_CMD_SHOW_CONTACT = 138,         // HostMessage: p1 = row, p2 = 1
    HOST_CMD_OPEN_MESSAGE_WINDOW = 250,  // WindowRequest: p1 = row, p2 = 310, final byte 1
};

// ---------------------------------------------------------------------------------------
// Fixed values of this network.

enum : uint32_t {
    NET_GG = 10,  // network number of this plug-in
    PLUGIN_API_LEVEL = 2,
    PLUGIN_FLAGS = 64,
    PLUGIN_NET_FLAGS = 0x1BF,
    STATUS_FORWARD_KIND = 856,  // HM_FIND_PLUGIN_BY_KIND parameter
    NOTIFY_KIND = 774,          // `type` word of HM_NOTIFY
};

// Host status codes (u32). Flag bits above the low byte travel in the same word of
// HM_SET_CONTACT_STATUS.
enum HostStatus : uint32_t {
    ST_OFFLINE = 0x00,
    ST_BLOCKED = 0x01,
    ST_DND = 0x22,
    ST_ONLINE = 0x40,
    ST_AWAY = 0x41,
    ST_HIDDEN = 0x42,
    ST_CHAT = 0x43,
    ST_CONNECTING = 0xF1,
    ST_NOT_IN_LIST = 0x100,
};

// Host tables.
enum : int32_t {
    TABLE_CONFIG = 0,    // row 0
    TABLE_CONTACTS = 1,  // row = contact row
};

// ---------------------------------------------------------------------------------------
// Records.

#pragma pack(push, 1)

// Every host message, and the head of every extended message.
struct HostMessage {
    uint16_t size = sizeof(HostMessage);
    uint32_t id = 0;
    uint32_t net = 0;
    uint32_t type = 0;
    uint32_t sender = 0;
    uint32_t receiver = 0;
    HostParam p1 = 0;
    HostParam p2 = 0;
};

// A typed host table cell. Reads of text with bufferSize != 0 copy into the caller's
// buffer at `value`; with bufferSize 0 the host sets `value` to a text it owns.
struct HostValue {
    enum : uint16_t { INT = 0, TEXT = 1 };
    uint16_t type = INT;
    intptr_t value = 0;
    uint32_t bufferSize = 0;
};

// The host's chat message record.
struct ChatMessage {
    enum : uint32_t {
        TYPE_CHAT = 1,
        TYPE_NOTICE = 2,
        TYPE_FILE = 7,
        TYPE_IMAGE = 15,
    };
    enum : uint32_t {
        FLAG_SEND = 0x2,          // a message to be sent
        FLAG_NOTICE = 128,        // notices
        FLAG_RECEIVED = 640,      // received messages
        FLAG_SENT_IMAGE = 0xA02,  // a sent image shown in the conversation
    };
    uint16_t size = sizeof(ChatMessage);
    uint32_t id = 0;
    uint32_t net = 0;
    uint32_t type = 0;
    const char* from = nullptr;
    const char* to = nullptr;
    const char* body = nullptr;
    const char* ext = nullptr;
    uint32_t flags = 0;
    uint8_t reserved[16] = {};
    uint64_t time = 0;
};

// HM_ADD_COLUMN (extended message). Its fields overlap the header's p1 and p2, so the
// record is spelled out in full.
struct ColumnRecord {
    uint16_t size = sizeof(ColumnRecord);
    uint32_t id = HM_ADD_COLUMN;
    uint8_t zero[16] = {};
    uint8_t table = 0;
    uint32_t column = 0;
    uint32_t typeWord = 0;      // low byte 0 integer, 1 text; flag bits 0x1000, 0x400
    intptr_t defaultValue = 0;  // the integer, a text pointer, or 0 for none
    const char* name = nullptr;
};

// p1 of HM_ADD_ACTION and HM_SET_ACTION.
struct ActionRecord {
    enum : uint32_t {
        MASK_DEFINITION = 863,
        MASK_KIND = 1,
        MASK_ICON = 4,
        MASK_TEXT = 64,
    };
    enum : uint32_t {
        NUMBER_EDIT = 0x11000000,  // number of edit fields
        CONTACT_DEFINITION = 0xFFFFFFFE,
    };
    uint16_t size = sizeof(ActionRecord);
    uint32_t number = 0;
    uint32_t parent = 0;
    uint32_t contact = CONTACT_DEFINITION;
    uint32_t scope = 0xFFFFFFFF;  // 0xFFFFFFFF in definitions, 0 in updates
    uint8_t unused18[12] = {};
    uint32_t mask = MASK_DEFINITION;
    uint32_t kind = 0;               // in updates with MASK_KIND: 1 hides, 0 shows
    uint32_t kindMask = 0xFFFFFFFF;  // 0xFFFFFFFF in definitions, 1 in updates with MASK_KIND
    uint8_t unused42[4] = {};
    uint32_t zero46 = 0;
    const char* text = nullptr;
    uint32_t textLength = 0;  // updates with MASK_TEXT
    uint32_t zero58 = 0;
    uint32_t icon = 0;  // icon id, or the column an option control shows and edits
    uint32_t zero66 = 0;
    uint16_t width = 0;
    uint16_t zero72 = 0;
};

// The record of edit fields (number ActionRecord::NUMBER_EDIT).
struct ActionEditRecord {
    ActionRecord action;
    uint16_t parameter = 0;  // 21 for the password field
    uint16_t zero76 = 0;
};

// p1 of HM_ACTION (the host may send a longer record).
struct ActionNotice {
    enum : uint32_t {
        CODE_USED = 1,
        CODE_SHOWING = 10,
    };
    enum : uint32_t { CONTACT_SELECTION = 0xFFFFFFFF };
    uint16_t size = sizeof(ActionNotice);
    uint32_t number = 0;
    uint32_t parent = 0;
    uint32_t contact = 0;
    uint32_t code = 0;
};

// HM_PLUGIN_WARNING (extended message): p1 = plug-in id, p2 = warning text.
struct PluginWarning {
    HostMessage header;
    uint32_t word1 = 0;
    uint32_t word2 = 0;
};

// HM_NOTIFY (extended message).
struct NotifyMessage {
    uint16_t size = sizeof(NotifyMessage);
    uint32_t id = HM_NOTIFY;
    uint32_t net = 0;
    uint32_t type = NOTIFY_KIND;
    uint32_t sender = 0xFFFFFFFF;
    uint32_t receiver = 0;
    uint8_t reserved22[2] = {};
    const char* text = nullptr;
    uint8_t byte28 = 0;
    uint8_t byte29 = 1;
    uint8_t byte30 = 0;
    uint8_t reserved31 = 0;
    uint32_t icon = 0;
    uint32_t zero36 = 0;
    uint32_t zero40 = 0;
    uint32_t word44 = 0xFFFFFFFE;
    uint32_t zero48 = 0;
};

// HM_SET_CONTACT_STATUS (extended message): p1 = row, p2 = host status code with flags.
struct ContactStatusMessage {
    HostMessage header;
    const char* description = nullptr;  // CP1250; "" or null for none
};

// HM_OWN_STATUS_CHANGED (extended message): p2 = host status code.
struct OwnStatusMessage {
    HostMessage header;
    const char* description = nullptr;
};

// p1 of HM_MESSAGE_PROCESS: selects the queued message by its number.
struct MessageSelector {
    uint16_t size = sizeof(MessageSelector);
    uint32_t word2 = 0xFFFFFFFF;
    uint32_t word6 = 0;
    uint32_t word10 = 0xFFFFFFFF;
    uint32_t word14 = 0;
    uint32_t word18 = 0;
    uint32_t messageNumber = 0;
    uint32_t word26 = 0;
};

// p1 of HM_HISTORY_ADD.
struct HistoryRecord {
    uint16_t size = sizeof(HistoryRecord);
    const ChatMessage* message = nullptr;
    const char* folder = nullptr;  // "deleted", "messages", "Transfery\\GG"
    uint32_t contact = 0;
    const char* name = nullptr;  // "ignorowani" for ignored senders
    uint32_t zero = 0;
};

// p1 of HM_STATUS_FORWARD. One sent to another plug-in is allocated with new and owned by
// the receiver; one a copy sends to itself (the fallback target) stays on its stack.
struct StatusForward {
    uint32_t contact = 0;
    uint32_t status = 0;
    const char* description = nullptr;  // UTF-8, valid only during the delivery
};

// p1 of HM_INPUT_DIALOG. The host may replace `text` with its answer.
struct InputDialogRecord {
    uint16_t size = sizeof(InputDialogRecord);
    const char* title = nullptr;
    const char* prompt = nullptr;
    uint32_t zero[3] = {};
    const char* text = nullptr;
    const char* name = nullptr;
    uint32_t maxLength = 255;
};

// p1 of HM_GET_OWNER_WINDOW when asking for a contact's window.
struct OwnerWindowQuery {
    uint32_t kind = 3;
    uint32_t zero = 0;
    uint32_t contact = 0;
};

// Inner record of HM_RUN_COMMAND with HOST_CMD_OPEN_MESSAGE_WINDOW: p1 = row, p2 = 310.
struct WindowRequest {
    HostMessage header;
    uint8_t reserved[5] = {};
    uint8_t activate = 1;
};
#pragma pack(pop)

// ---------------------------------------------------------------------------------------
// The host's control interface. The virtual functions sit in the host's vtable slots; the
// placeholders fill the slots this plug-in never calls. There is deliberately no virtual
// destructor: it would take vtable entries and shift every slot after it.

// Thread procedure started by HostControl::BeginThread.
using HostThreadProc = uint32_t(PLOVER_STDCALL*)(void* argument);

class HostControl {
  public:
    virtual void PLOVER_STDCALL Reserved0() {}                         // 0
    virtual uint32_t PLOVER_STDCALL GetPluginId() = 0;                 // 1
    virtual void PLOVER_STDCALL Reserved2() {}                         // 2
    virtual void PLOVER_STDCALL Reserved3() {}                         // 3
    virtual void PLOVER_STDCALL Reserved4() {}                         // 4
    virtual void PLOVER_STDCALL SetError(int32_t code) = 0;            // 5
    virtual void PLOVER_STDCALL Reserved6() {}                         // 6
    virtual HostResult PLOVER_STDCALL Send(HostMessage* message) = 0;  // 7
    virtual HostResult PLOVER_STDCALL SendDirect(uint32_t pluginId,
                                                 HostMessage* message) = 0;  // 8
    virtual void PLOVER_STDCALL Reserved9() {}                               // 9
    virtual void PLOVER_STDCALL Reserved10() {}                              // 10
    virtual void PLOVER_STDCALL Reserved11() {}                              // 11
    virtual void PLOVER_STDCALL Reserved12() {}                              // 12
    virtual void PLOVER_STDCALL Reserved13() {}                              // 13
    virtual void PLOVER_STDCALL Reserved14() {}                              // 14
    virtual void PLOVER_STDCALL Reserved15() {}                              // 15
    virtual void PLOVER_STDCALL Reserved16() {}                              // 16
    virtual void PLOVER_STDCALL Reserved17() {}                              // 17
    virtual void PLOVER_STDCALL Reserved18() {}                              // 18
    virtual void PLOVER_STDCALL PumpMessages() = 0;                          // 19
    virtual void* PLOVER_STDCALL AllocTemp(uint32_t bytes) = 0;              // 20
    virtual int32_t PLOVER_STDCALL GetValue(int32_t table, int32_t row, int32_t column,
                                            HostValue* value) = 0;  // 21
    virtual int32_t PLOVER_STDCALL SetValue(int32_t table, int32_t row, int32_t column,
                                            HostValue* value) = 0;  // 22
    virtual void PLOVER_STDCALL Reserved23() {}                     // 23
    virtual void PLOVER_STDCALL Reserved24() {}                     // 24
    virtual void PLOVER_STDCALL Reserved25() {}                     // 25
    virtual void PLOVER_STDCALL Reserved26() {}                     // 26
    virtual void PLOVER_STDCALL Reserved27() {}                     // 27
    virtual void PLOVER_STDCALL Reserved28() {}                     // 28
    // Arguments as the host's thread starter takes them: 0, 0, procedure, argument, 0,
    // null. Answers a thread handle (a platform::ThreadHandle), null on failure.
    virtual void* PLOVER_STDCALL BeginThread(void* security, uint32_t stackSize,
                                             HostThreadProc procedure, void* argument,
                                             uint32_t flags, uint32_t* threadId) = 0;  // 29
    virtual void PLOVER_STDCALL Reserved30() {}                                        // 30
    virtual int32_t PLOVER_STDCALL IsMainThread() = 0;                                 // 31
    virtual void PLOVER_STDCALL Reserved32() {}                                        // 32
    virtual int32_t PLOVER_STDCALL HasColumn(int32_t table, int32_t column) = 0;       // 33

  protected:
    ~HostControl() = default;
};

// The plug-in's one export.
extern "C" PLOVER_EXPORT HostResult PLOVER_STDCALL IMessageProc(HostMessage* message);

// ---------------------------------------------------------------------------------------
// The host's layout, where pointers have 32 bits.

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(HostMessage) == 30);
static_assert(offsetof(HostMessage, p1) == 22 && offsetof(HostMessage, p2) == 26);
static_assert(sizeof(HostValue) == 10);
static_assert(sizeof(ChatMessage) == 58);
static_assert(offsetof(ChatMessage, from) == 14 && offsetof(ChatMessage, ext) == 26);
static_assert(offsetof(ChatMessage, flags) == 30 && offsetof(ChatMessage, time) == 50);
static_assert(sizeof(ColumnRecord) == 39);
static_assert(offsetof(ColumnRecord, table) == 22 && offsetof(ColumnRecord, name) == 35);
static_assert(sizeof(ActionRecord) == 74 && sizeof(ActionEditRecord) == 78);
static_assert(offsetof(ActionRecord, mask) == 30 && offsetof(ActionRecord, text) == 50);
static_assert(offsetof(ActionRecord, icon) == 62 && offsetof(ActionRecord, width) == 70);
static_assert(sizeof(ActionNotice) == 18);
static_assert(sizeof(PluginWarning) == 38);
static_assert(sizeof(NotifyMessage) == 52);
static_assert(offsetof(NotifyMessage, text) == 24 && offsetof(NotifyMessage, icon) == 32);
static_assert(offsetof(NotifyMessage, word44) == 44);
static_assert(sizeof(ContactStatusMessage) == 34 && sizeof(OwnStatusMessage) == 34);
static_assert(sizeof(MessageSelector) == 30);
static_assert(sizeof(HistoryRecord) == 22);
static_assert(sizeof(StatusForward) == 12);
static_assert(sizeof(InputDialogRecord) == 34);
static_assert(offsetof(InputDialogRecord, text) == 22);
static_assert(sizeof(OwnerWindowQuery) == 12);
static_assert(sizeof(WindowRequest) == 36);
#endif
// Layout that holds on every platform.
static_assert(sizeof(MessageSelector) == 30 && sizeof(OwnerWindowQuery) == 12);
static_assert(offsetof(ActionNotice, code) == 14);
