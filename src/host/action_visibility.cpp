#include "host/action_visibility.h"

#include "host/columns.h"
#include "host/host.h"

void setActionShown(const Host& host, const ActionNotice& notice, bool shown) {
    ActionRecord record;
    record.number = notice.number;
    record.parent = notice.parent;
    record.contact = notice.contact;
    record.scope = 0;
    record.mask = ActionRecord::MASK_KIND;
    record.kind = shown ? 0 : 1;
    record.kindMask = 1;
    host.send(HM_SET_ACTION, reinterpret_cast<HostParam>(&record));
}

void showForNetworkContacts(const Host& host, const ActionNotice& notice) {
    const int32_t net = host.contactInt(static_cast<int32_t>(notice.contact), contactcol::NET);
    setActionShown(host, notice, net == static_cast<int32_t>(NET_GG));
}
