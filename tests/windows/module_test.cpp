// Plover.dll as the host loads it: LoadLibrary, IMessageProc through GetProcAddress, a
// HostControl whose stdcall virtuals the module calls back, and the host's start sequence;
// the icons the module registers and its version information, read from its resources.
#include "plugin/module.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "platform/library.h"
#include "sim/host/sim_host.h"

using plover::sim::LogEntry;
using plover::sim::SimHost;

namespace {

using EntryPoint = HostResult(PLOVER_STDCALL*)(HostMessage*);

// The module's path, next to this program's folder as the build lays them out.
std::string modulePath() {
    char exe[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameA(nullptr, exe, sizeof exe);
    std::string path(exe, n);
    path.erase(path.find_last_of('\\') + 1);
    path += PLOVER_MODULE_RELATIVE;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

// Calls entry(message) the way the host's compiler does for a stdcall callee: one push,
// one call, nothing popped afterwards. Answers how many bytes the call left on the stack:
// 0 when the callee popped its 4-byte argument itself, 4 when it left it there.
int32_t bytesLeftByCall(void* entry, HostMessage* message, HostResult* result) {
    uint32_t before, after;
    HostResult r;
    void* argument = message;
    asm volatile(
        "movl %%esp, %[before]\n\t"
        "pushl %[argument]\n\t"
        "call *%[entry]\n\t"
        "movl %%esp, %[after]\n\t"
        "movl %[before], %%esp\n\t"
        : [before] "=&S"(before), [after] "=&D"(after), "=a"(r), [argument] "+c"(argument)
        : [entry] "b"(entry)
        : "edx", "memory", "cc");
    *result = r;
    return static_cast<int32_t>(before - after);
}

// A callee that leaves its argument on the stack: the check must see it.
extern "C" __attribute__((noinline, cdecl)) HostResult leavesItsArgument(HostMessage* m) {
    return m ? 7 : 0;
}

class ModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        library = plover::platform::Library::open(modulePath(), &error);
        ASSERT_TRUE(library) << error;
        entry = library->symbol("IMessageProc");
        ASSERT_NE(entry, nullptr);
    }

    // A host copy that calls the module through the stack check.
    size_t addCheckedCopy(SimHost& host) {
        return host.addInstance([this](HostMessage* m) {
            HostResult result = 0;
            moves.push_back(bytesLeftByCall(entry, m, &result));
            return result;
        });
    }

    std::unique_ptr<plover::platform::Library> library;
    void* entry = nullptr;
    std::vector<int32_t> moves;
};

// The decoded traffic of the start sequence and a few identity queries, one line each.
std::vector<std::string> startTraffic(SimHost& host, size_t copy) {
    host.start(copy);
    for (uint32_t id : {HM_GET_SIGNATURE, HM_GET_VERSION, HM_GET_UID_NAME, HM_GET_STATUS}) {
        host.call(copy, id);
    }
    std::vector<std::string> lines;
    for (const LogEntry& e : host.log()) {
        // HM_INIT carries the host's own HostControl address, which differs per host.
        if (e.id == HM_INIT && e.direction == LogEntry::Direction::ToPlugin) continue;
        lines.push_back(e.describe());
    }
    return lines;
}

}  // namespace

TEST_F(ModuleTest, StackCheckSeesACalleeThatLeavesItsArgument) {
    HostMessage m;
    HostResult result = 0;
    EXPECT_EQ(bytesLeftByCall(reinterpret_cast<void*>(&leavesItsArgument), &m, &result), 4);
    EXPECT_EQ(result, 7);
}

TEST_F(ModuleTest, EntryPointPopsItsArgumentThroughStartCallbacksAndEnd) {
    SimHost host;
    const size_t copy = addCheckedCopy(host);
    host.start(copy);  // HM_SET_COLUMNS, HM_UI_PREPARE, HM_START call back into the host
    EXPECT_EQ(host.call(copy, HM_GET_NET), static_cast<HostResult>(NET_GG));
    host.call(copy, 33004);  // refused: SetError(1) from inside the module
    EXPECT_TRUE(host.lastError(copy));
    host.stop(copy);
    ASSERT_GE(moves.size(), 10u);
    for (size_t i = 0; i < moves.size(); ++i) EXPECT_EQ(moves[i], 0) << "call " << i;
}

