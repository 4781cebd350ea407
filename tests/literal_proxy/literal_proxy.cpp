/*
 * Runs a loopback HTTP proxy in which each accepted connection carries one request, handled from
 * start to end on its own thread. A request's head is read up to its empty line, parsed and
 * recorded, then checked for credentials, and only then answered, tunnelled or forwarded. Bytes
 * that arrived behind the head travel along separately and go to the far side before any relaying
 * starts, so nothing is lost or reordered. Routes, credentials, tunnel mode and recorded requests
 * are shared with the test's thread under one mutex, which is held for short copies and not during
 * network calls.
 */
#include "literal_proxy.h"

#include <chrono>
#include <cstring>

#include "platform/socket.h"

namespace plover::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHeadLimit = 16 * 1024;  // request line and field lines together
constexpr int kStepMs = 50;               // how often a wait looks at stop()

// Changes ASCII letters only, whatever the locale, which is all that field names, schemes and host
// names need here.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

std::string lowered(std::string s) {
    for (char& c : s) c = lower(c);
    return s;
}

bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && lowered(a) == lowered(b);
}

// tchar of a token (methods, field names, auth schemes).
bool tokenChar(char c) {
    // strchr also finds the terminating zero of its string, so without the test for 0 a NUL byte
    // would pass as a token character.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool isToken(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!tokenChar(c)) return false;
    }
    return true;
}

// Strips spaces and tabs at both ends only. A value of nothing but blanks gives "", since b then
// meets e.
std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// Base64 of RFC 4648 back to bytes; false on a character outside the alphabet or bad
// padding.
bool base64Decode(const std::string& in, std::string& out) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Only padded input is taken: every group has four characters. An empty string passes and
    // decodes to nothing.
    if (in.size() % 4 != 0) return false;
    out.clear();
    for (size_t i = 0; i < in.size(); i += 4) {
        uint32_t group = 0;
        int pad = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = in[i + k];
            uint32_t v = 0;
            if (c == '=') {
                // Padding may stand only in the last group and only as its third or fourth
                // character, since two characters are the least that make up one byte.
                if (i + 4 != in.size() || k < 2) return false;
                ++pad;
            } else {
                // Once a '=' was seen, the rest of the group must be '=' too.
                if (pad) return false;
                const char* at = std::strchr(kAlphabet, c);
                if (!at || c == 0) return false;
                v = uint32_t(at - kAlphabet);
            }
            // Four values of 6 bits make 24 bits, the first one highest. "amFu" has the values 26,
            // 38, 5 and 46, which give 0x6A616E, the bytes of "jan". A '=' adds zero bits, and the
            // byte they would fill is not written below.
            group = (group << 6) | v;
        }
        out.push_back(char(group >> 16));
        if (pad < 2) out.push_back(char((group >> 8) & 0xFF));
        if (pad < 1) out.push_back(char(group & 0xFF));
    }
    return true;
}

// Splits "host:port"; false when the port is missing or not a number in 1..65535.
bool splitAuthority(const std::string& authority, bool portRequired, std::string& host,
                    uint16_t& port) {
    // With portRequired, as for CONNECT, a missing or empty port is an error; without it, as for
    // absolute URLs, both "host" and "host:" mean port 80. The outputs may already be written when
    // the result is false, so callers use them only on true.
    const size_t colon = authority.rfind(':');
    std::string digits;
    if (colon == std::string::npos) {
        if (portRequired) return false;
        host = authority;
        port = 80;
    } else {
        host = authority.substr(0, colon);
        digits = authority.substr(colon + 1);
        if (digits.empty() && portRequired) return false;
        if (digits.empty()) {
            port = 80;
        } else {
            // At most five digits keep v at 99999 or less, so the sum cannot overflow before the
            // range is checked. Leading zeros count as digits: "00080" is port 80, "000080" is
            // refused.
            if (digits.size() > 5) return false;
            unsigned long v = 0;
            for (char c : digits) {
                if (c < '0' || c > '9') return false;
                v = v * 10 + unsigned(c - '0');
            }
            if (v == 0 || v > 65535) return false;
            port = uint16_t(v);
        }
    }
    return !host.empty() && host.find_first_of("/?#@ ") == std::string::npos;
}

const char* reason(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 407:
            return "Proxy Authentication Required";
        case 431:
            return "Request Header Fields Too Large";
        case 502:
            return "Bad Gateway";
        default:
            return "Unknown";
    }
}

// One call may take only part of the data, so the loop goes on from where the last one stopped. On
// false, some of the data may already have gone out.
bool sendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const long n = net::sendSome(fd, data.data() + sent, data.size() - sent);
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return true;
}

