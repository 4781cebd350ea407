// The Windows desktop half of the UI layer, driven for real on the test run's virtual
// screen: the contact-book file actions show the common save and open dialogs, a timer on
// the same thread finds each dialog, captures the screen while it is open, types a file
// name and presses a button, and the file chosen there is the one written or read. The
// shell's "open" verb runs a script. Captures go to build/<preset>/captures.

// The project's headers come before windows.h: it declares a function CopyContext, which
// would hide the class of that name from the declarations that use it.
// clang-format off
#include "contacts/contactbook_host.h"
#include "host/columns.h"
#include "host/host.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/ui.h"
#include "sim/host/sim_host.h"
// After the project headers: windows.h declares a function named like a project class.
#include "screen_capture.h"

#include <windows.h>
// windows.h first: commdlg.h, dlgs.h and png.h need its types.
#include <commdlg.h>
#include <dlgs.h>
#include <gtest/gtest.h>
#include <png.h>
// clang-format on

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using plover::sim::SimHost;

namespace {

std::wstring wide(const std::string& utf8) {
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, out.data(), n);
    out.pop_back();
    return out;
}

std::string narrow(const std::wstring& text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    out.pop_back();
    return out;
}

std::wstring windowText(HWND window) {
    wchar_t text[512] = {};
    ::GetWindowTextW(window, text, 512);
    return text;
}

std::string readFile(const std::string& path) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool fileExists(const std::string& path) {
    return ::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The capture folder as wine's Z: drive shows the build folder.
std::string windowsPathOf(std::string unixPath) {
    for (char& c : unixPath) {
        if (c == '/') c = '\\';
    }
    return "Z:" + unixPath;
}

struct Capture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    uint32_t at(int x, int y) const {
        const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    }
};

std::optional<Capture> readPng(const std::string& windowsPath) {
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, windowsPath.c_str())) return std::nullopt;
    image.format = PNG_FORMAT_RGB;
    Capture capture;
    capture.width = static_cast<int>(image.width);
    capture.height = static_cast<int>(image.height);
    capture.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, capture.rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return capture;
}

// What the driver saw of a dialog and did with it.
struct SeenDialog {
    bool found = false;
    std::wstring className;
    std::wstring title;
    HWND owner = nullptr;
    std::wstring firstFilter;  // the first entry of the file-type list
    std::wstring initialName;  // the file name field as the dialog opened
    RECT rect = {};            // on the screen
    bool captured = false;
    bool typed = false;
    // The question a save dialog asks before it replaces a file, when one was asked.
    bool asked = false;
    std::wstring question;  // its texts, one after the other
    bool questionCaptured = false;
};

// How the driver answers the question asked before a file is replaced.
enum class Replace { NotAsked, Yes, No };

// Drives the next common dialog of this thread from a timer that fires inside the
// dialog's own message loop: waits until it is shown and painted, captures the screen,
// types `name` into the file name field and presses Open/Save, or presses Cancel when the
// name is empty. A dialog it cannot finish is cancelled after a bounded wait, so the test
// fails instead of hanging.
class DialogDriver {
  public:
    // `replace`: the question expected after the button, and its answer; after No the
    // dialog is cancelled.
    DialogDriver(std::string name, std::string captureUnixPath, Replace replace = Replace::NotAsked)
        : name_(wide(name)), capturePath_(std::move(captureUnixPath)), replace_(replace) {
        active_ = this;
        timer_ = ::SetTimer(nullptr, 0, 100, &DialogDriver::tick);
    }
    ~DialogDriver() {
        ::KillTimer(nullptr, timer_);
        active_ = nullptr;
    }
    const SeenDialog& seen() const { return seen_; }

  private:
    static BOOL CALLBACK findDialog(HWND window, LPARAM out) {
        wchar_t name[64] = {};
        ::GetClassNameW(window, name, 64);
        if (std::wstring(name) == L"#32770" && ::IsWindowVisible(window)) {
            *reinterpret_cast<HWND*>(out) = window;
            return FALSE;
        }
        return TRUE;
    }

