// The image actions of the message window: "Wyślij obrazek" shown only where it applies,
// and its three entries, "Z pliku" (an open-file dialog), "Zrzut ekranu" (the whole
// screen) and "Fragment zrzutu ekranu" (the selection window). Each queues an image send
// request for the contact of the notice (the host hands it back to the image send).
#pragma once

#include <cstdint>
#include <functional>

#include "messaging/screenshot.h"
#include "platform/screen.h"
#include "session/feature.h"

class ImageActionsManager : public Feature {
  public:
    // `screen` (default: the installed one at each use) and `now` (seconds since 1970) are
    // the screenshots' (tests set them).
    explicit ImageActionsManager(CopyContext& copy, plover::platform::Screen* screen = nullptr,
                                 std::function<int64_t()> now = {})
        : copy_(copy), screen_(screen), now_(std::move(now)) {}

    void declare(FeatureRoutes& routes) override;

  private:
    Screenshot screenshot() const;

    CopyContext& copy_;
    plover::platform::Screen* const screen_;
    std::function<int64_t()> now_;
};
