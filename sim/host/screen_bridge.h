// The screen the simulated host shows to the modules it loads: a loaded module's
// screenshots read it and its selection window opens on it (through the exported
// `plover_screen_bridge`), so the host program can drive that window (dragSelection).
#pragma once

#include "platform/screen.h"

namespace plover::sim {

// The host program's screen: the one set, else platform::localScreen().
platform::Screen& hostScreen();
// Sets it (null: back to platform::localScreen()); the screen must outlive its use.
void setHostScreen(platform::Screen* screen);

}  // namespace plover::sim
