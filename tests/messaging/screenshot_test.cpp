// Screenshots: the PNG writer, the cut of the rectangle out of the bottom-up screen copy,
// the file name, the selection window's send, and the capture of a real X server.
#include "messaging/screenshot.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/files.h"
#include "sim/host/sim_host.h"
#include "x_paint.h"
#include "xvfb_fixture.h"

using plover::platform::ScriptedScreen;
using plover::sim::LogEntry;
using plover::sim::SimHost;

namespace {

// A simulated host with an inert plug-in copy whose HostControl the test uses directly.
struct TestHost {
    // Declared before host, so it outlives it on destruction; host keeps working through the
    // control that this simulator's inert copy supplies.
    SimHost sim;
    Host host;

    TestHost() {
        host.setControl(sim.startInertCopy());
        // Drops what the start-up logged, so a test can compare the whole log with just the lines
        // it caused.
        sim.clearLog();
    }
    // The text mixes slashes and ends in a backslash. Expected names must be built from exactly
    // this spelling, and go through nativePath before the disk is touched.
    std::string profile() const { return sim.rootFolder() + "/profiles/default\\"; }
    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        for (const LogEntry& e : sim.log()) {
            if (e.name == "HM_LOG") lines.push_back(e.text("text"));
        }
        return lines;
    }
    // Filters by direction as well as name, so a message of the same name travelling from the host
    // to the plug-in is not counted.
    std::vector<LogEntry> sent(const std::string& name) const {
        std::vector<LogEntry> found;
        for (const LogEntry& e : sim.log()) {
            if (e.name == name && e.direction == LogEntry::Direction::ToHost) found.push_back(e);
        }
        return found;
    }
};

struct Png {
    bool ok = false;
    int width = 0, height = 0, depth = 0, colorType = -1, interlace = -1;
    std::vector<uint8_t> rgb;
    uint32_t pixel(int x, int y) const {
        // Rows lie top to bottom with 3 bytes a pixel and no padding: at width 13, pixel (2, 1)
        // starts at byte (13 + 2) * 3 = 45. The result is packed like pattern(), so the two
        // compare directly.
        const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
};

// A missing, short or undecodable file comes back with ok false instead of failing the test here;
// callers have to check ok before they use pixel().
Png readPng(const std::string& hostPath) {
    Png result;
    FILE* file = std::fopen(plover::platform::nativePath(hostPath).c_str(), "rb");
    if (!file) return result;
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    std::fclose(file);
    // The header chunk comes first: signature, length, "IHDR", width, height, depth,
    // colour type, compression, filter, interlace.
    if (bytes.size() < 33 || png_sig_cmp(bytes.data(), 0, 8) != 0) return result;
    // Depth, colour type and interlace are taken from the raw bytes because the decoding below
    // converts to 8-bit RGB whatever the file holds. After 8 signature, 4 length and 4 type bytes,
    // width sits at 16 and height at 20, which puts the depth at 24.
    result.depth = bytes[24];
    result.colorType = bytes[25];
    result.interlace = bytes[28];
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return result;
    // Has to come after the begin call, which fills in the file's own format, and before
    // PNG_IMAGE_SIZE, which computes the buffer from it.
    image.format = PNG_FORMAT_RGB;
    result.width = static_cast<int>(image.width);
    result.height = static_cast<int>(image.height);
    result.rgb.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows, as pixel() expects. On failure a fresh Png is
    // returned, so no half-decoded picture gets out.
    if (!png_image_finish_read(&image, nullptr, result.rgb.data(), 0, nullptr)) return Png{};
    result.ok = result.depth == 8 && result.colorType == PNG_COLOR_TYPE_RGB;
    return result;
}

// Different in every pixel's neighbourhood, so a skewed or mirrored copy cannot match.
uint32_t pattern(int x, int y) {
    // Red follows the column, green the row and blue mixes both: (2, 1) gives 74, 11 and 3, so
    // 0x4A0B03. The values repeat every 256 pixels in each direction.
    return uint32_t(x * 37 & 0xFF) << 16 | uint32_t(y * 11 & 0xFF) << 8 | uint32_t((x ^ y) & 0xFF);
}

// The file holds exactly the rectangle (left, top, width, height) of the pattern.
void expectRectangle(const std::string& name, int left, int top, int width, int height) {
    // A failed ASSERT leaves only this helper; the calling test carries on with its next
    // statement.
    ASSERT_FALSE(name.empty());
    const Png png = readPng(name);
    ASSERT_TRUE(png.ok) << name;
    EXPECT_EQ(png.interlace, PNG_INTERLACE_NONE);
    ASSERT_EQ(png.width, width);
    ASSERT_EQ(png.height, height);
    int wrong = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The counter moves only on a mismatch, so each wrong pixel is counted but just the
            // first five are printed. The check after the loops then shows the total.
            if (png.pixel(x, y) != pattern(left + x, top + y) && wrong++ < 5) {
                ADD_FAILURE() << "pixel " << x << "," << y << " of " << name;
            }
        }
    }
    EXPECT_EQ(wrong, 0);
}

