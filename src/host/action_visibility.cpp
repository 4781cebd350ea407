/*
 * Decides whether the host shows a plug-in action for the contact a notice names, and sends the
 * decision back. answerActionShowing picks a rule by action number, combines option columns with
 * contact cells read live from the host, and passes the result to setActionShown. Nothing is
 * cached here, so a changed option or contact counts at the next notice.
 */
#include "host/action_visibility.h"

#include "host/columns.h"
#include "host/ui_ids.h"

void setActionShown(const Host& host, const ActionNotice& notice, bool shown) {
    ActionRecord update;
    update.number = notice.number;
    update.parent = notice.parent;
    update.contact = notice.contact;
    update.scope = 0;
    // Limits the update to the kind word; the record's default mask is the one for full
    // definitions.
    update.mask = ActionRecord::MASK_KIND;
    update.kind = shown ? 0 : 1;
    update.kindMask = 1;
    host.send(HM_SET_ACTION, reinterpret_cast<HostParam>(&update));
}

bool isThisNetworksContact(const Host& host, uint32_t row) {
    // A notice about a selection of several contacts names no row the host has.
    if (row == ActionNotice::CONTACT_SELECTION) return false;
    return host.contactInt(static_cast<int32_t>(row), contactcol::NET) ==
           static_cast<int32_t>(NET_GG);
}

bool isConferenceRow(const Host& host, int32_t row) {
    // Row 0 and negative rows are never read and count as no conference.
    if (row < 1) return false;
    return (host.contactInt(row, contactcol::FLAGS) & contactcol::FLAG_CONFERENCE) ||
           host.contactText(row, 0).find(';') != std::string::npos;
}

namespace {

// Of this network and no conference: an action for one account.
bool isOneAccount(const Host& host, uint32_t row) {
    return isThisNetworksContact(host, row) && !isConferenceRow(host, static_cast<int32_t>(row));
}

bool everySelectedContactIsOurs(const Host& host) {
    const auto count = static_cast<int32_t>(host.send(HM_SELECTION_COUNT));
    for (int32_t i = 0; i < count; ++i) {
        const auto row =
            static_cast<uint32_t>(host.send(HM_SELECTION_ROW, static_cast<HostParam>(i)));
        if (!isThisNetworksContact(host, row)) return false;
    }
    // An empty selection (count 0) skips the loop and gives true.
    return true;
}

}  // namespace

bool answerActionShowing(const Host& host, uint32_t n, const ActionNotice& notice) {
    if (notice.code != ActionNotice::CODE_SHOWING) return false;
    bool shown;
    switch (n) {
        case act::SEND_IMAGE:
            shown =
                host.pluginInt(col::IMAGES_ON) != 0 && isThisNetworksContact(host, notice.contact);
            break;
        case act::SEND_FILE:
            shown = host.pluginInt(col::FILES_ON) != 0 && isOneAccount(host, notice.contact);
            break;
        case act::START_CONFERENCE:
            // The selection test comes first, so a single contact row hides the action without
            // querying the selection.
            shown = host.pluginInt(col::CONFERENCES_ON) != 0 &&
                    notice.contact == ActionNotice::CONTACT_SELECTION &&
                    everySelectedContactIsOurs(host);
            break;
        case act::PUBLIC_DIRECTORY:
        case act::AVATAR_UPDATE:
        case act::HIDE_STATUS:
            shown = isOneAccount(host, notice.contact);
            break;
        default:
            // Leaves before setActionShown, so `shown` is never read unset.
            return false;
    }
    setActionShown(host, notice, shown);
    return true;
}

// Unlike answerActionShowing, sends an update whatever the notice's code, so the caller must check
// it first.
void showForNetworkContacts(const Host& host, const ActionNotice& notice) {
    setActionShown(host, notice, isThisNetworksContact(host, notice.contact));
}
