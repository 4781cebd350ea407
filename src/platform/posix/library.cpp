#include "platform/library.h"

#include <dlfcn.h>

namespace plover::platform {

std::unique_ptr<Library> Library::open(const std::string& path, std::string* error) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (error) {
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

}  // namespace plover::platform
