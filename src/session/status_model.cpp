/*
 * Maps status codes between host and network through two constant tables, and sends or shows the
 * plug-in's own status. Outgoing words are chosen by host code and by whether there is a
 * description, then the flags are OR-ed in; incoming words are reduced to their low byte first.
 * sendOwnStatus speaks only to the network and showStatus only to the host, so a caller that wants
 * both calls both.
 */
#include "session/status_model.h"

#include "host/host.h"
#include "host/ui_ids.h"
#include "protocol/packets.h"
#include "protocol/requests.h"
#include "session/session_state.h"

namespace {

struct OwnStatusRow {
    uint32_t hostCode;
    uint32_t plain;
    uint32_t withDescription;
};

// ownNetworkStatus returns 0 for a missing code, so no row may hold 0 as a word.
constexpr OwnStatusRow kOwnStatus[] = {
    {ST_OFFLINE, GG_STATUS_NOT_AVAIL, GG_STATUS_DESCR_MASK | GG_STATUS_NOT_AVAIL_DESCR},
    {ST_DND, GG_STATUS_DND, GG_STATUS_DESCR_MASK | GG_STATUS_DND_DESCR},
    {ST_ONLINE, GG_STATUS_AVAIL, GG_STATUS_DESCR_MASK | GG_STATUS_AVAIL_DESCR},
    {ST_AWAY, GG_STATUS_BUSY, GG_STATUS_DESCR_MASK | GG_STATUS_BUSY_DESCR},
    {ST_HIDDEN, GG_STATUS_INVISIBLE, GG_STATUS_DESCR_MASK | GG_STATUS_INVISIBLE_DESCR},
    {ST_CHAT, GG_STATUS_FFC, GG_STATUS_DESCR_MASK | GG_STATUS_FFC_DESCR},
};

struct ContactStatusRow {
    uint32_t network;
    uint32_t hostCode;
};

// Compared with a low byte, so an entry with higher bits would never match. Both forms of a status
// give the same host code.
constexpr ContactStatusRow kContactStatus[] = {
    {GG_STATUS_NOT_AVAIL, ST_OFFLINE},
    {GG_STATUS_NOT_AVAIL_DESCR, ST_OFFLINE},
    {GG_STATUS_AVAIL, ST_ONLINE},
    {GG_STATUS_AVAIL_DESCR, ST_ONLINE},
    {GG_STATUS_BUSY, ST_AWAY},
    {GG_STATUS_BUSY_DESCR, ST_AWAY},
    {GG_STATUS_BLOCKED, ST_BLOCKED},
    {GG_STATUS_INVISIBLE, ST_HIDDEN},
    {GG_STATUS_INVISIBLE_DESCR, ST_HIDDEN},
    {GG_STATUS_FFC, ST_CHAT},
    {GG_STATUS_FFC_DESCR, ST_CHAT},
    {GG_STATUS_DND, ST_DND},
    {GG_STATUS_DND_DESCR, ST_DND},
};

}  // namespace

uint32_t ownNetworkStatus(uint32_t hostCode, bool withDescription) {
    for (const OwnStatusRow& row : kOwnStatus) {
        if (row.hostCode == hostCode) return withDescription ? row.withDescription : row.plain;
    }
    return 0;
}

uint32_t loginNetworkStatus(uint32_t hostCode, bool withDescription, uint32_t statusFlags) {
    uint32_t word = ownNetworkStatus(hostCode, withDescription);
    // Tested before the flags are added, since they would hide the 0. A login needs some status,
    // whereas sendOwnStatus just sends nothing.
    if (word == 0) word = ownNetworkStatus(ST_ONLINE, withDescription);
    return word | statusFlags;
}

uint32_t contactHostStatus(uint32_t networkStatus, const Host* host) {
    const uint32_t code = networkStatus & 0xFF;
    for (const ContactStatusRow& row : kContactStatus) {
        if (row.network == code) return row.hostCode;
    }
    // The whole word is logged, not only the byte that was looked up.
    if (host) host->log("Invalid status code: 0x%X", networkStatus);
    return ST_OFFLINE;
}

std::string descriptionLabel(std::string_view description) {
    std::string label = "Opis";
    if (!description.empty()) {
        label += ": ";
        label += description;
    }
    // The limit counts the "Opis: " prefix, leaving 10 characters of text: "Jestem w domu" becomes
    // "Opis: Jestem w d...", while a label of exactly 16 stays whole.
    if (label.size() > kDescriptionLabelLimit) {
        label.resize(kDescriptionLabelLimit);
        label += "...";
    }
    return label;
}

void sendOwnStatus(const SessionState& state, gg_session* session, uint32_t hostCode) {
    // The host text only decides which form is sent; the network receives the UTF-8 one.
    const std::string description = state.description();
    const uint32_t word = ownNetworkStatus(hostCode, !description.empty());
    if (word == 0) return;
    const auto status = static_cast<int>(word | state.statusFlags.load());
    if (description.empty()) {
        gg_change_status(session, status);
    } else {
        gg_change_status_descr(session, status, state.descriptionUtf8().c_str());
    }
}

void showStatus(const Host& host, uint32_t code, const std::string& description) {
    ActionRecord button;
    button.number = host.column(act::STATUS_MENU);
    button.parent = group::STATUS_BUTTONS;
    button.scope = 0;
    button.kindMask = 0;
    button.mask = ActionRecord::MASK_ICON;
    button.icon = statusButtonIcon(code);
    // The record lives on this stack frame, so the host must be done with it when send returns.
    host.send(HM_SET_ACTION, reinterpret_cast<HostParam>(&button));

    OwnStatusMessage own;
    own.header.id = HM_OWN_STATUS_CHANGED;
    own.header.p2 = code;
    own.description = description.c_str();
    // The size covers the whole message, because sendMessage is given only the header and the
    // description lies outside it.
    own.header.size = sizeof own;
    host.sendMessage(own.header);
}