    // A visible dialog of this thread other than the file dialog: the question.
    static BOOL CALLBACK findQuestion(HWND window, LPARAM self) {
        auto* driver = reinterpret_cast<DialogDriver*>(self);
        wchar_t name[64] = {};
        ::GetClassNameW(window, name, 64);
        if (window != driver->dialog_ && std::wstring(name) == L"#32770" &&
            ::IsWindowVisible(window)) {
            driver->question_ = window;
            return FALSE;
        }
        return TRUE;
    }

    static BOOL CALLBACK collectText(HWND window, LPARAM out) {
        wchar_t name[16] = {};
        ::GetClassNameW(window, name, 16);
        if (std::wstring(name) == L"Static")
            *reinterpret_cast<std::wstring*>(out) += windowText(window);
        return TRUE;
    }

    static BOOL CALLBACK findEdit(HWND window, LPARAM out) {
        wchar_t name[16] = {};
        ::GetClassNameW(window, name, 16);
        if (std::wstring(name) != L"Edit") return TRUE;
        *reinterpret_cast<HWND*>(out) = window;
        return FALSE;
    }

    static void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD) {
        if (active_) active_->step();
    }

    HWND fileNameField() const {
        if (HWND edit = ::GetDlgItem(dialog_, edt1)) return edit;
        // Explorer style: an edit inside the combo box inside the extended combo box.
        HWND edit = nullptr;
        if (HWND combo = ::GetDlgItem(dialog_, cmb13)) {
            ::EnumChildWindows(combo, &DialogDriver::findEdit, reinterpret_cast<LPARAM>(&edit));
        }
        return edit;
    }

    void press(int button) { ::PostMessageW(::GetDlgItem(dialog_, button), BM_CLICK, 0, 0); }

    void step() {
        ++ticks_;
        const bool late = ticks_ > 300;  // 30 seconds
        switch (state_) {
            case State::Looking: {
                HWND found = nullptr;
                ::EnumThreadWindows(::GetCurrentThreadId(), &DialogDriver::findDialog,
                                    reinterpret_cast<LPARAM>(&found));
                if (!found) return;
                dialog_ = found;
                seen_.found = true;
                wchar_t name[64] = {};
                ::GetClassNameW(found, name, 64);
                seen_.className = name;
                seen_.title = windowText(found);
                seen_.owner = ::GetWindow(found, GW_OWNER);
                ::GetWindowRect(found, &seen_.rect);
                if (HWND types = ::GetDlgItem(found, cmb1)) {
                    wchar_t first[128] = {};
                    if (::SendMessageW(types, CB_GETLBTEXTLEN, 0, 0) < 128) {
                        ::SendMessageW(types, CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(first));
                    }
                    seen_.firstFilter = first;
                }
                if (HWND field = fileNameField()) seen_.initialName = windowText(field);
                state_ = State::Settling;
                settleUntil_ = ticks_ + 10;
                return;
            }
            case State::Settling:
                // Painted and flushed to the screen before the capture.
                if (ticks_ < settleUntil_) {
                    ::RedrawWindow(dialog_, nullptr, nullptr,
                                   RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
                    return;
                }
                std::filesystem::remove(std::filesystem::path(windowsPathOf(capturePath_)));
                state_ = startScreenCapture(capturePath_) ? State::Capturing : State::Typing;
                return;
            case State::Capturing:
                if (fileExists(windowsPathOf(capturePath_))) {
                    seen_.captured = true;
                    state_ = State::Typing;
                } else if (late) {
                    state_ = State::Typing;
                }
                return;
            case State::Typing: {
                HWND field = fileNameField();
                if (name_.empty() || !field) {
                    press(IDCANCEL);
                } else {
                    ::SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
                    for (wchar_t c : name_) ::SendMessageW(field, WM_CHAR, c, 1);
                    seen_.typed = windowText(field) == name_;
                    press(IDOK);
                }
                state_ =
                    name_.empty() || replace_ == Replace::NotAsked ? State::Done : State::Asked;
                return;
            }
            case State::Asked:
                // The question before a file is replaced, owned by the dialog.
                ::EnumThreadWindows(::GetCurrentThreadId(), &DialogDriver::findQuestion,
                                    reinterpret_cast<LPARAM>(this));
                if (!question_) {
                    if (late || !::IsWindow(dialog_)) state_ = State::Done;
                    return;
                }
                seen_.asked = true;
                ::EnumChildWindows(question_, &DialogDriver::collectText,
                                   reinterpret_cast<LPARAM>(&seen_.question));
                questionCapture_ =
                    capturePath_.substr(0, capturePath_.size() - 4) + "-question.png";
                std::filesystem::remove(std::filesystem::path(windowsPathOf(questionCapture_)));
                settleUntil_ = ticks_ + 10;
                state_ = State::AskedSettling;
                return;
            case State::AskedSettling:
                if (ticks_ < settleUntil_) {
                    ::RedrawWindow(question_, nullptr, nullptr,
                                   RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
                    return;
                }
                state_ =
                    startScreenCapture(questionCapture_) ? State::AskedCapturing : State::Answering;
                return;
            case State::AskedCapturing:
                if (fileExists(windowsPathOf(questionCapture_))) {
                    seen_.questionCaptured = true;
                    state_ = State::Answering;
                } else if (late) {
                    state_ = State::Answering;
                }
                return;
            case State::Answering:
                ::PostMessageW(question_, WM_COMMAND, replace_ == Replace::Yes ? IDYES : IDNO, 0);
                state_ = replace_ == Replace::Yes ? State::Done : State::CancelAfterNo;
                return;
            case State::CancelAfterNo:
                // The file dialog stays open after No: it is cancelled once the question
                // has gone.
                if (::IsWindow(question_) && !late) return;
                press(IDCANCEL);
                state_ = State::Done;
                return;
            case State::Done:
                // Still open long after the button: a message box or an error; end it.
                if (late && ::IsWindow(dialog_)) ::PostMessageW(dialog_, WM_COMMAND, IDCANCEL, 0);
                return;
        }
    }

    enum class State {
        Looking,
        Settling,
        Capturing,
        Typing,
        Asked,
        AskedSettling,
        AskedCapturing,
        Answering,
        CancelAfterNo,
        Done
    };
    static inline DialogDriver* active_ = nullptr;
    std::wstring name_;
    std::string capturePath_;
    Replace replace_;
    HWND question_ = nullptr;
    std::string questionCapture_;
    UINT_PTR timer_ = 0;
    State state_ = State::Looking;
    int ticks_ = 0;
    int settleUntil_ = 0;
    HWND dialog_ = nullptr;
    SeenDialog seen_;
};

// A simulated host whose owner window is a real, visible top-level window.
struct DesktopHost {
    SimHost sim;
    Host host;
    HWND owner = nullptr;

    DesktopHost() {
        host.setControl(sim.startInertCopy());
        owner = ::CreateWindowExW(0, L"STATIC", L"Tessera", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40,
                                  40, 900, 700, nullptr, nullptr, nullptr, nullptr);
        sim.setOwnerWindow(reinterpret_cast<HostResult>(owner));
        sim.clearLog();
    }
    ~DesktopHost() { ::DestroyWindow(owner); }

    int32_t add(const std::string& uid, const std::string& display) {
        const int32_t row = sim.addContact(uid, 10);
        for (uint32_t column : {6, 7, 8, 9, 10, 11, 13, 21, 26, 36, 38}) {
            sim.setContactText(row, column, "");
        }
        sim.setContactText(row, contactcol::DISPLAY, display);
        return row;
    }
    // The row of the contact with account number `uid`, or -1.
    int32_t find(const std::string& uid) const {
        for (int32_t row = 1; row < sim.contactCount(); ++row) {
            const auto c = sim.contact(row);
            const auto cell = c ? c->cells.find(contactcol::UID) : decltype(c->cells.end()){};
            if (c && cell != c->cells.end() && cell->second.text == uid) return row;
        }
        return -1;
    }
    std::vector<std::string> infos() const {
        std::vector<std::string> out;
        for (const auto& e : sim.log()) {
            if (e.name == "HM_SHOW_INFO") out.push_back(e.text("text"));
        }
        return out;
    }
};

class DesktopUiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(std::getenv("DISPLAY") && std::getenv("PLOVER_SCREEN_XWD"))
            << "no virtual screen: run the Windows suite with scripts/test-windows";
        ASSERT_FALSE(dir.empty());
        ASSERT_NE(plover::platform::desktopUi(), nullptr);
        // The simulated host exports its scripting bridge; these tests want the desktop.
        plover::platform::setUi(plover::platform::desktopUi());
        std::filesystem::create_directories(PLOVER_CAPTURE_DIR);
    }
    void TearDown() override {
        plover::platform::setUi(nullptr);
        plover::platform::removeTree(dir);
    }
    std::string path(const char* name) const { return dir + "\\" + name; }
    static std::string capturePath(const char* name) {
        return std::string(PLOVER_CAPTURE_DIR) + "/" + name + ".png";
    }

    // The dialog as the contact-book actions set it up, owned by the host's window, and a
    // capture of the screen that shows it.
    static void expectListDialog(const SeenDialog& seen, const DesktopHost& t,
                                 const std::string& capture) {
        ASSERT_TRUE(seen.found) << "no dialog appeared";
        EXPECT_EQ(seen.className, L"#32770");
        EXPECT_EQ(narrow(seen.title), "Wybierz plik z listą");
        EXPECT_EQ(seen.owner, t.owner);
        EXPECT_EQ(narrow(seen.firstFilter).rfind("Pliki XML", 0), 0u) << narrow(seen.firstFilter);
        ASSERT_TRUE(seen.captured) << "no capture of the screen";
        expectShowsTheDialog(capture, seen.rect);
    }

    // Not blank: the capture has the screen's size and the dialog's area shows a picture
    // of several colours that differs from the bare screen.
    static void expectShowsTheDialog(const std::string& captureUnixPath, const RECT& rect) {
        const auto capture = readPng(windowsPathOf(captureUnixPath));
        ASSERT_TRUE(capture) << captureUnixPath;
        EXPECT_EQ(capture->width, ::GetSystemMetrics(SM_CXSCREEN));
        EXPECT_EQ(capture->height, ::GetSystemMetrics(SM_CYSCREEN));
        const uint32_t bare = capture->at(capture->width - 1, capture->height - 1);
        std::set<uint32_t> colours;
        size_t differing = 0, total = 0;
        for (int y = std::max(0L, rect.top); y < std::min<long>(capture->height, rect.bottom);
             ++y) {
            for (int x = std::max(0L, rect.left); x < std::min<long>(capture->width, rect.right);
                 ++x) {
                const uint32_t p = capture->at(x, y);
                colours.insert(p);
                differing += p != bare;
                ++total;
            }
        }
        ASSERT_GT(total, 10000u) << "the dialog is too small or off the screen";
        EXPECT_GE(colours.size(), 4u);
        EXPECT_GT(differing, total / 2);
    }

    std::string dir = plover::platform::makeTempDirectory("desktop");
};

