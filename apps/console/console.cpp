#include "apps/console/console.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "host/host.h"
#include "host/ui_ids.h"
#include "sim/host/screen_bridge.h"

namespace plover::console {
namespace {

std::map<std::string, std::string> options(std::vector<std::string>& words) {
    std::map<std::string, std::string> out;
    std::vector<std::string> rest;
    for (const std::string& w : words) {
        auto eq = w.find('=');
        if (eq != std::string::npos && eq > 0 && w.find_first_of(" ") == std::string::npos) {
            out[w.substr(0, eq)] = w.substr(eq + 1);
        } else {
            rest.push_back(w);
        }
    }
    words = rest;
    return out;
}

bool parseNumber(const std::string& text, long long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 0);
    return end && *end == '\0';
}

const char* directionName(sim::LogEntry::Direction d) {
    switch (d) {
        case sim::LogEntry::Direction::ToHost:
            return "to_host";
        case sim::LogEntry::Direction::ToPlugin:
            return "to_plugin";
        case sim::LogEntry::Direction::Answer:
            return "answer";
    }
    return "?";
}

}  // namespace

Console::Console(sim::SimHost& host, size_t copy, bool pretty, std::ostream& out, std::string name)
    : host_(host), copy_(copy), pretty_(pretty), out_(out), name_(std::move(name)) {}

