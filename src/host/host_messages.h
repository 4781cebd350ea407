// Every host message id, once. One row per id: its name, its number, and how its
// parameters are read (what a log of the traffic shows):
//   NONE    nothing
//   PARAMS  p1 and p2 as numbers, each when not 0
//   P1      p1 as a number, also when 0
//   TEXT    p1 as a text
//   NET_UID p1 a network number, p2 an account number text
//   ROW     p1 a contact row
//   RECORD  a record of its own (the reader knows its layout)
// The list feeds the id enum (host_api.h) and the simulated host's names and decoder.
#pragma once

#define PLOVER_HOST_MESSAGES(X)                                                                    \
    /* Identity and life cycle (host to plug-in). */                                               \
    X(HM_INIT, 20001, PARAMS) /* p1 = HostControl* */                                              \
    X(HM_DEINIT, 20002, PARAMS)                                                                    \
    X(HM_GET_API_LEVEL, 20020, PARAMS)                                                             \
    X(HM_GET_PLUGIN_FLAGS, 20021, PARAMS)                                                          \
    X(HM_PLUGINS_LOADED, 20022, PARAMS)                                                            \
    X(HM_SET_COLUMNS, 21001, PARAMS)                                                               \
    X(HM_UI_PREPARE, 22000, PARAMS)                                                                \
    X(HM_START, 22100, PARAMS)                                                                     \
    X(HM_END, 22101, PARAMS)                                                                       \
    X(HM_ACTION, 22200, PARAMS) /* p1 = ActionNotice* */                                           \
    X(HM_GET_NET, 30010, PARAMS)                                                                   \
    X(HM_GET_NET_FLAGS, 30011, PARAMS)                                                             \
    X(HM_GET_VERSION, 30012, PARAMS)                                                               \
    X(HM_GET_SIGNATURE, 30013, PARAMS)                                                             \
    X(HM_GET_NAME, 30016, PARAMS)                                                                  \
    X(HM_GET_NET_NAME, 30017, PARAMS)                                                              \
    X(HM_GET_NET_SHORT_NAME, 30025, PARAMS)                                                        \
    X(HM_GET_UID_NAME, 30026, PARAMS)                                                              \
    /* Active handler (host to plug-in, after HM_START). */                                        \
    X(HM_GET_STATUS, 30031, PARAMS)                                                                \
    X(HM_GET_STATUS_INFO, 30032, PARAMS)                                                           \
    X(HM_GET_UID, 30033, PARAMS)                                                                   \
    X(HM_CAN_SEND_MESSAGE, 20100, PARAMS) /* p1 = ChatMessage* */                                  \
    X(HM_SEND_MESSAGE, 30100, PARAMS)     /* p1 = ChatMessage* */                                  \
    X(HM_CONTACT_ADDED, 24003, PARAMS)    /* p1 = contact row */                                   \
    X(HM_CONTACT_REMOVED, 24005, PARAMS)  /* p1 = contact row */                                   \
    X(HM_CONNECT, 33000, PARAMS)                                                                   \
    X(HM_DISCONNECT, 33001, PARAMS)                                                                \
    X(HM_AUTO_AWAY, 33002, PARAMS)                                                                 \
    X(HM_AUTO_BACK, 33003, PARAMS)                                                                 \
    X(HM_SET_STATUS, 33005, PARAMS) /* p1 = host status code, p2 = description or null */          \
    X(HM_IS_CONNECTED, 33006, PARAMS)                                                              \
    X(HM_STATUS_FORWARD, 25666, RECORD) /* p1 = StatusForward* (plug-in to plug-in, SendDirect) */ \
    /* Plug-in to host. */                                                                         \
    X(HM_LOG, 1, RECORD)               /* p1 = text, p2 = 256 */                                   \
    X(HM_GET_PROFILE_NAME, 2, NONE)    /* answer: text */                                          \
    X(HM_GET_PROFILE_DIR, 12, NONE)    /* answer: text ending with a backslash */                  \
    X(HM_GET_APP_DIR, 24, NONE)        /* answer: text ending with a path separator */             \
    X(HM_RECONNECT_REQUEST, 30, P1)    /* p1 = 1 ask for a later HM_CONNECT, 0 withdraw */         \
    X(HM_MESSAGE_ADD, 100, RECORD)     /* p1 = ChatMessage*; answer: message number or 0 */        \
    X(HM_MESSAGE_PROCESS, 101, RECORD) /* p1 = MessageSelector* */                                 \
    X(HM_ADD_COLUMN, 1102, RECORD)     /* ColumnDefinition (extended message) */                   \
    X(HM_FIND_CONTACT, 200, NET_UID)   /* p1 = network, p2 = identifier text; answer: row or -1 */ \
    X(HM_CONTACT_COUNT, 201, RECORD)   /* sender 0xFFFFFFFF; answer: number of contact rows */     \
    X(HM_ADD_CONTACT, 230, NET_UID)    /* p1 = network, p2 = identifier text; answer: new row */   \
    X(HM_CONTACT_UPDATED, 232, ROW)    /* p1 = row */                                              \
    X(HM_SET_CONTACT_STATUS, 234, RECORD)  /* ContactStatusMessage (extended message) */           \
    X(HM_OWN_STATUS_CHANGED, 246, RECORD)  /* OwnStatusMessage (extended message) */               \
    X(HM_FIND_PLUGIN_BY_KIND, 247, RECORD) /* p1 = kind (856); answer: plug-in id or 0 */          \
    X(HM_FIND_PLUGIN, 248, RECORD)         /* p1 = signature, p2 = 16; answer: plug-in id or 0 */  \
    X(HM_PLUGIN_WARNING, 250, RECORD)      /* PluginWarning (extended message) */                  \
    X(HM_ADD_GROUP, 301, TEXT)             /* p1 = group name */                                   \
    X(HM_IS_IGNORED, 310, NET_UID)         /* p1 = network, p2 = account number text */            \
    X(HM_IGNORE, 311, NET_UID)             /* p1 = network, p2 = account number text */            \
    X(HM_UNIGNORE, 312, NET_UID)           /* p1 = network, p2 = account number text */            \
    X(HM_ADD_ACTION, 10101, RECORD)        /* p1 = ActionRecord* (or ActionEditRecord*) */         \
    X(HM_RUN_COMMAND, 10103, RECORD) /* p1 = inner host record (HostMessage or WindowRequest) */   \
    X(HM_SET_ACTION, 10108, RECORD)  /* p1 = ActionRecord*, fields chosen by its mask */           \
    X(HM_ADD_ICON, 10109, RECORD)    /* p1 = icon id, p2 = resource number in the module */        \
    X(HM_GET_OWNER_WINDOW, 10117, RECORD) /* p1 = OwnerWindowQuery* or 0; answer: window handle */ \
    X(HM_GET_ICON, 10136, RECORD)         /* p1 = icon id; answer: icon handle */                  \
    X(HM_ASK_QUESTION, 10202, TEXT)       /* p1 = text; answer: non-zero for yes */                \
    X(HM_SHOW_INFO, 10204, TEXT)          /* p1 = text */                                          \
    X(HM_INPUT_DIALOG, 10208, RECORD)     /* p1 = InputDialogRecord*, p2 = 0 */                    \
    X(HM_CONTACT_REFRESH, 12000, ROW)     /* p1 = row */                                           \
    X(HM_CONTACTS_REFRESH, 12001, NONE)                                                            \
    X(HM_SELECTION_COUNT, 12020, NONE) /* answer: number of selected contacts */                   \
    X(HM_SELECTION_ROW, 12021, RECORD) /* p1 = index; answer: row */                               \
    X(HM_HISTORY_ADD, 13004, RECORD)   /* p1 = HistoryRecord* */                                   \
    X(HM_CONTACT_ACTIVITY, 11013, ROW) /* p1 = row */                                              \
    X(HM_NOTIFY, 774201, RECORD)       /* NotifyMessage (extended message) */