TEST_F(DesktopUiTest, ExportWritesTheFileChosenInTheSaveDialog) {
    // One second throughout, so the list's random identifiers repeat for the comparison.
    plover::platform::FakeClock clock{1700000000};
    plover::platform::ScopedClock scoped{clock};
    DesktopHost t;
    t.add("4321", "Ala\nNowak");  // a line feed in the text
    t.add("8765", "Bolek");
    const std::string file = path("lista.xml");
    const std::string capture = capturePath("contactbook-export-dialog");

    DialogDriver driver(file, capture);
    exportContactBookToFile(t.host);
    expectListDialog(driver.seen(), t, capture);
    EXPECT_TRUE(driver.seen().typed);

    // The list as text, each line feed written as CR LF.
    std::string expected = contactBookText(t.host, 10);
    ASSERT_NE(expected.find("<GGNumber>8765</GGNumber>"), std::string::npos);
    ASSERT_NE(expected.find("Ala\nNowak"), std::string::npos);
    expected.replace(expected.find("Ala\nNowak"), 9, "Ala\r\nNowak");
    EXPECT_EQ(readFile(file), expected);
}

TEST_F(DesktopUiTest, ImportReadsTheFileChosenInTheOpenDialog) {
    DesktopHost source;
    source.add("4321", "Ala");
    const std::string file = path("wejscie.xml");
    std::ofstream(std::filesystem::u8path(file), std::ios::binary)
        << contactBookText(source.host, 10);

    DesktopHost t;
    const std::string capture = capturePath("contactbook-import-dialog");
    DialogDriver driver(file, capture);
    importContactBookFromFile(t.host);
    expectListDialog(driver.seen(), t, capture);

    const int32_t row = t.find("4321");
    ASSERT_GT(row, 0) << "the contact of the chosen file was not imported";
    EXPECT_EQ(t.sim.contact(row)->cells.at(contactcol::DISPLAY).text, "Ala");
    EXPECT_EQ(t.infos(), std::vector<std::string>{"Kontakty zaimportowano"});
}

