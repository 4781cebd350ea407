// Names of the host messages and the log entry helpers.
#include <cstdio>
#include <iterator>

#include "sim/host/sim_host.h"

namespace plover::sim {
namespace {

struct Name {
    uint32_t id;
    const char* name;
};

#define NAME(x) \
    { x, #x }
const Name kNames[] = {
    NAME(HM_INIT),
    NAME(HM_DEINIT),
    NAME(HM_GET_API_LEVEL),
    NAME(HM_GET_PLUGIN_FLAGS),
    NAME(HM_PLUGINS_LOADED),
    NAME(HM_SET_COLUMNS),
    NAME(HM_UI_PREPARE),
    NAME(HM_START),
    NAME(HM_END),
    NAME(HM_ACTION),
    NAME(HM_GET_NET),
    NAME(HM_GET_NET_FLAGS),
    NAME(HM_GET_VERSION),
    NAME(HM_GET_SIGNATURE),
    NAME(HM_GET_NAME),
    NAME(HM_GET_NET_NAME),
    NAME(HM_GET_NET_SHORT_NAME),
    NAME(HM_GET_UID_NAME),
    NAME(HM_GET_STATUS),
    NAME(HM_GET_STATUS_INFO),
    NAME(HM_GET_UID),
    NAME(HM_CAN_SEND_MESSAGE),
    NAME(HM_SEND_MESSAGE),
    NAME(HM_CONTACT_ADDED),
    NAME(HM_CONTACT_REMOVED),
    NAME(HM_CONNECT),
    NAME(HM_DISCONNECT),
    NAME(HM_AUTO_AWAY),
    NAME(HM_AUTO_BACK),
    NAME(HM_SET_STATUS),
    NAME(HM_IS_CONNECTED),
    NAME(HM_STATUS_FORWARD),
    NAME(HM_LOG),
    NAME(HM_GET_PROFILE_NAME),
    NAME(HM_GET_PROFILE_DIR),
    NAME(HM_GET_APP_DIR),
    NAME(HM_RECONNECT_REQUEST),
    NAME(HM_MESSAGE_ADD),
    NAME(HM_MESSAGE_PROCESS),
    NAME(HM_ADD_COLUMN),
    NAME(HM_FIND_CONTACT),
    NAME(HM_CONTACT_COUNT),
    NAME(HM_ADD_CONTACT),
    NAME(HM_CONTACT_UPDATED),
    NAME(HM_SET_CONTACT_STATUS),
    NAME(HM_OWN_STATUS_CHANGED),
    NAME(HM_FIND_PLUGIN_BY_KIND),
    NAME(HM_FIND_PLUGIN),
    NAME(HM_PLUGIN_WARNING),
    NAME(HM_ADD_GROUP),
    NAME(HM_IS_IGNORED),
    NAME(HM_IGNORE),
    NAME(HM_UNIGNORE),
    NAME(HM_ADD_ACTION),
    NAME(HM_RUN_COMMAND),
    NAME(HM_SET_ACTION),
    NAME(HM_ADD_ICON),
    NAME(HM_GET_OWNER_WINDOW),
    NAME(HM_GET_ICON),
    NAME(HM_ASK_QUESTION),
    NAME(HM_SHOW_INFO),
    NAME(HM_INPUT_DIALOG),
    NAME(HM_CONTACT_REFRESH),
    NAME(HM_CONTACTS_REFRESH),
    NAME(HM_SELECTION_COUNT),
    NAME(HM_SELECTION_ROW),
    NAME(HM_HISTORY_ADD),
    NAME(HM_CONTACT_ACTIVITY),
    NAME(HM_NOTIFY),
};
#undef NAME

}  // namespace

std::string messageName(uint32_t id) {
    for (const Name& n : kNames) {
        if (n.id == id) return n.name;
    }
    return "#" + std::to_string(id);
}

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

bool LogEntry::mentions(const std::string& needle) const {
    for (const auto& [k, v] : fields) {
        if (std::holds_alternative<std::string>(v) &&
            std::get<std::string>(v).find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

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
            if (asHex && (n > 9 || n < -1)) {
                std::snprintf(buffer, sizeof buffer, "0x%llX",
                              static_cast<unsigned long long>(n) & 0xFFFFFFFFull);
            } else {
                std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(n));
            }
            line += buffer;
        } else {
            std::string s;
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
