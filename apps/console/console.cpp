#include "apps/console/console.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <thread>

#include "host/host.h"
#include "host/ui_ids.h"
#include "platform/clock.h"
#include "sim/host/screen_bridge.h"

namespace plover::console {
namespace {

using Json = nlohmann::ordered_json;

// Compact one-line JSON, so one record is one output line. The replace handler matters because log
// texts can hold bytes that are not valid UTF-8: the library's default is to throw on them, while
// here they become the replacement character and the line is still printed.
std::string dump(const Json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A word of a command line; quoted words are never options.
struct Word {
    std::string text;
    bool quoted = false;
};

// Splits one line in a single pass. Blanks separate words, double quotes keep blanks inside a
// word, and # at the start of a word ends the line, so a#b is one word. For example, msg 12 "a
// \"b\"" # hi gives the three words msg, 12 and a "b". A quote left open is accepted and runs to
// the end of the line.
std::vector<Word> tokenize(const std::string& text) {
    std::vector<Word> words;
    Word word;
    bool inWord = false, quoting = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoting) {
            // Escapes count only inside quotes: \n and \r become control characters, and any other
            // escaped character stands for itself, which covers \" and \\. A backslash that is the
            // last character of the line has nothing to escape and is kept as it is.
            if (c == '\\' && i + 1 < text.size()) {
                const char e = text[++i];
                word.text += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
            } else if (c == '"') {
                quoting = false;
            } else {
                word.text += c;
            }
        } else if (c == '"') {
            if (!inWord) word.quoted = true;  // KEY="VALUE" stays an option
            // Setting inWord here makes "" a word of its own with empty text. Without it, an empty
            // quoted argument would vanish and the word count of the command would be wrong.
            quoting = inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (inWord) words.push_back(word);
            word = Word{};
            inWord = false;
        } else if (c == '#' && !inWord) {
            break;
        } else {
            word.text += c;
            inWord = true;
        }
    }
    // A word that reaches the end of the line has no blank after it to push it, so it is added
    // here.
    if (inWord) words.push_back(word);
    return words;
}

bool isOptionKey(const std::string& key) {
    if (key.empty()) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.';
    });
}

// A whole decimal (or 0x hexadecimal) integer in [min, max].
bool parseInteger(const std::string& text, long long min, long long max, long long& value) {
    if (text.empty() || text[0] == ' ' || text[0] == '+') return false;
    char* end = nullptr;
    // strtoll reports overflow through errno but does not clear it on success, so an old error
    // would otherwise reject a good number.
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), &end, 0);
    // The test of *end refuses trailing text, as in 12x, and also text with no digits at all,
    // where end still points at the first character.
    if (errno != 0 || !end || *end != '\0' || parsed < min || parsed > max) return false;
    value = parsed;
    return true;
}

// Seconds: a non-negative decimal number up to a day.
bool parseSeconds(const std::string& text, double& seconds) {
    // The first character must be a digit or a dot, because strtod by itself would also take
    // leading blanks, signs, inf and nan. The cast is needed since isdigit is undefined for
    // negative char values.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.'))
        return false;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // A lone dot passes the first check but converts nothing, so end still points at it and it is
    // refused here. Exactly 86400 is accepted.
    if (!end || *end != '\0' || !std::isfinite(parsed) || parsed < 0 || parsed > 86400)
        return false;
    seconds = parsed;
    return true;
}

// The host statuses a command may name, with their codes.
struct StatusName {
    const char* name;
    uint32_t code;
};
// The order matters: the first kSettableStatuses rows are the ones statusCode() accepts from a
// user. The rest serve only to give names to statuses that are printed, so a new status a user may
// set has to go before them and the count has to grow with it.
constexpr StatusName kStatuses[] = {
    {"online", ST_ONLINE},   {"away", ST_AWAY},
    {"dnd", ST_DND},         {"hidden", ST_HIDDEN},
    {"chat", ST_CHAT},       {"offline", ST_OFFLINE},
    {"blocked", ST_BLOCKED}, {"connecting", ST_CONNECTING},
};
constexpr size_t kSettableStatuses = 6;  // the first six: what a user can choose

// "dnd", "online", ... for a status word, the flags above the low byte after it by name
// ("offline, not in list", "online, conference"), unknown ones in hex: one name, no
// nesting, to stand inside parentheses or alone.
std::string statusName(int64_t word) {
    const uint32_t code = static_cast<uint32_t>(word);
    char buffer[32];
    std::string name;
    for (const StatusName& s : kStatuses) {
        if (s.code == (code & 0xFF)) name = s.name;
    }
    if (name.empty()) {
        std::snprintf(buffer, sizeof buffer, "0x%X", code & 0xFF);
        name = buffer;
    }
    uint32_t flags = code & ~0xFFu;
    if (flags & ST_NOT_IN_LIST) name += ", not in list";
    if (flags & 0x2000) name += ", conference";
    flags &= ~(uint32_t(ST_NOT_IN_LIST) | 0x2000u);
    if (flags) {
        std::snprintf(buffer, sizeof buffer, ", flags 0x%X", flags);
        name += buffer;
    }
    return name;
}

