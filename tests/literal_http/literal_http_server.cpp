#include "literal_http_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/socket.h"

namespace plover::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHeadLimit = 16 * 1024;     // request line and fields together
constexpr size_t kContentLimit = 64 * 1024;  // request content read and dropped
// Also the chunk size of a generated body when the answer sets none.
constexpr size_t kPiece = 16 * 1024;         // body bytes made and sent at a time

const char* reasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Content Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            // Statuses not listed, 204 and 304 among them, go out with this phrase; an HTTP client
            // is to go by the number.
            return "Unknown";
    }
}

// ASCII only and independent of the locale, as HTTP names need; bytes above 127 pass through
// unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}
char upper(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// tchar of a token (field names and methods).
bool tokenChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string trimOws(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// True when the comma-separated list holds the token (without letter case).
bool listHas(const std::string& list, const std::string& token) {
    // With "close, TE" the elements are "close" and then " TE", which is trimmed before comparing.
    // The last element ends at list.size(), so `at` becomes size + 1 and the loop stops; an empty
    // list gives one empty element.
    size_t at = 0;
    while (at <= list.size()) {
        const size_t comma = std::min(list.find(',', at), list.size());
        if (sameName(trimOws(list.substr(at, comma - at)), token)) return true;
        at = comma + 1;
    }
    return false;
}

std::string nameIn(const std::string& name, LiteralHttpServer::NameCase c) {
    std::string out = name;
    for (size_t i = 0; i < out.size(); ++i) {
        switch (c) {
            case LiteralHttpServer::NameCase::AsWritten:
                break;
            case LiteralHttpServer::NameCase::Lower:
                out[i] = lower(out[i]);
                break;
            case LiteralHttpServer::NameCase::Upper:
                out[i] = upper(out[i]);
                break;
            case LiteralHttpServer::NameCase::Alternating:
                // Even positions become lower case and odd ones upper, so "Date" goes out as
                // "dAtE".
                out[i] = i % 2 ? upper(out[i]) : lower(out[i]);
                break;
        }
    }
    return out;
}

// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string httpDate() {
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    int64_t days = seconds / 86400;
    const int64_t inDay = seconds % 86400;
    const int weekday = int((days + 4) % 7);  // 1970-01-01 was a Thursday
    // Days to a civil date (proleptic Gregorian calendar).
    days += 719468;
    // The added 719468 moves day 0 to 1 March of year 0, so a leap day is the last day of its
    // counted year. An era is 400 years, or 146097 days. For 1970-01-01 the shifted count is
    // 719468, which gives era 4 and doe 135080.
    const int64_t era = days / 146097;
    const int64_t doe = days - era * 146097;
    // Year within the era, with leap days taken out before dividing by 365: 135080 - 92 + 3 - 0 =
    // 134991, which gives 369. The day of that year, counted from 1 March, is then 306.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are counted from March as 0: day 306 gives mp 10 and day 1. Values of mp from 10 on
    // are January and February, which belong to the next calendar year, so the year is 369 + 1600
    // + 1 = 1970.
    const int64_t mp = (5 * doy + 2) / 153;
    const int day = int(doy - (153 * mp + 2) / 5 + 1);
    const int month = int(mp < 10 ? mp + 3 : mp - 9);
    const int64_t year = yoe + era * 400 + (month <= 2);
    // Fixed English names, since the HTTP date format must not follow the process locale.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char out[40];
    std::snprintf(out, sizeof out, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[weekday], day,
                  kMonths[month - 1], static_cast<long long>(year), int(inDay / 3600),
                  int(inDay / 60 % 60), int(inDay % 60));
    return out;
}

}  // namespace

// Gives the first field of that name, compared without letter case. A missing field and one with
// an empty value both give "", so callers that must tell them apart have to look at `fields`.
std::string LiteralHttpServer::Request::field(const std::string& name) const {
    for (const auto& [n, v] : fields) {
        if (sameName(n, name)) return v;
    }
    return "";
}

std::string LiteralHttpServer::Request::path() const {
    std::string p = target;
    const size_t scheme = p.find("://");
    if (scheme != std::string::npos && p[0] != '/') {
        const size_t slash = p.find('/', scheme + 3);
        p = slash == std::string::npos ? "/" : p.substr(slash);
    }
    return p.substr(0, p.find('?'));
}

