// The console host's session commands against the real module on a simulated network.
#include "apps/console/console.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "platform/environment.h"
#include "protocol/packets.h"
#include "sim/network/connected.h"
#include "sim/network/hub_server.h"
#include "sim/network/login_server.h"

namespace {

using plover::console::Console;

// Runs one whole session through typed commands. The hub sends the plug-in to the login server,
// net shows what that server knows of the user, and each step is checked on both the host's and
// the server's side.
TEST(ConsoleSession, ConnectDescriptionContactRemoveDisconnect) {
    plover::sim::LoginServer login;
    plover::sim::ConnectedState net(login);
    plover::sim::HubServer hub;
    ASSERT_TRUE(login.start());
    ASSERT_TRUE(hub.start());
    login.addAccount(1234567, "haslo");
    // Needs the login server to be running already, because its port is passed on to the hub.
    hub.setServer("127.0.0.1", login.port());
    // The module reads where the hub is when it is loaded.
    ASSERT_TRUE(
        plover::platform::setEnvironment("PLOVER_HUB", "127.0.0.1:" + std::to_string(hub.port())));
    {
        // The inner block ends the console and the host before the servers are stopped below.
        plover::sim::SimHost host;
        auto copy = host.loadModule(PLOVER_MODULE_PATH);
        ASSERT_TRUE(copy);
        std::ostringstream out, err;
        Console console(out, err, {.pretty = true, .quietStart = false});
        console.addHost(host, *copy, "A");
        console.startHost(0);
        // The plug-in shows the online status a moment before it counts as connected:
        // the commands wait for the state they need, not for the message.
        for (const char* line : {"config login 1234567", "config pass haslo",
                                 "contact add 7654321 Bartek", "connect", "wait connected"}) {
            // These steps build on each other, so the first failure ends the test and prints the
            // command with the error output.
            ASSERT_EQ(console.execute(line), Console::Result::Ok) << line << err.str();
        }
        ASSERT_TRUE(net.waitOnline(1234567, true, 5000)) << out.str();
        EXPECT_EQ(net.statusOf(1234567), 0x0002u);

        console.execute("description \"na spotkaniu\"");
        // This wait is for the host's own message, which does not prove that the server has the
        // new description yet; hence the loop below.
        EXPECT_EQ(console.execute("wait HM_OWN_STATUS_CHANGED \"na spotkaniu\" status=0x40"),
                  Console::Result::Ok);
        bool described = false;
        // Up to 500 rounds of 0.01 seconds, so about five seconds before giving up.
        for (int i = 0; i < 500 && !described; ++i) {
            described = net.descriptionOf(1234567) == "na spotkaniu";
            if (!described) console.execute("sleep 0.01");
        }
        EXPECT_TRUE(described);
        // The status the server holds has moved from 0x0002 to 0x4004 with the description set.
        EXPECT_EQ(net.statusOf(1234567), 0x4004u);

        console.execute("contact remove 7654321");
        EXPECT_EQ(host.contactCount(), 1) << "the row is gone";
        bool removed = false;
        for (int i = 0; i < 500 && !removed; ++i) {
            // Looks through all frames since the start on each round, so one that arrived before
            // the loop is found as well.
            for (const auto& f : login.frames()) removed = removed || f.type == GG_REMOVE_NOTIFY;
            if (!removed) console.execute("sleep 0.01");
        }
        EXPECT_TRUE(removed);

        console.execute("disconnect");
        EXPECT_EQ(console.execute("wait disconnected"), Console::Result::Ok);
        // The host's view and the server's view of the disconnection are awaited separately.
        EXPECT_TRUE(net.waitOnline(1234567, false, 5000));
        // Also covers commands whose result was not looked at above, such as "description" and
        // "contact remove".
        EXPECT_EQ(console.failures(), 0u) << err.str();
        EXPECT_NE(out.str().find("[A] -> HM_CONNECT"), std::string::npos);
        console.stopHosts();
    }
    hub.stop();
    login.stop();
}

}  // namespace
