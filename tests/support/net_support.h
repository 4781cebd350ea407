// Loopback fixtures shared by the test folders.
#pragma once

#include <cstdint>

struct gg_session;

namespace plover::test {

// A port on loopback that nobody listens on; it stays taken (bound, not listening) until
// the program ends, so a connection to it is refused for the whole test.
uint16_t closedPort();

// A new session whose socket is one end of a loopback pair, and the other end for the test
// to play the peer on; every receive on both ends gives up after receiveTimeoutMs, so a
// test waiting for data it never gets fails instead of hanging. False when either could
// not be made. The caller releases the session (which closes its end) and the peer.
bool openSessionPair(gg_session** session, int* peer, int receiveTimeoutMs = 5000);

}  // namespace plover::test
