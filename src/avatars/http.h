// HTTP GET over libcurl's easy interface, with the limits every avatar request keeps: only
// http and https (also for redirects, of which a few are followed), connect and low-speed
// timeouts, a cap on the body and a cancel flag that running transfers watch.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "avatars/options.h"

namespace plover::avatars {

// libcurl's global initialisation, done once per process however many threads ask at
// once; false when it failed (no transfer is possible then). Every request makes sure of
// it.
bool curlGlobalInit();
// Undoes curlGlobalInit when it was done, at the module's unload. Nothing is undone while
// a handle is still alive (a download that did not stop in time): false then. A later
// request initialises again.
bool curlGlobalCleanup();

enum class HttpOutcome {
    Done,        // the whole body arrived (whatever the status)
    Failed,      // no answer, a refused address or redirect, a timeout, a broken connection
    TooLarge,    // the body passed its limit
    Cancelled,   // the cancel flag was raised
    SinkFailed,  // the sink refused the bytes (a write error)
};

struct HttpResult {
    HttpOutcome outcome = HttpOutcome::Failed;
    long status = 0;    // the last response's code; 0 without one
    std::string error;  // libcurl's text for a failure
};

// One easy handle, used for one request after another on one thread.
class HttpClient {
  public:
    // Receives each part of the body; false stops the transfer as a write error.
    using Sink = std::function<bool(const char* data, size_t length)>;

    explicit HttpClient(const AvatarOptions& options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // False when no handle could be made: every get() then fails.
    bool ready() const { return handle_ != nullptr; }

    // GETs `url` with the user agent "Mozilla/4.0", handing the body to `sink` up to
    // `limit` bytes.
    HttpResult get(const std::string& url, const Sink& sink, size_t limit);

  private:
    const AvatarOptions& options_;
    void* handle_ = nullptr;
};

}  // namespace plover::avatars