// A fixed clock makes the file names predictable, since the seconds become part of them.
constexpr int64_t kNow = 1700000000;

struct ScreenshotTest : ::testing::Test {
    TestHost t;
    ScriptedScreen screen;
    int64_t now = kNow;
    // Declared last because it refers to the host, the screen and, through the lambda, the clock;
    // they must exist before it and outlive it. The lambda reads now at each call, so changing the
    // field changes the time of the next screenshot.
    Screenshot shot{t.host, screen, [this] { return now; }};

    // 13 x 7: a width that is not a multiple of 4, so the copy's rows carry padding.
    ScreenshotTest() { screen.setPicture(13, 7, pattern); }
};

TEST_F(ScreenshotTest, FullScreenIsWrittenPixelForPixelWithItsDebugLines) {
    // The folder must be absent at the start, or its presence later would not prove that the
    // writer made it.
    ASSERT_FALSE(
        plover::platform::isDirectory(plover::platform::nativePath(t.profile() + "imgcache")));
    const std::string name = shot.full();
    EXPECT_EQ(name, t.profile() + "imgcache\\screenshot1700000000.png");
    // The missing image cache was created by the writer.
    expectRectangle(name, 0, 0, 13, 7);
    // The whole log is compared, so an added, missing or reordered line fails the test too.
    const std::vector<std::string> expected = {
        "Screenshot::full() 13 7",
        "Screenshot::partial() CreateDIBSection",
        "Screenshot::partial() fnamebuilder",
        "Screenshot::partial() " + name,
        "Screenshot::partial() bits_ok",
        "Screenshot::partial() saved png",
    };
    EXPECT_EQ(t.logLines(), expected);
}

