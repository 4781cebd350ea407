/*
 * Describes the plug-in's icons, menus and options page as constant tables and turns them into
 * action definitions for one slot. pluginActions() runs the tables through append(), which
 * resolves each row's numbers for the slot and converts its text for the host. A parent stands
 * before its children in the tables and the output keeps that order. The start status list is the
 * one text built at run time, by startStatusList(), when append() meets its marker.
 */
#include "plugin/ui_definition.h"

#include <iterator>

#include "host/columns.h"
#include "host/host.h"
#include "host/host_api.h"
#include "host/ui_ids.h"

namespace {

// Each pair is an icon id and the resource that supplies it. One resource may serve several ids,
// as 110 does for the first two. The ids do not depend on the slot, and the fixed icons named in
// the tables below have to appear here.
const IconSpec kIcons[] = {
    {0x20A00000, 110}, {0x40A00400, 110}, {0x40A00000, 109}, {0x40A00410, 108}, {0x40A00420, 107},
    {0x40A00220, 114}, {0x40A00430, 115}, {0x40A00F10, 106}, {0x40A20000, 120}, {0x40A00010, 112},
    {0x50A00070, 117}, {0x50A000F0, 116}, {0x21400000, 120}, {0x41400400, 120}, {0x41400000, 119},
    {0x51400010, 118}, {1944001, 127},    {1944002, 128},
};

// Kind words.
enum : uint32_t {
    // These words reach the host unchanged through append(). ENTRY_SUBMENU is ENTRY with the 16 of
    // SUBMENU added.
    PLAIN = 0,
    SUBMENU = 16,
    SEPARATOR = 0x10000,
    INFO = 0x180000,
    FRAME = 0xF0100,
    FRAME_END = 0x100000,
    LABEL = 0x90040,
    CHECK = 0x60000,
    CHECK_INLINE = 0x60040,
    LIST = 0x165000,
    BUTTON = 0xE0000,
    BUTTON_INLINE = 0xE0040,
    EDIT_LINE = 0x80B0020,
    EDIT_LINE_INLINE = 0x80B0040,
    EDIT_PASSWORD = 0x80D0000,
    EDIT_MULTILINE = 0x80C0000,
    ENTRY = 0x1000000,
    ENTRY_SUBMENU = 0x1000010,
};

// Where a number, parent or icon field comes from.
enum Ref { NONE, SLOT, FIXED, COLUMN };

// Each Ref says how resolve() reads the number after it. The helpers below fill this struct by
// position, so a field inserted in the middle would shift their values; add new ones at the end.
struct Row {
    Ref numberRef;
    uint32_t number;
    Ref parentRef;
    uint32_t parent;
    uint32_t kind;
    const char* text;  // UTF-8; "" for none
    Ref iconRef;
    uint32_t icon;
    uint16_t width = 0;
    uint16_t parameter = 0;
    bool edit = false;
    bool tooltip = false;  // text is shown as the field's tooltip
};

// A row with a number of its own, which its action notice will carry. An icon of 0 becomes NONE,
// so no icon is looked up.
constexpr Row entry(uint32_t n, Ref parentRef, uint32_t parent, uint32_t kind, const char* text,
                    uint32_t icon = 0) {
    return {SLOT, n, parentRef, parent, kind, text, icon ? FIXED : NONE, icon};
}
// A row without a number, placed on the main options page. Rows of that sort for another page are
// written out in full, as the parent is fixed here.
constexpr Row item(uint32_t kind, const char* text = "") {
    return {NONE, 0, SLOT, act::OPTIONS, kind, text, NONE, 0};
}
// A control bound to a setting: the icon field carries the configuration column instead of a
// picture, and the column number is resolved for the slot.
constexpr Row control(uint32_t parent, uint32_t kind, const char* text, uint32_t column,
                      uint16_t width = 0) {
    return {NONE, 0, SLOT, parent, kind, text, COLUMN, column, width};
}
// Edit fields share one fixed number, so it is the column in the icon field that tells them apart.
// The edit flag makes Module::onUiPrepare() announce the larger record, which includes the
// parameter; the text is used as a tooltip.
constexpr Row editField(uint32_t parent, uint32_t kind, const char* tooltip, uint32_t column,
                        uint16_t width, uint16_t parameter = 0) {
    return {FIXED,  ActionRecord::NUMBER_EDIT,
            SLOT,   parent,
            kind,   tooltip,
            COLUMN, column,
            width,  parameter,
            true,   true};
}

constexpr const char* kAboutText =
    "<b>Gadu-Gadu 8.x</b><br>Plover 1.0.18.0 – obsługa sieci Gadu-Gadu (protokół w wersji 8) "
    "w komunikatorze Tessera.<br>Autorzy: zespół Plover.";
constexpr const char* kSiteText =
    "Avatar oraz informacje o sobie w katalogu publicznym można zmienić na<br>"
    "https://www.gg.pl";
constexpr const char* kServersText =
    "Adresy IP serwerów Gadu-Gadu, do których będziemy próbować się łączyć<br>jeśli "
    "połączenie z hub-em zawiedzie.";
constexpr const char* kDccText =
    "To IP i port zostanie wysłane kontaktowi przy próbie połączenia.<br/>Jeśli znasz swoje "
    "<u>zewnętrzne</u> IP to wpisz je poniżej.<br/>Jeśli nie jesteś pewien lub połączenie nie "
    "działa pozostaw pole puste.";
// A placeholder recognised by its address, not its letters. A row has to use this constant itself;
// an equal literal typed elsewhere need not match.
constexpr const char* kStartStatusMarker = "\x01startStatusList";

// The top entry hangs in a host group with a fixed number, while the rest refer to it by its slot
// number. Several copies can thus put menus in the same group without mixing up their children.
const Row kStatusMenu[] = {
    entry(act::STATUS_MENU, FIXED, group::STATUS_BUTTONS, SUBMENU, "GG", 0x40A00000),
    entry(act::TRANSFERS, SLOT, act::STATUS_MENU, PLAIN, "Transfery", 0x50A00070),
    entry(act::DESCRIPTION, SLOT, act::STATUS_MENU, PLAIN, "Opis"),
    {NONE, 0, SLOT, act::STATUS_MENU, SEPARATOR, "", NONE, 0},
    entry(act::STATUS_CHAT, SLOT, act::STATUS_MENU, PLAIN, "PoGGadaj ze mną", 0x40A00430),
    entry(act::STATUS_ONLINE, SLOT, act::STATUS_MENU, PLAIN, "Dostępny", 0x40A00400),
    entry(act::STATUS_AWAY, SLOT, act::STATUS_MENU, PLAIN, "Zaraz wracam", 0x40A00410),
    entry(act::STATUS_DND, SLOT, act::STATUS_MENU, PLAIN, "Nie przeszkadzać", 0x40A00220),
    entry(act::STATUS_HIDDEN, SLOT, act::STATUS_MENU, PLAIN, "Ukryty", 0x40A00420),
    entry(act::STATUS_OFFLINE, SLOT, act::STATUS_MENU, PLAIN, "Niedostępny", 0x40A00000),
};

// Frames are opened and closed by separate rows and a label is a row ahead of its field, so moving
// a row means moving those that belong with it.
const Row kOptions[] = {
    entry(act::OPTIONS, FIXED, group::OPTIONS_TREE, SUBMENU, "Gadu-Gadu", 0x20A00000),
    item(INFO, kAboutText),
    item(FRAME, "Konto"),
    item(LABEL, "Numer GG:"),
    editField(act::OPTIONS, EDIT_LINE, "Twój numer GG", col::LOGIN, 110),
    item(LABEL, "Hasło:"),
    editField(act::OPTIONS, EDIT_PASSWORD, "Hasło do Twojego numeru", col::PASS, 110, 21),
    item(FRAME_END),
    item(FRAME, "Ustawienia"),
    control(act::OPTIONS, CHECK, "Mój status widoczny tylko u znajomych z mojej listy",
            col::FRIENDS_ONLY),
    item(LABEL, "Obsługuj:"),
    control(act::OPTIONS, CHECK_INLINE, "obrazki", col::IMAGES_ON),
    control(act::OPTIONS, CHECK_INLINE, "przesyłanie plików", col::FILES_ON),
    control(act::OPTIONS, CHECK, "konferencje", col::CONFERENCES_ON),
    control(act::OPTIONS, CHECK, "Nie łącz ponownie jeśli serwer przerwie połączenie",
            col::DONT_CONNECT_IF_SERVER_DISCONNECTS),
    item(LABEL, "Status startowy:"),
    control(act::OPTIONS, LIST, kStartStatusMarker, col::START_STATUS, 150),
    item(FRAME_END),
    item(FRAME, "Serwery"),
    item(INFO, kServersText),
    editField(act::OPTIONS, EDIT_MULTILINE, "Adres IP serwera do którego się łączy", col::SERVER,
              0),
    item(FRAME_END),
    item(FRAME, "Konto"),
    entry(act::ACCOUNT_REGISTER, SLOT, act::OPTIONS, BUTTON_INLINE, "Załóż nowe"),
    entry(act::ACCOUNT_REMIND, SLOT, act::OPTIONS, BUTTON_INLINE, "Przypomnij hasło"),
    entry(act::ACCOUNT_CHANGE_PASSWORD, SLOT, act::OPTIONS, BUTTON, "Zmień hasło"),
    item(INFO, kSiteText),
    item(FRAME_END),
    entry(act::FILES_OPTIONS, SLOT, act::OPTIONS, SUBMENU, "Pliki", 0x50A00070),
    {NONE, 0, SLOT, act::FILES_OPTIONS, FRAME, "Połączenie", NONE, 0},
    {NONE, 0, SLOT, act::FILES_OPTIONS, INFO, kDccText, NONE, 0},
    editField(act::FILES_OPTIONS, EDIT_LINE_INLINE, "IP", col::DCC_IP, 110),
    editField(act::FILES_OPTIONS, EDIT_LINE, "Port", col::DCC_START_PORT, 50),
    item(FRAME_END),
};

// Import and export are submenus inside the menu: their children name them as parent, not
// MAIN_MENU.
const Row kMainMenu[] = {
    entry(act::MAIN_MENU, FIXED, group::MAIN_MENU, SUBMENU, "GG", 0x20A00000),
    entry(act::SEARCH, SLOT, act::MAIN_MENU, PLAIN, "Szukaj znajomego"),
    entry(act::IMPORT, SLOT, act::MAIN_MENU, SUBMENU, "Import"),
    entry(act::IMPORT_FILE, SLOT, act::IMPORT, PLAIN, "Z pliku"),
    entry(act::IMPORT_SERVER, SLOT, act::IMPORT, PLAIN, "Z serwera"),
    entry(act::EXPORT, SLOT, act::MAIN_MENU, SUBMENU, "Eksport"),
    entry(act::EXPORT_FILE, SLOT, act::EXPORT, PLAIN, "Do pliku"),
    entry(act::EXPORT_SERVER, SLOT, act::EXPORT, PLAIN, "Na serwer"),
    entry(act::DELETE_SERVER_LIST, SLOT, act::EXPORT, PLAIN, "Usuń listę z serwera"),
    entry(act::AVATARS, SLOT, act::MAIN_MENU, PLAIN, "Pobierz avatary"),
};

// Registered by the copy in slot 0 only.
const Row kWindowAndContactMenu[] = {
    entry(act::SEND_IMAGE, FIXED, group::MESSAGE_TOOLBAR, ENTRY_SUBMENU, "Wyślij obrazek",
          0x50A000F0),
    entry(act::IMAGE_FROM_FILE, SLOT, act::SEND_IMAGE, ENTRY, "Z pliku"),
    entry(act::SCREENSHOT, SLOT, act::SEND_IMAGE, ENTRY, "Zrzut ekranu"),
    entry(act::SCREENSHOT_PART, SLOT, act::SEND_IMAGE, ENTRY, "Fragment zrzutu ekranu"),
    entry(act::SEND_FILE, FIXED, group::MESSAGE_TOOLBAR, ENTRY, "Wyślij plik", 0x50A00070),
    entry(act::START_CONFERENCE, FIXED, group::CONTACT_MENU, ENTRY, "Rozpocznij konferencję",
          0x21400000),
    entry(act::PUBLIC_DIRECTORY, FIXED, group::CONTACT_MENU, ENTRY, "Katalog publiczny"),
    entry(act::AVATAR_UPDATE, FIXED, group::CONTACT_MENU, ENTRY, "Aktualizuj avatar"),
    entry(act::HIDE_STATUS, FIXED, group::CONTACT_MENU, ENTRY, "Ukryj status przed nim"),
};

// For the "obrazki" check box the number is NONE and gives 0, the parent OPTIONS and the column
// IMAGES_ON both go through slotNumber(), and a host group marked FIXED would come back unchanged.
// With NONE the stored value is ignored.
uint32_t resolve(Ref ref, uint32_t value, uint32_t slot) {
    switch (ref) {
        case SLOT:
        case COLUMN:
            return slotNumber(slot, value);
        case FIXED:
            return value;
        case NONE:
            break;
    }
    return 0;
}

void append(std::vector<ActionDefinition>& out, std::span<const Row> rows, uint32_t slot) {
    for (const Row& row : rows) {
        ActionDefinition action;
        action.number = resolve(row.numberRef, row.number, slot);
        action.parent = resolve(row.parentRef, row.parent, slot);
        action.kind = row.kind;
        action.icon = resolve(row.iconRef, row.icon, slot);
        action.width = row.width;
        action.parameter = row.parameter;
        action.edit = row.edit;
        // Compares pointers, which is enough because the row holds the marker constant. This text
        // skips toHost() here, as startStatusList() has already converted its labels.
        if (row.text == kStartStatusMarker) {
            action.text = startStatusList();
        } else if (row.tooltip) {
            // The prefix marks the text as a tooltip for the host; it is plain ASCII and only the
            // words after it need converting.
            action.text = "\x1Atip=" + toHost(row.text);
        } else {
            action.text = toHost(row.text);
        }
        out.push_back(std::move(action));
    }
}

}  // namespace