// Wraps text in quotes and escapes what would break a one-line output: quotes, backslashes and
// control characters. A tab, for example, comes out as \x09.
std::string quote(const std::string& text) {
    std::string s = "\"";
    // The loop variable is unsigned so that bytes of 0x80 and above, as in UTF-8 letters, do not
    // look negative. As signed values they would be below 0x20 and be printed as escapes instead
    // of passing through.
    for (unsigned char c : text) {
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
    return s + "\"";
}

// A message body without its markup: tags dropped (line breaks become " / "), the
// common entities decoded.
std::string plainText(const std::string& html) {
    std::string out;
    for (size_t i = 0; i < html.size();) {
        if (html[i] == '<') {
            const size_t close = html.find('>', i);
            // A < with no closing > drops the rest of the text.
            if (close == std::string::npos) break;
            const std::string raw = html.substr(i + 1, close - i - 1);
            std::string tag = raw;
            // The lower-case copy is used only to recognise the tag and to find src. Both copies
            // have the same length, so a position found in one is valid in the other, and the file
            // name is cut from raw with its letter case kept.
            std::transform(tag.begin(), tag.end(), tag.begin(), ::tolower);
            if (tag.rfind("br", 0) == 0) out += " / ";
            // A picture shows as the file it names.
            const size_t src = tag.rfind("img ", 0) == 0 ? tag.find("src=\"") : std::string::npos;
            if (src != std::string::npos) {
                // The 5 is the length of src=" and so skips to the first character of the name. If
                // the closing quote is missing, end is npos and substr takes everything up to the
                // end of the tag.
                const size_t end = raw.find('"', src + 5);
                // The recursive call decodes entities within the attribute, so a name written as
                // a&amp;b.png is shown as a&b.png.
                out += "[picture " + plainText(raw.substr(src + 5, end - src - 5)) + "]";
            }
            i = close + 1;
            continue;
        }
        if (html[i] == '&') {
            static const std::pair<const char*, const char*> entities[] = {
                {"&lt;", "<"},    {"&gt;", ">"},   {"&amp;", "&"},
                {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", " "},
            };
            bool decoded = false;
            for (const auto& [entity, text] : entities) {
                if (html.compare(i, std::strlen(entity), entity) == 0) {
                    out += text;
                    i += std::strlen(entity);
                    decoded = true;
                    break;
                }
            }
            // The cursor already stands behind the entity. Going on to the copy below would read
            // the next character without checking whether it starts a tag or another entity.
            if (decoded) continue;
        }
        out += html[i++];
    }
    return out;
}

// Keeps the low 32 bits only. A negative value widened to 64 bits would otherwise print sixteen
// digits: -1 gives 0xFFFFFFFF.
std::string hex(int64_t n) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llX",
                  static_cast<unsigned long long>(n) & 0xFFFFFFFFull);
    return buffer;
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

// The text of a host cell, "" when unset.
std::string cellText(const sim::Contact& c, uint32_t column) {
    auto it = c.cells.find(column);
    if (it == c.cells.end()) return {};
    return it->second.isText ? fromHost(it->second.text) : std::to_string(it->second.number);
}

// "7654321 "Bartek"" for a contact row, or "?" when there is no such row.
std::string contactLabel(const sim::SimHost& host, int64_t row) {
    auto c = host.contact(static_cast<int32_t>(row));
    if (!c) return "?";
    const std::string name = cellText(*c, 8);
    return cellText(*c, 0) + (name.empty() ? "" : " " + quote(name));
}

// The row of the contact of network `net` with this identifier, or -1.
int32_t findContact(const sim::SimHost& host, const std::string& uid, uint32_t net) {
    for (int32_t r = 1; r < host.contactCount(); ++r) {
        auto c = host.contact(r);
        if (c && cellText(*c, 0) == uid && c->cells.count(1) && c->cells.at(1).number == int(net))
            return r;
    }
    return -1;
}

// Who a received message is from: the sender's display name (or number), or for a
// conference row "conference" and its members' names.
std::string senderName(const sim::SimHost& host, const std::string& from) {
    const int32_t row = findContact(host, from, NET_GG);
    auto c = row > 0 ? host.contact(row) : std::nullopt;
    if (!c) return from;
    const std::string name = cellText(*c, 8);
    // Bit 0x2000 of the flags cell marks a conference row.
    const bool conference = c->cells.count(2) && (c->cells.at(2).number & 0x2000);
    if (conference) return "conference " + (name.empty() ? from : name);
    return name.empty() ? from : name;
}

// The number of the plug-in column `name` of the current copy, or nothing.
std::optional<uint32_t> pluginColumn(Console& console, const std::string& name) {
    if (auto column = console.host().columnByName(name)) return column;
    // Copies take slots in the order they start: copy i has slot i.
    return console.host().columnByName("GG/slot" + std::to_string(console.copy()) + "/" + name);
}

// --- Command handlers ------------------------------------------------------------------

bool runConfig(Console& console, Args& args) {
    const std::string& name = args.words[0];
    const std::string& value = args.words[1];
    std::optional<uint32_t> column;
    long long number = 0;
    if (parseInteger(name, 1, 0xFFFFFFFFll, number)) {
        column = static_cast<uint32_t>(number);
    } else {
        column = pluginColumn(console, name);
    }
    if (!column) return console.error("no such column: " + name);
    std::optional<bool> text;
    for (const sim::ColumnInfo& info : console.host().columns()) {
        // The low byte of the type word is the type, with 1 for text, and the bits above it are
        // flags. The optional stays empty when no configuration column has this id, so an unknown
        // number and a column of another table end in the same error.
        if (info.table == TABLE_CONFIG && info.id == *column) text = (info.typeWord & 0xFF) == 1;
    }
    if (!text) return console.error("no such column: " + name);
    if (*text) {
        // Text goes through toHost() here and comes back through fromHost() when it is printed, so
        // the two conversions have to stay paired.
        console.host().setConfigText(*column, toHost(value));
    } else if (parseInteger(value, INT32_MIN, UINT32_MAX, number)) {
        // The accepted range covers both signed and unsigned 32-bit input, and both are stored as
        // the same 32 bits. So 4294967295 and -1 set the same value.
        console.host().setConfigInt(*column, static_cast<int32_t>(static_cast<uint32_t>(number)));
    } else {
        return console.error("column " + name + " takes a number, not \"" + value + "\"");
    }
    return true;
}

// Handles both verbs, which share the option checks. The bounds in the command table are wide
// enough for either verb, so each branch checks its own word count again.
bool runContact(Console& console, Args& args) {
    const std::string& verb = args.words[0];
    long long net = NET_GG, flags = 0;
    if (args.options.count("net") && !parseInteger(args.options["net"], 0, INT32_MAX, net))
        return console.error("net takes a network number, not \"" + args.options["net"] + "\"");
    if (args.options.count("flags") && !parseInteger(args.options["flags"], 0, UINT32_MAX, flags))
        return console.error("flags takes a number, not \"" + args.options["flags"] + "\"");
    if (args.words.size() < 2) return console.error("usage: contact add|remove UIN ...");
    const std::string& uid = args.words[1];
    long long uin = 0;
    // Only identifiers of NET_GG must be account numbers. For another net=N, any text is accepted
    // as the identifier.
    if (net == NET_GG && !parseInteger(uid, 1, UINT32_MAX, uin)) {
        return console.error("\"" + uid + "\" is not an account number (1 to 4294967295)");
    }
    sim::SimHost& host = console.host();
    if (verb == "add") {
        if (args.words.size() > 3) return console.error("usage: contact add UIN [NAME]");
        const int32_t row = host.addContact(uid, static_cast<uint32_t>(net),
                                            args.words.size() == 3 ? toHost(args.words[2]) : "",
                                            static_cast<int32_t>(static_cast<uint32_t>(flags)));
        // The row has to exist before this message, because the message carries only its number
        // and the plug-in is told about a row it can look up.
        host.call(console.copy(), HM_CONTACT_ADDED, static_cast<HostParam>(row));
        return true;
    }
    if (verb == "remove") {
        // The table allows flags for the command as a whole, so a removal has to refuse it itself
        // rather than ignore it silently.
        if (args.words.size() != 2 || args.options.count("flags"))
            return console.error("usage: contact remove UIN [net=N]");
        const int32_t row = findContact(host, uid, static_cast<uint32_t>(net));
        if (row < 0) return console.error("no contact " + uid);
        // The plug-in reads the row while it is told, then the host drops it.
        host.call(console.copy(), HM_CONTACT_REMOVED, static_cast<HostParam>(row));
        host.removeContact(row);
        return true;
    }
    return console.error("usage: contact add UIN [NAME] [flags=N] [net=N] | contact remove UIN");
}

// Accepts a name or a numeric code, with 0x22 and 34 being the same. It reports the error itself,
// so a caller that gets nothing back just returns false; a second error() call would count the
// failure twice.
std::optional<uint32_t> statusCode(Console& console, const std::string& word) {
    for (size_t i = 0; i < kSettableStatuses; ++i) {
        if (word == kStatuses[i].name) return kStatuses[i].code;
    }
    long long code = 0;
    if (parseInteger(word, 0, 0xFF, code)) {
        for (size_t i = 0; i < kSettableStatuses; ++i) {
            if (kStatuses[i].code == code) return kStatuses[i].code;
        }
    }
    console.error("unknown status \"" + word +
                  "\": online, away, dnd, hidden, chat, offline (or their codes 0x40, 0x41, "
                  "0x22, 0x42, 0x43, 0)");
    return std::nullopt;
}

// Without a description word the last argument is 0, and an empty quoted word passes a pointer to
// an empty string, so the plug-in can tell the two apart.
bool runStatus(Console& console, Args& args) {
    auto code = statusCode(console, args.words[0]);
    if (!code) return false;
    const bool described = args.words.size() == 2;
    // Held in a local because only its address is passed. The string has to live until call()
    // returns.
    const std::string description = described ? toHost(args.words[1]) : "";
    console.host().call(console.copy(), HM_SET_STATUS, *code,
                        described ? reinterpret_cast<HostParam>(description.c_str()) : 0);
    return true;
}

// There is no separate message for the description here: the current status is asked for and then
// set again together with the new text. Changing the order or leaving out the question would
// overwrite the status.
bool runDescription(Console& console, Args& args) {
    const std::string text = toHost(args.words[0]);
    const HostResult status = console.host().call(console.copy(), HM_GET_STATUS);
    console.host().call(console.copy(), HM_SET_STATUS, static_cast<HostParam>(status),
                        reinterpret_cast<HostParam>(text.c_str()));
    return true;
}

bool runConnect(Console& console, Args&) {
    console.host().call(console.copy(), HM_CONNECT);
    return true;
}

bool runDisconnect(Console& console, Args&) {
    console.host().call(console.copy(), HM_DISCONNECT);
    return true;
}

// The text of an action as a menu shows it: the markup after a 0x1A byte left out.
std::string actionName(const sim::ActionState& action) {
    const std::string text = fromHost(action.text);
    return text.substr(0, text.find('\x1A'));
}

// The actions of the current copy that have a number of their own, in registration order.
std::vector<sim::ActionState> numberedActions(Console& console) {
    std::vector<sim::ActionState> out;
    for (const sim::ActionState& a : console.host().actions()) {
        if (a.copy == console.copy() && a.record.number != 0 && !a.edit &&
            a.record.number != ActionRecord::NUMBER_EDIT)
            out.push_back(a);
    }
    return out;
}

// "Import/Z pliku": the action's name after those of the actions it lies under; its group
// (50 status menu, 12 main menu, ...) in *group.
std::string actionPath(const std::vector<sim::ActionState>& actions, const sim::ActionState& a,
                       uint32_t* group = nullptr) {
    std::string path = actionName(a);
    uint32_t parent = a.record.parent;
    for (size_t depth = 0; depth < 8; ++depth) {
        auto up = std::find_if(actions.begin(), actions.end(), [&](const sim::ActionState& p) {
            return p.record.number == parent;
        });
        if (up == actions.end()) break;
        path = actionName(*up) + "/" + path;
        parent = up->record.parent;
    }
    if (group) *group = parent;
    return path;
}

// The action a command names: its number (below 1000 the slot's n), its name, or the end
// of its path ("Import/Z pliku") when the name alone is ambiguous; 0 after an error.
uint32_t findAction(Console& console, const std::string& word) {
    long long number = 0;
    if (parseInteger(word, 1, UINT32_MAX, number)) {
        if (number < 1000)
            number =
                slotNumber(static_cast<uint32_t>(console.copy()), static_cast<uint32_t>(number));
        if (!console.host().actionByNumber(static_cast<uint32_t>(number))) {
            console.error("no action " + std::to_string(number) + " (actions lists them)");
            return 0;
        }
        return static_cast<uint32_t>(number);
    }
    const std::vector<sim::ActionState> actions = numberedActions(console);
    // Letters as typed first; with no match, A to Z as a to z ("action transfery").
    const auto fold = [](std::string text) {
        for (char& ch : text) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        return text;
    };
    std::vector<const sim::ActionState*> found;
    for (bool folded : {false, true}) {
        const std::string wanted = folded ? fold(word) : word;
        for (const sim::ActionState& a : actions) {
            const std::string path = folded ? fold(actionPath(actions, a)) : actionPath(actions, a);
            const std::string name = folded ? fold(actionName(a)) : actionName(a);
            if (name == wanted || path == wanted ||
                (path.size() > wanted.size() && path.compare(path.size() - wanted.size() - 1,
                                                             std::string::npos, "/" + wanted) == 0))
                found.push_back(&a);
        }
        if (!found.empty()) break;
    }
    if (found.size() == 1) return found[0]->record.number;
    if (found.empty()) {
        console.error("no action named \"" + word + "\" (actions lists them)");
        return 0;
    }
    std::string which;
    for (const sim::ActionState* a : found)
        which += (which.empty() ? "" : ", ") + quote(actionPath(actions, *a)) + " (" +
                 std::to_string(a->record.number) + ")";
    console.error("\"" + word + "\" names " + std::to_string(found.size()) + " actions: " + which);
    return 0;
}

bool runAction(Console& console, Args& args) {
    long long row = 0, code = ActionNotice::CODE_USED;
    if (args.options.count("row") && !parseInteger(args.options["row"], 0, UINT32_MAX, row))
        return console.error("row takes a contact row number");
    if (args.options.count("code") && !parseInteger(args.options["code"], 0, UINT32_MAX, code))
        return console.error("code takes a number");
    const uint32_t number = findAction(console, args.words[0]);
    if (!number) return false;
    console.host().action(console.copy(), number, static_cast<uint32_t>(code),
                          static_cast<uint32_t>(row));
    return true;
}

// Lists the current copy's actions: number, n, path; with a contact, whether each entry of
// the contact menu and the message window shows for it, as the plug-in answers the host
// that is about to show it (notice code 10).
bool runActions(Console& console, Args& args) {
    int32_t row = -1;
    long long net = NET_GG;
    if (args.options.count("net") && !parseInteger(args.options["net"], 0, INT32_MAX, net))
        return console.error("net takes a network number, not \"" + args.options["net"] + "\"");
    if (!args.words.empty()) {
        row = findContact(console.host(), args.words[0], static_cast<uint32_t>(net));
        if (row < 0)
            return console.error("no contact " + args.words[0] + " (contact add " + args.words[0] +
                                 ")");
    }
    sim::SimHost& host = console.host();
    const std::vector<sim::ActionState> actions = numberedActions(console);
    const uint32_t base = slotNumber(static_cast<uint32_t>(console.copy()), 0);
    for (const sim::ActionState& a : actions) {
        uint32_t group = 0;
        const std::string path = actionPath(actions, a, &group);
        const uint32_t number = a.record.number;
        Json j;
        j["action"] = number;
        if (!console.hostName().empty()) j["host"] = console.hostName();
        // Slot 0's message-window and contact-menu entries are numbered from 1944000.
        const uint32_t from = number >= base && number < base + 1000 ? base : slotNumber(0, 0);
        j["n"] = number - from;
        j["name"] = actionName(a);
        j["path"] = path;
        j["group"] = group;
        std::string line = console.prefix() + "action " + std::to_string(number) + " (n " +
                           std::to_string(number - from) + ") " + quote(path);
        if (row > 0 && (group == group::CONTACT_MENU || group == group::MESSAGE_TOOLBAR)) {
            // The host asks before it shows the entry; the traffic stays out of the listing.
            console.setQuiet(true);
            host.action(console.copy(), number, ActionNotice::CODE_SHOWING,
                        static_cast<uint32_t>(row), a.record.parent);
            console.setQuiet(false);
            bool shown = true;  // what no update hides shows
            if (auto now = host.actionByNumber(number)) {
                auto it = now->hiddenFor.find(static_cast<uint32_t>(row));
                shown = it == now->hiddenFor.end() || !it->second;
            }
            j["shown"] = shown;
            line += shown ? " shown" : " hidden";
        }
        console.emit(line, dump(j));
    }
    if (actions.empty()) return console.error("no actions (is the plug-in started?)");
    return true;
}

// Every path a command takes: "~/NAME" is NAME in this host's own folder (removed with
// the host), "~N/NAME" in host N's; a relative path is read from the running script's
// folder (from the working folder interactively); other paths as given.
std::string hostPath(Console& console, const std::string& path) {
    if (path.rfind("~/", 0) == 0) return console.host().rootFolder() + "/" + path.substr(2);
    const size_t slash = path.find('/');
    long long n = 0;
    // With two hosts, ~2/a.png is a.png in the root folder of host 2. A number out of range, as in
    // ~9/a.png, or a ~ with no slash does not match and is treated as an ordinary path.
    if (path.rfind("~", 0) == 0 && slash != std::string::npos &&
        parseInteger(path.substr(1, slash - 1), 1, static_cast<long long>(console.hostCount()),
                     n)) {
        const size_t current = console.currentHost();
        // The folder is read through the selection, so the host is switched for one call and then
        // switched back. Leaving it switched would send the rest of the command, and those after
        // it, to the wrong host.
        console.selectHost(static_cast<size_t>(n - 1));
        const std::string folder = console.host().rootFolder();
        console.selectHost(current);
        return folder + "/" + path.substr(slash + 1);
    }
    return console.resolvePath(path);
}

// "Zrzut ekranu" (screenshot UIN) or "Fragment zrzutu ekranu" with a drag on the selection
// window it opens on this console's screen (fragment UIN X1 Y1 X2 Y2).
bool runScreenshot(Console& console, Args& args) {
    const bool fragment = args.words.size() == 5;
    if (args.words.size() != 1 && !fragment)
        return console.error("screenshot takes UIN, fragment takes UIN X1 Y1 X2 Y2");
    long long uin = 0, corner[4] = {0, 0, 0, 0};
    if (!parseInteger(args.words[0], 1, UINT32_MAX, uin))
        return console.error("\"" + args.words[0] + "\" is not an account number");
    for (size_t i = 1; i < args.words.size(); ++i) {
        // Word i goes to corner[i - 1], since word 0 is the account. Negative positions are
        // allowed.
        if (!parseInteger(args.words[i], -1000000, 1000000, corner[i - 1]))
            return console.error("\"" + args.words[i] + "\" is not a screen position");
    }
    // The contact row whose message window the action comes from.
    const int32_t row = findContact(console.host(), args.words[0], NET_GG);
    if (row < 0)
        return console.error("no contact " + args.words[0] + " (contact add " + args.words[0] +
                             ")");
    const uint32_t n = fragment ? act::SCREENSHOT_PART : act::SCREENSHOT;
    console.host().action(console.copy(), slotNumber(static_cast<uint32_t>(console.copy()), n),
                          ActionNotice::CODE_USED, static_cast<uint32_t>(row));
    if (fragment &&
        !sim::hostScreen().dragSelection(static_cast<int>(corner[0]), static_cast<int>(corner[1]),
                                         static_cast<int>(corner[2]), static_cast<int>(corner[3])))
        return console.error("no selection window open");
    return true;
}

// Queues an answer ahead of time, so this command has to come before the one that makes the
// plug-in ask. The word cancel gives an empty answer for file and input. A file path is resolved
// now, against the host selected now, and not when the dialog appears.
bool runAnswer(Console& console, Args& args) {
    const std::string& kind = args.words[0];
    const std::string& value = args.words[1];
    sim::SimHost& host = console.host();
    if (kind == "file") {
        host.queueFileAnswer(value == "cancel"
                                 ? std::nullopt
                                 : std::optional<std::string>(hostPath(console, value)));
    } else if (kind == "question") {
        if (value != "yes" && value != "no")
            return console.error("a question is answered yes or no, not \"" + value + "\"");
        host.queueQuestionAnswer(value == "yes");
    } else if (kind == "input") {
        host.queueInputAnswer(value == "cancel" ? std::nullopt
                                                : std::optional<std::string>(toHost(value)));
    } else {
        return console.error("usage: answer file|question|input VALUE");
    }
    return true;
}

// The names a wait may name besides the host messages: the HostControl calls and UI
// requests the log records.
bool knownLogName(const std::string& name) {
    static const char* const extra[] = {"SetValue", "BeginThread", "ui.fileDialog", "ui.openUrl"};
    if (sim::messageId(name) != 0) return true;
    return std::any_of(std::begin(extra), std::end(extra),
                       [&](const char* e) { return name == e; });
}

// A status the plug-in shows for itself that counts as "not connected".
bool offlineOrConnecting(int64_t status) {
    const auto code = static_cast<uint32_t>(status) & 0xFF;
    return code == ST_OFFLINE || code == ST_CONNECTING;
}

// wait connected|disconnected [change]: the state as HM_IS_CONNECTED answers it. With
// "change" (where disconnected also needs the plug-in to show itself offline) it counts only
// once the plug-in has left it after the entry the previous wait matched (it showed
// itself connecting or online for disconnected, offline or connecting for connected, or
// HM_IS_CONNECTED answered the other way during the wait); the next wait then starts
// after this one.
bool waitState(Console& console, Args& args, double seconds, Console::Clock::time_point deadline) {
    const std::string& name = args.words[0];
    const bool change = args.words.size() == 2;
    if (!args.options.empty() || (change && args.words[1] != "change"))
        return console.error("usage: wait connected|disconnected [change] [timeout=S]");
    sim::SimHost& host = console.host();
    const size_t copy = console.copy();
    const bool wantConnected = name == "connected";
    bool left = !change;
    size_t next = console.waitFrom();
    const auto reached = [&] {
        if (!left) {
            for (const sim::LogEntry& e : host.logFrom(next)) {
                ++next;
                if (e.direction != sim::LogEntry::Direction::ToHost ||
                    e.name != "HM_OWN_STATUS_CHANGED" || e.copy != copy)
                    continue;
                const int64_t status = e.number("status");
                if (wantConnected ? offlineOrConnecting(status)
                                  : (static_cast<uint32_t>(status) & 0xFF) != ST_OFFLINE)
                    left = true;
            }
        }
        const bool connected = host.ask(copy, HM_IS_CONNECTED) == 1;
        if (!left) {
            left = connected != wantConnected;
            return false;
        }
        if (wantConnected) return connected;
        // After a change, disconnected means the plug-in gave the login up and says so.
        return !connected && (!change || (host.ownStatus() & 0xFF) == ST_OFFLINE);
    };
    // The state has no message of its own: it is looked at every 20 ms as well.
    if (console.serve(deadline, reached, std::chrono::milliseconds(20))) {
        if (change) console.waitFrom() = host.logSize();
        return true;
    }
    std::ostringstream s;
    if (console.interrupted()) {
        s << "interrupted waiting until " << name;
    } else if (change) {
        s << "no change to " << name << " in " << seconds << " s";
    } else {
        s << "not " << name << " after " << seconds << " s";
    }
    return console.error(s.str());
}

bool runWait(Console& console, Args& args) {
    double seconds = 5;
    if (args.options.count("timeout") && !parseSeconds(args.options["timeout"], seconds))
        return console.error("timeout takes seconds, not \"" + args.options["timeout"] + "\"");
    args.options.erase("timeout");
    const std::string name = args.words[0];
    const auto deadline =
        Console::Clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    sim::SimHost& host = console.host();

    if (name == "connected" || name == "disconnected")
        return waitState(console, args, seconds, deadline);
    if (!knownLogName(name)) return console.error("no host message named " + name);
    const std::string text = args.words.size() == 2 ? args.words[1] : "";
    // Every other option names a field and the value it must have (a number or a text).
    std::map<std::string, std::pair<bool, long long>> numbers;
    for (const auto& [key, value] : args.options) {
        long long n = 0;
        numbers[key] = {parseInteger(value, INT64_MIN, INT64_MAX, n), n};
    }
    auto matches = [&](const sim::LogEntry& e) {
        if (e.direction != sim::LogEntry::Direction::ToHost || e.name != name) return false;
        if (!text.empty() && !e.mentions(text)) return false;
        for (const auto& [key, value] : args.options) {
            auto field = e.field(key);
            if (!field) return false;
            if (std::holds_alternative<int64_t>(*field)) {
                const auto& [isNumber, n] = numbers[key];
                if (!isNumber || std::get<int64_t>(*field) != n) return false;
            } else if (std::get<std::string>(*field) != value) {
                return false;
            }
        }
        return true;
    };
    // Every host is served meanwhile: the entry may need another host's queued work.
    size_t next = console.waitFrom();
    std::optional<sim::LogEntry> found;
    console.serve(deadline, [&] {
        for (const sim::LogEntry& e : host.logFrom(next)) {
            ++next;
            if (matches(e)) {
                found = e;
                return true;
            }
        }
        return false;
    });
    if (!found) {
        std::string wanted = name + (text.empty() ? "" : " " + quote(text));
        for (const auto& [key, value] : args.options) wanted += " " + key + "=" + value;
        std::ostringstream s;
        s << "timed out after " << seconds << " s waiting for " << wanted;
        return console.error(console.interrupted() ? "interrupted waiting for " + wanted : s.str());
    }
    // The log numbers its entries from 1 in order, so the next wait starts after this one.
    console.waitFrom() = static_cast<size_t>(found->sequence);
    return true;
}

bool runSleep(Console& console, Args& args) {
    double seconds = 0;
    if (!parseSeconds(args.words[0], seconds))
        return console.error("sleep takes seconds, not \"" + args.words[0] + "\"");
    console.serve(
        Console::Clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000)),
        nullptr);
    return true;
}