std::vector<std::string> Console::split(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '\\' && i + 1 < text.size()) {
                char e = text[++i];
                word += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
            } else if (c == '"') {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == '"') {
            quoted = inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else if (c == '#' && !inWord) {
            break;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

std::string Console::toJson(const sim::LogEntry& entry) {
    nlohmann::ordered_json j;
    j["seq"] = entry.sequence;
    j["dir"] = directionName(entry.direction);
    j["copy"] = entry.copy;
    j["id"] = entry.id;
    j["name"] = entry.name;
    for (const auto& [key, value] : entry.fields) {
        if (std::holds_alternative<int64_t>(value)) {
            j[key] = std::get<int64_t>(value);
        } else {
            j[key] = std::get<std::string>(value);
        }
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Console::line(const std::string& text) {
    static std::mutex outMutex;  // consoles of several hosts share the output
    std::lock_guard lock(outMutex);
    out_ << text << '\n';
    out_.flush();
}

void Console::print(const sim::LogEntry& entry) {
    if (name_.empty()) {
        line(pretty_ ? entry.describe() : toJson(entry));
    } else if (pretty_) {
        line("[" + name_ + "] " + entry.describe());
    } else {
        sim::LogEntry named = entry;
        named.fields.insert(named.fields.begin(), {"host", name_});
        line(toJson(named));
    }
}

void Console::error(const std::string& text) {
    if (pretty_) {
        line("error: " + text);
    } else {
        nlohmann::json j;
        j["error"] = text;
        line(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

bool Console::execute(const std::string& text) {
    std::vector<std::string> words = split(text);
    if (words.empty()) return true;
    const std::string command = words[0];
    words.erase(words.begin());
    bool ok = true;
    if (command == "quit" || command == "exit") return false;
    if (command == "config") {
        ok = config(words);
    } else if (command == "contact") {
        ok = contact(words);
    } else if (command == "status") {
        ok = status(words);
    } else if (command == "echo") {
        std::string text;
        for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
        if (pretty_) {
            line("# " + text);
        } else {
            nlohmann::json j;
            j["echo"] = text;
            line(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
    } else if (command == "connect" && words.empty()) {
        host_.call(copy_, HM_CONNECT);
    } else if (command == "disconnect" && words.empty()) {
        host_.call(copy_, HM_DISCONNECT);
    } else if (command == "description") {
        ok = description(words);
    } else if (command == "action") {
        ok = action(words);
    } else if (command == "answer") {
        ok = answer(words);
    } else if (command == "wait") {
        ok = wait(words);
    } else if (command == "sleep") {
        long long ms = 0;
        double seconds = words.size() == 1 ? std::atof(words[0].c_str()) : -1;
        ms = static_cast<long long>(seconds * 1000);
        if (words.size() != 1 || seconds < 0) {
            error("usage: sleep SECONDS");
            return true;
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            host_.pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < until);
    } else if (command == "dump") {
        ok = dump(words);
    } else if (command == "screenshot" || command == "fragment") {
        ok = screenshot(command == "fragment", words);
    } else {
        error("unknown command: " + command);
        return true;
    }
    (void)ok;
    return true;
}

bool Console::config(std::vector<std::string> words) {
    if (words.size() != 2) {
        error("usage: config NAME VALUE");
        return false;
    }
    std::optional<uint32_t> column;
    long long number = 0;
    if (parseNumber(words[0], number) && number > 0) {
        column = static_cast<uint32_t>(number);
    } else {
        column = host_.columnByName(words[0]);
        if (!column) {
            // Copies take slots in the order they start: copy i has slot i.
            column = host_.columnByName("GG/slot" + std::to_string(copy_) + "/" + words[0]);
        }
    }
    if (!column) {
        error("no such column: " + words[0]);
        return false;
    }
    bool text = false;
    for (const sim::ColumnInfo& info : host_.columns()) {
        if (info.table == TABLE_CONFIG && info.id == *column) text = (info.typeWord & 0xFF) == 1;
    }
    if (text) {
        host_.setConfigText(*column, toHost(words[1]));
    } else if (parseNumber(words[1], number)) {
        host_.setConfigInt(*column, static_cast<int32_t>(number));
    } else {
        error("column " + std::to_string(*column) + " takes a number");
        return false;
    }
    return true;
}

bool Console::contact(std::vector<std::string> words) {
    auto opts = options(words);
    if (words.size() == 2 && words[0] == "remove") {
        int32_t row = -1;
        for (int32_t r = 0; r < host_.contactCount() && row < 0; ++r) {
            auto c = host_.contact(r);
            if (c && c->cells[0].text == words[1] && c->cells[1].number == NET_GG) row = r;
        }
        if (row < 0) {
            error("no contact " + words[1]);
            return false;
        }
        host_.call(copy_, HM_CONTACT_REMOVED, static_cast<HostParam>(row));
        host_.setContactInt(row, 1, 0);
        return true;
    }
    if (words.size() < 2 || words.size() > 3 || words[0] != "add") {
        error("usage: contact add UIN [NAME] [flags=N] [net=N] | contact remove UIN");
        return false;
    }
    long long flags = 0, net = NET_GG;
    if ((opts.count("flags") && !parseNumber(opts["flags"], flags)) ||
        (opts.count("net") && !parseNumber(opts["net"], net))) {
        error("flags and net take numbers");
        return false;
    }
    int32_t row =
        host_.addContact(words[1], static_cast<uint32_t>(net),
                         words.size() == 3 ? toHost(words[2]) : "", static_cast<int32_t>(flags));
    host_.call(copy_, HM_CONTACT_ADDED, static_cast<HostParam>(row));
    return true;
}

bool Console::status(std::vector<std::string> words) {
    if (words.empty() || words.size() > 2) {
        error("usage: status NAME|CODE [DESCRIPTION]");
        return false;
    }
    static const std::map<std::string, uint32_t> names = {
        {"online", ST_ONLINE}, {"away", ST_AWAY}, {"dnd", ST_DND},
        {"hidden", ST_HIDDEN}, {"chat", ST_CHAT}, {"offline", ST_OFFLINE},
    };
    long long code = 0;
    auto named = names.find(words[0]);
    if (named != names.end()) {
        code = named->second;
    } else if (!parseNumber(words[0], code)) {
        error("unknown status: " + words[0]);
        return false;
    }
    std::string description = words.size() == 2 ? toHost(words[1]) : "";
    host_.call(copy_, HM_SET_STATUS, static_cast<HostParam>(code),
               words.size() == 2 ? reinterpret_cast<HostParam>(description.c_str()) : 0);
    return true;
}

bool Console::description(std::vector<std::string> words) {
    if (words.size() != 1) {
        error("usage: description TEXT");
        return false;
    }
    const std::string text = toHost(words[0]);
    const HostResult status = host_.call(copy_, HM_GET_STATUS);
    host_.call(copy_, HM_SET_STATUS, static_cast<HostParam>(status),
               reinterpret_cast<HostParam>(text.c_str()));
    return true;
}

bool Console::action(std::vector<std::string> words) {
    auto opts = options(words);
    long long number = 0, row = 0, code = ActionNotice::CODE_USED;
    if (words.size() != 1 || !parseNumber(words[0], number) || number <= 0 ||
        (opts.count("row") && !parseNumber(opts["row"], row)) ||
        (opts.count("code") && !parseNumber(opts["code"], code))) {
        error("usage: action NUMBER [row=N] [code=N]");
        return false;
    }
    if (number < 1000)
        number = slotNumber(static_cast<uint32_t>(copy_), static_cast<uint32_t>(number));
    host_.action(copy_, static_cast<uint32_t>(number), static_cast<uint32_t>(code),
                 static_cast<uint32_t>(row));
    return true;
}

bool Console::screenshot(bool fragment, std::vector<std::string> words) {
    long long uin = 0, corner[4] = {0, 0, 0, 0};
    bool valid = words.size() == (fragment ? 5u : 1u) && parseNumber(words[0], uin) && uin > 0;
    for (size_t i = 1; valid && i < words.size(); ++i) valid = parseNumber(words[i], corner[i - 1]);
    if (!valid) {
        error(fragment ? "usage: fragment UIN X1 Y1 X2 Y2" : "usage: screenshot UIN");
        return false;
    }
    // The contact row the message window would name.
    int32_t row = -1;
    for (int32_t r = 1; r < host_.contactCount() && row < 0; ++r) {
        const auto c = host_.contact(r);
        if (!c) continue;
        const auto uid = c->cells.find(0), net = c->cells.find(1);
        if (uid != c->cells.end() && uid->second.text == words[0] && net != c->cells.end() &&
            net->second.number == static_cast<int32_t>(NET_GG)) {
            row = r;
        }
    }
    if (row < 0) {
        error("no contact " + words[0] + " (contact add " + words[0] + ")");
        return false;
    }
    const uint32_t n = fragment ? act::SCREENSHOT_PART : act::SCREENSHOT;
    host_.action(copy_, slotNumber(static_cast<uint32_t>(copy_), n), ActionNotice::CODE_USED,
                 static_cast<uint32_t>(row));
    if (!fragment) return true;
    // The user's drag on the selection window the action opened on this host's screen.
    if (!sim::hostScreen().dragSelection(static_cast<int>(corner[0]), static_cast<int>(corner[1]),
                                         static_cast<int>(corner[2]),
                                         static_cast<int>(corner[3]))) {
        error("no selection window open");
        return false;
    }
    return true;
}

bool Console::answer(std::vector<std::string> words) {
    if (words.size() != 2) {
        error("usage: answer file|question|input VALUE");
        return false;
    }
    const std::string& value = words[1];
    if (words[0] == "file") {
        host_.queueFileAnswer(value == "cancel" ? std::nullopt : std::optional<std::string>(value));
    } else if (words[0] == "question") {
        if (value != "yes" && value != "no") {
            error("answer question yes|no");
            return false;
        }
        host_.queueQuestionAnswer(value == "yes");
    } else if (words[0] == "input") {
        host_.queueInputAnswer(value == "cancel" ? std::nullopt
                                                 : std::optional<std::string>(toHost(value)));
    } else {
        error("usage: answer file|question|input VALUE");
        return false;
    }
    return true;
}

bool Console::wait(std::vector<std::string> words) {
    auto opts = options(words);
    if (words.empty() || words.size() > 2) {
        error("usage: wait HM_NAME [TEXT] [timeout=S]");
        return false;
    }
    double seconds = opts.count("timeout") ? std::atof(opts["timeout"].c_str()) : 5.0;
    if (seconds < 0) seconds = 0;
    opts.erase("timeout");
    const std::string name = words[0];
    const std::string text = words.size() == 2 ? words[1] : "";
    // Every other option names a field and the value it must have (a number or a text).
    auto matches = [&](const sim::LogEntry& e) {
        if (e.direction != sim::LogEntry::Direction::ToHost || e.name != name) return false;
        if (!text.empty() && !e.mentions(text)) return false;
        for (const auto& [key, value] : opts) {
            auto field = e.field(key);
            if (!field) return false;
            long long number = 0;
            if (std::holds_alternative<int64_t>(*field)) {
                if (!parseNumber(value, number) || std::get<int64_t>(*field) != number)
                    return false;
            } else if (std::get<std::string>(*field) != value) {
                return false;
            }
        }
        return true;
    };
    auto found = host_.waitFor(matches, static_cast<int>(seconds * 1000), waitFrom_);
    if (!found) {
        error("timed out waiting for " + name + (text.empty() ? "" : " \"" + text + "\""));
        return false;
    }
    // The log numbers its entries from 1 in order, so the next wait starts after this one.
    waitFrom_ = static_cast<size_t>(found->sequence);
    return true;
}

bool Console::dump(std::vector<std::string> words) {
    if (words.size() != 1 || (words[0] != "config" && words[0] != "contacts")) {
        error("usage: dump config|contacts");
        return false;
    }
    const std::string prefix = name_.empty() ? "" : "[" + name_ + "] ";
    if (words[0] == "config") {
        for (const sim::ColumnInfo& info : host_.columns()) {
            if (info.table != TABLE_CONFIG) continue;
            auto cell = host_.config(info.id);
            std::string value;
            if (info.typeWord & 0x400) {
                value = cell && !cell->text.empty() ? "***" : "\"\"";
            } else if (cell && cell->isText) {
                value = "\"" + fromHost(cell->text) + "\"";
            } else {
                value = std::to_string(cell ? cell->number : 0);
            }
            line(prefix + "config " + std::to_string(info.id) + " " + fromHost(info.name) + " = " +
                 value);
        }
    } else {
        for (int32_t row = 0; row < host_.contactCount(); ++row) {
            auto c = host_.contact(row);
            if (!c) continue;
            auto text = [&](uint32_t column) {
                auto it = c->cells.find(column);
                return it == c->cells.end() ? std::string()
                       : it->second.isText  ? fromHost(it->second.text)
                                            : std::to_string(it->second.number);
            };
            char status[16];
            std::snprintf(status, sizeof status, "0x%X", c->status);
            line(prefix + "contact " + std::to_string(row) + " uid=" + text(0) + " net=" + text(1) +
                 " flags=" + text(2) + " name=\"" + text(8) + "\" status=" + status +
                 " description=\"" + fromHost(c->statusText) + "\"");
        }
    }
    return true;
}

}  // namespace plover::console