std::span<const IconSpec> pluginIcons() {
    return {kIcons, std::size(kIcons)};
}

// Builds one string out of label, \x03 and decimal icon number per item, with line feeds between
// items. It begins with "Ostatni", \x03, 116, a line feed, then "PoGGadaj ze mną", \x03 and
// 1084228656, which is 0x40A00430.
std::string startStatusList() {
    struct Item {
        const char* label;
        uint32_t icon;
    };
    static const Item items[] = {
        {"Ostatni", 116},
        {"PoGGadaj ze mną", 0x40A00430},
        {"Dostępny", 0x40A00400},
        {"Zaraz wracam", 0x40A00410},
        {"Nie przeszkadzać", 0x40A00220},
        {"Ukryty", 0x40A00420},
    };
    std::string list;
    for (const Item& i : items) {
        // The separator goes in front of every item but the first, so the list has no empty line
        // at its end.
        if (!list.empty()) list += '\n';
        list += toHost(i.label) + '\x03' + std::to_string(i.icon);
    }
    // Closes the items and introduces the tooltip. The tip is written without Polish letters and
    // is therefore appended unconverted; accented text would have to pass through toHost().
    list += "\x04\x1A";
    list +=
        "tipRich=Status ustawiany na starcie, dziala tylko po zaznaczeniu opcji automatycznego "
        "ustawiania statusu!";
    return list;
}

std::vector<ActionDefinition> pluginActions(uint32_t slot) {
    std::vector<ActionDefinition> actions;
    append(actions, kStatusMenu, slot);
    append(actions, kOptions, slot);
    append(actions, kMainMenu, slot);
    // A copy in slot 1 returns just the first three tables. The entries left out carry slot 0
    // numbers, and the range check in Module::onAction() makes the other copies ignore their
    // notices.
    if (slot == 0) append(actions, kWindowAndContactMenu, slot);
    return actions;
}
