// The console host's commands against the real module: arguments, errors, JSON purity,
// readable lines and answers that go to the host the commands address.
#include "apps/console/console.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "host/host.h"
#include "platform/files.h"

using plover::console::Console;
using plover::sim::SimHost;

namespace {

// Splits at line feeds. Empty text gives no lines, and a last line without a line feed still
// counts.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Starts one host with the real module before each test. The console is declared last, so it is
// destroyed before the streams and the host it was given; the streams collect output until
// clear().
struct ConsoleTest : ::testing::Test {
    SimHost host;
    std::ostringstream out, err;
    std::unique_ptr<Console> console;

    void open(Console::Options options = {}) {
        // A failed ASSERT returns from open() only, leaving the console null, which is what
        // TearDown checks for.
        auto loaded = host.loadModule(PLOVER_MODULE_PATH);
        ASSERT_TRUE(loaded);
        console = std::make_unique<Console>(out, err, options);
        console->addHost(host, *loaded);
        console->startHost(0);
    }
    void SetUp() override { open(); }
    void TearDown() override {
        if (console) console->stopHosts();
    }
    void clear() {
        out.str("");
        err.str("");
    }
    // Parses what was written since the last clear(), oldest first. A line that is not JSON
    // throws, which ends the test as failed.
    std::vector<nlohmann::json> json() const {
        std::vector<nlohmann::json> parsed;
        for (const std::string& line : linesOf(out.str())) {
            parsed.push_back(nlohmann::json::parse(line));  // throws: not JSON
        }
        return parsed;
    }
};

}  // namespace

TEST(ConsoleWords, QuotesGroupAndCommentsEnd) {
    // Inside quotes, a backslash before a quote keeps the quote in the word, and blanks do not
    // split it.
    EXPECT_EQ(Console::split("status away \"Zaraz \\\"wracam\\\"\" # note"),
              (std::vector<std::string>{"status", "away", "Zaraz \"wracam\""}));
    EXPECT_EQ(Console::split("  # only a comment"), std::vector<std::string>{});
    // The command holds a backslash with r and n as typed; splitting turns them into a real
    // carriage return and line feed inside one word.
    EXPECT_EQ(Console::split("config server \"1.2.3.4\\r\\n5.6.7.8\""),
              (std::vector<std::string>{"config", "server", "1.2.3.4\r\n5.6.7.8"}));
    // Empty quotes still make a word, which is how a value can be set to nothing.
    EXPECT_EQ(Console::split("config description \"\""),
              (std::vector<std::string>{"config", "description", ""}));
}

TEST(ConsoleTable, EveryCommandHasItsUsageAndHelpLine) {
    std::set<std::string> names;
    for (const auto& c : Console::commands()) {
        EXPECT_TRUE(names.insert(c.name).second) << "twice: " << c.name;
        EXPECT_NE(std::string(c.help), "") << c.name;
        EXPECT_LE(c.minWords, c.maxWords) << c.name;
    }
}

TEST_F(ConsoleTest, ConfigAndContactsReachTheTablesAndThePlugin) {
    EXPECT_EQ(console->execute("config login 4242"), Console::Result::Ok);
    EXPECT_EQ(console->execute("config description \"zajęta\""), Console::Result::Ok);
    EXPECT_EQ(console->execute("config 20 1"), Console::Result::Ok);
    // login and description are found by name in columns 1944001 and 1944004; a bare number such
    // as 20 is taken as the column itself.
    EXPECT_EQ(host.config(1944001)->number, 4242);
    EXPECT_EQ(fromHost(host.config(1944004)->text), "zajęta");
    EXPECT_EQ(host.config(20)->number, 1);

    // A quoted word with "=" is a text, not an option.
    EXPECT_EQ(console->execute("contact add 777 \"Łucja=Ł\" flags=4096"), Console::Result::Ok);
    // Row 0 is the user's own, so the first added contact is row 1.
    auto row = host.contact(1);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->cells.at(0).text, "777");
    EXPECT_EQ(fromHost(row->cells.at(8).text), "Łucja=Ł");
    EXPECT_EQ(row->cells.at(2).number, 4096);
    bool told = false;
    for (const auto& j : json()) {
        told = told || (j["name"] == "HM_CONTACT_ADDED" && j["dir"] == "to_plugin" && j["p1"] == 1);
    }
    EXPECT_TRUE(told);

    // Removing tells the plug-in about the row, then the row is gone and the next moves up.
    console->execute("contact add 888 Olek");
    clear();
    EXPECT_EQ(console->execute("contact remove 777"), Console::Result::Ok);
    // The user's own row and contact 888, which has moved from row 2 to row 1.
    EXPECT_EQ(host.contactCount(), 2);
    EXPECT_EQ(host.contact(1)->cells.at(0).text, "888");
    EXPECT_EQ(json().front()["name"], "HM_CONTACT_REMOVED");
    EXPECT_EQ(json().front()["p1"], 1);
    EXPECT_EQ(console->failures(), 0u) << err.str();
}

