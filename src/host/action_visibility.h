// The answer to a notice with code 10 (the host is about to show an action): which actions
// apply only to this network's contacts, and which an option hides outright. The manager
// that owns such an action calls answerActionShowing() for its code-10 notices.
#pragma once

#include <cstdint>

#include "host/host.h"

// HM_SET_ACTION for the notice's action, parent and contact row with mask 1 and status
// mask 1: kind word 0 shows the action, 1 hides it.
void setActionShown(const Host& host, const ActionNotice& notice, bool shown);

// True when the contact row's network column is this network's (10); false for the
// selection of several contacts (row 0xFFFFFFFF), which is no row to read.
bool isThisNetworksContact(const Host& host, uint32_t row);

// True when the contact row stands for a conference: the mark 0x2000 in its flags column,
// or an identifier that lists members (a ";" no account number has, as in rows an older
// copy made without the mark).
bool isConferenceRow(const Host& host, int32_t row);

// Answers a code-10 notice for action C(n) (n slot-relative, see host/ui_ids.h) by its
// rule: C(6) "Wyślij obrazek" hidden while "imagesOn" is off, C(25) "Wyślij plik" while
// "filesOn" is off, else C(6) shown only for this network's contacts and C(25) only for
// those that are no conference; C(26) "Rozpocznij konferencję" hidden while
// "conferencesOn" is off or for one contact row, and for a selection shown only when every
// selected contact is of this network; C(21), C(27) and C(31) shown only for this
// network's contacts that are no conference. False (nothing sent) for any other action or
// notice code.
bool answerActionShowing(const Host& host, uint32_t n, const ActionNotice& notice);

// Shown when the notice's contact row is of this network (column 1 is 10), else hidden.
void showForNetworkContacts(const Host& host, const ActionNotice& notice);
