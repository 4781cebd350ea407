// What the plug-in registers on HM_UI_PREPARE: its icons, then its actions (status menu,
// options page, main menu and, in slot 0 only, the message-window and contact-menu
// entries), in registration order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct IconSpec {
    uint32_t id;
    uint32_t resource;  // icon resource number in the plug-in module
};

// The eighteen icons in registration order.
std::span<const IconSpec> pluginIcons();

// One action as sent with HM_ADD_ACTION, numbers resolved for a slot.
struct ActionDefinition {
    uint32_t number = 0;  // 0 for entries without one; ActionRecord::NUMBER_EDIT for edits
    uint32_t parent = 0;
    uint32_t kind = 0;
    std::string text;   // CP1250
    uint32_t icon = 0;  // icon id, or the column an option control shows and edits
    uint16_t width = 0;
    uint16_t parameter = 0;  // edit fields: 21 for the password field
    bool edit = false;       // sent with the longer edit record
};

std::vector<ActionDefinition> pluginActions(uint32_t slot);

// The start-status list of the options page, CP1250 (its position is "startStatus").
std::string startStatusList();