TEST_F(ConsoleTest, BadCommandsPrintOneErrorLineAndTheConsoleGoesOn) {
    console->setSource("test.script");
    // Unknown names, wrong word counts and values out of range sit beside commands that are well
    // formed but cannot succeed here: host 2 when one host was added, or a wait of 0.05 for
    // something that does not come.
    const char* bad[] = {
        "frobnicate",
        "config nosuchcolumn 1",
        "config login abc",
        "config login",
        "contact add",
        "contact add abc",
        "contact add 0",
        "contact remove 999",
        "contact rename 777",
        "status 999",
        "status sleepy",
        "status online \"a\" \"b\"",
        "status online x=1",
        "sleep abc",
        "sleep -1",
        "sleep",
        "action x",
        "action 5 row=x",
        "action 999",
        "dump nothing",
        "answer question maybe",
        "answer nothing 1",
        "wait HM_NO_SUCH",
        "wait HM_NOTIFY timeout=abc",
        "wait HM_NOTIFY timeout=0.05",
        "wait connected timeout=0.05",
        "host 2",
        "help frobnicate",
    };
    size_t failures = 0;
    for (const char* command : bad) {
        clear();
        EXPECT_EQ(console->execute(command), Console::Result::Failed) << command;
        EXPECT_EQ(out.str(), "") << command;  // nothing reached the plug-in
        const auto lines = linesOf(err.str());
        ASSERT_EQ(lines.size(), 1u) << command << ": " << err.str();
        EXPECT_EQ(lines[0].rfind("error: test.script:", 0), 0u) << lines[0];
        // The count grows by exactly one for each bad command; the earlier total carries over
        // since clear() empties the streams and leaves the console alone.
        EXPECT_EQ(console->failures(), ++failures);
    }
    EXPECT_EQ(console->execute("status online"), Console::Result::Ok);  // it goes on
    EXPECT_EQ(console->execute("quit"), Console::Result::Quit);
}

TEST_F(ConsoleTest, JsonModeWritesOnlyJsonLinesOnStandardOutput) {
    // The file answer is queued before action 19 opens the dialog that takes it, and the status is
    // offline, so no login starts.
    for (const char* command : {"echo Nagłówek", "config login 4242", "contact add 777 Łucja",
                                "dump config", "dump contacts", "status offline \"Zaraz\"",
                                "answer file cancel", "action 19", "summary", "help"}) {
        EXPECT_NE(console->execute(command), Console::Result::Failed) << command << err.str();
    }
    const auto parsed = json();  // every line parses
    ASSERT_GT(parsed.size(), 20u);
    bool dumped = false, summed = false;
    for (const auto& j : parsed) {
        EXPECT_TRUE(j.is_object());
        // value() with a default comes first because [] on a const object needs the key to exist;
        // && then reads uid on contact lines alone.
        dumped = dumped || (j.value("dump", "") == "contact" && j["uid"] == "777");
        summed = summed || (j.contains("summary") && j["summary"]["account"] == "4242");
    }
    EXPECT_TRUE(dumped);
    EXPECT_TRUE(summed);
    // Help goes to the error stream, which keeps standard output pure JSON.
    EXPECT_NE(err.str().find("config NAME VALUE"), std::string::npos);  // help: for people
}