TEST_F(ScreenshotTest, RectangleIsCutInAnyCornerOrderAndClampedToTheScreen) {
    struct Case {
        const char* what;
        int x1, y1, x2, y2;
        int left, top, width, height;
    };
    // The right and bottom edges are exclusive: corners (2, 1) and (9, 5) give 9 - 2 = 7 by 5 - 1
    // = 4. Corners past the edge are pulled back to 13 and 7, so (5, 3) to (100, 50) leaves 8 x 4,
    // while (20, 20) to (30, 30) shrinks to nothing.
    const Case cases[] = {
        {"top-left to bottom-right", 2, 1, 9, 5, 2, 1, 7, 4},
        {"bottom-right to top-left", 9, 5, 2, 1, 2, 1, 7, 4},
        {"top-right to bottom-left", 9, 1, 2, 5, 2, 1, 7, 4},
        {"reaching past the right and bottom", 5, 3, 100, 50, 5, 3, 8, 4},
        {"wholly past the screen's corner", 20, 20, 30, 30, 13, 7, 0, 0},
        {"the whole screen by its corners", 0, 0, 13, 7, 0, 0, 13, 7},
        {"a negative corner takes the whole screen", -1, 2, 3, 4, 0, 0, 13, 7},
        {"one pixel", 12, 6, 13, 7, 12, 6, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new second for each case keeps the names apart without the numbered suffix used within
        // one second.
        ++now;
        const std::string name = shot.partial(c.x1, c.y1, c.x2, c.y2);
        if (c.width == 0) {
            EXPECT_EQ(name, "");
        } else {
            expectRectangle(name, c.left, c.top, c.width, c.height);
        }
    }
}

TEST_F(ScreenshotTest, EmptyRectangleOpensNoFileAndLeavesTheLastScreenshotWhole) {
    // The clock stands still from here on, so the failing calls below fall into the same second as
    // this file and would damage it if they reused its name.
    const std::string last = shot.partial(0, 0, 3, 3);
    // No width, no height.
    for (const int x2 : {4, 9}) {
        SCOPED_TRACE(x2);
        // With x2 = 4 the corners are (4, 4) and (4, 5), so the width is 0 and the height 1; with
        // x2 = 9 they are (4, 4) and (9, 4), so the width is 5 and the height 0.
        EXPECT_EQ(shot.partial(4, 4, x2, 4 + (x2 == 4)), "");
        const auto lines = t.logLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "[write_png_file] Error during writing header");
    }
    expectRectangle(last, 0, 0, 3, 3);
    const uint8_t pixel[3] = {};
    const std::string other = t.profile() + "imgcache\\other.png";
    // Calls the writer directly with one zero dimension: it has to refuse before it creates the
    // file, not leave an empty one behind.
    EXPECT_FALSE(write_png_file(t.host, other, 0, 1, pixel));
    EXPECT_FALSE(plover::platform::fileExists(plover::platform::nativePath(other)));
}

TEST_F(ScreenshotTest, ScreenshotsOfOneSecondGetNamesOfTheirOwn) {
    const std::string first = shot.partial(0, 0, 3, 3);
    const std::string second = shot.partial(4, 2, 10, 6);
    const std::string third = shot.full();
    EXPECT_EQ(first, t.profile() + "imgcache\\screenshot1700000000.png");
    EXPECT_EQ(second, t.profile() + "imgcache\\screenshot1700000000_2.png");
    EXPECT_EQ(third, t.profile() + "imgcache\\screenshot1700000000_3.png");
    // The files are read back only after the third is written, and each has a different rectangle,
    // so one overwriting another would show.
    expectRectangle(first, 0, 0, 3, 3);
    expectRectangle(second, 4, 2, 6, 4);
    expectRectangle(third, 0, 0, 13, 7);
}

// The zlib stream of the first IDAT chunk: its header's level field (the second byte's
// top two bits) is 3 for the strongest compression.
int pngCompressionLevelField(const std::string& hostPath) {
    FILE* file = std::fopen(plover::platform::nativePath(hostPath).c_str(), "rb");
    if (!file) return -1;
    std::vector<uint8_t> bytes(1 << 20);
    // Cuts the buffer to what was really read, at most 1 MiB, so the scan below cannot run into
    // unread zeros.
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    std::fclose(file);
    // Starts behind the 8-byte signature. The smallest chunk takes 12 bytes: length, type and
    // checksum, 4 each.
    for (size_t at = 8; at + 12 <= bytes.size();) {
        const uint32_t length = uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 |
                                uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
        // Chunk data starts at offset 8, so offset 9 is the second byte of the zlib header. A byte
        // of 0xDA, for example, gives 0xDA >> 6 = 3.
        if (std::memcmp(&bytes[at + 4], "IDAT", 4) == 0 && length >= 2) return bytes[at + 9] >> 6;
        // The length field covers the data alone. A header chunk with 13 data bytes at offset 8
        // therefore leads to 8 + 12 + 13 = 33.
        at += 12 + length;
    }
    return -1;
}

TEST_F(ScreenshotTest, ScreenshotIsWrittenWithTheStrongestCompression) {
    EXPECT_EQ(pngCompressionLevelField(shot.full()), 3);
}

