// Action numbers (n of C(n) = Host::column(n)), host groups and icon ids of the plug-in's
// user interface.
#pragma once

#include <cstdint>

namespace act {
enum : uint32_t {
    STATUS_MENU = 1,
    OPTIONS = 2,
    FILES_OPTIONS = 4,
    MAIN_MENU = 5,
    SEND_IMAGE = 6,
    IMPORT = 7,
    EXPORT = 8,
    STATUS_CHAT = 9,
    STATUS_ONLINE = 10,
    STATUS_AWAY = 11,
    STATUS_DND = 12,
    STATUS_HIDDEN = 13,
    STATUS_OFFLINE = 14,
    DESCRIPTION = 15,
    IMPORT_SERVER = 16,
    IMPORT_FILE = 17,
    EXPORT_SERVER = 18,
    EXPORT_FILE = 19,
    SEARCH = 20,
    PUBLIC_DIRECTORY = 21,
    IMAGE_FROM_FILE = 22,
    SCREENSHOT = 23,
    SCREENSHOT_PART = 24,
    SEND_FILE = 25,
    START_CONFERENCE = 26,
    HIDE_STATUS = 27,
    TRANSFERS = 28,
    DELETE_SERVER_LIST = 29,
    AVATARS = 30,
    AVATAR_UPDATE = 31,
    ACCOUNT_REGISTER = 32,
    ACCOUNT_REMIND = 33,
    ACCOUNT_CHANGE_PASSWORD = 34,
};
}  // namespace act

// Host groups that receive top-level actions.
namespace group {
enum : uint32_t {
    STATUS_BUTTONS = 50,
    OPTIONS_TREE = 43,
    MAIN_MENU = 12,
    MESSAGE_TOOLBAR = 200,
    CONTACT_MENU = 30,
};
}  // namespace group

// Icon id: (kind << 28) | (network << 20) | (code << 4).
constexpr uint32_t statusIcon(uint32_t code) {
    return 0x40A00000 | (code << 4);
}
constexpr uint32_t statusButtonIcon(uint32_t code) {
    return 0x20A00000 | (code << 4);
}

namespace icon {
enum : uint32_t {
    BUTTON = 0x20A00000,
    OFFLINE = 0x40A00000,
    TRANSFERS = 0x50A00070,
    IMAGE = 0x50A000F0,
    CONFERENCE = 0x21400000,
    TOOLBAR_CLEAR = 1944001,   // fixed in every slot
    TOOLBAR_CANCEL = 1944002,  // fixed in every slot
};
}  // namespace icon
