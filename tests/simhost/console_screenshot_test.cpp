// The console's screenshot commands against the real module: the module captures the
// console's screen through the host's screen bridge, and "fragment" drags on the
// selection window the module opened there.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "apps/console/console.h"
#include "platform/files.h"
#include "sim/host/screen_bridge.h"

using plover::console::Console;
using plover::sim::SimHost;

namespace {

// Width and height from a PNG file's header chunk; -1 when it is not a PNG.
std::pair<int, int> pngSize(const std::string& hostPath) {
    FILE* file = std::fopen(plover::platform::nativePath(hostPath).c_str(), "rb");
    if (!file) return {-1, -1};
    unsigned char head[24] = {};
    const size_t n = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    if (n < 24 || head[1] != 'P' || head[12] != 'I') return {-1, -1};
    // PNG stores numbers with the high byte first: 0, 0, 0, 10 reads as 10.
    auto be32 = [&](int at) {
        return int(head[at]) << 24 | int(head[at + 1]) << 16 | int(head[at + 2]) << 8 |
               head[at + 3];
    };
    return {be32(16), be32(20)};
}

struct ConsoleScreenshotTest : ::testing::Test {
    plover::platform::ScriptedScreen screen;
    SimHost host;
    std::ostringstream out, err;
    std::unique_ptr<Console> console;

    void SetUp() override {
        // Width and height differ, so a mix-up of the two would show in the PNG's size.
        screen.setPicture(10, 8, [](int x, int y) { return uint32_t(x * 25) << 8 | uint32_t(y); });
        plover::sim::setHostScreen(&screen);
        auto loaded = host.loadModule(PLOVER_MODULE_PATH);
        ASSERT_TRUE(loaded);
        console = std::make_unique<Console>(out, err, Console::Options{});
        console->addHost(host, *loaded);
        console->startHost(0);
    }
    // The hosts stop while the screen is still set; then the global pointer is cleared, because
    // the fixture owns the screen and is destroyed next. The console is null when loading failed
    // in SetUp.
    void TearDown() override {
        if (console) console->stopHosts();
        plover::sim::setHostScreen(nullptr);
    }
    std::vector<plover::sim::QueuedMessage> images() const {
        std::vector<plover::sim::QueuedMessage> found;
        for (const auto& m : host.messages()) {
            if (m.type == ChatMessage::TYPE_IMAGE) found.push_back(m);
        }
        return found;
    }
};

}  // namespace

TEST_F(ConsoleScreenshotTest, ScreenshotAndFragmentSendTheConsolesScreen) {
    console->execute("contact add 55");
    console->execute("screenshot 55");
    auto sent = images();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, "55");
    EXPECT_EQ(pngSize(sent[0].body), std::make_pair(10, 8));
    // (Within the same second the fragment's file replaces the screenshot's.)
    console->execute("fragment 55 8 6 2 1");
    sent = images();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].to, "55");
    // The drag runs from (8, 6) up and left to (2, 1), so the size is the distance either way: 8 -
    // 2 = 6 wide and 6 - 1 = 5 high.
    EXPECT_EQ(pngSize(sent[1].body), std::make_pair(6, 5));
    EXPECT_FALSE(screen.selectionOpen());
}

TEST_F(ConsoleScreenshotTest, BadArgumentsAndUnknownContactsAreErrors) {
    console->execute("contact add 55");
    for (const char* line : {"screenshot", "screenshot x", "fragment 55 1 2 3",
                             "fragment 55 1 2 3 y", "screenshot 66"}) {
        // Emptied for each command, so that a message left by the one before cannot pass for this
        // one's.
        err.str("");
        EXPECT_EQ(console->execute(line), Console::Result::Failed) << line;
        EXPECT_NE(err.str(), "") << line;
    }
    EXPECT_TRUE(images().empty());
}