LiteralHttpServer::Answer LiteralHttpServer::ok(std::string body, Framing framing) {
    Answer a;
    a.body = std::move(body);
    a.framing = framing;
    return a;
}

LiteralHttpServer::Answer LiteralHttpServer::redirect(int status, std::string location) {
    Answer a;
    a.status = status;
    a.fields = {{"Location", std::move(location)}, {"Content-Type", "text/plain"}};
    a.body = "moved\n";
    return a;
}

// Holds the same bytes that respond() generates at the same positions, so a test can compare a
// generated body with it when the answer's own body is empty.
std::string LiteralHttpServer::pattern(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = char(patternByte(i));
    return out;
}

LiteralHttpServer::~LiteralHttpServer() {
    // The connection handler uses this object through `this`, so the listener is stopped before
    // the members are destroyed. This also runs after an explicit stop().
    stop();
}

bool LiteralHttpServer::start() {
    return listener_.start([this](int fd, size_t number) {
        // Limits how long a send may wait for a client that does not read; the failed send then
        // ends the connection through sendAll().
        net::setSendTimeout(fd, sendWaitMs);
        net::setNoDelay(fd);
        serve(fd, number);
    });
}

void LiteralHttpServer::stop() {
    listener_.stop();
}

std::string LiteralHttpServer::authority() const {
    return "127.0.0.1:" + std::to_string(listener_.port());
}

std::string LiteralHttpServer::url(const std::string& path) const {
    return "http://" + authority() + path;
}

// Replaces an earlier answer for the same path. The path is given without a query, because lookup
// goes by Request::path(). An answer already being sent goes on unchanged, since respond() works
// on its own copy.
void LiteralHttpServer::answer(const std::string& path, Answer a) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(a);
}

std::vector<LiteralHttpServer::Request> LiteralHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can go through it while connections add more requests.
    return requests_;
}

size_t LiteralHttpServer::requestsFor(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return size_t(std::count_if(requests_.begin(), requests_.end(),
                                [&](const Request& r) { return r.path() == path; }));
}

void LiteralHttpServer::serve(int fd, size_t number) {
    // Lives as long as the connection: a client may send its next request before the current
    // answer is finished, and those bytes must not be lost.
    std::string pending;
    for (;;) {
        Request request;
        request.connection = number;
        // A request refused here, for example with 400 or 431, has had its error answer sent
        // already and is not recorded.
        if (!readRequest(fd, pending, request)) break;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the answer goes out, so a client that has received its answer can
            // count on requests() holding the request.
            requests_.push_back(request);
        }
        if (!respond(fd, request, request.method == "HEAD")) break;
    }
    // End the answer's stream first and let the client's last bytes drain (a reset could
    // destroy the answer before the client has read it), then close.
    net::shutdownSend(fd);
    char sink[512];
    // The drain has a limit, so a client that keeps its side open or keeps sending cannot hold the
    // connection for longer than about half a second.
    const auto until = Clock::now() + std::chrono::milliseconds(500);
    while (!listener_.stopping() && Clock::now() < until) {
        const int ready = net::waitReadable(fd, 50);
        if (ready < 0 || (ready == 1 && net::recvSome(fd, sink, sizeof sink) <= 0)) break;
    }
    listener_.forget(fd);
}

