// Dynamic libraries with LoadLibrary and GetProcAddress.
#include <windows.h>
// windows.h first: psapi.h needs its types.
#include <psapi.h>

#include <vector>

#include "platform/library.h"

namespace plover::platform {

namespace {

std::string lastErrorText(const std::string& path) {
    const DWORD code = ::GetLastError();
    char text[512] = {};
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, text, sizeof text, nullptr);
    std::string reason = n ? std::string(text, n) : "error " + std::to_string(code);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    return "cannot load " + path + ": " + reason;
}

}  // namespace

std::unique_ptr<Library> Library::open(const std::string& path, std::string* error) {
    // Altered search order: the library's own folder is searched for what it imports.
    HMODULE module = ::LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        if (error) *error = lastErrorText(path);
        return nullptr;
    }
    return std::unique_ptr<Library>(new Library(module));
}

Library::~Library() {
    ::FreeLibrary(static_cast<HMODULE>(handle_));
}

void* Library::symbol(const char* name) const {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void* Library::icon(int resource) const {
    if (resource <= 0 || resource > 0xFFFF) return nullptr;
    return ::LoadImageW(static_cast<HMODULE>(handle_), MAKEINTRESOURCEW(resource), IMAGE_ICON, 0, 0,
                        LR_DEFAULTSIZE | LR_SHARED);
}

bool hasIconResources() {
    return true;
}

void* findProcessSymbol(const char* name) {
    // The program first, then every module it has loaded, as a global lookup does.
    if (FARPROC f = ::GetProcAddress(::GetModuleHandleA(nullptr), name)) {
        return reinterpret_cast<void*>(f);
    }
    std::vector<HMODULE> modules(64);
    DWORD needed = 0;
    for (;;) {
        const DWORD bytes = static_cast<DWORD>(modules.size() * sizeof(HMODULE));
        if (!::EnumProcessModules(::GetCurrentProcess(), modules.data(), bytes, &needed)) {
            return nullptr;
        }
        if (needed <= bytes) break;
        modules.resize(needed / sizeof(HMODULE));
    }
    modules.resize(needed / sizeof(HMODULE));
    for (HMODULE module : modules) {
        if (FARPROC f = ::GetProcAddress(module, name)) return reinterpret_cast<void*>(f);
    }
    return nullptr;
}

bool pinOwnModule() {
    HMODULE module = nullptr;
    return ::GetModuleHandleExA(
               GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
               reinterpret_cast<LPCSTR>(&pinOwnModule), &module) != 0;
}

bool isLoaded(const std::string& path) {
    return ::GetModuleHandleA(path.c_str()) != nullptr;
}

}  // namespace plover::platform
