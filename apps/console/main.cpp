// plover-console: loads the plug-in module into one or more simulated hosts, runs the
// host's start sequence, then runs commands from standard input or a script and prints the
// traffic.
//
// --net local starts the simulated network in this process (a hub and a login server with
// the accounts below) and points the modules at its hub; --hub HOST:PORT points them at
// another hub. --hosts N starts N hosts, each with its own copy of the module; the command
// "host N" (from 1) chooses the host the following commands go to.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "apps/console/console.h"
#include "platform/environment.h"
#include "platform/socket.h"
#include "sim/network/connected.h"
#include "sim/network/http_service.h"
#include "sim/network/hub_server.h"
#include "sim/network/login_server.h"

namespace {

int usage() {
    std::cerr << "usage: plover-console [--pretty] [--script FILE] [--module PATH]\n"
                 "                      [--net local | --hub HOST:PORT] [--hosts N]\n";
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

    bool start() {
        connected = std::make_unique<plover::sim::ConnectedState>(login);
        if (!login.start() || !hub.start() || !avatars.start()) return false;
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
        avatars.stop();
        hub.stop();
        login.stop();
    }
};

}  // namespace

int main(int argc, char** argv) {
    bool pretty = false;
    std::string script, module = PLOVER_DEFAULT_MODULE, net, hub;
    int hostCount = 1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--pretty") {
            pretty = true;
        } else if (arg == "--script" && i + 1 < argc) {
            script = argv[++i];
        } else if (arg == "--module" && i + 1 < argc) {
            module = argv[++i];
        } else if (arg == "--net" && i + 1 < argc) {
            net = argv[++i];
            if (net != "local") return usage();
        } else if (arg == "--hub" && i + 1 < argc) {
            hub = argv[++i];
        } else if (arg == "--hosts" && i + 1 < argc) {
            hostCount = std::atoi(argv[++i]);
            if (hostCount < 1 || hostCount > 9) return usage();
        } else {
            return usage();
        }
    }
    if (!net.empty() && !hub.empty()) return usage();
    std::ifstream file;
    if (!script.empty()) {
        file.open(script);
        if (!file) {
            std::cerr << "plover-console: cannot open " << script << "\n";
            return 1;
        }
    }
    std::istream& in = script.empty() ? std::cin : file;

    // The network first: the modules read where the hub is when they are loaded.
    plover::net::startup();
    LocalNetwork local;
    if (net == "local") {
        if (!local.start()) {
            std::cerr << "plover-console: cannot start the local network\n";
            return 1;
        }
        hub = "127.0.0.1:" + std::to_string(local.hub.port());
        std::cout << "# local network: hub " << hub << ", accounts";
        for (uint32_t uin : kLocalAccounts) std::cout << " " << uin;
        std::cout << " (password \"" << kLocalPassword << "\")\n";
    }
    if (!hub.empty()) plover::platform::setEnvironment("PLOVER_HUB", hub);

    struct Seat {
        std::unique_ptr<plover::sim::SimHost> host;
        std::unique_ptr<plover::console::Console> console;
        size_t copy = 0;
    };
    std::vector<Seat> seats(static_cast<size_t>(hostCount));
    for (size_t i = 0; i < seats.size(); ++i) {
        Seat& seat = seats[i];
        seat.host = std::make_unique<plover::sim::SimHost>();
        // Every host gets a file of its own: one file is one loaded copy of the module.
        std::string path = module;
        if (i > 0) {
            path =
                seat.host->rootFolder() + "/" + std::filesystem::path(module).filename().string();
            std::error_code failed;
            std::filesystem::copy_file(module, path, failed);
            if (failed) {
                std::cerr << "plover-console: cannot copy " << module << ": " << failed.message()
                          << "\n";
                return 1;
            }
        }
        std::string error;
        auto copy = seat.host->loadModule(path, &error);
        if (!copy) {
            std::cerr << "plover-console: " << error << "\n";
            return 1;
        }
        seat.copy = *copy;
        const std::string name = seats.size() > 1 ? std::string(1, char('A' + i)) : "";
        seat.console = std::make_unique<plover::console::Console>(*seat.host, seat.copy, pretty,
                                                                  std::cout, name);
        plover::console::Console* console = seat.console.get();
        seat.host->setListener([console](const plover::sim::LogEntry& e) { console->print(e); });
        seat.host->start(seat.copy);
    }

    size_t current = 0;
    std::string line;
    while (std::getline(in, line)) {
        const auto words = plover::console::Console::split(line);
        if (words.size() == 2 && words[0] == "host") {
            const int chosen = std::atoi(words[1].c_str());
            if (chosen >= 1 && static_cast<size_t>(chosen) <= seats.size()) {
                current = static_cast<size_t>(chosen - 1);
            } else {
                std::cout << (pretty ? "error: no host " + words[1]
                                     : "{\"error\":\"no host " + words[1] + "\"}")
                          << "\n";
            }
            continue;
        }
        if (!seats[current].console->execute(line)) break;
    }
    for (Seat& seat : seats) seat.host->stop(seat.copy);
    for (Seat& seat : seats) seat.host->setListener(nullptr);
    return 0;
}
