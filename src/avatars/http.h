// HTTP GET over libcurl, with the limits every avatar request keeps: only http and https
// (also for redirects, of which a few are followed), connect, low-speed and total timeouts,
// a cap on the body and a cancel flag that running transfers watch. HttpClient runs one
// request at a time (libcurl's easy interface); HttpBatch runs many at once on the calling
// thread (the multi interface) and reuses connections between them.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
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

// GETs run at once on one thread: at most options.parallelRequests at a time, with at most
// options.connectionsPerHost connections to one host (host and port). Connections stay open
// between requests for the batch's life, so a host's later requests reuse them. Requests
// beyond the parallel count wait in order of add() and are handed to libcurl as others
// end; each one's timeouts count from then, not from add().
class HttpBatch {
  public:
    using Sink = HttpClient::Sink;
    // Called once per request when it has ended, on the thread in run(); may add().
    using Done = std::function<void(const HttpResult& result)>;
    // Called in run() whenever fewer requests wait or run than run at once: adds more
    // (or none), and answers false once it has nothing more to add.
    using Feed = std::function<bool()>;

    explicit HttpBatch(const AvatarOptions& options);
    ~HttpBatch();
    HttpBatch(const HttpBatch&) = delete;
    HttpBatch& operator=(const HttpBatch&) = delete;

    // False when libcurl could not be set up: every request then ends Failed.
    bool ready() const { return multi_ != nullptr; }

    void add(std::string url, Sink sink, size_t limit, Done done);

    // Runs until no request waits or runs and `feed` (when given) has nothing more. When the
    // options' cancel flag rises, every running and waiting request ends Cancelled within
    // about a tenth of a second and `feed` is not asked again.
    void run(const Feed& feed = nullptr);

  private:
    struct Request;
    void startWaiting();
    void finish(Request* request, int code);
    bool cancelled() const;

    const AvatarOptions& options_;
    void* multi_ = nullptr;
    std::deque<std::unique_ptr<Request>> waiting_;
    std::deque<std::unique_ptr<Request>> running_;
};

}  // namespace plover::avatars
