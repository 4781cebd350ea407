/*
 * Registers handlers for four image actions with the feature routes. One answers whether the
 * parent entry shows; the others act on the notice's contact. The file and full-screen handlers
 * obtain a path and queue an image request, while the part handler passes the contact to a
 * selection window.
 */
#include "messaging/image_actions.h"

#include <optional>
#include <string>

#include "host/action_visibility.h"
#include "host/ui_ids.h"
#include "messaging/screenshot.h"
#include "messaging/send_request.h"
#include "platform/ui.h"

Screenshot ImageActionsManager::screenshot() const {
    return Screenshot(copy_.host(), screen_ ? *screen_ : plover::platform::screen(), now_);
}

void ImageActionsManager::declare(FeatureRoutes& routes) {
    // Each handler captures this, so the manager must outlive the routes that hold it.
    routes.action(act::SEND_IMAGE, [this](Connection*, const ActionNotice& notice) {
        answerActionShowing(copy_.host(), act::SEND_IMAGE, notice);
    });
    routes.action(act::IMAGE_FROM_FILE, [this](Connection*, const ActionNotice& notice) {
        // Other notice codes reach this handler too; without the check they would open the dialog.
        if (notice.code != ActionNotice::CODE_USED) return;
        const Host& host = copy_.host();
        plover::platform::FileDialogRequest request;
        request.title = "Obrazek do wysłania";
        request.filterName = "Obrazki";
        request.filterPattern = "*.jpg;*.jpeg;*.gif;*.png;*.bmp";
        request.owner = reinterpret_cast<void*>(host.send(HM_GET_OWNER_WINDOW, 0));
        const std::optional<std::string> path = plover::platform::ui().fileDialog(request);
        if (!path) return;
        // The dialog's path is UTF-8 and the host reads CP1250, hence toHost; the screenshot
        // handler passes its name unconverted.
        queueSendRequest(host, ChatMessage::TYPE_IMAGE,
                         host.contactText(static_cast<int32_t>(notice.contact), 0), toHost(*path));
    });
    routes.action(act::SCREENSHOT, [this](Connection*, const ActionNotice& notice) {
        if (notice.code != ActionNotice::CODE_USED) return;
        const Host& host = copy_.host();
        const std::string name = screenshot().full();
        // A failed capture has been logged; there is no file to send.
        if (name.empty()) return;
        queueSendRequest(host, ChatMessage::TYPE_IMAGE,
                         host.contactText(static_cast<int32_t>(notice.contact), 0), name);
    });
    routes.action(act::SCREENSHOT_PART, [this](Connection*, const ActionNotice& notice) {
        if (notice.code != ActionNotice::CODE_USED) return;
        const Host& host = copy_.host();
        // Nothing is queued here, so createWnd needs the contact text up front.
        screenshot().createWnd(host.contactText(static_cast<int32_t>(notice.contact), 0));
    });
}