// Parses a request head (without its empty line): request-line and field lines, each ended
// by CRLF (a bare LF is also taken as an end, as a recipient may). False when malformed.
bool parseHead(const std::string& head, LiteralProxy::Request& out) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < head.size()) {
        size_t end = head.find('\n', at);
        // The caller cuts the head off before its empty line, so the last line has no line end of
        // its own and runs to the end of the text.
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    if (lines.empty()) return false;
    // request-line = method SP request-target SP HTTP-version
    const std::string& first = lines[0];
    const size_t sp1 = first.find(' ');
    // When there is no first space, npos is passed on, so the one test below covers both a missing
    // first and a missing second space. A third space is refused as well.
    const size_t sp2 = sp1 == std::string::npos ? sp1 : first.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || first.find(' ', sp2 + 1) != std::string::npos) return false;
    out.method = first.substr(0, sp1);
    out.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    out.version = first.substr(sp2 + 1);
    if (!isToken(out.method) || out.target.empty()) return false;
    // The version must be exactly eight characters, "HTTP/", a digit, a dot and a digit. The
    // length is tested first, so the fixed positions after it exist.
    if (out.version.size() != 8 || out.version.compare(0, 5, "HTTP/") != 0 ||
        out.version[6] != '.' || out.version[5] < '0' || out.version[5] > '9' ||
        out.version[7] < '0' || out.version[7] > '9') {
        return false;
    }
    for (size_t i = 1; i < lines.size(); ++i) {
        // field-line = field-name ":" OWS field-value OWS; no white space before the colon
        const size_t colon = lines[i].find(':');
        if (colon == std::string::npos) return false;
        const std::string name = lines[i].substr(0, colon);
        // A space is no token character, so this refuses "Host : x" and also a folded line that
        // begins with white space. An empty name fails too.
        if (!isToken(name)) return false;
        out.fields.emplace_back(name, trimmed(lines[i].substr(colon + 1)));
    }
    return true;
}

}  // namespace

std::string LiteralProxy::Request::field(const std::string& name) const {
    for (const auto& [n, v] : fields) {
        if (sameName(n, name)) return v;
    }
    return "";
}

// Tells a field with an empty value from a missing one, which field() cannot, as it gives "" for
// both.
bool LiteralProxy::Request::has(const std::string& name) const {
    for (const auto& f : fields) {
        if (sameName(f.first, name)) return true;
    }
    return false;
}

LiteralProxy::~LiteralProxy() {
    stop();
}

bool LiteralProxy::start() {
    // The handler uses this object from the connections' threads, so they must have ended before
    // its members go; the destructor calls stop() for that.
    return listener_.start([this](int fd, size_t number) { serve(fd, number); });
}

void LiteralProxy::stop() {
    listener_.stop();
}

void LiteralProxy::route(const std::string& host, uint16_t port, uint16_t localPort) {
    std::lock_guard lock(mutex_);
    // The key must be built just as in lookUp(), or the route is not found. A second route for the
    // same host and port replaces the first.
    routes_[lowered(host) + ":" + std::to_string(port)] = localPort;
}

void LiteralProxy::requireCredentials(const std::string& user, const std::string& password) {
    std::lock_guard lock(mutex_);
    authRequired_ = true;
    credentials_ = user + ":" + password;
}

void LiteralProxy::setTunnel(Tunnel tunnel) {
    std::lock_guard lock(mutex_);
    tunnel_ = tunnel;
}