bool runEcho(Console& console, Args& args) {
    std::string text;
    for (const std::string& w : args.words) text += (text.empty() ? "" : " ") + w;
    for (const auto& [key, value] : args.options)
        text += (text.empty() ? "" : " ") + key + "=" + value;
    Json j;
    j["echo"] = text;
    console.emit("# " + text, dump(j));
    console.beginStep(text);
    return true;
}

bool runDump(Console& console, Args& args) {
    sim::SimHost& host = console.host();
    const std::string prefix = console.prefix();
    if (args.words[0] == "config") {
        for (const sim::ColumnInfo& info : host.columns()) {
            if (info.table != TABLE_CONFIG) continue;
            auto cell = host.config(info.id);
            const bool secret = info.typeWord & 0x400;
            Json j;
            j["dump"] = "config";
            if (!console.hostName().empty()) j["host"] = console.hostName();
            j["column"] = info.id;
            j["name"] = fromHost(info.name);
            std::string value;
            if (secret) {
                value = cell && !cell->text.empty() ? "***" : "\"\"";
                j["value"] = cell && !cell->text.empty() ? "***" : "";
            } else if (cell && cell->isText) {
                value = quote(fromHost(cell->text));
                j["value"] = fromHost(cell->text);
            } else {
                value = std::to_string(cell ? cell->number : 0);
                j["value"] = cell ? cell->number : 0;
            }
            console.emit(prefix + "config " + std::to_string(info.id) + " " + fromHost(info.name) +
                             " = " + value,
                         dump(j));
        }
        return true;
    }
    if (args.words[0] == "contacts") {
        for (int32_t row = 1; row < host.contactCount(); ++row) {
            auto c = host.contact(row);
            if (!c) continue;
            Json j;
            j["dump"] = "contact";
            if (!console.hostName().empty()) j["host"] = console.hostName();
            j["row"] = row;
            j["uid"] = cellText(*c, 0);
            j["net"] = c->cells.count(1) ? c->cells.at(1).number : 0;
            j["flags"] = c->cells.count(2) ? c->cells.at(2).number : 0;
            j["name"] = cellText(*c, 8);
            j["status"] = c->status;
            j["statusName"] = statusName(c->status);
            j["description"] = fromHost(c->statusText);
            console.emit(prefix + "contact " + std::to_string(row) + " uid=" + cellText(*c, 0) +
                             " net=" + cellText(*c, 1) + " flags=" + cellText(*c, 2) +
                             " name=" + quote(cellText(*c, 8)) + " status=" + hex(c->status) +
                             " (" + statusName(c->status) +
                             ") description=" + quote(fromHost(c->statusText)),
                         dump(j));
        }
        if (host.contactCount() <= 1) {
            Json j;
            j["dump"] = "contacts";
            if (!console.hostName().empty()) j["host"] = console.hostName();
            j["rows"] = 0;
            console.emit(prefix + "no contacts", dump(j));
        }
        return true;
    }
    if (args.words[0] == "transfers") {
        const auto rows = host.listWindowRows("Transfery");
        if (!rows) return console.error("no transfer window (is the plug-in started?)");
        static const char* const names[] = {"progress", "file",    "peer", "size",
                                            "speed",    "elapsed", "left"};
        for (size_t r = 0; r < rows->size(); ++r) {
            Json j;
            j["dump"] = "transfer";
            if (!console.hostName().empty()) j["host"] = console.hostName();
            j["row"] = r;
            std::string line = prefix + "transfer " + std::to_string(r);
            for (size_t c = 0; c < (*rows)[r].size() && c < std::size(names); ++c) {
                j[names[c]] = (*rows)[r][c];
                line += std::string(" ") + names[c] + "=" + quote((*rows)[r][c]);
            }
            console.emit(line, dump(j));
        }
        if (rows->empty()) {
            Json j;
            j["dump"] = "transfers";
            if (!console.hostName().empty()) j["host"] = console.hostName();
            j["rows"] = 0;
            console.emit(prefix + "no transfers", dump(j));
        }
        return true;
    }
    return console.error("usage: dump config|contacts|transfers");
}

