// Dynamic libraries.
#pragma once

#include <memory>
#include <string>

namespace plover::platform {

class Library {
  public:
    // Loads the library at path with its own symbol scope (loading copies of one file from
    // different paths gives independent copies). Null on failure, with the reason in
    // *error when given.
    static std::unique_ptr<Library> open(const std::string& path, std::string* error = nullptr);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // The address of an exported symbol, or null.
    void* symbol(const char* name) const;
    // The library's icon resource `resource` as an icon handle the platform's windows take
    // (Windows: shared with the library, valid while it is loaded, never destroyed by the
    // caller); null when it has none, and always where the platform has no icon resources
    // (hasIconResources()).
    void* icon(int resource) const;

  private:
    explicit Library(void* handle) : handle_(handle) {}
    void* handle_;
};

// True where libraries carry icon resources (Windows).
bool hasIconResources();

// A symbol exported by the running program or a library it has loaded, or null.
void* findProcessSymbol(const char* name);

// Keeps the library (or program) that holds this code loaded until the process ends,
// however often it is freed: for a thread of it that nothing can stop in time (a name
// lookup the system resolver holds) and that would otherwise return into unloaded code.
// false when the platform would not.
bool pinOwnModule();

// True when the library at path is loaded in this process.
bool isLoaded(const std::string& path);

}  // namespace plover::platform