TEST_F(ConsoleTest, PrettyLinesNameStatusesActionsAndContacts) {
    // The fixture's console runs in JSON mode, so it is stopped and dropped in favour of one with
    // other options; TearDown then finds it null. The new console shares out and err, hence the
    // clear() before its host starts.
    console->stopHosts();
    console.reset();
    SimHost pretty;
    auto copy = pretty.loadModule(PLOVER_MODULE_PATH);
    ASSERT_TRUE(copy);
    Console::Options options;
    options.pretty = true;
    options.quietStart = true;
    Console c(out, err, options);
    c.addHost(pretty, *copy, "A");
    clear();
    c.startHost(0);
    // The start sequence is one line.
    EXPECT_EQ(linesOf(out.str()).size(), 1u) << out.str();
    EXPECT_NE(out.str().find("[A] started Plover 1.0.18.0"), std::string::npos) << out.str();

    // Offline, so that nothing logs in: this test has no network.
    c.execute("contact add 7654321 Bartek");
    c.execute("status offline \"Pracuję\"");
    c.execute("answer file cancel");
    c.execute("action 19");
    const std::string text = out.str();
    EXPECT_NE(text.find("[A] -> HM_CONTACT_ADDED row 1 (7654321 \"Bartek\")"), std::string::npos)
        << text;
    EXPECT_NE(text.find("[A] -> HM_SET_STATUS offline \"Pracuję\""), std::string::npos) << text;
    // Read from the host's menu, so the expected line follows the module's own wording. An empty
    // text would make the search below prove little, so it is ruled out first.
    const std::string exportText = fromHost(pretty.actionByNumber(1944019)->text);
    ASSERT_FALSE(exportText.empty());
    EXPECT_NE(text.find("[A] -> HM_ACTION 1944019 \"" + exportText + "\""), std::string::npos)
        << text;
    EXPECT_EQ(text.find("p1=1"), std::string::npos) << "no raw pointers: " << text;
    c.stopHosts();
}

// A cell the host never wrote is empty: an export carries no "0" for it, and a contact
// without any name is shown by its number.
TEST_F(ConsoleTest, UnsetCellsAreEmptyTextsInAnExport) {
    const std::string dir = plover::platform::makeTempDirectory("plover-console");
    const std::string file = dir + "/lista.xml";
    host.addContact("4242");
    console->execute("answer file " + file);
    ASSERT_EQ(console->execute("action 19"), Console::Result::Ok) << err.str();
    std::ifstream in(file);
    std::stringstream xml;
    xml << in.rdbuf();
    EXPECT_NE(xml.str().find("<ShowName>4242</ShowName>"), std::string::npos) << xml.str();
    EXPECT_EQ(xml.str().find(">0<"), std::string::npos) << xml.str();
    EXPECT_EQ(xml.str().find(">0 0<"), std::string::npos) << xml.str();
    HostValue value;
    value.type = HostValue::TEXT;
    char buffer[8] = "x";
    value.value = reinterpret_cast<intptr_t>(buffer);
    value.bufferSize = sizeof buffer;
    EXPECT_EQ(host.getValue(0, TABLE_CONTACTS, 1, 23, &value), 1);
    EXPECT_STREQ(buffer, "");
    plover::platform::removeTree(dir);
}

