/*
 * Connects menu entries to the description dialog and to web pages. declare registers one callback
 * per action number, and the work starts only on a notice whose code is CODE_USED. The page
 * callbacks join a host from hosts_ with a path and pass the address to open. The callbacks
 * capture this, so the manager has to outlive the routes that hold them.
 */
#include "plugin/user_actions.h"

#include <cstdlib>

#include "codecs/codecs.h"
#include "host/action_visibility.h"
#include "host/ui_ids.h"
#include "platform/ui.h"
#include "session/connection.h"
#include "session/status.h"

void UserActionsManager::open(const std::string& url) const {
    plover::platform::ui().openUrl(url);
}

void UserActionsManager::askForDescription(Connection& connection) {
    const Host& host = copy_.host();
    const std::string title = toHost("Opis");
    const std::string prompt = toHost("Ustaw nowy opis:");
    const std::string current = connection.state().description();
    InputDialogRecord dialog;
    dialog.title = title.c_str();
    dialog.prompt = prompt.c_str();
    // The record stores bare pointers, so title, prompt and current must stay alive until the send
    // returns.
    dialog.text = current.c_str();
    dialog.name = "gg_desc";
    dialog.maxLength = 255;
    host.send(HM_INPUT_DIALOG, reinterpret_cast<HostParam>(&dialog), 0);
    // The host may have replaced the text with the user's; copied before it is changed.
    // A host that hands back no text clears the description as a null one does.
    const std::string answer = dialog.text ? dialog.text : "";
    setDescription(connection, dialog.text ? answer.c_str() : nullptr);
}

void UserActionsManager::declare(FeatureRoutes& routes) {
    routes.action(act::DESCRIPTION, [this](Connection* c, const ActionNotice& notice) {
        // The connection may be null, and then using the entry does nothing.
        if (notice.code == ActionNotice::CODE_USED && c) askForDescription(*c);
    });
    routes.action(act::SEARCH, [this](Connection*, const ActionNotice& notice) {
        if (notice.code == ActionNotice::CODE_USED) open(hosts_.directory + "/ngg/");
    });
    routes.action(act::PUBLIC_DIRECTORY, [this](Connection*, const ActionNotice& notice) {
        const Host& host = copy_.host();
        // This runs before the code test because notices other than a use must reach it too; a
        // true result ends the handling here.
        if (answerActionShowing(host, act::PUBLIC_DIRECTORY, notice)) return;
        if (notice.code != ActionNotice::CODE_USED) return;
        // The number goes into the address encoded, whatever the contact row holds.
        const std::string uid = host.contactUid(static_cast<int32_t>(notice.contact));
        // A uid of "12&3" is encoded as "12%263", so it cannot add a parameter of its own to the
        // query. On a null result no page is opened.
        char* encoded = gg_urlencode(uid.c_str());
        if (!encoded) return;
        open(hosts_.directory + "/ngg/?all=" + encoded);
        std::free(encoded);
    });
    static constexpr std::pair<uint32_t, const char*> kAccountPages[] = {
        {act::ACCOUNT_REGISTER, "/account/register"},
        {act::ACCOUNT_REMIND, "/account/remindpass"},
        {act::ACCOUNT_CHANGE_PASSWORD, "/account/changepass"},
    };
    for (const auto& [n, path] : kAccountPages) {
        // The init capture copies the pointer, not the text. That is enough, since the paths are
        // string literals that outlive the loop and the callback.
        routes.action(n, [this, path = path](Connection*, const ActionNotice& notice) {
            if (notice.code == ActionNotice::CODE_USED) open(hosts_.account + path);
        });
    }
}