// A file send request queued as the host queues the one "Wyślij plik" makes: type 7 to
// the uid with the path as its body, handed back to the plug-in by the host.
bool runFile(Console& console, Args& args) {
    long long uin = 0;
    if (!parseInteger(args.words[0], 1, UINT32_MAX, uin)) {
        return console.error("\"" + args.words[0] + "\" is not an account number");
    }
    // Formatted again from the parsed number, so an account typed in hex is sent in decimal. This
    // string and the path are named locals because the request is built from their addresses, and
    // they must stay alive until the pump is done.
    const std::string to = std::to_string(uin);
    const std::string path = toHost(hostPath(console, args.words[1]));
    ChatMessage m = sendRequest(ChatMessage::TYPE_FILE, to.c_str(), path.c_str());
    console.host().submit(console.copy(), m);
    // Submitting only queues the request. The pump is what lets the host hand it to the plug-in
    // before the next command runs.
    console.host().pump();
    return true;
}

// Writes a file (for a transfer to carry).
bool runWrite(Console& console, Args& args) {
    const std::string path = hostPath(console, args.words[0]);
    std::ofstream out(path, std::ios::binary);
    out << args.words[1];
    // One check after the write also covers a file that could not be opened, since output to such
    // a stream leaves it in a failed state.
    if (!out) return console.error("cannot write " + path);
    return true;
}

