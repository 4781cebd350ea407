// plover-console: loads the plug-in module into one or more simulated hosts, runs the
// host's start sequence, then runs commands from standard input or a script and prints the
// traffic.
//
// The network: by default the simulated network runs in this process (a hub and a login
// server with the accounts below) and the modules are pointed at its hub, so nothing leaves
// the machine. --net live leaves the modules on the live network's own hub; --hub HOST:PORT
// points them at another hub. --hosts N starts N hosts, each with its own copy of the
// module; the command "host N" (from 1) chooses the host the following commands go to.
//
// Exit status: 0; 1 when a command failed in a script or piped input (or at once with
// --strict), or when set-up failed; 2 for a bad command line; 130 after Ctrl-C, once the
// hosts have logged off.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apps/console/console.h"
#include "platform/environment.h"
#include "platform/socket.h"
#include "platform/terminal.h"
#include "sim/network/connected.h"
#include "sim/network/http_service.h"
#include "sim/network/hub_server.h"
#include "sim/network/login_server.h"
#include "sim/network/relay.h"
#include "sim/network/transfer_control.h"

namespace {

constexpr char kUsage[] =
    "usage: plover-console [--pretty] [--quiet-start] [--strict] [--script FILE]\n"
    "                      [--module PATH] [--net local|live | --hub HOST:PORT] [--hosts N]\n"
    "  --pretty       readable lines instead of JSON lines\n"
    "  --quiet-start  one line per host instead of the start sequence's traffic\n"
    "  --strict       stop at the first failed command\n"
    "  --script FILE  read the commands from FILE instead of standard input\n"
    "  --module PATH  load this module file instead of the one built with the console\n"
    "  --net local    the simulated network inside the console (the default)\n"
    "  --net live     the live network: the module logs in to the network's own hub\n"
    "  --hub H:P      another hub, e.g. a plover-netsim started apart\n"
    "  --hosts N      N simulated hosts (1 to 9), each with its own copy of the module\n"
    "Type help for the commands.\n";

int usage(const std::string& problem = {}) {
    if (!problem.empty()) std::cerr << "plover-console: " << problem << "\n";
    std::cerr << kUsage;
    return 2;
}

// The accounts of the embedded network; every one has the password "haslo".
constexpr uint32_t kLocalAccounts[] = {1234567, 7654321, 2345678};
constexpr char kLocalPassword[] = "haslo";

// The simulated network in this process: hub, login server and the connected state, and
// the avatar service, where the first two accounts have a picture and the third the
// network's placeholder.
struct LocalNetwork {
    plover::sim::LoginServer login;
    std::unique_ptr<plover::sim::ConnectedState> connected;
    plover::sim::HubServer hub;
    plover::sim::AvatarService avatars;
    std::unique_ptr<plover::sim::TransferControl> transfers;
    plover::sim::RelayServer relay;
    plover::sim::RelayProxy relayProxy;

    bool start() {
        connected = std::make_unique<plover::sim::ConnectedState>(login);
        transfers = std::make_unique<plover::sim::TransferControl>(login);
        if (!login.start() || !hub.start() || !avatars.start() || !relay.start() ||
            !relayProxy.start()) {
            return false;
        }
        relay.setEntries({{plover::net::kLoopback, relayProxy.port(), 0}});
        for (uint32_t uin : kLocalAccounts) login.addAccount(uin, kLocalPassword);
        hub.setServer("127.0.0.1", login.port());
        for (size_t i = 0; i < 2; ++i) {
            const std::string image = "/images/" + std::to_string(kLocalAccounts[i]) + ".gif";
            avatars.setImage(image, plover::sim::AvatarService::gifBytes());
            avatars.setAvatar(kLocalAccounts[i], avatars.url(image));
        }
        avatars.setAvatar(kLocalAccounts[2], avatars.url("/avatar-empty.gif"));
        // The modules take the avatar service when they are composed (on their first message).
        return plover::platform::setEnvironment("PLOVER_AVATAR_API", avatars.apiHost());
    }
    ~LocalNetwork() {
        relayProxy.stop();
        relay.stop();
        avatars.stop();
        hub.stop();
        login.stop();
    }
};

std::atomic<plover::console::Console*> interruptTarget{nullptr};

void interruptConsole() {
    if (auto* console = interruptTarget.load()) console->interrupt();
}

}  // namespace

