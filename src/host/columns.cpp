/*
 * Holds the constant table of the plug-in's configuration columns, with number, name, type word
 * and defaults, and hands it out as a span over static storage, so a caller may keep the span.
 */
#include "host/columns.h"

#include <iterator>

const char* const kDefaultServerList = "";

namespace {

// Row order is definition order, not number order: startStatus (37) stands right after status (3).
// A null text default on a text column, as for dccIp, means no default.
const PluginColumn kColumns[] = {
    {col::LOGIN, "login", 0, 0, nullptr},
    {col::PASS, "pass", 0x1401, 0, ""},
    {col::STATUS, "status", 0, 64, nullptr},
    {col::START_STATUS, "startStatus", 0, 0, nullptr},
    {col::DESCRIPTION, "description", 0x1001, 0, ""},
    {col::FRIENDS_ONLY, "friendsOnly", 0, 0, nullptr},
    {col::IMAGES_ON, "imagesOn", 0, 1, nullptr},
    {col::FILES_ON, "filesOn", 0, 1, nullptr},
    {col::CONFERENCES_ON, "conferencesOn", 0, 1, nullptr},
    {col::DCC_IP, "dccIp", 1, 0, nullptr},
    {col::DCC_START_PORT, "dccStartPort", 0, 1550, nullptr},
    {col::UNKNOWN_PEOPLE_ON, "unknownPeopleOn", 0, 1, nullptr},
    {col::SERVER, "server", 0x1001, 0, kDefaultServerList},
    {col::DONT_CONNECT_IF_SERVER_DISCONNECTS, "dontConnectsIfServerDisconnects", 0, 1, nullptr},
};

}  // namespace

std::span<const PluginColumn> pluginColumns() {
    return {kColumns, std::size(kColumns)};
}