// Compares two files byte for byte.
bool runCompare(Console& console, Args& args) {
    const std::string a = hostPath(console, args.words[0]);
    const std::string b = hostPath(console, args.words[1]);
    // Returns false only when the file cannot be opened. An empty file reads as an empty string,
    // so two empty files compare equal with 0 bytes.
    auto read = [](const std::string& path, std::string* out) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return true;
    };
    std::string x, y;
    if (!read(a, &x) || !read(b, &y)) return console.error("cannot read both files");
    if (x != y) return console.error("the files differ");
    Json j;
    j["compare"] = "equal";
    j["bytes"] = x.size();
    console.emit(console.prefix() + "files equal, " + std::to_string(x.size()) + " bytes", dump(j));
    return true;
}

// The transfer window's toolbar: "Anuluj" (1) and "Wyczyść" (0).
bool pressTransferButton(Console& console, int command) {
    if (!console.host().pressListWindow("Transfery", command)) {
        return console.error("no transfer window (is the plug-in started?)");
    }
    return true;
}

bool runCancel(Console& console, Args&) {
    return pressTransferButton(console, 1);
}

bool runClear(Console& console, Args&) {
    return pressTransferButton(console, 0);
}

bool runHost(Console& console, Args& args) {
    long long n = 0;
    if (!parseInteger(args.words[0], 1, static_cast<long long>(console.hostCount()), n)) {
        return console.error("no host " + args.words[0] + " (hosts 1 to " +
                             std::to_string(console.hostCount()) + ")");
    }
    // Hosts are numbered from 1 for the user and from 0 inside. The choice lasts until the next
    // host command, as the other handlers that switch hosts restore it.
    console.selectHost(static_cast<size_t>(n - 1));
    return true;
}

// The width of a text as a terminal shows it: UTF-8 code points.
size_t displayWidth(const std::string& text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Rows of cells as lines with aligned columns (the first row is the heading).
std::vector<std::string> tableLines(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (size_t c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], displayWidth(row[c]));
    }
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) line += std::string(widths[c] - displayWidth(row[c]) + 2, ' ');
        }
        lines.push_back(line);
    }
    return lines;
}

// What each host saw: its own status, its contacts of this network, the messages it
// received and sent, its transfers, pictures, notices and notifications. With --pretty a
// table with one row per host, then each host's contacts (every status the plug-in showed
// for them), transfers and notifications, and the time each step of the script took (from
// one echo heading to the next); in JSON one summary object per host, then the steps.
bool runSummary(Console& console, Args&) {
    const size_t chosen = console.currentHost();
    std::vector<std::vector<std::string>> table = {{"host", "account", "status", "online", "in",
                                                    "out", "transfers", "pictures in/out",
                                                    "notices", "notifications"}};
    std::vector<std::string> details;
    std::vector<std::string> objects;
    for (size_t i = 0; i < console.hostCount(); ++i) {
        console.selectHost(i);
        sim::SimHost& host = console.host();
        const std::string name = console.hostName().empty() ? "-" : console.hostName();
        std::string account;
        if (auto column = pluginColumn(console, "login")) {
            if (auto cell = host.config(*column)) account = std::to_string(cell->number);
        }
        Json j;
        if (!console.hostName().empty()) j["host"] = console.hostName();
        j["account"] = account;
        j["status"] = host.ownStatus();
        j["statusName"] = statusName(host.ownStatus());
        j["description"] = fromHost(host.ownDescription());
        const std::vector<sim::LogEntry> log = host.log();
        Json contacts = Json::array();
        size_t online = 0, listed = 0;
        for (int32_t row = 1; row < host.contactCount(); ++row) {
            auto c = host.contact(row);
            if (!c || !c->cells.count(1) || c->cells.at(1).number != int(NET_GG)) continue;
            // A conference row is no contact that could be online: the count leaves it out.
            if (!(c->cells.count(2) && (c->cells.at(2).number & 0x2000))) {
                ++listed;
                if ((c->status & 0xFF) != ST_OFFLINE) ++online;
            }
            Json contact;
            contact["uid"] = cellText(*c, 0);
            contact["name"] = cellText(*c, 8);
            contact["status"] = c->status;
            contact["statusName"] = statusName(c->status);
            contact["description"] = fromHost(c->statusText);
            // The statuses the plug-in showed for it, in order, repeats left out.
            Json shown = Json::array();
            std::string last, history;
            for (const sim::LogEntry& e : log) {
                if (e.direction != sim::LogEntry::Direction::ToHost ||
                    e.name != "HM_SET_CONTACT_STATUS" || e.number("row") != row)
                    continue;
                const std::string one =
                    statusName(e.number("status")) +
                    (e.text("description").empty() ? "" : " " + quote(e.text("description")));
                if (one == last) continue;
                last = one;
                shown.push_back(one);
                history += (history.empty() ? "" : ", ") + one;
            }
            contact["shown"] = shown;
            contacts.push_back(contact);
            details.push_back("[" + name + "] saw " + contactLabel(host, row) + ": " +
                              (history.empty() ? "never shown" : history));
        }
        j["contacts"] = contacts;
        j["online"] = online;
        size_t received = 0, notices = 0, picturesIn = 0, picturesOut = 0;
        for (const sim::QueuedMessage& m : host.messages()) {
            if (m.type == ChatMessage::TYPE_NOTICE) {
                ++notices;
            } else if ((m.flags & ChatMessage::FLAG_RECEIVED) == ChatMessage::FLAG_RECEIVED) {
                ++received;
                if (m.body.find("<img") != std::string::npos) ++picturesIn;
            }
        }
        // A picture sent shows in the conversation through the history.
        for (const sim::HistoryEntry& h : host.history()) {
            if (h.message.flags == ChatMessage::FLAG_SENT_IMAGE) ++picturesOut;
        }
        // Sent: the chat texts the host handed the plug-in that it answered as sent (2).
        size_t sent = 0;
        for (size_t e = 0; e < log.size(); ++e) {
            if (log[e].direction != sim::LogEntry::Direction::ToPlugin ||
                log[e].name != "HM_SEND_MESSAGE" || log[e].number("type") != ChatMessage::TYPE_CHAT)
                continue;
            for (size_t a = e + 1; a < log.size(); ++a) {
                if (log[a].direction == sim::LogEntry::Direction::Answer &&
                    log[a].name == "HM_SEND_MESSAGE" && log[a].copy == log[e].copy) {
                    if (log[a].number("result") == 2) ++sent;
                    break;
                }
            }
        }
        Json notifications = Json::array();
        for (const sim::LogEntry& e : log) {
            if (e.direction == sim::LogEntry::Direction::ToHost && e.name == "HM_NOTIFY")
                notifications.push_back(e.text("text"));
        }
        Json transfers = Json::array();
        if (auto rows = host.listWindowRows("Transfery")) {
            static const char* const names[] = {"progress", "file",    "peer", "size",
                                                "speed",    "elapsed", "left"};
            for (const auto& row : *rows) {
                Json t;
                for (size_t c = 0; c < row.size() && c < std::size(names); ++c)
                    t[names[c]] = row[c];
                transfers.push_back(t);
                const auto cell = [&](size_t c) { return c < row.size() ? row[c] : ""; };
                details.push_back("[" + name + "] transfer " + quote(cell(1)) + " with " + cell(2) +
                                  ": " + cell(0) + ", " + cell(3) + " at " + cell(4) + " in " +
                                  cell(5));
            }
        }
        for (const auto& n : notifications)
            details.push_back("[" + name + "] notification " + quote(n.get<std::string>()));
        j["messages"] = received;
        j["sent"] = sent;
        j["notices"] = notices;
        j["picturesIn"] = picturesIn;
        j["picturesOut"] = picturesOut;
        j["transfers"] = transfers;
        j["notifications"] = notifications;
        table.push_back(
            {name, account.empty() ? "-" : account,
             statusName(host.ownStatus()) + (host.ownDescription().empty()
                                                 ? ""
                                                 : " " + quote(fromHost(host.ownDescription()))),
             std::to_string(online) + "/" + std::to_string(listed), std::to_string(received),
             std::to_string(sent), std::to_string(transfers.size()),
             std::to_string(picturesIn) + "/" + std::to_string(picturesOut),
             std::to_string(notices), std::to_string(notifications.size())});
        Json wrapped;
        wrapped["summary"] = j;
        objects.push_back(dump(wrapped));
    }
    console.selectHost(chosen);
    const auto steps = console.steps();
    if (console.pretty()) {
        for (const std::string& line : tableLines(table)) console.emit(line, "");
        for (const std::string& line : details) console.emit(line, "");
        if (!steps.empty()) {
            std::vector<std::vector<std::string>> timing = {{"seconds", "step"}};
            for (const auto& [heading, seconds] : steps) {
                char buffer[32];
                std::snprintf(buffer, sizeof buffer, "%.3f", seconds);
                timing.push_back({buffer, heading});
            }
            for (const std::string& line : tableLines(timing)) console.emit(line, "");
        }
        return true;
    }
    for (const std::string& object : objects) console.emit("", object);
    if (!steps.empty()) {
        Json timing = Json::array();
        for (const auto& [heading, seconds] : steps) {
            Json step;
            step["step"] = heading;
            step["seconds"] = std::round(seconds * 1000) / 1000;
            timing.push_back(step);
        }
        Json wrapped;
        wrapped["steps"] = timing;
        console.emit("", dump(wrapped));
    }
    return true;
}

