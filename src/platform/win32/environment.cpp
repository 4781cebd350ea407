/*
 * Sets, removes and reads environment variables through the C runtime; reading gives an empty
 * string for an unset variable, so callers cannot tell unset from empty.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace plover::platform {

bool setEnvironment(const std::string& name, const std::string& value) {
    return ::_putenv_s(name.c_str(), value.c_str()) == 0;
}

bool unsetEnvironment(const std::string& name) {
    return ::_putenv_s(name.c_str(), "") == 0;  // an empty value removes the variable
}

std::string environmentValue(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::string(value) : std::string();
}

}  // namespace plover::platform
