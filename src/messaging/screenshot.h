// Screenshots sent as inline images: the whole screen, or a rectangle the user drags on
// the selection window, written as a PNG file into the profile's image cache and queued
// as an image send request (the host hands it back to the image send).
//
// Everything here runs on the host's user-interface thread, which also runs the selection
// window's messages. Debug lines go to the host log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/screen.h"

class Host;

// The longest screenshot file name; longer names are cut.
constexpr size_t kScreenshotNameLimit = 254;
// Names tried for screenshots of one second; the last one is replaced when all are taken.
constexpr unsigned kScreenshotNameAttempts = 1000;

class Screenshot {
  public:
    // `now` answers the time in seconds since 1970 (default: the system clock).
    explicit Screenshot(const Host& host,
                        plover::platform::Screen& screen = plover::platform::screen(),
                        std::function<int64_t()> now = {});

    // A new screenshot of the whole screen: its file name, "" on failure.
    std::string full() const;
    // The rectangle between two corners in any order (screen pixels): its file name, ""
    // on failure. A negative coordinate takes the whole screen; a rectangle reaching past
    // the screen is cut to it; an empty one writes no file and answers "".
    std::string partial(int x1, int y1, int x2, int y2) const;
    // Opens the selection window for the recipient (the account number as text). When the
    // user releases the button the rectangle is captured and queued as an image for the
    // recipient. False when the screen could not be read.
    bool createWnd(const std::string& recipient) const;

    // profile folder + "imgcache\\screenshot" + now + ".png", at most 254 characters.
    std::string fileName() const;
    // The name a new screenshot is written under: fileName(), or while a file of that
    // name exists the same with "_2", "_3" and so on before ".png".
    std::string newFileName() const;

  private:
    std::string fileName(const std::string& time, unsigned attempt) const;

    const Host& host_;
    plover::platform::Screen& screen_;
    std::function<int64_t()> now_;
};

// Writes width x height pixels (rows top to bottom, each pixel red, green, blue, no
// padding) as an 8-bit RGB PNG file `name` (a host path), with the strongest compression.
// An empty picture (no width or height) is refused before any file is opened. When the
// file cannot be opened
// the image cache folder is created and the open tried once more. Every failure is
// logged with its own line; true on success.
bool write_png_file(const Host& host, const std::string& name, int width, int height,
                    const uint8_t* rgb);