bool LiteralHttpServer::readRequest(int fd, std::string& pending, Request& out) {
    // One deadline covers the idle wait, the head and the content. It is not extended when bytes
    // arrive, so a client that trickles its request is cut off too.
    const auto deadline = Clock::now() + std::chrono::milliseconds(idleMs);
    size_t headEnd = std::string::npos, bodyStart = 0;
    for (;;) {
        // A server ignores empty lines before a request line.
        size_t skip = 0;
        while (skip < pending.size() && (pending[skip] == '\r' || pending[skip] == '\n')) ++skip;
        pending.erase(0, skip);
        // The head ends at an empty line; a lone LF counts as a line's end.
        for (size_t i = 0; i < pending.size(); ++i) {
            if (pending[i] != '\n') continue;
            if (i + 1 < pending.size() && pending[i + 1] == '\n') {
                // headEnd is just past the last head line's LF, and bodyStart is past the empty
                // line. In "GET / HTTP/1.0\r\n\r\n" the first LF is at 15, so the branch below
                // sets headEnd to 16 and bodyStart to 18.
                headEnd = i + 1, bodyStart = i + 2;
                break;
            }
            if (i + 2 < pending.size() && pending[i + 1] == '\r' && pending[i + 2] == '\n') {
                headEnd = i + 1, bodyStart = i + 3;
                break;
            }
        }
        if (headEnd != std::string::npos) break;
        // Checked after the search for the head's end, so content that arrived together with a
        // complete head does not count against the limit.
        if (pending.size() > kHeadLimit) {
            sendSimple(fd, 431, "request head too large\n", true);
            return false;
        }
        if (listener_.stopping()) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;  // idle: the connection ends
        // Waits in slices of at most 100 ms, so that stop() is noticed soon even when the client
        // is silent.
        const int ready = net::waitReadable(fd, int(std::min<int64_t>(left, 100)));
        if (ready < 0) return false;
        if (ready == 0) continue;
        char buffer[4096];
        const long n = net::recvSome(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        pending.append(buffer, size_t(n));
    }

    // Lines of the head, each without its CR LF (or LF).
    std::vector<std::string> lines;
    for (size_t at = 0; at < headEnd;) {
        // An LF is found on each pass, because the byte before headEnd is one. There is also at
        // least one line, and it is not empty, since leading CR and LF bytes were dropped above;
        // lines[0] relies on this.
        size_t lf = pending.find('\n', at);
        std::string line = pending.substr(at, lf - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        at = lf + 1;
    }
    // Leaves in `pending` what follows the head: this request's content, if it has some, and
    // perhaps the next request.
    pending.erase(0, bodyStart);

    const auto fail = [&](int status, const char* why) {
        sendSimple(fd, status, why, true);
        return false;
    };
    // request-line = method SP request-target SP HTTP-version
    const std::string& line = lines[0];
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two spaces are accepted. "GET /a HTTP/1.0" has them at 3 and 6, which gives the
    // method "GET", the target "/a" and the version "HTTP/1.0".
    if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) {
        return fail(400, "malformed request line\n");
    }
    out.method = line.substr(0, sp1);
    out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    out.version = line.substr(sp2 + 1);
    if (out.method.empty() || !std::all_of(out.method.begin(), out.method.end(), tokenChar) ||
        out.target.empty()) {
        return fail(400, "malformed request line\n");
    }
    const std::string& v = out.version;
    if (v.size() != 8 || v.compare(0, 5, "HTTP/") != 0 || v[5] < '0' || v[5] > '9' || v[6] != '.' ||
        v[7] < '0' || v[7] > '9') {
        return fail(400, "malformed version\n");
    }
    // The form is checked first, so "HTTP/2.0" gets 505 while "HTTP/2" is malformed and gets 400.
    if (v[5] != '1') return fail(505, "only HTTP/1.x\n");

    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& f = lines[i];
        if (f.empty() || f[0] == ' ' || f[0] == '\t') return fail(400, "obsolete line folding\n");
        const size_t colon = f.find(':');
        // A colon at 0 would mean an empty name. A space before the colon is refused by the token
        // check below, because the name is not trimmed.
        if (colon == 0 || colon == std::string::npos) return fail(400, "malformed field\n");
        const std::string name = f.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), tokenChar)) {
            return fail(400, "malformed field name\n");
        }
        out.fields.emplace_back(name, trimOws(f.substr(colon + 1)));
    }
    const auto hosts = std::count_if(out.fields.begin(), out.fields.end(),
                                     [](const auto& f) { return sameName(f.first, "Host"); });
    // HTTP/1.1 requires one Host field; an HTTP/1.0 request may come without it, but two are
    // refused in either version.
    if (hosts > 1 || (v == "HTTP/1.1" && hosts == 0)) return fail(400, "one Host field\n");

    // Content of the request: not used, read and dropped.
    if (!out.field("Transfer-Encoding").empty()) {
        return fail(501, "no transfer coding of requests here\n");
    }
    const std::string length = out.field("Content-Length");
    if (!length.empty()) {
        // At most nine digits, so std::stoul cannot overflow before the size is compared with the
        // limit.
        if (length.size() > 9 || !std::all_of(length.begin(), length.end(),
                                              [](char c) { return c >= '0' && c <= '9'; })) {
            return fail(400, "malformed Content-Length\n");
        }
        size_t need = size_t(std::stoul(length));
        if (need > kContentLimit) return fail(413, "content too large\n");
        while (pending.size() < need) {
            if (listener_.stopping() || Clock::now() >= deadline) return false;
            const int ready = net::waitReadable(fd, 100);
            if (ready < 0) return false;
            if (ready == 0) continue;
            char buffer[4096];
            const long n = net::recvSome(fd, buffer, sizeof buffer);
            if (n <= 0) return false;
            pending.append(buffer, size_t(n));
        }
        // Drops this content and nothing more; otherwise its bytes would be parsed as the next
        // request line.
        pending.erase(0, need);
    }
    return true;
}