TEST_F(ModuleTest, StartSequenceMatchesTheLinkedPlugin) {
    SimHost dllHost;
    const size_t dllCopy = addCheckedCopy(dllHost);
    const std::vector<std::string> fromDll = startTraffic(dllHost, dllCopy);

    Module linked;
    SimHost linkedHost;
    const size_t linkedCopy =
        linkedHost.addInstance([&](HostMessage* m) { return linked.handle(m); });
    const std::vector<std::string> fromLinked = startTraffic(linkedHost, linkedCopy);

    // Identity, slot and columns, icons, actions, start: the same traffic, line by line.
    EXPECT_GT(fromDll.size(), 50u);
    EXPECT_EQ(fromDll, fromLinked);
    EXPECT_TRUE(dllHost.columnByName("GG/slot0/login").has_value());
    EXPECT_FALSE(dllHost.icons().empty());
    EXPECT_FALSE(dllHost.actions().empty());
    dllHost.stop(dllCopy);
    linkedHost.stop(linkedCopy);
}

// The module finds the host program's UI bridge by name among the program's exports.
TEST_F(ModuleTest, SimulatedHostExportsItsUiBridge) {
    EXPECT_NE(plover::platform::findProcessSymbol("plover_ui_bridge"), nullptr);
}

TEST_F(ModuleTest, TwoLoadedCopiesAreIndependent) {
    SimHost host;
    std::string error;
    auto first = host.loadModule(modulePath(), &error);
    ASSERT_TRUE(first) << error;
    auto second = host.loadModule(modulePath(), &error);
    ASSERT_TRUE(second) << error;
    host.start(*first);
    host.start(*second);
    // Each copy has its own slot, so its own column numbers and names.
    EXPECT_TRUE(host.columnByName("GG/slot0/login").has_value());
    EXPECT_TRUE(host.columnByName("GG/slot1/login").has_value());
    host.stop(*second);
    host.stop(*first);
}

// --- Resources: the icons the module registers and its version information ---------------

namespace {

// The icon resources the module registers on HM_UI_PREPARE, as the host records them.
std::vector<uint32_t> registeredIconResources(SimHost& host, size_t copy) {
    host.start(copy);
    std::vector<uint32_t> resources;
    for (const auto& [id, resource] : host.icons()) {
        if (std::find(resources.begin(), resources.end(), resource) == resources.end()) {
            resources.push_back(resource);
        }
    }
    host.stop(copy);
    return resources;
}

// Width of the image the icon group `resource` holds for exactly size x size, or 0.
int nativeIconWidth(HMODULE module, uint32_t resource, int size) {
    HRSRC group = ::FindResourceW(module, MAKEINTRESOURCEW(resource), MAKEINTRESOURCEW(14));
    if (!group) return 0;
    auto* directory = static_cast<BYTE*>(::LockResource(::LoadResource(module, group)));
    const int id = ::LookupIconIdFromDirectoryEx(directory, TRUE, size, size, LR_DEFAULTCOLOR);
    HRSRC image = ::FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(3));
    if (!image) return 0;
    const auto* header =
        static_cast<const BITMAPINFOHEADER*>(::LockResource(::LoadResource(module, image)));
    // An icon image's height counts its colour and its mask rows.
    return header->biHeight == 2 * header->biWidth ? header->biWidth : -1;
}

// The icon drawn at size x size over white, as 0x00RRGGBB pixels, top row first.
std::vector<uint32_t> drawnOverWhite(HICON icon, int size) {
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = size;
    info.bmiHeader.biHeight = -size;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HDC dc = ::CreateCompatibleDC(nullptr);
    HBITMAP bitmap = ::CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = ::SelectObject(dc, bitmap);
    std::vector<uint32_t> pixels(static_cast<size_t>(size * size), 0xFFFFFF);
    std::memcpy(bits, pixels.data(), pixels.size() * 4);
    ::DrawIconEx(dc, 0, 0, icon, size, size, 0, nullptr, DI_NORMAL);
    ::GdiFlush();
    std::memcpy(pixels.data(), bits, pixels.size() * 4);
    for (uint32_t& p : pixels) p &= 0xFFFFFF;
    ::SelectObject(dc, old);
    ::DeleteObject(bitmap);
    ::DeleteDC(dc);
    return pixels;
}

std::wstring wideModulePath() {
    const std::string narrow = modulePath();
    return std::wstring(narrow.begin(), narrow.end());  // the build folder's path is ASCII
}

}  // namespace