// Hands out a copy made under the lock, so a test can walk through it while connections go on
// adding requests.
std::vector<LiteralProxy::Request> LiteralProxy::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool LiteralProxy::readHead(int fd, std::string& head, std::string& early) {
    std::string got;
    // One deadline for the whole head: bytes that trickle in do not extend it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(idleMs);
    while (!listener_.stopping()) {
        // The head ends at the first empty line.
        size_t end = got.find("\r\n\r\n");
        size_t skip = 4;
        // "\r\n\r\n" does not contain "\n\n", so both are searched for and the earlier one ends
        // the head. Otherwise a later match, perhaps inside a body, could be taken for the end.
        const size_t bare = got.find("\n\n");
        if (bare != std::string::npos && (end == std::string::npos || bare < end)) {
            end = bare;
            skip = 2;
        }
        if (end != std::string::npos) {
            head = got.substr(0, end);
            // What came in behind the empty line is already off the socket: the start of a body,
            // or of the tunnel's data. The caller has to pass it on.
            early = got.substr(end + skip);
            return true;
        }
        // Looked at only after the search for the end, so got can hold up to 16384 + 2048 bytes,
        // the limit and one more buffer.
        if (got.size() > kHeadLimit) {
            answer(fd, 431, "");
            return false;
        }
        if (Clock::now() >= deadline) return false;
        // Waits in short steps so that stopping() and the deadline are looked at again while the
        // client is silent.
        const int ready = net::waitReadable(fd, kStepMs);
        if (ready < 0) return false;
        if (ready == 0) continue;
        char buffer[2048];
        const long n = net::recvSome(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        got.append(buffer, size_t(n));
    }
    return false;
}

bool LiteralProxy::authorised(const Request& request) const {
    std::string expected;
    {
        std::lock_guard lock(mutex_);
        if (!authRequired_) return true;
        // Copied so that decoding and comparing happen without the lock.
        expected = credentials_;
    }
    // credentials = auth-scheme [ 1*SP token68 ]; the scheme compares without letter case.
    const std::string value = request.field("Proxy-Authorization");
    const size_t sp = value.find(' ');
    if (sp == std::string::npos || !sameName(value.substr(0, sp), "Basic")) return false;
    std::string decoded;
    // The stored text contains at least the ':', so an empty token, which decodes to "", does not
    // match. More than one space after the scheme is allowed, as trimmed() takes the rest away.
    return base64Decode(trimmed(value.substr(sp + 1)), decoded) && decoded == expected;
}

uint16_t LiteralProxy::lookUp(const std::string& host, uint16_t port) const {
    std::lock_guard lock(mutex_);
    const auto it = routes_.find(lowered(host) + ":" + std::to_string(port));
    // 0 stands for "no route"; the callers turn it into a 502.
    return it == routes_.end() ? 0 : it->second;
}

// extraFields is pasted into the middle of the head, so it must be empty or consist of whole
// lines, each with its CRLF. For 403 the body is "403 Forbidden" and CRLF, giving a Content-Length
// of 15.
void LiteralProxy::answer(int fd, int status, const std::string& extraFields) {
    const std::string body = std::to_string(status) + " " + reason(status) + "\r\n";
    sendAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" + extraFields +
                    "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
}

// Reads and drops what the client sends, because that is how its closing is noticed before quietMs
// is over. Data does not extend the deadline.
void LiteralProxy::hold(int fd) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(quietMs);
    while (!listener_.stopping() && Clock::now() < deadline) {
        const int ready = net::waitReadable(fd, kStepMs);
        if (ready < 0) return;
        if (ready == 0) continue;
        char buffer[512];
        if (net::recvSome(fd, buffer, sizeof buffer) <= 0) return;  // the client gave up
    }
}

int LiteralProxy::connectLocal(uint16_t localPort) {
    const int far = net::tcpSocket();
    if (far < 0) return -1;
    if (net::connectWithin(far, net::kLoopback, localPort, 2000) != 0) {
        // Not yet tracked, so it is closed here. Once tracked, the socket is released by the
        // caller with forget().
        net::closeSocket(far);
        return -1;
    }
    listener_.track(far);
    return far;
}

void LiteralProxy::serve(int fd, size_t number) {
    std::string head, early;
    if (readHead(fd, head, early)) {
        Request request;
        const bool parsed = parseHead(head, request);
        // Set whatever the parser said, so a malformed request is recorded with its bytes too.
        // Recording comes before any answer, so a client that has its answer can count on finding
        // the request in requests().
        request.head = head;
        request.connection = number;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        Tunnel mode;
        {
            std::lock_guard lock(mutex_);
            mode = tunnel_;
        }
        static const char kAsk[] = "Proxy-Authenticate: Basic realm=\"literal\"\r\n";
        if (!parsed) {
            answer(fd, 400, "");
        } else if (!authorised(request)) {
            // Credentials come before the method and the mode: a CONNECT without them gets 407
            // even when the mode is Quiet or CloseAtOnce. The mode concerns CONNECT alone; other
            // requests are forwarded in every mode.
            answer(fd, 407, kAsk);
        } else if (request.method == "CONNECT") {
            switch (mode) {
                case Tunnel::Open:
                case Tunnel::OpenWithFields:
                case Tunnel::OpenHttp10:
                    tunnel(fd, request, early);
                    break;
                case Tunnel::Forbidden:
                    answer(fd, 403, "");
                    break;
                case Tunnel::AuthenticationAsked:
                    answer(fd, 407, kAsk);
                    break;
                case Tunnel::BadGateway:
                    answer(fd, 502, "");
                    break;
                case Tunnel::CloseAtOnce:
                    break;
                case Tunnel::Quiet:
                    hold(fd);
                    break;
            }
        } else {
            forward(fd, request, early);
        }
    }
    listener_.forget(fd);
}