// Two hosts in one console, each with its own module copy: a file answer queued for one
// host is used by that host's dialog, whichever host was started last.
TEST(ConsoleHosts, AnswersGoToTheHostTheCommandsAddress) {
    const std::string dir = plover::platform::makeTempDirectory("plover-console");
    std::ostringstream out, err;
    SimHost first, second;
    auto a = first.loadModule(PLOVER_MODULE_PATH);
    // dlopen gives the same library back for the same file, globals included; a copy under another
    // name is a separate module with its own state.
    const std::string copyPath = second.rootFolder() + "/libPlover-copy.so";
    std::filesystem::copy_file(PLOVER_MODULE_PATH, copyPath);
    auto b = second.loadModule(copyPath);
    ASSERT_TRUE(a && b);
    Console console(out, err, {});
    console.addHost(first, *a, "A");
    console.addHost(second, *b, "B");
    console.startHost(0);
    console.startHost(1);
    first.addContact("1111");
    second.addContact("2222");
    // host N counts from 1 and stays in force for the commands after it, while startHost counts
    // from 0. A exports with its queued answer; B runs action 19 once with nothing queued and once
    // with b.xml, so an answer that leaked from A would show up in B's first dialog.
    for (const std::string& line :
         std::vector<std::string>{"host 1", "answer file " + dir + "/a.xml", "action 19", "host 2",
                                  "action 19", "answer file " + dir + "/b.xml", "action 19"}) {
        EXPECT_EQ(console.execute(line), Console::Result::Ok) << line << err.str();
    }
    auto exported = [&](const std::string& name) {
        std::ifstream in(dir + "/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    EXPECT_NE(exported("a.xml").find("<GGNumber>1111</GGNumber>"), std::string::npos);
    EXPECT_NE(exported("b.xml").find("<GGNumber>2222</GGNumber>"), std::string::npos);
    // B's first dialog had no answer of its own: cancelled, not A's.
    std::vector<std::string> answers;
    for (const auto& e : second.log()) {
        if (e.name == "ui.fileDialog") answers.push_back(e.text("answer"));
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"", dir + "/b.xml"}));
    console.stopHosts();
    plover::platform::removeTree(dir);
}

// What reaches the user reads as text: a received message, a notice in a contact's window
// and a notification, whatever markup and records carry them.
TEST(ConsolePretty, MessagesNoticesAndNotificationsAreReadableLines) {
    SimHost host;
    HostControl* control = nullptr;
    const size_t copy = host.addInstance([&](HostMessage* m) -> HostResult {
        if (m->id == HM_INIT) control = reinterpret_cast<HostControl*>(m->p1);
        return 0;
    });
    std::ostringstream out, err;
    Console console(out, err, {.pretty = true, .quietStart = true});
    console.addHost(host, copy);
    console.startHost(0);
    ASSERT_NE(control, nullptr);
    host.addContact("7654321", NET_GG, toHost("Bartek"));

    const std::string body =
        toHost("<span style=\"color:#000000\"><b>Cześć</b> &amp; co?<br>Pa</span>");
    ChatMessage chat;
    chat.net = NET_GG;
    chat.type = ChatMessage::TYPE_CHAT;
    chat.from = "7654321";
    chat.to = "1234567";
    chat.body = body.c_str();
    chat.ext = "";
    chat.flags = ChatMessage::FLAG_RECEIVED;
    HostMessage add;
    add.id = HM_MESSAGE_ADD;
    add.p1 = reinterpret_cast<HostParam>(&chat);
    control->Send(&add);
    const std::string notice = toHost("Wiadomość nie dotarła");
    chat.type = ChatMessage::TYPE_NOTICE;  // about the contact, as the plug-in builds them
    chat.from = "7654321";
    chat.to = "0";
    chat.body = notice.c_str();
    chat.flags = ChatMessage::FLAG_NOTICE;
    control->Send(&add);
    const std::string text = toHost("Logowanie nieudane");
    NotifyMessage notify;
    notify.text = text.c_str();
    control->Send(reinterpret_cast<HostMessage*>(&notify));

    const std::string shown = out.str();
    EXPECT_NE(shown.find("from Bartek: Cześć & co? / Pa\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("notice about Bartek: Wiadomość nie dotarła\n"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("HM_NOTIFY \"Logowanie nieudane\""), std::string::npos) << shown;

    out.str("");
    console.execute("summary");
    // A table, one row per host: 0 of 1 contacts online, 1 message in, 0 out, 1 notice, 1
    // notification; then the notification's text.
    const auto lines = linesOf(out.str());
    ASSERT_GE(lines.size(), 3u) << out.str();
    EXPECT_EQ(
        Console::split(lines[0]),
        (std::vector<std::string>{"host", "account", "status", "online", "in", "out", "transfers",
                                  "pictures", "in/out", "notices", "notifications"}))
        << lines[0];
    EXPECT_EQ(lines[0].find("online"), lines[1].find("0/1")) << "aligned:\n" << out.str();
    EXPECT_EQ(Console::split(lines[1]), (std::vector<std::string>{"-", "-", "offline", "0/1", "1",
                                                                  "0", "0", "0/0", "1", "1"}))
        << lines[1];
    EXPECT_NE(out.str().find("notification \"Logowanie nieudane\""), std::string::npos)
        << out.str();
    console.stopHosts();
}

