#include "messaging/screenshot.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

#include "host/host.h"
#include "messaging/send_request.h"
#include "platform/files.h"

namespace {

// The profile folder as the host gives it, ending with a backslash; "" without a host.
std::string profileFolder(const Host& host) {
    const auto* text = reinterpret_cast<const char*>(host.send(HM_GET_PROFILE_DIR));
    return text ? text : "";
}

enum class PngStep { Done, CreateWrite, CreateInfo, InitIo, Header, Bytes, End };

// libpng requires that an error handler does not return; the jump lands in the setjmp branch of
// writePng().
void pngError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
// Without a handler libpng would print its warnings to stderr; here they are dropped.
void pngWarning(png_structp, png_const_charp) {}

// The libpng part of the write. libpng reports errors by a long jump back into this
// function, so it holds nothing that needs a destructor; `step` names what was under way.
PngStep writePng(FILE* file, int width, int height, png_bytep* rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    if (!png) return PngStep::CreateWrite;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return PngStep::CreateInfo;
    }
    volatile PngStep step = PngStep::InitIo;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return step;
    }
    png_init_io(png, file);
    // The strongest compression: a screenshot must fit the size a recipient takes.
    png_set_compression_level(png, Z_BEST_COMPRESSION);
    step = PngStep::Header;
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    step = PngStep::Bytes;
    png_write_image(png, rows);
    step = PngStep::End;
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return PngStep::Done;
}

const char* pngFailure(PngStep step) {
    switch (step) {
        case PngStep::CreateWrite:
            return "[write_png_file] png_create_write_struct failed";
        case PngStep::CreateInfo:
            return "[write_png_file] png_create_info_struct failed";
        case PngStep::InitIo:
            return "[write_png_file] Error during init_io";
        case PngStep::Header:
            return "[write_png_file] Error during writing header";
        case PngStep::Bytes:
            return "[write_png_file] Error during writing bytes";
        case PngStep::End:
            return "[write_png_file] Error during end of write";
        case PngStep::Done:
            break;
    }
    return "";
}

}  // namespace

bool write_png_file(const Host& host, const std::string& name, int width, int height,
                    const uint8_t* rgb) {
    // The PNG format holds no empty picture: refused before the file is opened, so a file
    // of that name is left as it was.
    if (width <= 0 || height <= 0) {
        host.log("%s", pngFailure(PngStep::Header));
        return false;
    }
    FILE* file = std::fopen(plover::platform::nativePath(name).c_str(), "wb");
    if (!file) {
        plover::platform::makeDirectory(
            plover::platform::nativePath(profileFolder(host) + "\\imgcache"));
        file = std::fopen(plover::platform::nativePath(name).c_str(), "wb");
    }
    if (!file) {
        host.log(
            "[write_png_file] File %s could not be opened for writing (check if you have "
            "imgcache dir in your profile dir)",
            name.c_str());
        return false;
    }
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    for (int r = 0; r < height; ++r) {
        rows[static_cast<size_t>(r)] =
            const_cast<png_bytep>(rgb + static_cast<size_t>(r) * static_cast<size_t>(width) * 3);
    }
    const PngStep result = writePng(file, width, height, rows.data());
    std::fclose(file);
    if (result != PngStep::Done) {
        host.log("%s", pngFailure(result));
        return false;
    }
    return true;
}

Screenshot::Screenshot(const Host& host, plover::platform::Screen& screen,
                       std::function<int64_t()> now)
    : host_(host), screen_(screen), now_(std::move(now)) {
    // Calling an empty std::function throws, so a missing time source is replaced here.
    if (!now_) now_ = [] { return static_cast<int64_t>(std::time(nullptr)); };
}

std::string Screenshot::fileName() const {
    return fileName(std::to_string(now_()), 1);
}

std::string Screenshot::fileName(const std::string& time, unsigned attempt) const {
    std::string name = profileFolder(host_) + "imgcache\\screenshot" + time +
                       (attempt > 1 ? "_" + std::to_string(attempt) : std::string()) + ".png";
    if (name.size() > kScreenshotNameLimit) name.resize(kScreenshotNameLimit);
    return name;
}

std::string Screenshot::newFileName() const {
    // The time has a resolution of one second: a screenshot taken in the same second as
    // an earlier one gets the next free number instead of replacing it.
    const std::string time = std::to_string(now_());
    std::string name;
    for (unsigned attempt = 1; attempt <= kScreenshotNameAttempts; ++attempt) {
        name = fileName(time, attempt);
        if (!plover::platform::fileExists(plover::platform::nativePath(name))) break;
    }
    return name;
}

std::string Screenshot::full() const {
    const auto size = screen_.size();
    host_.log("Screenshot::full() %d %d", size.width, size.height);
    return partial(0, 0, size.width, size.height);
}

std::string Screenshot::partial(int x1, int y1, int x2, int y2) const {
    if (x1 < 0 || y1 < 0 || x2 < 0 || y2 < 0) return full();
    int left = std::min(x1, x2), right = std::max(x1, x2);
    int top = std::min(y1, y2), bottom = std::max(y1, y2);

    host_.log("Screenshot::partial() CreateDIBSection");
    plover::platform::ScreenBitmap bitmap;
    if (!screen_.capture(bitmap)) return "";
    // A rectangle reaching past the screen is cut to it: the copy holds no more.
    left = std::min(left, bitmap.width);
    right = std::min(right, bitmap.width);
    top = std::min(top, bitmap.height);
    bottom = std::min(bottom, bitmap.height);

    host_.log("Screenshot::partial() fnamebuilder");
    std::string name = newFileName();
    host_.log("Screenshot::partial() %s", name.c_str());

    const int width = right - left, height = bottom - top;
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    uint8_t* out = pixels.data();
    for (int r = 0; r < height; ++r) {
        // The bitmap is bottom-up.
        const uint8_t* in = bitmap.bits.data() +
                            bitmap.rowBytes() * static_cast<size_t>(bitmap.height - 1 - top - r) +
                            static_cast<size_t>(left) * 3;
        for (int c = 0; c < width; ++c, in += 3, out += 3) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
    }
    host_.log("Screenshot::partial() bits_ok");
    if (write_png_file(host_, name, width, height, pixels.data())) {
        host_.log("Screenshot::partial() saved png");
    } else {
        name.clear();
    }
    return name;
}

bool Screenshot::createWnd(const std::string& recipient) const {
    host_.log("Screenshot::createWnd");
    // The window outlives this call: its handlers keep the Host by pointer and a copy of
    // this screenshot's settings.
    const Host* host = &host_;
    const Screenshot shot = *this;
    plover::platform::SelectionHandler handler;
    handler.log = [host](const std::string& line) { host->log("%s", line.c_str()); };
    handler.released = [shot, host](int x1, int y1, int x2, int y2, const std::string& cnt) {
        const std::string name = shot.partial(x1, y1, x2, y2);
        if (name.empty()) return;
        // An account number as a number; a conference's identifier whole, since it lists
        // every member.
        const std::string to =
            cnt.find(';') == std::string::npos ? std::to_string(parseAccountNumber(cnt)) : cnt;
        queueSendRequest(*host, ChatMessage::TYPE_IMAGE, to, name);
    };
    return screen_.openSelection(recipient, std::move(handler));
}
