// Names of the host messages and the log entry helpers.
#include <cstdio>
#include <iterator>

#include "sim/host/sim_host.h"

namespace plover::sim {
namespace {

// One row of the table that ties a message number to its printed name and to the way
// SimHost::decode reads its parameters.
struct Name {
    uint32_t id;
    const char* name;
    HostDecoding decoding;
};

// The rows come from PLOVER_HOST_MESSAGES, so a message added to that list gets its name and
// decoding here without a second edit.
const Name kNames[] = {
#define PLOVER_HOST_MESSAGE_NAME(name, number, decoding) {name, #name, HostDecoding::decoding},
    PLOVER_HOST_MESSAGES(PLOVER_HOST_MESSAGE_NAME)
#undef PLOVER_HOST_MESSAGE_NAME
};

}  // namespace

// An id that is not in the table still gets a printable name: 4242 becomes "#4242".
std::string messageName(uint32_t id) {
    for (const Name& n : kNames) {
        if (n.id == id) return n.name;
    }
    return "#" + std::to_string(id);
}

// An empty result means the id is not in the table; SimHost::checkKnown relies on that to catch
// wrong ids.
std::optional<HostDecoding> messageDecoding(uint32_t id) {
    for (const Name& n : kNames) {
        if (n.id == id) return n.decoding;
    }
    return std::nullopt;
}

bool addressedToPlugins(uint32_t id) {
    // The list gives the ids the host sends to plug-ins first, up to HM_LOG.
    for (const Name& n : kNames) {
        if (n.id == HM_LOG) return false;
        if (n.id == id) return true;
    }
    return false;
}

// Returns 0 for an unknown name. The "#4242" form that messageName makes is not read back.
uint32_t messageId(const std::string& name) {
    for (const Name& n : kNames) {
        if (name == n.name) return n.id;
    }
    return 0;
}

std::optional<FieldValue> LogEntry::field(const std::string& key) const {
    for (const auto& [k, v] : fields) {
        if (k == key) return v;
    }
    return std::nullopt;
}

// A field that holds text counts as missing: the text "12" is not converted, the fallback is
// returned.
int64_t LogEntry::number(const std::string& key, int64_t fallback) const {
    auto value = field(key);
    if (value && std::holds_alternative<int64_t>(*value)) return std::get<int64_t>(*value);
    return fallback;
}

std::string LogEntry::text(const std::string& key) const {
    auto value = field(key);
    if (value && std::holds_alternative<std::string>(*value)) {
        return std::get<std::string>(*value);
    }
    return {};
}

// Looks for a case-sensitive substring in the text fields; numbers are skipped, so a needle of
// "12" does not find a field holding the number 12.
bool LogEntry::mentions(const std::string& needle) const {
    for (const auto& [k, v] : fields) {
        if (std::holds_alternative<std::string>(v) &&
            std::get<std::string>(v).find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// An answer from copy 1 with the result 10 reads "<- [1] NAME result=10". Copy 0 gets no index in
// brackets.
std::string LogEntry::describe() const {
    std::string line;
    switch (direction) {
        case Direction::ToHost:
            line = "   ";
            break;
        case Direction::ToPlugin:
            line = "-> ";
            break;
        case Direction::Answer:
            line = "<- ";
            break;
    }
    if (copy != 0) line += "[" + std::to_string(copy) + "] ";
    line += name;
    for (const auto& [k, v] : fields) {
        line += " " + k + "=";
        if (std::holds_alternative<int64_t>(v)) {
            int64_t n = std::get<int64_t>(v);
            char buffer[32];
            static const char* const hex[] = {"icon",   "kind",   "flags", "typeWord",
                                              "status", "sender", "mask",  "kindMask"};
            bool asHex = false;
            for (const char* h : hex) asHex = asHex || k == h;
            // Small values and -1 stay decimal. Others are cut to 32 bits: 10 prints as 0xA and -2
            // as 0xFFFFFFFE.
            if (asHex && (n > 9 || n < -1)) {
                std::snprintf(buffer, sizeof buffer, "0x%llX",
                              static_cast<unsigned long long>(n) & 0xFFFFFFFFull);
            } else {
                std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(n));
            }
            line += buffer;
        } else {
            std::string s;
            // The bytes are taken as unsigned, because a signed char of 0x80 or more would be
            // negative and fall into the control character branch.
            for (unsigned char c : std::get<std::string>(v)) {
                if (c == '"' || c == '\\') {
                    s += '\\';
                    s += static_cast<char>(c);
                } else if (c == '\n') {
                    s += "\\n";
                } else if (c == '\r') {
                    s += "\\r";
                } else if (c < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
                    s += buffer;
                } else {
                    s += static_cast<char>(c);
                }
            }
            line += "\"" + s + "\"";
        }
    }
    return line;
}

}  // namespace plover::sim