TEST_F(ScreenshotTest, UnwritableFileIsLoggedWithItsName) {
    // The writer creates the image cache folder but no other parent, so opening a file below this
    // path has to fail.
    const std::string name = t.profile() + "missing\\folder\\x.png";
    const uint8_t pixel[3] = {1, 2, 3};
    EXPECT_FALSE(write_png_file(t.host, name, 1, 1, pixel));
    EXPECT_EQ(t.logLines().back(),
              "[write_png_file] File " + name +
                  " could not be opened for writing (check if you have imgcache dir in your "
                  "profile dir)");
    // The image cache folder was created on the way, once.
    EXPECT_TRUE(
        plover::platform::isDirectory(plover::platform::nativePath(t.profile() + "\\imgcache")));
}

TEST_F(ScreenshotTest, NoScreenGivesNoFile) {
    screen.setPicture(0, 0, pattern);
    EXPECT_EQ(shot.full(), "");
    EXPECT_TRUE(t.sent("HM_MESSAGE_ADD").empty());
}

// The selection window: what the release queues.
TEST_F(ScreenshotTest, DraggedFragmentIsQueuedAsAnImageForTheRecipient) {
    ASSERT_TRUE(shot.createWnd("00042"));
    EXPECT_TRUE(screen.selectionOpen());
    // Drags from the bottom-right corner to the top-left, so the corners have to be put in order
    // before the cut.
    ASSERT_TRUE(screen.dragSelection(9, 5, 2, 1));
    EXPECT_FALSE(screen.selectionOpen());
    // The title matches the release point (2, 1), not the size of the fragment, which is 7 x 4.
    EXPECT_EQ(screen.selectionTitle(), "2x1");

    const auto lines = t.logLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Screenshot::createWnd");
    EXPECT_EQ(lines[1], "hDesktopdc 1");

    const auto added = t.sent("HM_MESSAGE_ADD");
    ASSERT_EQ(added.size(), 1u);
    const std::string name = t.profile() + "imgcache\\screenshot1700000000.png";
    EXPECT_EQ(added[0].number("net"), NET_GG);
    EXPECT_EQ(added[0].number("type"), ChatMessage::TYPE_IMAGE);
    EXPECT_EQ(added[0].text("from"), "0");
    // The window was opened for "00042"; the leading zeros are gone from the queued recipient.
    EXPECT_EQ(added[0].text("to"), "42");
    EXPECT_EQ(added[0].text("body"), name);
    EXPECT_EQ(added[0].text("ext"), "");
    EXPECT_EQ(added[0].number("flags"), 2);
    const auto processed = t.sent("HM_MESSAGE_PROCESS");
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].number("number"), 1);
    expectRectangle(name, 2, 1, 7, 4);
}

TEST_F(ScreenshotTest, ClickWithoutMovementSendsNothing) {
    const std::string last = shot.full();  // in the same second
    ASSERT_TRUE(shot.createWnd("42"));
    // Press and release at one point make an empty rectangle, which takes the same writer error
    // path as an empty partial() and queues nothing.
    ASSERT_TRUE(screen.dragSelection(3, 3, 3, 3));
    EXPECT_TRUE(t.sent("HM_MESSAGE_ADD").empty());
    EXPECT_EQ(t.logLines().back(), "[write_png_file] Error during writing header");
    expectRectangle(last, 0, 0, 13, 7);
}

TEST_F(ScreenshotTest, ReleaseWithoutPressSendsTheWholeScreen) {
    ASSERT_TRUE(shot.createWnd("42"));
    // No press came first, yet the result is the full 13 x 7 picture and not a cut ending at (5,
    // 5).
    ASSERT_TRUE(screen.releaseSelection(5, 5));
    const auto added = t.sent("HM_MESSAGE_ADD");
    ASSERT_EQ(added.size(), 1u);
    expectRectangle(added[0].text("body"), 0, 0, 13, 7);
    // Nothing is open any more.
    EXPECT_FALSE(screen.dragSelection(1, 1, 2, 2));
}

