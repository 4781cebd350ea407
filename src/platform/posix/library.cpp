/*
 * Loads shared objects through dlopen and ties each handle to a Library object, whose destructor
 * gives it back.
 */
#include "platform/library.h"

#include <dlfcn.h>

namespace plover::platform {

std::unique_ptr<Library> Library::open(const std::string& path, std::string* error) {
    // RTLD_NOW makes an unresolved symbol fail here rather than at its first use.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (error) {
            // dlerror forgets its message once read, so it is called once and kept.
            const char* reason = ::dlerror();
            *error = reason ? reason : "cannot load " + path;
        }
        return nullptr;
    }
    return std::unique_ptr<Library>(new Library(handle));
}

Library::~Library() {
    ::dlclose(handle_);
}

void* Library::symbol(const char* name) const {
    return ::dlsym(handle_, name);
}

void* Library::icon(int) const {
    return nullptr;  // shared objects carry no icons
}

bool hasIconResources() {
    return false;
}

void* findProcessSymbol(const char* name) {
    return ::dlsym(RTLD_DEFAULT, name);
}

bool pinOwnModule() {
    Dl_info info{};
    // The function's own address leads dladdr to the file that contains it.
    if (!::dladdr(reinterpret_cast<void*>(&pinOwnModule), &info) || !info.dli_fname) {
        return false;
    }
    // The handle is kept on purpose: RTLD_NODELETE makes no later dlclose unload it.
    return ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

bool isLoaded(const std::string& path) {
    // RTLD_NOLOAD loads nothing, but a hit adds a reference, which the dlclose below gives back.
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return false;
    ::dlclose(handle);
    return true;
}

}  // namespace plover::platform