// The summary's count of contacts leaves conference rows out: two contacts and a
// conference of both read 0/2, not 0/3.
TEST(ConsolePretty, SummaryCountsContactsNotConferences) {
    SimHost host;
    auto loaded = host.loadModule(PLOVER_MODULE_PATH);
    ASSERT_TRUE(loaded);
    std::ostringstream out, err;
    Console console(out, err, {.pretty = true, .quietStart = true});
    console.addHost(host, *loaded);
    console.startHost(0);
    host.addContact("1002");
    host.addContact("1003");
    host.addContact("1002;1003;", NET_GG, "", 0x2000);
    out.str("");
    ASSERT_EQ(console.execute("summary"), Console::Result::Ok) << err.str();
    const auto lines = linesOf(out.str());
    ASSERT_GE(lines.size(), 2u) << out.str();
    EXPECT_EQ(Console::split(lines[1]).at(3), "0/2") << out.str();
    console.stopHosts();
}

// One rule for every command's paths: "~/NAME" in the host's folder, a relative path from
// the script's folder (write, compare and cached alike).
TEST_F(ConsoleTest, EveryCommandReadsPathsByOneRule) {
    const std::string dir = plover::platform::makeTempDirectory("plover-console-paths");
    // Only the folder of this path matters: demo.script itself is never created.
    console->setSource(dir + "/demo.script");
    for (const std::string& line :
         {std::string("write notes.txt abc"), std::string("write ~/notes.txt abc"),
          std::string("compare notes.txt ~/notes.txt")}) {
        EXPECT_EQ(console->execute(line), Console::Result::Ok) << line << err.str();
    }
    // Two files have to exist, or the compare above could have matched one file with itself.
    EXPECT_TRUE(std::filesystem::exists(dir + "/notes.txt"));
    EXPECT_TRUE(std::filesystem::exists(host.rootFolder() + "/notes.txt"));
    EXPECT_EQ(console->execute("write ~/other.txt abd"), Console::Result::Ok);
    // abc against abd: compare looks at the contents, and a difference is a failed command.
    EXPECT_EQ(console->execute("compare notes.txt ~/other.txt"), Console::Result::Failed);
    plover::platform::removeTree(dir);
}

