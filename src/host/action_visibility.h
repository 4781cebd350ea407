// Showing or hiding an action for the contact the host is about to show it for (notice
// code 10): HM_SET_ACTION for the notice's action, parent and contact row with the kind
// word alone (mask 1): 0 shows it, 1 hides it.
#pragma once

#include "host/host_api.h"

class Host;

void setActionShown(const Host& host, const ActionNotice& notice, bool shown);
// Shown when the notice's contact row is of this network (column 1 is 10), else hidden.
void showForNetworkContacts(const Host& host, const ActionNotice& notice);