// A send request the host hands to the plug-in (the user wrote to a contact or a
// conference): HM_SEND_MESSAGE with a chat message of type 1.
bool runMsg(Console& console, Args& args) {
    const std::string to = args.words[0];
    long long uin = 0;
    // A semicolon marks the recipient as a conference, which is passed on as written. Anything
    // else has to be an account number.
    if (to.find(';') == std::string::npos && !parseInteger(to, 1, UINT32_MAX, uin))
        return console.error("\"" + to + "\" is neither an account number nor a conference");
    const std::string body = toHost(args.words[1]);
    ChatMessage m = sendRequest(ChatMessage::TYPE_CHAT, to.c_str(), body.c_str());
    // The message goes straight to the plug-in rather than through the host's queue, so its answer
    // is known here. A result of 2 counts as sent and anything else fails the command.
    if (console.host().call(console.copy(), HM_SEND_MESSAGE, reinterpret_cast<HostParam>(&m)) != 2)
        return console.error("the plug-in did not send the message to " + to);
    return true;
}

// A picture the user sends: a type-15 request queued with the host (HM_MESSAGE_ADD and
// HM_MESSAGE_PROCESS), which hands it to the plug-in on its next pump.
bool runImage(Console& console, Args& args) {
    long long uin = 0;
    if (args.words[0].find(';') == std::string::npos &&
        !parseInteger(args.words[0], 1, UINT32_MAX, uin))
        return console.error("\"" + args.words[0] +
                             "\" is neither an account number nor a conference");
    const std::string path = toHost(hostPath(console, args.words[1]));
    ChatMessage m = sendRequest(ChatMessage::TYPE_IMAGE, args.words[0].c_str(), path.c_str());
    console.host().submit(console.copy(), m);
    console.host().pump();
    return true;
}

// Checks that this host's image cache holds NAME with the bytes of the file SOURCE.
bool runCached(Console& console, Args& args) {
    const auto read = [](const std::string& path, std::string& bytes) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return true;
    };
    // The picture is looked for in imgcache under the profile folder of the current host, so
    // select the receiving host first. SOURCE goes through hostPath() and can name another host's
    // folder.
    const std::string cached = console.host().profileFolder() + "/imgcache/" + args.words[0];
    std::string received, sent;
    if (!read(cached, received))
        return console.error("no " + args.words[0] + " in the image cache");
    if (!read(hostPath(console, args.words[1]), sent))
        return console.error("cannot read " + args.words[1]);
    if (received != sent)
        return console.error("imgcache/" + args.words[0] + " differs from " + args.words[1]);
    Json j;
    j["cached"] = args.words[0];
    j["bytes"] = received.size();
    j["same_as"] = args.words[1];
    console.emit(console.prefix() + "imgcache/" + args.words[0] + ": " +
                     std::to_string(received.size()) + " bytes, the same as " + args.words[1],
                 dump(j));
    return true;
}

// Selects contacts of this network in the host's list, by account number.
bool runSelect(Console& console, Args& args) {
    std::vector<int32_t> rows;
    for (const std::string& uid : args.words) {
        const int32_t row = findContact(console.host(), uid, NET_GG);
        if (row < 0) return console.error("no contact " + uid);
        rows.push_back(row);
    }
    console.host().setSelection(rows);
    return true;
}

// "Rozpocznij konferencję" on the selected contacts.
bool runConference(Console& console, Args&) {
    // Registered once, by the copy in slot 0.
    const uint32_t number = slotNumber(0, act::START_CONFERENCE);
    if (!console.host().actionByNumber(number)) return console.error("no conference action");
    console.host().action(console.copy(), number, ActionNotice::CODE_USED,
                          ActionNotice::CONTACT_SELECTION, group::CONTACT_MENU);
    return true;
}

// Prints each command or, with a word, the one with that name. Usage texts are padded to 32
// columns so that the help texts line up.
bool runHelp(Console& console, Args& args) {
    for (const Command& c : Console::commands()) {
        if (!args.words.empty() && args.words[0] != c.name) continue;
        std::string usage = std::string(c.name) + (*c.usage ? " " : "") + c.usage;
        // A longer usage gets a line to itself, and the cleared string is padded again below so
        // that the help text still starts in the same column. Without this, resize() would cut the
        // usage off at 32 characters.
        if (usage.size() > 32) {
            console.note("  " + usage);
            usage.clear();
        }
        usage.resize(32, ' ');
        console.note("  " + usage + "  " + c.help);
    }
    if (!args.words.empty() &&
        std::none_of(Console::commands().begin(), Console::commands().end(),
                     [&](const Command& c) { return args.words[0] == c.name; }))
        return console.error("no command " + args.words[0]);
    return true;
}

bool runQuit(Console&, Args&) {
    return true;  // execute() ends the session
}

}  // namespace

