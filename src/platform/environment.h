// The process environment.
#pragma once

#include <string>

namespace plover::platform {

// Sets (or replaces) an environment variable of this process; libraries loaded afterwards
// see it. False on failure.
bool setEnvironment(const std::string& name, const std::string& value);
// Removes an environment variable of this process. False on failure.
bool unsetEnvironment(const std::string& name);
// The value of an environment variable of this process; "" when it is not set.
std::string environmentValue(const std::string& name);

}  // namespace plover::platform
