/*
 * Runs blocking GET requests on a reusable libcurl easy handle and turns libcurl's result into an
 * HttpOutcome. The callbacks onBody() and onProgress() stop a transfer by their return value and
 * leave the reason in the Transfer that get() reads afterwards. Creating a client sets up
 * libcurl's global state if needed and counts the handle; curlGlobalCleanup() refuses to run while
 * that count is above zero. One mutex guards both the global state and the count.
 */
#include "avatars/http.h"

#include <curl/curl.h>

#include "platform/thread_annotations.h"

namespace plover::avatars {

namespace {

// libcurl's global state, set up once for the process and released at the module's end.
plover::Mutex globalMutex;
bool globalDone GUARDED_BY(globalMutex) = false;
int liveHandles GUARDED_BY(globalMutex) = 0;  // easy handles not yet cleaned up

// What the callbacks of one transfer share.
struct Transfer {
    const HttpClient::Sink* sink = nullptr;
    size_t limit = 0;
    size_t received = 0;
    bool tooLarge = false;
    bool sinkFailed = false;
    const std::atomic<bool>* cancel = nullptr;
    bool cancelled = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    // received never exceeds limit, so the subtraction cannot wrap. With a limit of 65536 and
    // 65000 received, 536 more bytes fit and 537 end the transfer before the sink sees them.
    if (length > t->limit - t->received) {
        t->tooLarge = true;
        return 0;  // less than given: libcurl ends the transfer with a write error
    }
    if (!(*t->sink)(data, length)) {
        t->sinkFailed = true;
        return 0;
    }
    t->received += length;
    return length;
}

// libcurl calls this about once a second even when no data moves, which is what lets a stalled
// transfer notice the flag.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancel && t->cancel->load(std::memory_order_acquire)) {
        t->cancelled = true;
        return 1;  // non-zero aborts the transfer
    }
    return 0;
}

}  // namespace

namespace {

bool initLocked() REQUIRES(globalMutex) {
    // A failed initialisation leaves the flag false, so the next request tries again.
    if (!globalDone) globalDone = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    return globalDone;
}

}  // namespace

bool curlGlobalInit() {
    plover::MutexLock lock(globalMutex);
    return initLocked();
}

bool curlGlobalCleanup() {
    plover::MutexLock lock(globalMutex);
    if (liveHandles > 0) return false;
    if (globalDone) curl_global_cleanup();
    globalDone = false;
    return true;
}

HttpClient::HttpClient(const AvatarOptions& options) : options_(options) {
    // Held over both the initialisation and the count, so a cleanup on another thread cannot come
    // between them.
    plover::MutexLock lock(globalMutex);
    if (initLocked()) handle_ = curl_easy_init();
    if (handle_) ++liveHandles;
}

HttpClient::~HttpClient() {
    if (!handle_) return;
    // Freed before the count drops; the other way round, a cleanup could release the global state
    // under a living handle.
    curl_easy_cleanup(static_cast<CURL*>(handle_));
    plover::MutexLock lock(globalMutex);
    --liveHandles;
}

HttpResult HttpClient::get(const std::string& url, const Sink& sink, size_t limit) {
    HttpResult result;
    if (!handle_) {
        result.error = "no HTTP handle";
        return result;
    }
    if (options_.cancel && options_.cancel->load(std::memory_order_acquire)) {
        result.outcome = HttpOutcome::Cancelled;
        return result;
    }
    CURL* curl = static_cast<CURL*>(handle_);
    Transfer transfer;
    transfer.sink = &sink;
    transfer.limit = limit;
    transfer.cancel = options_.cancel;

    // Clears the previous request's options, including its pointer to a Transfer that no longer
    // exists, but keeps open connections for reuse. Every option must therefore be set again
    // below.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Mozilla/4.0");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // libcurl calls the progress function only when this is switched off; without it, cancelling
    // would not work.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    // The addresses come from the network: nothing but web requests, wherever they lead.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Applies to an address without a scheme, which libcurl would otherwise guess from the host
    // name.
    curl_easy_setopt(curl, CURLOPT_DEFAULT_PROTOCOL, "http");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options_.maxRedirects);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options_.connectTimeoutMs);
    // Works together with the next option: the transfer fails after staying below one byte per
    // second for lowSpeedSeconds.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options_.lowSpeedSeconds);
    // Several threads run transfers: no signals for timeouts.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    result.status = status;
    // A 404 also ends here as Done, since libcurl does not treat HTTP errors as failures by
    // default; callers check status themselves.
    if (code == CURLE_OK) {
        result.outcome = HttpOutcome::Done;
    } else if (transfer.cancelled) {
        result.outcome = HttpOutcome::Cancelled;
    } else if (transfer.tooLarge) {
        result.outcome = HttpOutcome::TooLarge;
    } else if (transfer.sinkFailed) {
        result.outcome = HttpOutcome::SinkFailed;
    }
    if (code != CURLE_OK) result.error = curl_easy_strerror(code);
    return result;
}

}  // namespace plover::avatars