// The command table: one row per command. Words count the positional words after the
// name; options are KEY=VALUE words.
const std::vector<Command>& Console::commands() {
    static const std::vector<Command> table = {
        {"config", "NAME VALUE",
         "sets a plug-in column (login, pass, ...) or a host column by number", 2, 2, "",
         runConfig},
        {"contact", "add UIN [NAME] [flags=N] [net=N] | remove UIN",
         "adds a contact row and tells the plug-in, or tells it and removes the row", 2, 3,
         "flags net", runContact},
        {"status", "NAME|CODE [DESCRIPTION]",
         "sets the status: online away dnd hidden chat offline", 1, 2, "", runStatus},
        {"description", "TEXT", "sets the description, keeping the status", 1, 1, "",
         runDescription},
        {"connect", "", "connects with the start status (HM_CONNECT)", 0, 0, "", runConnect},
        {"disconnect", "", "goes offline (HM_DISCONNECT)", 0, 0, "", runDisconnect},
        {"action", "NUMBER|NAME [row=N] [code=N]",
         "runs a menu action by its number (below 1000: the slot's n) or name (\"Transfery\", "
         "\"Import/Z pliku\")",
         1, 1, "row code", runAction},
        {"actions", "[UIN [net=N]]",
         "lists the actions with number and name; with UIN, whether each contact entry shows "
         "for that contact",
         0, 1, "net", runActions},
        {"screenshot", "UIN", "sends contact UIN a picture of this console's screen", 1, 1, "",
         runScreenshot},
        {"fragment", "UIN X1 Y1 X2 Y2",
         "sends contact UIN the rectangle dragged from (X1, Y1) to (X2, Y2) on the screen", 5, 5,
         "", runScreenshot},
        {"answer", "file|question|input VALUE",
         "queues this host's answer to the plug-in's next dialog (cancel, yes, no; ~/NAME is "
         "in this host's folder)",
         2, 2, "", runAnswer},
        {"wait", "HM_NAME [TEXT] [FIELD=VALUE...] [timeout=S] | connected|disconnected [change]",
         "waits (5 s unless timeout=S) for a message after the one the last wait matched, "
         "or for a state (with change: one reached after the plug-in left it)",
         1, 2, "*", runWait},
        {"sleep", "SECONDS", "lets the hosts run for a while", 1, 1, "", runSleep},
        {"echo", "TEXT", "prints a heading, which begins a step (summary tells each step's time)",
         0, SIZE_MAX, "*", runEcho},
        {"dump", "config|contacts|transfers",
         "prints this host's configuration, contact table or transfer window", 1, 1, "", runDump},
        {"file", "UIN PATH",
         "sends a file as \"Wyślij plik\" does (a queued type-7 request; ~/NAME is in this "
         "host's folder)",
         2, 2, "", runFile},
        {"write", "PATH TEXT", "writes a file (~/NAME: in this host's folder)", 2, 2, "", runWrite},
        {"compare", "PATH PATH", "checks that two files hold the same bytes (~N/NAME: host N's)", 2,
         2, "", runCompare},
        {"cancel", "", "presses \"Anuluj\" in the transfer window", 0, 0, "", runCancel},
        {"clear", "", "presses \"Wyczyść\" in the transfer window", 0, 0, "", runClear},
        {"host", "N", "addresses the following commands to host N (from 1)", 1, 1, "", runHost},
        {"msg", "UIN|CONFERENCE TEXT",
         "sends a message (HTML as the host passes it) to an account or a conference row", 2, 2, "",
         runMsg},
        {"image", "UIN|CONFERENCE PATH",
         "sends a picture file to an account or a conference row, queued as the host queues it", 2,
         2, "", runImage},
        {"cached", "NAME SOURCE",
         "checks that the image cache holds NAME with the bytes of the file SOURCE", 2, 2, "",
         runCached},
        {"select", "UIN [UIN...]", "selects contacts in the host's list", 1, SIZE_MAX, "",
         runSelect},
        {"conference", "", "starts a conference with the selected contacts", 0, 0, "",
         runConference},
        {"summary", "",
         "what each host saw: status, contacts online, messages in and out, transfers, "
         "pictures (a table with --pretty), then each contact's statuses and each step's time",
         0, 0, "", runSummary},
        {"help", "[COMMAND]", "lists the commands", 0, 1, "", runHelp},
        {"quit", "", "logs off and ends (also: exit, end of input, Ctrl-C)", 0, 0, "", runQuit},
    };
    return table;
}

// The streams are held by reference and have to outlive the console.
Console::Console(std::ostream& out, std::ostream& err, Options options)
    : out_(out), err_(err), options_(options) {}

void Console::addHost(sim::SimHost& host, size_t copy, std::string name) {
    auto seat = std::make_unique<Seat>();
    seat->host = &host;
    seat->copy = copy;
    seat->name = std::move(name);
    Seat* raw = seat.get();
    hosts_.push_back(std::move(seat));
    host.setListener([this, raw](const sim::LogEntry& e) {
        print(*raw, e);
        wake();
    });
    host.setWorkListener([this] { wake(); });
}

void Console::startHost(size_t index) {
    Seat& seat = *hosts_.at(index);
    // With quietStart, the entries logged during the start are not printed and a single summary
    // line takes their place. They are still in the host's log, which is where the texts for that
    // line are read from.
    seat.quiet = options_.quietStart;
    seat.host->start(seat.copy);
    seat.quiet = false;
    if (!options_.quietStart) return;
    size_t actions = seat.host->actions().size(), columns = 0;
    // Adds a bool, so this counts the columns that the plug-in defined and leaves out those of the
    // host.
    for (const sim::ColumnInfo& info : seat.host->columns()) columns += info.definedByPlugin;
    // Finds the first answer the plug-in gave to the named message. If there was none the text is
    // empty, and the summary line is still printed.
    const auto answer = [&](const char* name) {
        for (const sim::LogEntry& e : seat.host->log()) {
            if (e.direction == sim::LogEntry::Direction::Answer && e.name == name)
                return e.text("text");
        }
        return std::string();
    };
    Json j;
    if (!seat.name.empty()) j["host"] = seat.name;
    j["started"] = answer("HM_GET_SIGNATURE");
    j["version"] = answer("HM_GET_VERSION");
    j["network"] = answer("HM_GET_NET_NAME");
    j["columns"] = columns;
    j["actions"] = actions;
    j["icons"] = seat.host->icons().size();
    write(out_, options_.pretty
                    ? (seat.name.empty() ? "" : "[" + seat.name + "] ") + "started " +
                          j["started"].get<std::string>() + " " + j["version"].get<std::string>() +
                          " (" + j["network"].get<std::string>() + "): " + std::to_string(columns) +
                          " columns, " + std::to_string(actions) + " actions, " +
                          std::to_string(seat.host->icons().size()) + " icons"
                    : dump(j));
}

void Console::stopHosts() {
    for (auto& seat : hosts_) seat->host->stop(seat->copy);
    for (auto& seat : hosts_) {
        seat->host->setListener(nullptr);
        seat->host->setWorkListener(nullptr);
    }
}

void Console::beginStep(const std::string& heading) {
    steps_.emplace_back(heading, Clock::now());
}

std::vector<std::pair<std::string, double>> Console::steps() const {
    std::vector<std::pair<std::string, double>> out;
    for (size_t i = 0; i < steps_.size(); ++i) {
        const auto end = i + 1 < steps_.size() ? steps_[i + 1].second : Clock::now();
        out.emplace_back(steps_[i].first,
                         std::chrono::duration<double>(end - steps_[i].second).count());
    }
    return out;
}

void Console::wake() {
    {
        std::lock_guard lock(wakeMutex_);
        woken_ = true;
    }
    wakeUp_.notify_all();
}

bool Console::serve(Clock::time_point deadline, const std::function<bool()>& done,
                    std::chrono::milliseconds poll) {
    for (;;) {
        for (auto& seat : hosts_) seat->host->pump();
        if (done && done()) return true;
        const auto now = Clock::now();
        if (interrupted() || now >= deadline) return false;
        auto until = std::min(deadline, now + poll);
        const int64_t nowMs = platform::monotonicMs();
        for (auto& seat : hosts_) {
            if (auto due = seat->host->nextWorkDueMs()) {
                until = std::min(
                    until, now + std::chrono::milliseconds(std::max<int64_t>(0, *due - nowMs)));
            }
        }
        std::unique_lock lock(wakeMutex_);
        wakeUp_.wait_until(lock, until, [&] { return woken_; });
        woken_ = false;
    }
}

std::string Console::resolvePath(const std::string& path) const {
    const std::filesystem::path given(path);
    if (given.is_absolute() || source_.empty()) return path;
    // With the script tests/run.txt, the path a.bin becomes tests/a.bin. Scripts can therefore be
    // started from any folder.
    return (std::filesystem::path(source_).parent_path() / given).string();
}

// The selected seat must exist, since at() throws if no host has been added. An unnamed host gives
// an empty prefix.
std::string Console::prefix() const {
    const std::string& name = hosts_.at(current_)->name;
    return name.empty() ? "" : "[" + name + "] ";
}

void Console::write(std::ostream& stream, const std::string& text) {
    // Both streams share this lock, and it covers the text and its line end together, so lines
    // written from different threads do not mix. The flush lets a reader of the output see each
    // line at once.
    std::lock_guard lock(outputMutex_);
    stream << text << '\n';
    stream.flush();
}

bool Console::error(const std::string& text) {
    ++failures_;
    std::string where = source_;
    if (lineNumber_ > 0) {
        where = (where.empty() ? "line " : where + ":") + std::to_string(lineNumber_);
    }
    write(err_, "error: " + (where.empty() ? "" : where + ": ") + text);
    return false;
}