TEST_F(ModuleTest, EveryRegisteredIconLoadsAt16And32FromItsOwnImage) {
    SimHost host;
    const std::vector<uint32_t> resources = registeredIconResources(host, addCheckedCopy(host));
    ASSERT_EQ(resources.size(), 15u);  // 18 registrations, three resources used twice
    HMODULE module = ::GetModuleHandleW(wideModulePath().c_str());
    ASSERT_NE(module, nullptr);

    std::vector<std::vector<uint32_t>> drawings;
    for (uint32_t resource : resources) {
        for (int size : {16, 32}) {
            SCOPED_TRACE("icon " + std::to_string(resource) + " at " + std::to_string(size));
            // An image of its own for the size, not one scaled from another size.
            EXPECT_EQ(nativeIconWidth(module, resource, size), size);
            HICON icon = static_cast<HICON>(
                ::LoadImageW(module, MAKEINTRESOURCEW(resource), IMAGE_ICON, size, size, 0));
            ASSERT_NE(icon, nullptr);
            ICONINFO iconInfo = {};
            ASSERT_TRUE(::GetIconInfo(icon, &iconInfo));
            BITMAP colour = {};
            ::GetObjectW(iconInfo.hbmColor, sizeof colour, &colour);
            EXPECT_EQ(colour.bmWidth, size);
            ::DeleteObject(iconInfo.hbmColor);
            ::DeleteObject(iconInfo.hbmMask);
            const std::vector<uint32_t> pixels = drawnOverWhite(icon, size);
            ::DestroyIcon(icon);
            const auto inked = std::count_if(pixels.begin(), pixels.end(),
                                             [](uint32_t p) { return p != 0xFFFFFF; });
            EXPECT_GT(inked, size * size / 5) << "too little is drawn";
            if (size == 16) drawings.push_back(pixels);
        }
    }
    // Every resource number shows a picture of its own.
    for (size_t i = 0; i < drawings.size(); ++i) {
        for (size_t j = i + 1; j < drawings.size(); ++j) {
            EXPECT_NE(drawings[i], drawings[j]) << resources[i] << " and " << resources[j];
        }
    }
}

// The status icons speak the usual colour language; a swapped resource number shows here.
TEST_F(ModuleTest, StatusIconsHaveTheirStatusColours) {
    HMODULE module = ::GetModuleHandleW(wideModulePath().c_str());
    ASSERT_NE(module, nullptr);
    enum Colour { Green, Orange, Red, Grey };
    const struct {
        uint32_t resource;
        Colour colour;
    } cases[] = {{110, Green}, {115, Green}, {108, Orange}, {114, Red}, {109, Grey}};
    for (const auto& c : cases) {
        SCOPED_TRACE("icon " + std::to_string(c.resource));
        HICON icon = static_cast<HICON>(
            ::LoadImageW(module, MAKEINTRESOURCEW(c.resource), IMAGE_ICON, 16, 16, 0));
        ASSERT_NE(icon, nullptr);
        const std::vector<uint32_t> pixels = drawnOverWhite(icon, 16);
        ::DestroyIcon(icon);
        // A point of the disc clear of its highlight and its sign.
        const uint32_t p = pixels[11 * 16 + 4];
        const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
        switch (c.colour) {
            case Green:
                EXPECT_TRUE(g > r + 60 && g > b + 60) << std::hex << p;
                break;
            case Orange:
                EXPECT_TRUE(r > 200 && g > 100 && g < 210 && b < 90) << std::hex << p;
                break;
            case Red:
                EXPECT_TRUE(r > g + 100 && r > b + 100) << std::hex << p;
                break;
            case Grey:
                EXPECT_TRUE(std::max({r, g, b}) - std::min({r, g, b}) < 20 && r < 220)
                    << std::hex << p;
                break;
        }
    }
}

TEST_F(ModuleTest, VersionInformationCarriesTheProjectVersion) {
    const std::wstring path = wideModulePath();
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> data(size);
    ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, data.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, (PLOVER_VERSION_MAJOR << 16) | PLOVER_VERSION_MINOR);
    EXPECT_EQ(fixed->dwFileVersionLS, (PLOVER_VERSION_PATCH << 16) | PLOVER_VERSION_TWEAK);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

    // The texts, in the block the translation table names.
    struct {
        WORD language, codePage;
    }* translation = nullptr;
    ASSERT_TRUE(::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation",
                                 reinterpret_cast<void**>(&translation), &length));
    ASSERT_GE(length, 4u);
    const auto text = [&](const char* name) {
        wchar_t key[128];
        swprintf(key, 128, L"\\StringFileInfo\\%04x%04x\\%hs", translation->language,
                 translation->codePage, name);
        wchar_t* value = nullptr;
        UINT chars = 0;
        if (!::VerQueryValueW(data.data(), key, reinterpret_cast<void**>(&value), &chars)) {
            return std::string("<missing>");
        }
        const std::wstring w(value);
        return std::string(w.begin(), w.end());
    };
    EXPECT_EQ(text("ProductVersion"), PLOVER_VERSION);
    // The version the module tells the host is the same.
    SimHost host;
    const size_t copy = addCheckedCopy(host);
    host.start(copy);
    const auto answer = reinterpret_cast<const char*>(host.call(copy, HM_GET_VERSION));
    EXPECT_EQ(std::string(answer ? answer : "<none>"), PLOVER_VERSION);
    host.stop(copy);
    EXPECT_EQ(text("FileVersion"), PLOVER_VERSION);
    EXPECT_EQ(text("ProductName"), "Plover");
    EXPECT_EQ(text("OriginalFilename"), "Plover.dll");
}