int main(int argc, char** argv) {
    plover::console::Console::Options options;
    bool strict = false;
    std::string script, module = PLOVER_DEFAULT_MODULE, net = "local", hub;
    bool netGiven = false;
    int hostCount = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--pretty") {
            options.pretty = true;
        } else if (arg == "--quiet-start") {
            options.quietStart = true;
        } else if (arg == "--strict") {
            strict = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--script" && hasValue) {
            script = argv[++i];
        } else if (arg == "--module" && hasValue) {
            module = argv[++i];
        } else if (arg == "--net" && hasValue) {
            net = argv[++i];
            netGiven = true;
            if (net != "local" && net != "live") return usage("--net takes local or live");
        } else if (arg == "--hub" && hasValue) {
            hub = argv[++i];
        } else if (arg == "--hosts" && hasValue) {
            const std::string n = argv[++i];
            if (n.size() != 1 || n[0] < '1' || n[0] > '9') return usage("--hosts takes 1 to 9");
            hostCount = n[0] - '0';
        } else {
            return usage("unknown or incomplete option " + arg);
        }
    }
    if (!hub.empty()) {
        if (netGiven) return usage("--hub and --net exclude each other");
        net.clear();
    }
    std::ifstream file;
    if (!script.empty()) {
        file.open(script);
        if (!file) {
            std::cerr << "plover-console: cannot open " << script << "\n";
            return 1;
        }
    }
    std::istream& in = script.empty() ? std::cin : file;
    const bool interactive = script.empty() && plover::platform::stdinIsTerminal();

    plover::console::Console console(std::cout, std::cerr, options);
    if (!script.empty()) console.setSource(script);

    // The network first: the modules read where the hub is when they are loaded.
    plover::net::startup();
    LocalNetwork local;
    if (net == "local") {
        if (!local.start()) {
            std::cerr << "plover-console: cannot start the local network\n";
            return 1;
        }
        hub = "127.0.0.1:" + std::to_string(local.hub.port());
        nlohmann::ordered_json j;
        j["network"] = "local";
        j["hub"] = hub;
        j["accounts"] = kLocalAccounts;
        j["password"] = kLocalPassword;
        std::string accounts;
        for (uint32_t uin : kLocalAccounts) accounts += " " + std::to_string(uin);
        console.emit("# local network: hub " + hub + ", accounts" + accounts + " (password \"" +
                         kLocalPassword + "\")",
                     j.dump());
    }
    if (net == "live") {
        // The module's own endpoints; a hub inherited from the environment would not be live.
        plover::platform::unsetEnvironment("PLOVER_HUB");
        plover::platform::unsetEnvironment("PLOVER_RELAY");
        plover::platform::unsetEnvironment("PLOVER_RELAY_PROXY_PORT");
        plover::platform::unsetEnvironment("PLOVER_AVATAR_API");
        std::cerr << "plover-console: --net live: logins go to the live network's hub and "
                     "servers\n";
    } else {
        plover::platform::setEnvironment("PLOVER_HUB", hub);
        if (net == "local") {
            // File transfers meet on the embedded relay proxy when neither side is reachable.
            plover::platform::setEnvironment("PLOVER_RELAY",
                                             "127.0.0.1:" + std::to_string(local.relay.port()));
            plover::platform::setEnvironment("PLOVER_RELAY_PROXY_PORT",
                                             std::to_string(local.relayProxy.port()));
        } else if (!std::getenv("PLOVER_RELAY")) {
            // Another hub is not the live network: its transfers never ask the live relay.
            plover::platform::setEnvironment("PLOVER_RELAY", "127.0.0.1:1");
        }
    }

    std::vector<std::unique_ptr<plover::sim::SimHost>> hosts;
    for (int i = 0; i < hostCount; ++i) {
        hosts.push_back(std::make_unique<plover::sim::SimHost>());
        plover::sim::SimHost& host = *hosts.back();
        // Every host gets a file of its own: one file is one loaded copy of the module.
        std::string path = module;
        if (i > 0) {
            path = host.rootFolder() + "/" + std::filesystem::path(module).filename().string();
            std::error_code failed;
            std::filesystem::copy_file(module, path, failed);
            if (failed) {
                std::cerr << "plover-console: cannot copy " << module << ": " << failed.message()
                          << "\n";
                return 1;
            }
        }
        std::string error;
        auto copy = host.loadModule(path, &error);
        if (!copy) {
            std::cerr << "plover-console: " << error << "\n";
            return 1;
        }
        console.addHost(host, *copy, hostCount > 1 ? std::string(1, char('A' + i)) : "");
    }
    for (size_t i = 0; i < hosts.size(); ++i) console.startHost(i);

    interruptTarget = &console;
    plover::platform::onInterrupt(interruptConsole);
    if (interactive) {
        std::cerr << "plover-console: type help for the commands, quit or Ctrl-D to end\n";
    }
    bool stopped = false;
    std::string line;
    for (;;) {
        if (console.interrupted()) break;
        if (interactive) {
            std::cerr << (hostCount > 1 ? "plover[" + console.hostName() + "]> " : "plover> ")
                      << std::flush;
        }
        if (!std::getline(in, line)) break;
        const auto result = console.execute(line);
        if (result == plover::console::Console::Result::Quit) break;
        if (result == plover::console::Console::Result::Failed && strict) {
            stopped = true;
            break;
        }
    }
    if (interactive && !console.interrupted()) std::cerr << "\n";
    if (console.interrupted()) std::cerr << "plover-console: interrupted; logging off\n";
    console.stopHosts();
    interruptTarget = nullptr;
    hosts.clear();
    if (console.interrupted()) return 130;
    if (stopped) return 1;
    return !interactive && console.failures() > 0 ? 1 : 0;
}
