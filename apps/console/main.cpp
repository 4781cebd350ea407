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
// --strict), or when set-up failed; 2 for a bad command line (also a script that cannot be
// opened or a module that does not load); 130 after Ctrl-C, once the hosts have logged off.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/console/console.h"
#include "host/host_api.h"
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
    "usage: plover-console [--pretty] [--quiet-start] [--strict] [--summary] [--script FILE]\n"
    "                      [--module PATH] [--net local|live | --hub HOST:PORT] [--hosts N]\n"
    "                      [--proxy HOST:PORT] [--version]\n"
    "  --pretty       readable lines instead of JSON lines\n"
    "  --quiet-start  one line per host instead of the start sequence's traffic\n"
    "  --strict       stop at the first failed command\n"
    "  --summary      end with what each host saw, once they have logged off\n"
    "  --script FILE  read the commands from FILE instead of standard input\n"
    "  --module PATH  load this module file instead of the one built with the console\n"
    "  --net local    the simulated network inside the console (the default)\n"
    "  --net live     the live network: the module logs in to the network's own hub\n"
    "  --hub H:P      another hub, e.g. a plover-netsim started apart\n"
    "  --proxy H:P    the hosts' HTTP proxy (host columns 4, 9 and 10): hub query and\n"
    "                 server connections go through it\n"
    "  --hosts N      N simulated hosts (1 to 9), each with its own copy of the module\n"
    "  --version      the console's version and the module's\n"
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

// Loads the module apart (in a host of its own that sends nothing but the identity query)
// and reads its version: false, with the reason, when it does not load.
bool moduleVersion(const std::string& path, std::string* version, std::string* error) {
    plover::sim::SimHost probe;
    // A file copy of its own: a module is not always unloaded when it is let go, and the
    // hosts' copies must start afresh.
    const std::string copyPath =
        probe.rootFolder() + "/" + std::filesystem::path(path).filename().string();
    std::error_code failed;
    std::filesystem::copy_file(path, copyPath, failed);
    if (failed) {
        *error = "cannot read the module " + path + ": " + failed.message();
        return false;
    }
    auto copy = probe.loadModule(copyPath, error);
    if (!copy) return false;
    // The identity answers need no start sequence.
    const auto* text = reinterpret_cast<const char*>(probe.ask(*copy, HM_GET_VERSION));
    const auto* name = reinterpret_cast<const char*>(probe.ask(*copy, HM_GET_SIGNATURE));
    *version = std::string(name ? name : "?") + " " + (text ? text : "?");
    return true;
}

// Lines of standard input, read on a thread of their own, so that the console serves its
// hosts while it waits for the person to type (the read blocks; the hosts must not).
struct Inbox {
    std::mutex mutex;
    std::deque<std::string> lines;  // under mutex
    bool ended = false;             // under mutex: end of input (or the read was interrupted)
    std::function<void()> onNews;   // under mutex: wakes the console; cleared before it goes

    void push(std::optional<std::string> line) {
        std::lock_guard lock(mutex);
        if (line) {
            lines.push_back(std::move(*line));
        } else {
            ended = true;
        }
        if (onNews) onNews();
    }
};