void LiteralProxy::tunnel(int fd, const Request& request, const std::string& early) {
    // CONNECT's target is in authority form: host ":" port, the port required.
    std::string host;
    uint16_t port = 0;
    if (!splitAuthority(request.target, true, host, port)) {
        answer(fd, 400, "");
        return;
    }
    const uint16_t local = lookUp(host, port);
    // The far side is connected before the client hears 200, so a route that leads nowhere can
    // still be reported as 502.
    const int far = local ? connectLocal(local) : -1;
    if (far < 0) {
        answer(fd, 502, "");
        return;
    }
    Tunnel mode;
    {
        std::lock_guard lock(mutex_);
        mode = tunnel_;
    }
    std::string head;
    if (mode == Tunnel::OpenHttp10) {
        head = "HTTP/1.0 200 Connection established\r\n\r\n";
    } else if (mode == Tunnel::OpenWithFields) {
        head =
            "HTTP/1.1 200 Connection established\r\nVia: 1.1 literal\r\nProxy-Agent: literal "
            "proxy for tests, with a field line long enough to come in more than one piece "
            "to a reader that takes lines of a hundred bytes\r\nDate: Sun, 03 Jan 2027 "
            "12:00:00 GMT\r\n\r\n";
    } else {
        head = "HTTP/1.1 200 Connection established\r\n\r\n";
    }
    // The early bytes follow the CONNECT head and so belong to the tunnel; they must reach the far
    // side before relay() sends later ones. They are not part of tunnelBytes_.
    if (sendAll(fd, head) && (early.empty() || sendAll(far, early))) {
        ++tunnels_;
        relay(fd, far, true);
    }
    listener_.forget(far);
}

void LiteralProxy::forward(int fd, const Request& request, const std::string& early) {
    // A request to a proxy carries its target in absolute form: "http://" authority path.
    const std::string& t = request.target;
    if (t.size() < 8 || lowered(t.substr(0, 7)) != "http://") {
        answer(fd, 400, "");
        return;
    }
    const size_t slash = t.find_first_of("/?", 7);
    const std::string authority =
        t.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    std::string path = slash == std::string::npos ? "/" : t.substr(slash);
    if (path[0] == '?') path = "/" + path;
    std::string host;
    uint16_t port = 0;
    if (!splitAuthority(authority, false, host, port)) {
        answer(fd, 400, "");
        return;
    }
    const uint16_t local = lookUp(host, port);
    const int far = local ? connectLocal(local) : -1;
    if (far < 0) {
        answer(fd, 502, "");
        return;
    }
    // To the origin: origin form, without the fields meant for this proxy or this hop
    // (Proxy-Authorization, Proxy-Connection, Connection), and one request per connection.
    std::string out = request.method + " " + path + " " + request.version + "\r\n";
    for (const auto& [name, value] : request.fields) {
        if (sameName(name, "Proxy-Authorization") || sameName(name, "Proxy-Connection") ||
            sameName(name, "Connection")) {
            continue;
        }
        out += name + ": " + value + "\r\n";
    }
    // The client's own Connection field was dropped above, so this is the only one. An origin that
    // closes after its answer ends the relay at once instead of leaving it to wait for
    // relayIdleMs. The early bytes are the start of the body; relay() carries the rest.
    out += "Connection: close\r\n\r\n" + early;
    if (sendAll(far, out)) relay(fd, far, false);
    listener_.forget(far);
}

void LiteralProxy::relay(int client, int far, bool counted) {
    // Set before the second thread starts, since both threads then read and write these sockets.
    net::setReceiveTimeout(client, relayIdleMs);
    net::setReceiveTimeout(far, relayIdleMs);
    net::setSendTimeout(client, relayIdleMs);
    net::setSendTimeout(far, relayIdleMs);
    const auto pump = [this, counted](int from, int to) {
        char buffer[4096];
        for (;;) {
            const long n = net::recvSome(from, buffer, sizeof buffer);
            if (n <= 0 || !sendAll(to, std::string(buffer, size_t(n)))) break;
            // Counts only what was handed on in full. Both directions add to it at the same time,
            // which is why it is atomic.
            if (counted) tunnelBytes_ += size_t(n);
        }
        // Either side ending ends both.
        net::shutdownBoth(from);
        net::shutdownBoth(to);
    };
    // The thread refers to pump and the sockets in this call's frame, so it must be joined before
    // relay() returns. The callers release the sockets only after that.
    std::thread back([&] { pump(far, client); });
    pump(client, far);
    back.join();
}

}  // namespace plover::test
