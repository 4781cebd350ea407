// The console host's commands against the real module.
#include "apps/console/console.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "host/host.h"

using plover::console::Console;
using plover::sim::SimHost;

namespace {

struct ConsoleTest : ::testing::Test {
    SimHost host;
    std::ostringstream out;
    std::unique_ptr<Console> console;
    size_t copy = 0;

    void SetUp() override {
        auto loaded = host.loadModule(PLOVER_MODULE_PATH);
        ASSERT_TRUE(loaded);
        copy = *loaded;
        console = std::make_unique<Console>(host, copy, false, out);
        host.setListener([this](const plover::sim::LogEntry& e) { console->print(e); });
        host.start(copy);
        out.str("");
    }
    void TearDown() override {
        host.stop(copy);
        host.setListener(nullptr);
    }
    std::vector<nlohmann::json> lines() const {
        std::vector<nlohmann::json> parsed;
        std::istringstream in(out.str());
        std::string line;
        while (std::getline(in, line)) parsed.push_back(nlohmann::json::parse(line));
        return parsed;
    }
};

}  // namespace

TEST(ConsoleWords, QuotesGroupAndCommentsEnd) {
    EXPECT_EQ(Console::split("status away \"Zaraz \\\"wracam\\\"\" # note"),
              (std::vector<std::string>{"status", "away", "Zaraz \"wracam\""}));
    EXPECT_EQ(Console::split("  # only a comment"), std::vector<std::string>{});
    EXPECT_EQ(Console::split("config server \"1.2.3.4\\r\\n5.6.7.8\""),
              (std::vector<std::string>{"config", "server", "1.2.3.4\r\n5.6.7.8"}));
    EXPECT_EQ(Console::split("config description \"\""),
              (std::vector<std::string>{"config", "description", ""}));
}

TEST_F(ConsoleTest, ConfigAndContactsReachTheTablesAndThePlugin) {
    EXPECT_TRUE(console->execute("config login 4242"));
    EXPECT_TRUE(console->execute("config description \"zajęta\""));
    EXPECT_TRUE(console->execute("config 20 1"));
    EXPECT_EQ(host.config(1944001)->number, 4242);
    EXPECT_EQ(fromHost(host.config(1944004)->text), "zajęta");
    EXPECT_EQ(host.config(20)->number, 1);

    EXPECT_TRUE(console->execute("contact add 777 \"Łucja\" flags=4096"));
    auto row = host.contact(1);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->cells.at(0).text, "777");
    EXPECT_EQ(fromHost(row->cells.at(8).text), "Łucja");
    EXPECT_EQ(row->cells.at(2).number, 4096);
    bool told = false;
    for (const auto& j : lines()) {
        told = told || (j["name"] == "HM_CONTACT_ADDED" && j["dir"] == "to_plugin" && j["p1"] == 1);
    }
    EXPECT_TRUE(told);
}

TEST_F(ConsoleTest, BadCommandsPrintOneErrorLineAndTheConsoleGoesOn) {
    const char* bad[] = {"frobnicate",   "config nosuchcolumn 1", "config login abc",
                         "contact add",  "status sleepy",         "action x",
                         "dump nothing", "answer question maybe", "wait HM_NOTIFY timeout=0.05"};
    for (const char* command : bad) {
        out.str("");
        EXPECT_TRUE(console->execute(command)) << command;
        auto parsed = lines();
        ASSERT_EQ(parsed.size(), 1u) << command << ": " << out.str();
        EXPECT_TRUE(parsed[0].contains("error")) << command;
    }
    EXPECT_FALSE(console->execute("quit"));
}

TEST_F(ConsoleTest, TrafficIsPrintedAsJsonLinesWithDecodedTexts) {
    console->execute("action 9999999");  // not registered: answered 0
    auto parsed = lines();
    ASSERT_GE(parsed.size(), 2u);
    EXPECT_EQ(parsed.front()["dir"], "to_plugin");
    EXPECT_EQ(parsed.front()["name"], "HM_ACTION");
    EXPECT_EQ(parsed.back()["dir"], "answer");
    EXPECT_EQ(parsed.back()["result"], 0);

    out.str("");
    console->execute("dump config");
    EXPECT_NE(out.str().find("GG/slot0/dontConnectsIfServerDisconnects = 1"), std::string::npos);
    console->execute("config pass tajne");
    out.str("");
    console->execute("dump config");
    EXPECT_NE(out.str().find("GG/slot0/pass = ***"), std::string::npos);
    EXPECT_EQ(out.str().find("tajne"), std::string::npos);
}
