/*
 * Carries the plug-in's calls to the host's control interface and turns the answers into C++
 * values. Messages built by send(), sendRecord() and contactCount() all end in sendMessage(),
 * while the cell accessors bypass messages and pass a HostValue to GetValue or SetValue. Both
 * paths share the atomic control pointer, which must be set before a call has any effect. The free
 * functions convert text between UTF-8 and CP1250 and read account numbers without needing a host.
 */
#include "host/host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codecs/codecs.h"

namespace {

// Frees the converters' results with free(), since they are C allocations; the default deleter
// would call delete on them.
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

}  // namespace

std::string toHost(std::string_view utf8) {
    if (utf8.empty()) return {};
    // The view need not end in NUL, so it is copied into a string for the C converter. Text after
    // an embedded NUL is therefore lost, and a null result becomes "".
    std::unique_ptr<char, FreeDeleter> cp(gg_utf8_to_cp(std::string(utf8).c_str()));
    return cp ? std::string(cp.get()) : std::string();
}

std::string fromHost(std::string_view cp1250) {
    std::unique_ptr<char, FreeDeleter> utf8(gg_cp_to_utf8(std::string(cp1250).c_str()));
    return utf8 ? std::string(utf8.get()) : std::string();
}

// Examples: " +12a" gives 12, "-5" gives 4294967291 and "4294967296" wraps to 0. Unsigned
// arithmetic keeps the wrap well defined.
uint32_t parseAccountNumber(std::string_view text) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    size_t i = 0;
    while (i < text.size() && blank(text[i])) ++i;
    bool negative = false;
    // The index moves past one sign only, so a second sign ends the number at once and gives 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    return negative ? 0u - value : value;
}

// In slot 2, "login" becomes "GG/slot2/login", which keeps the names of several copies apart.
std::string Host::columnName(std::string_view name) const {
    return "GG/slot" + std::to_string(slot()) + "/" + std::string(name);
}

HostResult Host::send(uint32_t id, HostParam p1, HostParam p2) const {
    HostMessage message;
    message.id = id;
    message.p1 = p1;
    message.p2 = p2;
    return sendMessage(message);
}

HostResult Host::sendMessage(HostMessage& message) const {
    // Loaded once into a local, so the null test and the call use the same pointer even if another
    // thread calls setControl() in between.
    HostControl* host = control();
    return host ? host->Send(&message) : 0;
}

HostResult Host::sendDirect(uint32_t pluginId, HostMessage& message) const {
    HostControl* host = control();
    return host ? host->SendDirect(pluginId, &message) : 0;
}

void Host::refuse() const {
    if (HostControl* host = control()) host->SetError(1);
}

uint32_t Host::pluginId() const {
    HostControl* host = control();
    return host ? host->GetPluginId() : 0;
}

void Host::pumpMessages() const {
    if (HostControl* host = control()) host->PumpMessages();
}

bool Host::isMainThread() const {
    HostControl* host = control();
    return host && host->IsMainThread() != 0;
}

bool Host::hasColumn(int32_t table, int32_t column) const {
    HostControl* host = control();
    return host && host->HasColumn(table, column) != 0;
}

void* Host::allocTemp(uint32_t bytes) const {
    HostControl* host = control();
    return host ? host->AllocTemp(bytes) : nullptr;
}

const char* Host::tempCopy(std::string_view text) const {
    // One byte more than the text, for the NUL written below; a view does not promise one of its
    // own.
    auto* buffer = static_cast<char*>(allocTemp(static_cast<uint32_t>(text.size() + 1)));
    if (!buffer) return nullptr;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return buffer;
}

void* Host::beginThread(HostThreadProc procedure, void* argument) const {
    HostControl* host = control();
    return host ? host->BeginThread(nullptr, 0, procedure, argument, 0, nullptr) : nullptr;
}

int32_t Host::getInt(int32_t table, int32_t row, int32_t column) const {
    HostControl* host = control();
    if (!host) return 0;
    HostValue value;
    value.type = HostValue::INT;
    // The return value is not looked at: the cell starts at 0, so 0 is the result if the host
    // leaves it untouched.
    host->GetValue(table, row, column, &value);
    return static_cast<int32_t>(value.value);
}

bool Host::setInt(int32_t table, int32_t row, int32_t column, int32_t value) const {
    HostControl* host = control();
    if (!host) return false;
    HostValue cell;
    cell.type = HostValue::INT;
    cell.value = value;
    return host->SetValue(table, row, column, &cell) != 0;
}

std::string Host::getText(int32_t table, int32_t row, int32_t column) const {
    HostControl* host = control();
    if (!host) return {};
    HostValue value;
    value.type = HostValue::TEXT;
    // Size 0 asks the host to point value at its own text instead of filling a buffer. The text is
    // copied before returning, so callers never hold the host's pointer.
    value.bufferSize = 0;
    host->GetValue(table, row, column, &value);
    const char* text = reinterpret_cast<const char*>(value.value);
    return text ? std::string(text) : std::string();
}

std::string Host::getShortText(int32_t table, int32_t row, int32_t column) const {
    HostControl* host = control();
    if (!host) return {};
    char buffer[16] = {};
    HostValue value;
    value.type = HostValue::TEXT;
    value.value = reinterpret_cast<intptr_t>(buffer);
    value.bufferSize = sizeof buffer;
    host->GetValue(table, row, column, &value);
    buffer[sizeof buffer - 1] = '\0';  // a careless host may fill the whole buffer
    return buffer;
}

bool Host::setText(int32_t table, int32_t row, int32_t column, const std::string& text) const {
    HostControl* host = control();
    if (!host) return false;
    HostValue cell;
    cell.type = HostValue::TEXT;
    // Borrowed from the caller's string, which outlives this call but perhaps not much more.
    cell.value = reinterpret_cast<intptr_t>(text.c_str());
    return host->SetValue(table, row, column, &cell) != 0;
}

std::string Host::contactUid(int32_t row) const {
    return getShortText(TABLE_CONTACTS, row, 0);
}

// Fills the header itself because send() leaves sender at 0.
int32_t Host::contactCount() const {
    HostMessage message;
    message.id = HM_CONTACT_COUNT;
    message.sender = 0xFFFFFFFF;
    return static_cast<int32_t>(sendMessage(message));
}

int32_t Host::findContact(uint32_t net, const std::string& identifier) const {
    // Narrowing to 32 bits keeps a negative answer negative. Without a host the result is 0, not a
    // negative one.
    return static_cast<int32_t>(
        send(HM_FIND_CONTACT, net, reinterpret_cast<HostParam>(identifier.c_str())));
}

void Host::log(const char* format, ...) const {
    // Skips the formatting when nobody would receive the line.
    if (!control()) return;
    char line[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);  // keeps at most 255 characters
    va_end(ap);
    // The size passed is that of the whole buffer, 256, not the length of the text. The line lives
    // on this stack frame, so the pointer is good only during the send.
    send(HM_LOG, reinterpret_cast<HostParam>(line), sizeof line);
}

HostResult Host::notify(const std::string& text, uint32_t icon) const {
    NotifyMessage message;
    message.text = text.c_str();
    message.icon = icon;
    // sendRecord() sets the size word and sends the record itself as the message; the other fields
    // keep the defaults of NotifyMessage.
    return sendRecord(message);
}

HostResult Host::showInfo(const std::string& text) const {
    return send(HM_SHOW_INFO, reinterpret_cast<HostParam>(text.c_str()));
}