// Sends all the bytes or returns false when the server is stopping or the send fails. With
// byteEveryMs above 0 it sends one byte and then pauses, after the last byte too, so 100 bytes at
// 2 ms take at least 200 ms.
bool LiteralHttpServer::sendAll(int fd, const char* data, size_t length, int byteEveryMs) {
    size_t at = 0;
    while (at < length) {
        if (listener_.stopping()) return false;
        const size_t step = byteEveryMs > 0 ? 1 : length - at;
        const long n = net::sendSome(fd, data + at, step);
        if (n <= 0) return false;
        at += size_t(n);
        if (byteEveryMs > 0) {
            const auto until = Clock::now() + std::chrono::milliseconds(byteEveryMs);
            while (!listener_.stopping() && Clock::now() < until) {
                // Sleeps at most 20 ms at a time, so a pause of a minute does not hold up stop().
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(byteEveryMs, 20)));
            }
        }
    }
    return true;
}

bool LiteralHttpServer::sendSimple(int fd, int status, const std::string& text, bool close) {
    std::string head =
        "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
        "\r\nDate: " + httpDate() +
        "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) + "\r\n" +
        (close ? "Connection: close\r\n" : "") + "\r\n" + text;
    return sendAll(fd, head.data(), head.size(), 0);
}

bool LiteralHttpServer::respond(int fd, const Request& request, bool headOnly) {
    Answer a;
    bool found = false;
    {
        std::lock_guard lock(mutex_);
        const auto it = answers_.find(request.path());
        // Copied under the lock and used after it is released; a slow answer would otherwise block
        // answer() and requests() for as long as it is being sent.
        if (it != answers_.end()) a = it->second, found = true;
    }
    const bool http11 = request.version != "HTTP/1.0";
    const std::string connection = request.field("Connection");
    // HTTP/1.1 connections persist unless the client says "close"; HTTP/1.0 ones end unless it
    // asks for "keep-alive".
    bool keep = http11 ? !listHas(connection, "close") : listHas(connection, "keep-alive");
    if (!found) return sendSimple(fd, 404, "not found\n", !keep) && keep;
    if (request.method != "GET" && request.method != "HEAD") {
        // Starts from a fresh Answer, so the scripted pace, cut and interim answers do not apply
        // to the refusal; the letter case of names is carried over.
        Answer refusal;
        refusal.status = 405;
        refusal.fields = {{"Allow", "GET, HEAD"}};
        refusal.body = "GET or HEAD only\n";
        refusal.names = a.names;
        a = refusal;
    }

    Framing framing = a.framing;
    // Only an HTTP/1.1 recipient knows the chunked coding.
    if (framing == Framing::Chunked && !http11 && !a.chunkedEvenToHttp10) {
        framing = Framing::UntilClose;
    }
    // Without a length or chunks, the end of the connection is what marks the end of the body, so
    // it cannot be kept open whatever the client asked.
    if (a.close || framing == Framing::UntilClose) keep = false;
    // A generated size smaller than the body does not shorten it. With a larger one, the body
    // comes first and pattern bytes fill the rest.
    const uint64_t size = std::max<uint64_t>(a.generatedSize, a.body.size());
    // No content in these answers.
    const bool noContent = a.status / 100 == 1 || a.status == 204 || a.status == 304;

    // A server sends no 1xx answer to an HTTP/1.0 client.
    for (const int status : http11 ? a.interim : std::vector<int>{}) {
        const std::string interim = "HTTP/1.1 " + std::to_string(status) + " " +
                                    reasonPhrase(status) + "\r\n" + nameIn("Link", a.names) +
                                    ": </avatars.css>; rel=preload\r\n\r\n";
        if (!sendAll(fd, interim.data(), interim.size(), a.byteEveryMs)) return false;
    }
    std::string head =
        "HTTP/1.1 " + std::to_string(a.status) + " " + reasonPhrase(a.status) + "\r\n";
    const auto field = [&](const std::string& name, const std::string& value) {
        head += nameIn(name, a.names) + ": " + value + "\r\n";
    };
    field("Date", httpDate());
    for (const auto& [name, value] : a.fields) field(name, value);
    if (!noContent) {
        // States the full size even when cutAfter will end the body early, so the client can see
        // that bytes are missing.
        if (framing == Framing::Length) field("Content-Length", std::to_string(size));
        if (framing == Framing::Chunked) {
            field("Transfer-Encoding", "chunked");
            field("Trailer", "X-Content-Bytes");
        }
    }
    if (!keep) {
        field("Connection", "close");
    } else if (!http11) {
        // An HTTP/1.0 client takes the connection as ending unless the answer says otherwise.
        field("Connection", "keep-alive");
    }
    head += "\r\n";
    if (!sendAll(fd, head.data(), head.size(), a.byteEveryMs)) return false;
    // A HEAD request gets the same fields as GET, the length included, but no body bytes.
    if (headOnly || noContent) return keep;

    // Sends framed body bytes; false when the connection is to end (cut short, or gone).
    uint64_t framedSent = 0;
    const auto sendBody = [&](const std::string& bytes) {
        size_t n = bytes.size();
        // cutAfter counts bytes as sent, so chunk-size lines and trailers count too. With 20000, a
        // long unchunked body sends 16384 bytes, then 3616 of the next piece, and false ends the
        // connection. framedSent never passes cutAfter, so the subtraction cannot wrap.
        if (a.cutAfter) n = size_t(std::min<uint64_t>(n, *a.cutAfter - framedSent));
        if (!sendAll(fd, bytes.data(), n, a.byteEveryMs)) return false;
        framedSent += n;
        return n == bytes.size();
    };
    // The body's bytes from `from` on, at most kPiece of them.
    const auto piece = [&](uint64_t from, size_t most) {
        const size_t n = size_t(std::min<uint64_t>(most, size - from));
        if (!a.generatedSize) return a.body.substr(size_t(from), n);
        std::string out(n, '\0');
        for (size_t i = 0; i < n; ++i) {
            const uint64_t at = from + i;
            out[i] = at < a.body.size() ? a.body[size_t(at)] : char(patternByte(at));
        }
        return out;
    };
    if (framing != Framing::Chunked) {
        // Built and sent piece by piece, so a generated body of 1 GiB never stands whole in
        // memory. An empty body skips the loop.
        for (uint64_t at = 0; at < size;) {
            const std::string p = piece(at, kPiece);
            if (!sendBody(p)) return false;
            at += p.size();
        }
        return keep;
    }
    // chunk = chunk-size [ chunk-ext ] CRLF chunk-data CRLF; the sizes in hexadecimal digits
    // of either case, each chunk with an extension (the first with a quoted value).
    const size_t perChunk = a.chunkSize ? a.chunkSize : (a.generatedSize ? kPiece : size);
    size_t index = 0;
    for (uint64_t at = 0; at < size; ++index) {
        const std::string p = piece(at, perChunk);
        char line[64];
        // Even chunks have lower-case digits and odd ones upper-case: 26 bytes are "1a;n=0" in the
        // first chunk and "1A;n=1" in the second.
        std::snprintf(line, sizeof line, index % 2 ? "%llX;n=%llu\r\n" : "%llx;n=%llu\r\n",
                      static_cast<unsigned long long>(p.size()),
                      static_cast<unsigned long long>(index));
        std::string chunk = line;
        // Inserted before the line's CR LF. The quoted value holds a semicolon of its own, which a
        // reader that splits extensions at each ';' would take for another one.
        if (index == 0) chunk.insert(chunk.size() - 2, ";note=\"first; of many\"");
        chunk += p + "\r\n";
        if (!sendBody(chunk)) return false;
        at += p.size();
    }
    // last-chunk, a trailer section, the final CRLF.
    const std::string tail = "0;done\r\n" + nameIn("X-Content-Bytes", a.names) + ": " +
                             std::to_string(size) + "\r\n\r\n";
    if (!sendBody(tail)) return false;
    return keep;
}

}  // namespace plover::test
