// plover-netsim: runs the simulated hub and login server on loopback until standard input
// ends, printing their ports.
//   plover-netsim UIN:PASSWORD ...
// Each line read is a command of the connected state (sim/network/connected.h), answered
// on standard output.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "sim/network/connected.h"
#include "sim/network/hub_server.h"
#include "sim/network/login_server.h"

int main(int argc, char** argv) {
    plover::sim::LoginServer login;
    plover::sim::HubServer hub;
    plover::sim::ConnectedState connected(login);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t colon = arg.find(':');
        if (colon == std::string::npos) {
            std::fprintf(stderr, "usage: %s UIN:PASSWORD ...\n", argv[0]);
            return 2;
        }
        login.addAccount(
            static_cast<uint32_t>(std::strtoul(arg.substr(0, colon).c_str(), nullptr, 10)),
            arg.substr(colon + 1));
    }
    if (!login.start() || !hub.start()) {
        std::fprintf(stderr, "plover-netsim: cannot listen on loopback\n");
        return 1;
    }
    hub.setServer("127.0.0.1", login.port());
    std::printf("hub 127.0.0.1:%u\nlogin 127.0.0.1:%u\n", hub.port(), login.port());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::printf("%s\n", connected.command(line).c_str());
        std::fflush(stdout);
    }
    hub.stop();
    login.stop();
    return 0;
}