// Every host's queued work runs while the commands address another host: a send request
// queued on host 1 reaches its plug-in during a sleep or a wait on host 2, and a wait on
// host 2 for what host 1's plug-in makes happen there succeeds.
TEST(ConsoleHosts, WaitsAndSleepsServeEveryHost) {
    SimHost first, second;
    HostControl* secondControl = nullptr;
    std::vector<uint32_t> handed;  // message numbers host 1 handed its plug-in
    const size_t a = first.addInstance([&](HostMessage* m) -> HostResult {
        if (m->id != HM_SEND_MESSAGE) return 0;
        const uint32_t number = reinterpret_cast<ChatMessage*>(m->p1)->id;  // packed: copied
        handed.push_back(number);
        // What the plug-in does with it shows on the other host.
        const std::string text = "handed " + std::to_string(handed.back());
        HostMessage log;
        log.id = HM_LOG;
        log.p1 = reinterpret_cast<HostParam>(text.c_str());
        log.p2 = 256;
        if (secondControl) secondControl->Send(&log);
        return 2;
    });
    const size_t b = second.addInstance([&](HostMessage* m) -> HostResult {
        if (m->id == HM_INIT) secondControl = reinterpret_cast<HostControl*>(m->p1);
        return 0;
    });
    std::ostringstream out, err;
    Console console(out, err, {.pretty = true, .quietStart = true});
    console.addHost(first, a, "A");
    console.addHost(second, b, "B");
    console.startHost(0);
    console.startHost(1);
    ASSERT_NE(secondControl, nullptr);

    // Queued as the host queues a send request, not pumped: only a later pump hands it on.
    const uint32_t one = first.submit(a, sendRequest(ChatMessage::TYPE_CHAT, "7654321", "x"));
    EXPECT_TRUE(handed.empty());
    EXPECT_EQ(console.execute("host 2"), Console::Result::Ok);
    EXPECT_EQ(console.execute("sleep 0.05"), Console::Result::Ok) << err.str();
    EXPECT_EQ(handed, std::vector<uint32_t>{one});

    const uint32_t two = first.submit(a, sendRequest(ChatMessage::TYPE_CHAT, "7654321", "y"));
    EXPECT_EQ(console.execute("wait HM_LOG \"handed " + std::to_string(two) + "\" timeout=2"),
              Console::Result::Ok)
        << err.str();
    EXPECT_EQ(handed, (std::vector<uint32_t>{one, two}));
    console.stopHosts();
}

// A picture goes to an account or to a conference row by its whole identifier, queued as
// the host queues it (type 15, handed to the plug-in on the next pump), as msg does.
TEST(ConsoleHosts, PicturesGoToAnAccountOrAConference) {
    SimHost host;
    std::vector<std::pair<uint32_t, std::string>> handed;  // type, recipient
    const size_t copy = host.addInstance([&](HostMessage* m) -> HostResult {
        if (m->id != HM_SEND_MESSAGE) return 0;
        const auto* chat = reinterpret_cast<ChatMessage*>(m->p1);  // packed: fields copied
        const uint32_t type = chat->type;
        const std::string to = chat->to;
        handed.emplace_back(type, to);
        return 2;
    });
    std::ostringstream out, err;
    Console console(out, err, {.pretty = true, .quietStart = true});
    console.addHost(host, copy);
    console.startHost(0);
    for (const char* line : {"image 1002 x.png", "image 1002;1003; x.png"}) {
        EXPECT_EQ(console.execute(line), Console::Result::Ok) << line << err.str();
    }
    EXPECT_EQ(console.execute("image abc x.png"), Console::Result::Failed);
    using Handed = std::pair<uint32_t, std::string>;
    EXPECT_EQ(handed, (std::vector<Handed>{{ChatMessage::TYPE_IMAGE, "1002"},
                                           {ChatMessage::TYPE_IMAGE, "1002;1003;"}}));
    console.stopHosts();
}

