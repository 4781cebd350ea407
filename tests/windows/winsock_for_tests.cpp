// Linked into every test and fuzz replay program of the Windows build: Winsock must be
// started before the first socket call, which the plug-in does at HM_START but a test of
// the protocol client or of the simulated network does not. One reference for the whole
// program, taken before main and released after it.
#include "platform/socket.h"

namespace {

struct WinsockForTests {
    WinsockForTests() { plover::net::startup(); }
    ~WinsockForTests() { plover::net::cleanup(); }
};

WinsockForTests winsock;

}  // namespace