TEST_F(DesktopUiTest, CancelledSaveDialogWritesNothing) {
    DesktopHost t;
    t.add("4321", "Ala");
    DialogDriver driver("", capturePath("contactbook-export-cancelled"));
    exportContactBookToFile(t.host);
    EXPECT_TRUE(driver.seen().found);
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::u8path(dir)));
    EXPECT_TRUE(t.infos().empty());
}

// A save dialog asks before it replaces a file: the list export and the save dialog of a
// received file alike. No leaves the file as it was (and the dialog open, then
// cancelled); Yes replaces it.
TEST_F(DesktopUiTest, SaveDialogsAskBeforeReplacingAFile) {
    struct Case {
        const char* name;
        bool exportList;  // else the dialog as a received file's save sets it up
        Replace answer;
    };
    for (const Case c :
         {Case{"export-no", true, Replace::No}, Case{"export-yes", true, Replace::Yes},
          Case{"received-no", false, Replace::No}}) {
        SCOPED_TRACE(c.name);
        DesktopHost t;
        t.add("4321", "Ala");
        const std::string file = path((std::string(c.name) + ".xml").c_str());
        std::ofstream(std::filesystem::u8path(file), std::ios::binary) << "earlier";
        const std::string capture = capturePath((std::string("replace-") + c.name).c_str());
        DialogDriver driver(file, capture, c.answer);
        std::optional<std::string> chosen;
        if (c.exportList) {
            exportContactBookToFile(t.host);
        } else {
            plover::platform::FileDialogRequest request;
            request.save = true;
            request.title = "Wybierz plik";
            request.filterName = "Wszystkie pliki";
            request.filterPattern = "*.*";
            request.owner = t.owner;
            chosen = plover::platform::ui().fileDialog(request);
        }
        const SeenDialog& seen = driver.seen();
        ASSERT_TRUE(seen.found);
        EXPECT_TRUE(seen.asked) << "no question before the file was replaced";
        EXPECT_FALSE(seen.question.empty()) << "a question without text";
        EXPECT_TRUE(seen.questionCaptured);
        if (c.answer == Replace::No) {
            EXPECT_EQ(readFile(file), "earlier");
            EXPECT_EQ(chosen, std::nullopt);
        } else {
            EXPECT_NE(readFile(file).find("<GGNumber>4321</GGNumber>"), std::string::npos);
        }
    }
}