// Callers build both forms and the output mode picks one, so any fact added to one form should be
// added to the other as well.
void Console::emit(const std::string& readable, const std::string& json) {
    write(out_, options_.pretty ? readable : json);
}

void Console::note(const std::string& text) {
    // Notes have no JSON form, so in JSON mode they go to the error stream and the main output
    // stays one JSON value per line.
    write(options_.pretty ? out_ : err_, text);
}

// Uses the same rules as execute() but gives only the texts, so it no longer shows which words
// were quoted.
std::vector<std::string> Console::split(const std::string& line) {
    std::vector<std::string> out;
    for (Word& w : tokenize(line)) out.push_back(std::move(w.text));
    return out;
}

Console::Result Console::execute(const std::string& text) {
    // Counted before anything else, so blank lines and comments advance it too and an error names
    // the real line of the script.
    ++lineNumber_;
    std::vector<Word> words = tokenize(text);
    if (words.empty()) return Result::Ok;
    std::string name = words[0].text;
    if (name == "exit") name = "quit";
    const auto& table = commands();
    auto command =
        std::find_if(table.begin(), table.end(), [&](const Command& c) { return name == c.name; });
    if (command == table.end()) {
        error("unknown command: " + name + " (help lists the commands)");
        return Result::Failed;
    }
    Args args;
    for (size_t i = 1; i < words.size(); ++i) {
        const size_t eq = words[i].text.find('=');
        // The word is cut at its first =, so text=a=b has the key text and the value a=b. A word
        // that began with a quote is always positional, which allows message texts that contain =.
        // If a key is given twice, the last value wins.
        if (!words[i].quoted && eq != std::string::npos &&
            isOptionKey(words[i].text.substr(0, eq))) {
            args.options[words[i].text.substr(0, eq)] = words[i].text.substr(eq + 1);
        } else {
            args.words.push_back(words[i].text);
        }
    }
    const std::string usage =
        "usage: " + std::string(command->name) + (*command->usage ? " " : "") + command->usage;
    // Checked after the options have been taken out, so they do not count as words. Handlers rely
    // on this when they read args.words[0] or [1] without a test of their own.
    if (args.words.size() < command->minWords || args.words.size() > command->maxWords) {
        error(usage);
        return Result::Failed;
    }
    if (std::string(command->options) != "*") {
        // The spaces around both the list and the key make the search match whole names: with the
        // list row code, the key ro is refused.
        const std::string allowed = " " + std::string(command->options) + " ";
        for (const auto& [key, value] : args.options) {
            if (allowed.find(" " + key + " ") == std::string::npos) {
                error(std::string(command->name) + " takes no option " + key + "; " + usage);
                return Result::Failed;
            }
        }
    }
    if (!command->run(*this, args)) return Result::Failed;
    // The handler in the table row, not the typed name, tells that the session ends, so exit works
    // too once it has been renamed to quit.
    return command->run == runQuit ? Result::Quit : Result::Ok;
}

std::string Console::toJson(const sim::LogEntry& entry, const std::string& host) {
    Json j;
    j["seq"] = entry.sequence;
    j["dir"] = directionName(entry.direction);
    j["copy"] = entry.copy;
    j["id"] = entry.id;
    j["name"] = entry.name;
    if (!host.empty()) j["host"] = host;
    // A record's field never replaces the line's own keys (a history record has a "name"):
    // it goes under "record." and its name.
    for (const auto& [key, value] : entry.fields) {
        const std::string k = j.contains(key) ? "record." + key : key;
        if (std::holds_alternative<int64_t>(value)) {
            j[k] = std::get<int64_t>(value);
        } else {
            j[k] = std::get<std::string>(value);
        }
    }
    return dump(j);
}

void Console::print(const Seat& seat, const sim::LogEntry& entry) {
    if (seat.quiet) return;
    if (options_.pretty) {
        write(out_, (seat.name.empty() ? "" : "[" + seat.name + "] ") + describe(seat, entry));
    } else {
        write(out_, toJson(entry, seat.name));
    }
}

// A readable line: statuses by name, actions by number and text, contacts by account
// number and name, messages and notices as text. Other entries as the log describes them.
std::string Console::describe(const Seat& seat, const sim::LogEntry& e) const {
    using Direction = sim::LogEntry::Direction;
    const sim::SimHost& host = *seat.host;
    // The arrow marks messages to the plug-in. The blank start of the others has the same width,
    // so the names line up.
    const std::string head = (e.direction == Direction::ToPlugin ? "-> " : "   ") + e.name;
    const auto described = [&](const std::string& key) {
        const std::string d = e.text(key);
        return d.empty() ? std::string() : " " + quote(d);
    };
    // Looks the text up in the host's current action list, so a line shows what the action is
    // called now. An unknown action or one without text adds nothing.
    const auto actionText = [&](int64_t number) {
        auto action = host.actionByNumber(static_cast<uint32_t>(number));
        return action && !action->text.empty() ? " " + quote(fromHost(action->text))
                                               : std::string();
    };
    if (e.direction == Direction::ToPlugin) {
        if (e.name == "HM_SET_STATUS") {
            return head + " " + statusName(e.number("p1")) + described("description");
        }
        if (e.name == "HM_ACTION" && e.field("number")) {
            std::string line =
                head + " " + std::to_string(e.number("number")) + actionText(e.number("number"));
            // The usual code is left out to keep lines short, and so is a contact of 0.
            if (e.number("code") != ActionNotice::CODE_USED)
                line += " code=" + std::to_string(e.number("code"));
            if (e.number("contact")) line += " row " + std::to_string(e.number("contact"));
            return line;
        }
        if (e.name == "HM_CONTACT_ADDED" || e.name == "HM_CONTACT_REMOVED") {
            // The label can still be found for a removal because runContact() tells the plug-in
            // before it drops the row.
            return head + " row " + std::to_string(e.number("p1")) + " (" +
                   contactLabel(host, e.number("p1")) + ")";
        }
        if (e.name == "HM_SEND_MESSAGE" && e.field("body")) {
            return head + " to " + e.text("to") + ": " + quote(plainText(e.text("body")));
        }
        return e.describe();
    }
    if (e.direction == Direction::ToHost) {
        if (e.name == "HM_OWN_STATUS_CHANGED") {
            return head + " " + statusName(e.number("status")) + described("description");
        }
        if (e.name == "HM_SET_CONTACT_STATUS") {
            return head + " row " + std::to_string(e.number("row")) + " (" +
                   contactLabel(host, e.number("row")) + "): " + statusName(e.number("status")) +
                   described("description");
        }
        if (e.name == "HM_STATUS_FORWARD") {
            return head + " to plug-in " + std::to_string(e.number("target")) + ": row " +
                   std::to_string(e.number("row")) + " " + statusName(e.number("status")) +
                   described("description");
        }
        if ((e.name == "HM_SET_ACTION" || e.name == "HM_ADD_ACTION") && e.field("number")) {
            std::string line = head + " " + std::to_string(e.number("number"));
            // A message that changes only the icon or the kind carries no text, so the name the
            // action already has is shown instead.
            line += e.field("text") ? described("text") : actionText(e.number("number"));
            if (e.field("icon")) line += " icon=" + hex(e.number("icon"));
            if (e.field("kind")) line += " kind=" + hex(e.number("kind"));
            return line;
        }
        if (e.name == "HM_MESSAGE_ADD" && e.field("body")) {
            const int64_t flags = e.number("flags");
            const std::string body = quote(plainText(e.text("body")));
            // The order of these tests decides how a message is shown: first a notice by its type,
            // then a received message by its flags, then one to be sent. runSummary() puts notices
            // before received messages in the same way, so both must change together.
            if (e.number("type") == ChatMessage::TYPE_NOTICE)
                return "notice about " + senderName(host, e.text("from")) + ": " +
                       plainText(e.text("body"));
            // Compares with the whole mask, so a message that has only some of its bits set is not
            // shown as received.
            if ((flags & ChatMessage::FLAG_RECEIVED) == ChatMessage::FLAG_RECEIVED)
                return "from " + senderName(host, e.text("from")) + ": " +
                       plainText(e.text("body"));
            if (flags & ChatMessage::FLAG_SEND)
                return head + " to send to " + e.text("to") + ": " + body;
        }
        if (e.name == "HM_NOTIFY" || e.name == "HM_SHOW_INFO" || e.name == "HM_ASK_QUESTION" ||
            e.name == "HM_LOG") {
            return head + described("text");
        }
    }
    // Entries not handled above, including a message that fits none of the three cases, keep the
    // log's own wording, so nothing is dropped from the output.
    return e.describe();
}

}  // namespace plover::console