// Actions by name: the list gives every numbered action with its path, and for a contact
// whether its entries show (as the plug-in answers the host about to show them); "action"
// takes a name or the end of its path, and refuses one that names several.
TEST_F(ConsoleTest, ActionsAreListedAndRunByName) {
    host.addContact("7654321", NET_GG, "Bartek");
    host.addContact("55", 11, "Inny");
    clear();
    ASSERT_EQ(console->execute("actions 7654321"), Console::Result::Ok) << err.str();
    const auto listed = [&] {
        std::map<std::string, nlohmann::json> byPath;
        for (const auto& j : json()) {
            if (j.contains("action")) byPath[j["path"].get<std::string>()] = j;
        }
        return byPath;
    };
    auto gg = listed();
    ASSERT_TRUE(gg.count("GG/Transfery")) << out.str();
    EXPECT_EQ(gg["GG/Transfery"]["action"], 1944028);
    EXPECT_EQ(gg["GG/Transfery"]["n"], 28);
    EXPECT_FALSE(gg["GG/Transfery"].contains("shown"));  // not a contact entry
    EXPECT_EQ(gg["GG/Import/Z serwera"]["action"], 1944016);
    EXPECT_EQ(gg["Wyślij plik"]["shown"], true);
    EXPECT_EQ(gg["Rozpocznij konferencję"]["shown"], false);  // one contact, no selection
    for (const auto& j : json()) EXPECT_NE(j.value("name", ""), "HM_ACTION") << "traffic shown";

    clear();
    ASSERT_EQ(console->execute("actions 55 net=11"), Console::Result::Ok) << err.str();
    auto other = listed();
    EXPECT_EQ(other["Wyślij plik"]["shown"], false);
    EXPECT_EQ(other["Katalog publiczny"]["shown"], false);
    // What it answered for one contact is kept apart from the other's.
    EXPECT_FALSE(host.actionByNumber(1944025)->hiddenFor.at(1));
    EXPECT_TRUE(host.actionByNumber(1944025)->hiddenFor.at(2));

    struct Case {
        const char* line;
        int64_t number;  // the HM_ACTION sent, 0 for none
    };
    const Case cases[] = {
        {"action Transfery", 1944028},
        {"action \"Z serwera\"", 1944016},
        {"action \"Import/Z pliku\"", 1944017},
        {"action \"GG/Eksport/Na serwer\"", 1944018},
        {"action transfery", 1944028},  // letters in either case, when none matches as typed
        {"action \"import/z pliku\"", 1944017},
        {"action 28", 1944028},
        {"action Nieznana", 0},
        {"action \"Z pliku\"", 0},  // under Import and under "Wyślij obrazek"
    };
    for (const Case& c : cases) {
        clear();
        console->execute("answer file cancel");
        const auto result = console->execute(c.line);
        EXPECT_EQ(result, c.number ? Console::Result::Ok : Console::Result::Failed) << c.line;
        int64_t sent = 0;
        for (const auto& j : json()) {
            if (j["name"] == "HM_ACTION" && j["dir"] == "to_plugin") sent = j["number"];
        }
        EXPECT_EQ(sent, c.number) << c.line << err.str();
    }
    // The last case's error names both.
    EXPECT_NE(err.str().find("\"GG/Import/Z pliku\" (1944017), \"Wyślij obrazek/Z pliku\""),
              std::string::npos)
        << err.str();
}

// Readable dumps: an empty contact table says so, and a status word with flags reads as
// one name ("dnd, conference"), never a name nested in another's parentheses.
TEST(ConsolePretty, DumpsSayWhatIsThereOnce) {
    SimHost host;
    HostControl* control = nullptr;
    const size_t copy = host.addInstance([&](HostMessage* m) -> HostResult {
        if (m->id == HM_INIT) control = reinterpret_cast<HostControl*>(m->p1);
        return 0;
    });
    std::ostringstream out, err;
    Console console(out, err, {.pretty = true, .quietStart = true});
    console.addHost(host, copy);
    console.startHost(0);
    ASSERT_NE(control, nullptr);
    out.str("");
    ASSERT_EQ(console.execute("dump contacts"), Console::Result::Ok);
    EXPECT_EQ(out.str(), "no contacts\n");

    const int32_t row = host.addContact("2345678;7654321;", NET_GG, "Narada");
    ContactStatusMessage status;
    status.header.size = sizeof status;
    status.header.id = HM_SET_CONTACT_STATUS;
    status.header.p1 = static_cast<HostParam>(row);
    status.header.p2 = ST_DND | ST_NOT_IN_LIST | 0x2000;
    control->Send(reinterpret_cast<HostMessage*>(&status));
    out.str("");
    ASSERT_EQ(console.execute("dump contacts"), Console::Result::Ok);
    EXPECT_NE(out.str().find("status=0x2122 (dnd, not in list, conference) description"),
              std::string::npos)
        << out.str();
    EXPECT_EQ(out.str().find("(dnd ("), std::string::npos) << out.str();
    console.stopHosts();
}