// The save dialog of an offered file: its title and filter, the offered name filled in.
TEST_F(DesktopUiTest, SaveDialogStartsWithTheGivenName) {
    DesktopHost t;
    plover::platform::FileDialogRequest request;
    request.save = true;
    request.title = "Wybierz plik";
    request.filterName = "Wszystkie pliki";
    request.filterPattern = "*.*";
    request.initialName = "zdjęcie z wakacji.png";
    request.owner = t.owner;
    DialogDriver driver("", capturePath("transfer-save-dialog"));
    EXPECT_EQ(plover::platform::ui().fileDialog(request), std::nullopt);  // cancelled
    ASSERT_TRUE(driver.seen().found);
    EXPECT_EQ(narrow(driver.seen().title), "Wybierz plik");
    EXPECT_EQ(driver.seen().owner, t.owner);
    EXPECT_EQ(narrow(driver.seen().firstFilter).rfind("Wszystkie pliki", 0), 0u);
    EXPECT_EQ(narrow(driver.seen().initialName), "zdjęcie z wakacji.png");
}

// The shell's "open" verb: a script is run, a missing file is reported.
TEST_F(DesktopUiTest, OpenVerbRunsWhatTheShellOpens) {
    const std::string marker = path("opened.txt");
    const std::string script = path("open.cmd");
    std::ofstream(std::filesystem::u8path(script)) << "@echo opened> \"" << marker << "\"\r\n";
    ASSERT_TRUE(plover::platform::ui().openUrl(script));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fileExists(marker) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(fileExists(marker));

    EXPECT_FALSE(plover::platform::ui().openUrl(path("missing.cmd")));
}

}  // namespace