// A host whose profile folder is long, for the file name's limit.
class LongProfileHost : public HostControl {
  public:
    // 301 characters, so the folder alone already exceeds the 254 that a file name may use.
    std::string profile = std::string(300, 'p') + "\\";
    uint32_t PLOVER_STDCALL GetPluginId() override { return 1; }
    void PLOVER_STDCALL SetError(int32_t) override {}
    HostResult PLOVER_STDCALL Send(HostMessage* m) override {
        // Hands out a pointer into the string itself; it stays valid only until profile is next
        // assigned.
        return m->id == HM_GET_PROFILE_DIR ? reinterpret_cast<HostResult>(profile.c_str()) : 0;
    }
    HostResult PLOVER_STDCALL SendDirect(uint32_t, HostMessage*) override { return 0; }
    void PLOVER_STDCALL PumpMessages() override {}
    void* PLOVER_STDCALL AllocTemp(uint32_t) override { return nullptr; }
    int32_t PLOVER_STDCALL GetValue(int32_t, int32_t, int32_t, HostValue*) override { return 0; }
    int32_t PLOVER_STDCALL SetValue(int32_t, int32_t, int32_t, HostValue*) override { return 0; }
    void* PLOVER_STDCALL BeginThread(void*, uint32_t, HostThreadProc, void*, uint32_t,
                                     uint32_t*) override {
        return nullptr;
    }
    int32_t PLOVER_STDCALL IsMainThread() override { return 1; }
    int32_t PLOVER_STDCALL HasColumn(int32_t, int32_t) override { return 0; }
};

TEST(ScreenshotName, OnlyTheFirst254CharactersAreUsed) {
    LongProfileHost control;
    Host host(&control);
    ScriptedScreen screen;
    const Screenshot shot(host, screen, [] { return kNow; });
    // The cut falls inside the profile folder, so the result is 254 letters p with neither the
    // cache folder nor the time in it.
    EXPECT_EQ(shot.fileName(), control.profile.substr(0, 254));
    // Replaced while shot is alive: the next name uses the new folder, so the profile is asked for
    // again at each call.
    control.profile = "C:\\profile\\";
    EXPECT_EQ(shot.fileName(), "C:\\profile\\imgcache\\screenshot1700000000.png");
}

// --- A real X server -----------------------------------------------------------------

TEST(X11Screenshot, CapturesThePaintedScreenWholeDraggedAndClamped) {
    // 1023 x 767: a width that is not a multiple of 4.
    Xvfb server(1023, 767);
    // Must stop the test before the painting. When the server fails to start, DISPLAY keeps its
    // earlier value, and paintRoot would draw over the root window of whatever display that names.
    ASSERT_TRUE(server.ok()) << "Xvfb did not start (scripts/install-deps installs it)";
    ASSERT_TRUE(paintRoot(1023, 767, pattern));
    auto& screen = plover::platform::systemScreen();
    EXPECT_EQ(screen.size().width, 1023);
    EXPECT_EQ(screen.size().height, 767);

    TestHost t;
    int64_t now = kNow;
    // Each reading of the clock advances it by a second, so the captures below get different
    // times. The variable is held by reference and has to outlive shot.
    const Screenshot shot(t.host, screen, [&now] { return now++; });
    {
        SCOPED_TRACE("full screen");
        expectRectangle(shot.full(), 0, 0, 1023, 767);
    }
    {
        SCOPED_TRACE("dragged bottom-right to top-left");
        expectRectangle(shot.partial(1000, 700, 10, 20), 10, 20, 990, 680);
    }
    {
        SCOPED_TRACE("reaching past the screen");
        // Clamping to the screen leaves 1023 - 1000 = 23 columns and 767 - 760 = 7 rows.
        expectRectangle(shot.partial(1000, 760, 2000, 2000), 1000, 760, 23, 7);
    }
}

}  // namespace
