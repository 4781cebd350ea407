// plover-console: loads the plug-in module into the simulated host, runs the host's start
// sequence, then runs commands from standard input or a script and prints the traffic.
#include <fstream>
#include <iostream>
#include <string>

#include "apps/console/console.h"

namespace {

int usage() {
    std::cerr << "usage: plover-console [--pretty] [--script FILE] [--module PATH]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool pretty = false;
    std::string script, module = PLOVER_DEFAULT_MODULE;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--pretty") {
            pretty = true;
        } else if (arg == "--script" && i + 1 < argc) {
            script = argv[++i];
        } else if (arg == "--module" && i + 1 < argc) {
            module = argv[++i];
        } else {
            return usage();
        }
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

    int status = 0;
    {
        plover::sim::SimHost host;
        std::string error;
        auto copy = host.loadModule(module, &error);
        if (!copy) {
            std::cerr << "plover-console: " << error << "\n";
            return 1;
        }
        plover::console::Console console(host, *copy, pretty, std::cout);
        host.setListener([&](const plover::sim::LogEntry& e) { console.print(e); });
        host.start(*copy);
        std::string line;
        while (std::getline(in, line)) {
            if (!console.execute(line)) break;
        }
        host.stop(*copy);
        host.setListener(nullptr);
    }
    return status;
}
