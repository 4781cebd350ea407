/*
 * Fetches web addresses through libcurl, either one at a time on a reused handle (HttpClient) or
 * several at once from a single thread (HttpBatch). Both set requests up with configure(), whose
 * callbacks report through a Transfer record why they broke a transfer off, and resultOf() turns
 * that record and libcurl's code into the outcome. A batch moves requests from a waiting queue to
 * a running list and calls each done callback after the request has left both. The process-wide
 * libcurl state is set up on first use and can be released only when the count of live handles is
 * zero.
 */
#include "avatars/http.h"

#include <curl/curl.h>

#include <algorithm>

#include "platform/thread_annotations.h"

namespace plover::avatars {

namespace {

// libcurl's global state, set up once for the process and released at the module's end.
plover::Mutex globalMutex;
bool globalDone GUARDED_BY(globalMutex) = false;
int liveHandles GUARDED_BY(globalMutex) = 0;  // easy and multi handles not yet cleaned up

// How long the batch waits on its sockets before it looks at the cancel flag again.
constexpr int kBatchPollMs = 100;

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
    // Written as a subtraction so that it cannot overflow; received never exceeds limit. With a
    // limit of 100 and 90 received, 10 more bytes pass and 11 end the transfer, none of the 11
    // reaching the sink.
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

// libcurl calls this regularly even while no data arrives, which is what lets a cancel end a
// stalled transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancel && t->cancel->load(std::memory_order_acquire)) {
        t->cancelled = true;
        return 1;  // non-zero aborts the transfer
    }
    return 0;
}

// A failed setup leaves globalDone false, so the next caller tries again.
bool initLocked() REQUIRES(globalMutex) {
    if (!globalDone) globalDone = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    return globalDone;
}

CURL* newEasy() {
    // Setup, creation and counting share one lock, so curlGlobalCleanup() cannot slip in between
    // them.
    plover::MutexLock lock(globalMutex);
    CURL* curl = initLocked() ? curl_easy_init() : nullptr;
    if (curl) ++liveHandles;
    return curl;
}

void freeEasy(CURL* curl) {
    if (!curl) return;
    // The handle is gone before the count drops; the other way round, the global state could be
    // released while this cleanup still uses it.
    curl_easy_cleanup(curl);
    plover::MutexLock lock(globalMutex);
    --liveHandles;
}

// Every option of one request: the address, the user agent, the callbacks and the limits.
void configure(CURL* curl, const std::string& url, Transfer& transfer,
               const AvatarOptions& options) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Mozilla/4.0");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    // The addresses come from the network: nothing but web requests, wherever they lead.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_DEFAULT_PROTOCOL, "http");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options.maxRedirects);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.lowSpeedSeconds);
    // A trickle of bytes passes the low-speed limit: the whole request has its own bound.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.requestTimeoutMs);
    // Several threads run transfers: no signals for timeouts.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
}

HttpResult resultOf(CURL* curl, CURLcode code, const Transfer& transfer) {
    HttpResult result;
    long status = 0;
    // Read on failure too: a transfer broken off midway still reports its status, and it is 0 when
    // no response came.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    result.status = status;
    if (code == CURLE_OK) {
        result.outcome = HttpOutcome::Done;
    } else if (transfer.cancelled) {
        // The callbacks' aborts reach this point as general libcurl errors, so the flags tell them
        // apart. When no flag is set, the result keeps its default outcome.
        result.outcome = HttpOutcome::Cancelled;
    } else if (transfer.tooLarge) {
        result.outcome = HttpOutcome::TooLarge;
    } else if (transfer.sinkFailed) {
        result.outcome = HttpOutcome::SinkFailed;
    }
    if (code != CURLE_OK) result.error = curl_easy_strerror(code);
    return result;
}

HttpResult cancelledResult() {
    HttpResult result;
    result.outcome = HttpOutcome::Cancelled;
    result.error = "cancelled";
    return result;
}

}  // namespace

bool curlGlobalInit() {
    plover::MutexLock lock(globalMutex);
    return initLocked();
}

bool curlGlobalCleanup() {
    plover::MutexLock lock(globalMutex);
    // Refuses while any handle lives. After a successful release, the next new handle sets libcurl
    // up again.
    if (liveHandles > 0) return false;
    if (globalDone) curl_global_cleanup();
    globalDone = false;
    return true;
}

HttpClient::HttpClient(const AvatarOptions& options) : options_(options), handle_(newEasy()) {}

HttpClient::~HttpClient() {
    freeEasy(static_cast<CURL*>(handle_));
}

HttpResult HttpClient::get(const std::string& url, const Sink& sink, size_t limit) {
    if (!handle_) {
        HttpResult result;
        result.error = "no HTTP handle";
        return result;
    }
    if (options_.cancel && options_.cancel->load(std::memory_order_acquire)) {
        return cancelledResult();
    }
    CURL* curl = static_cast<CURL*>(handle_);
    Transfer transfer;
    transfer.sink = &sink;
    transfer.limit = limit;
    transfer.cancel = options_.cancel;
    // Clears the previous request's options, including its pointers to a Transfer that no longer
    // exists, but keeps open connections for reuse.
    curl_easy_reset(curl);
    configure(curl, url, transfer, options_);
    const CURLcode code = curl_easy_perform(curl);
    return resultOf(curl, code, transfer);
}