// The reader: it owns a share of the inbox, so it may outlive main's own (it is left
// blocked in its read when the console ends by a command).
void readLines(std::shared_ptr<Inbox> inbox) {
    // Ctrl-C ends the read in progress on this thread.
    plover::platform::onInterrupt(interruptConsole);
    std::string line;
    while (std::getline(std::cin, line)) inbox->push(line);
    inbox->push(std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
    plover::console::Console::Options options;
    bool strict = false, summary = false;
    std::string script, module = PLOVER_DEFAULT_MODULE, net = "local", hub;
    bool netGiven = false, showVersion = false;
    std::string proxyHost;
    int proxyPort = 0;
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
        } else if (arg == "--summary") {
            summary = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--version") {
            showVersion = true;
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
        } else if (arg == "--proxy" && hasValue) {
            const std::string value = argv[++i];
            const size_t colon = value.rfind(':');
            const int port = colon == std::string::npos ? 0 : std::atoi(value.c_str() + colon + 1);
            if (colon == 0 || port <= 0 || port > 65535 ||
                value.find_first_not_of("0123456789", colon + 1) != std::string::npos)
                return usage("--proxy takes HOST:PORT");
            proxyHost = value.substr(0, colon);
            proxyPort = port;
        } else if (arg == "--hosts" && hasValue) {
            const std::string n = argv[++i];
            if (n.size() != 1 || n[0] < '1' || n[0] > '9') return usage("--hosts takes 1 to 9");
            hostCount = n[0] - '0';
        } else {
            return usage("unknown or incomplete option " + arg);
        }
    }
    if (!std::filesystem::is_regular_file(module)) return usage("no module file " + module);
    if (showVersion) {
        std::string version, error;
        if (!moduleVersion(module, &version, &error)) return usage(error);
        std::cout << "plover-console " << PLOVER_CONSOLE_VERSION << "\n"
                  << "module " << module << ": " << version << "\n";
        return 0;
    }
    if (!hub.empty()) {
        if (netGiven) return usage("--hub and --net exclude each other");
        net.clear();
    }
    std::ifstream file;
    if (!script.empty()) {
        file.open(script);
        if (!file) return usage("cannot open the script " + script);
    }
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
        plover::platform::unsetEnvironment("PLOVER_HTTPS_PORT");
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
            // Through a proxy the module asks for the server's port of the network's
            // setting (443 on the live network): here, the embedded server's.
            plover::platform::setEnvironment("PLOVER_HTTPS_PORT",
                                             std::to_string(local.login.port()));
        } else if (plover::platform::environmentValue("PLOVER_RELAY").empty()) {
            // Another hub is not the live network: its transfers never ask the live relay.
            plover::platform::setEnvironment("PLOVER_RELAY", "127.0.0.1:1");
        }
    }

    std::vector<std::unique_ptr<plover::sim::SimHost>> hosts;
    for (int i = 0; i < hostCount; ++i) {
        hosts.push_back(std::make_unique<plover::sim::SimHost>());
        plover::sim::SimHost& host = *hosts.back();
        // A reconnection the plug-in asks for (with host column 20 on) comes a second later,
        // so a login that keeps failing does not spin.
        host.setReconnectDelayMs(1000);
        if (proxyPort) {
            host.setConfigInt(4, 1);
            host.setConfigText(9, proxyHost);
            host.setConfigInt(10, proxyPort);
        }
        // Every host gets a file of its own: one file is one loaded copy of the module.
        std::string path = module;
        if (i > 0) {
            path = host.rootFolder() + "/" + std::filesystem::path(module).filename().string();
            std::error_code failed;
            std::filesystem::copy_file(module, path, failed);
            if (failed && i == 1 && !std::filesystem::is_regular_file(module))
                return usage("cannot read the module " + module);
            if (failed) {
                std::cerr << "plover-console: cannot copy " << module << ": " << failed.message()
                          << "\n";
                return 1;
            }
        }
        std::string error;
        auto copy = host.loadModule(path, &error);
        // The module is part of the command line: one that does not load is a bad one.
        if (!copy) return usage(error);
        console.addHost(host, *copy, hostCount > 1 ? std::string(1, char('A' + i)) : "");
    }
    for (size_t i = 0; i < hosts.size(); ++i) console.startHost(i);

    interruptTarget = &console;
    auto inbox = std::make_shared<Inbox>();
    if (script.empty()) {
        inbox->onNews = [&console] { console.wake(); };
        std::thread(readLines, inbox).detach();
    } else {
        plover::platform::onInterrupt(interruptConsole);
    }
    if (interactive) {
        std::cerr << "plover-console: type help for the commands, quit or Ctrl-D to end\n";
    }
    // The next line: from the script, or from the reader while every host is served.
    const auto nextLine = [&](std::string& line) -> bool {
        if (!script.empty()) return static_cast<bool>(std::getline(file, line));
        bool got = false;
        console.serve(plover::console::Console::Clock::time_point::max(), [&] {
            std::lock_guard lock(inbox->mutex);
            if (!inbox->lines.empty()) {
                line = std::move(inbox->lines.front());
                inbox->lines.pop_front();
                got = true;
            }
            return got || inbox->ended;
        });
        return got;
    };
    bool stopped = false;
    std::string line;
    for (;;) {
        if (console.interrupted()) break;
        if (interactive) {
            std::cerr << (hostCount > 1 ? "plover[" + console.hostName() + "]> " : "plover> ")
                      << std::flush;
        }
        if (!nextLine(line)) break;
        const auto result = console.execute(line);
        if (result == plover::console::Console::Result::Quit) break;
        if (result == plover::console::Console::Result::Failed && strict) {
            stopped = true;
            break;
        }
    }
    {
        std::lock_guard lock(inbox->mutex);
        inbox->onNews = nullptr;
    }
    if (interactive && !console.interrupted()) std::cerr << "\n";
    if (console.interrupted()) std::cerr << "plover-console: interrupted; logging off\n";
    console.stopHosts();
    if (summary) {
        console.execute("echo What each host saw");
        console.execute("summary");
    }
    interruptTarget = nullptr;
    hosts.clear();
    if (console.interrupted()) return 130;
    if (stopped) return 1;
    return !interactive && console.failures() > 0 ? 1 : 0;
}