// A state wait that waits for a change: right after "status online" the plug-in is still
// disconnected, so "wait disconnected" holds at once, while "wait disconnected change"
// waits until the login has been tried and failed (the plug-in showed itself connecting,
// then offline). "wait connected change" needs a new connection after the last wait.
TEST(ConsoleWait, StateWaitsWaitForAChangeWhenAsked) {
    SimHost host;
    HostControl* control = nullptr;
    std::atomic<int> connected{0};
    std::atomic<bool> failed{false};
    std::thread login;
    const auto show = [&](uint32_t status) {
        OwnStatusMessage own;
        own.header.size = sizeof own;
        own.header.id = HM_OWN_STATUS_CHANGED;
        own.header.p2 = status;
        own.description = "";
        control->Send(reinterpret_cast<HostMessage*>(&own));
    };
    const size_t copy = host.addInstance([&](HostMessage* m) -> HostResult {
        if (m->id == HM_INIT) control = reinterpret_cast<HostControl*>(m->p1);
        if (m->id == HM_IS_CONNECTED) return connected.load();
        if (m->id == HM_SET_STATUS && m->p1 != ST_OFFLINE && !login.joinable()) {
            // A login that fails after a while, on a thread of its own.
            login = std::thread([&] {
                show(ST_CONNECTING);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                failed = true;
                show(ST_OFFLINE);
            });
        }
        return 0;
    });
    std::ostringstream out, err;
    Console console(out, err, {.pretty = true, .quietStart = true});
    console.addHost(host, copy);
    console.startHost(0);
    ASSERT_NE(control, nullptr);

    EXPECT_EQ(console.execute("status online"), Console::Result::Ok);
    EXPECT_EQ(console.execute("wait disconnected"), Console::Result::Ok);
    EXPECT_FALSE(failed) << "the plain state wait holds at once";
    EXPECT_EQ(console.execute("wait disconnected change timeout=5"), Console::Result::Ok)
        << err.str();
    EXPECT_TRUE(failed) << "the change wait waits for the login's end";
    login.join();

    // Connected now; a change wait asks for a new connection after this point.
    connected = 1;
    show(ST_ONLINE);
    EXPECT_EQ(console.execute("wait connected"), Console::Result::Ok);
    EXPECT_EQ(console.execute("wait connected change timeout=0.2"), Console::Result::Failed);
    EXPECT_NE(err.str().find("no change to connected in 0.2 s"), std::string::npos) << err.str();
    EXPECT_EQ(console.execute("wait connected later"), Console::Result::Failed);  // usage
    console.stopHosts();
}

// A record's field never replaces the JSON line's own keys: a history record's "name"
// (the folder's sub-name) shows as "record.name", while "name" stays the message's.
TEST(ConsoleJson, RecordFieldsKeepTheLinesOwnKeys) {
    SimHost host;
    HostControl* control = nullptr;
    const size_t copy = host.addInstance([&](HostMessage* m) -> HostResult {
        if (m->id == HM_INIT) control = reinterpret_cast<HostControl*>(m->p1);
        return 0;
    });
    std::ostringstream out, err;
    Console console(out, err, {.pretty = false, .quietStart = true});
    console.addHost(host, copy, "B");
    console.startHost(0);
    ASSERT_NE(control, nullptr);
    out.str("");
    ChatMessage chat = sendRequest(ChatMessage::TYPE_CHAT, "1002", "x");
    HistoryRecord record;
    record.message = &chat;
    record.folder = "deleted";
    record.name = "ignorowani";
    HostMessage add;
    add.id = HM_HISTORY_ADD;
    add.p1 = reinterpret_cast<HostParam>(&record);
    control->Send(&add);
    const auto lines = linesOf(out.str());
    ASSERT_EQ(lines.size(), 1u) << out.str();
    const auto j = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(j["name"], "HM_HISTORY_ADD");
    EXPECT_EQ(j["record.name"], "ignorowani");
    EXPECT_EQ(j["host"], "B");
    EXPECT_EQ(j["folder"], "deleted");
    EXPECT_EQ(j["body"], "x");
    console.stopHosts();
}