struct HttpBatch::Request {
    std::string url;
    Sink sink;
    Done done;
    Transfer transfer;
    CURL* curl = nullptr;
};

HttpBatch::HttpBatch(const AvatarOptions& options) : options_(options) {
    plover::MutexLock lock(globalMutex);
    if (!initLocked()) return;
    CURLM* multi = curl_multi_init();
    if (!multi) return;
    ++liveHandles;
    // At least 1, because libcurl takes 0 as no limit for these connection counts.
    const long parallel = std::max(1L, options.parallelRequests);
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, parallel);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                      std::max(1L, options.connectionsPerHost));
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, parallel);
    multi_ = multi;
}

HttpBatch::~HttpBatch() {
    CURLM* multi = static_cast<CURLM*>(multi_);
    // Requests still running are dropped without their done callbacks. Each easy handle must leave
    // the multi handle before it is cleaned up.
    for (auto& r : running_) {
        curl_multi_remove_handle(multi, r->curl);
        freeEasy(r->curl);
    }
    if (!multi) return;
    curl_multi_cleanup(multi);
    plover::MutexLock lock(globalMutex);
    --liveHandles;
}

bool HttpBatch::cancelled() const {
    return options_.cancel && options_.cancel->load(std::memory_order_acquire);
}

void HttpBatch::add(std::string url, Sink sink, size_t limit, Done done) {
    auto r = std::make_unique<Request>();
    r->url = std::move(url);
    r->sink = std::move(sink);
    r->done = std::move(done);
    // Points into the request itself. That holds while the request moves between the queues, since
    // only the owning pointer moves and the object stays where it is.
    r->transfer.sink = &r->sink;
    r->transfer.limit = limit;
    r->transfer.cancel = options_.cancel;
    waiting_.push_back(std::move(r));
}

// Fills the free places in order of arrival. A request that cannot get a handle ends here with its
// done callback, which may add further requests to the queue the loop is still reading.
void HttpBatch::startWaiting() {
    const size_t parallel = static_cast<size_t>(std::max(1L, options_.parallelRequests));
    while (!waiting_.empty() && running_.size() < parallel) {
        std::unique_ptr<Request> r = std::move(waiting_.front());
        waiting_.pop_front();
        r->curl = multi_ ? newEasy() : nullptr;
        if (r->curl) {
            configure(r->curl, r->url, r->transfer, options_);
            // Lets run() find the request again from the handle of a finished transfer.
            curl_easy_setopt(r->curl, CURLOPT_PRIVATE, r.get());
            if (curl_multi_add_handle(static_cast<CURLM*>(multi_), r->curl) == CURLM_OK) {
                running_.push_back(std::move(r));
                continue;
            }
            freeEasy(r->curl);
            r->curl = nullptr;
        }
        HttpResult failed;
        failed.error = "no HTTP handle";
        r->done(failed);
    }
}

void HttpBatch::finish(Request* request, int code) {
    const auto it = std::find_if(running_.begin(), running_.end(),
                                 [request](const auto& r) { return r.get() == request; });
    if (it == running_.end()) return;
    std::unique_ptr<Request> r = std::move(*it);
    // Taken out of the list before done runs, so the callback may call add() and its place is
    // already free.
    running_.erase(it);
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), r->curl);
    // Must come before freeEasy(), as the status is read from the handle.
    const HttpResult result = resultOf(r->curl, static_cast<CURLcode>(code), r->transfer);
    freeEasy(r->curl);
    r->curl = nullptr;
    r->done(result);
}

void HttpBatch::run(const Feed& feed) {
    // Without a feed, only requests given to add() are carried out.
    bool more = static_cast<bool>(feed);
    // The feed is asked only while fewer requests than this are held, so the source is read as
    // places free up. With 4 allowed and 3 held, a feed that adds one is called once. A feed
    // returning false is not asked again.
    const size_t parallel = static_cast<size_t>(std::max(1L, options_.parallelRequests));
    CURLM* multi = static_cast<CURLM*>(multi_);
    for (;;) {
        if (cancelled()) {
            // What a done callback adds now ends at once too.
            while (!running_.empty() || !waiting_.empty()) {
                std::unique_ptr<Request> r;
                if (!running_.empty()) {
                    r = std::move(running_.front());
                    running_.pop_front();
                    // Detached and freed before done is called, so the callback finds no transfer
                    // still using its sink.
                    curl_multi_remove_handle(multi, r->curl);
                    freeEasy(r->curl);
                } else {
                    r = std::move(waiting_.front());
                    waiting_.pop_front();
                }
                r->done(cancelledResult());
            }
            return;
        }
        while (more && waiting_.size() + running_.size() < parallel) more = feed();
        startWaiting();
        if (running_.empty()) {
            if (waiting_.empty() && !more) return;
            // Nothing runs, but requests or the feed remain, for instance after every start
            // failed; there is no socket to wait on, so the next round begins at once.
            continue;
        }
        int still = 0;
        curl_multi_perform(multi, &still);
        bool ended = false;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            Request* request = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &request);
            // Copied out first, because finish() removes the handle and the message is no longer
            // valid after that.
            const CURLcode code = message->data.result;
            ended = true;
            finish(request, code);
        }
        // When something ended, the wait is skipped so that the freed place is filled at once.
        if (!ended) curl_multi_poll(multi, nullptr, 0, kBatchPollMs, nullptr);
    }
}

}  // namespace plover::avatars
