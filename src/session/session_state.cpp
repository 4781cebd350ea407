/*
 * Turns the configured start status into a host status code; 2 has no case of its own and reaches
 * online through the default.
 */
#include "session/session_state.h"

#include "host/columns.h"

uint32_t startStatus(const ConfigSource& config) {
    switch (config.pluginInt(col::START_STATUS)) {
        case 0:
            return static_cast<uint32_t>(config.pluginInt(col::STATUS));
        case 1:
            return ST_CHAT;
        case 3:
            return ST_AWAY;
        case 4:
            return ST_DND;
        case 5:
            return ST_HIDDEN;
        default:
            return ST_ONLINE;
    }
}
