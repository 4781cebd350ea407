#include "sim/network/connected.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <sstream>

namespace plover::sim {

namespace {

// Client to server.
constexpr uint32_t kSendMsg = 0x0b, kAddNotify = 0x0d, kRemoveNotify = 0x0e;
constexpr uint32_t kNotifyFirst = 0x0f, kNotifyLast = 0x10, kListEmpty = 0x12;
constexpr uint32_t kSendMsg80 = 0x2d, kUserlistRequest80 = 0x2f, kNewStatus80 = 0x38;
// Server to client.
constexpr uint32_t kMsgAck = 0x05, kRecvMsg = 0x0a, kDisconnectWarning = 0x0b;
constexpr uint32_t kRecvMsg80 = 0x2e, kUserlistReply80 = 0x30, kStatus80 = 0x36;
constexpr uint32_t kNotifyReply80 = 0x37;

constexpr uint32_t kNotAvail = 0x01, kFriendsMask = 0x8000;
constexpr uint8_t kUserOffline = 1, kUserNormal = 3, kUserBlocked = 4;
constexpr uint8_t kPut = 0x00, kPutMore = 0x01, kGet = 0x02;
constexpr uint8_t kPutReply = 0x00, kPutMoreReply = 0x02, kGetMoreReply = 0x04, kGetReply = 0x06;

void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
}

// Base 0 lets the prefix choose: "45" and "0x2d" both give 45, while a leading 0 means octal. An
// empty or non-numeric word gives 0.
uint32_t parseNumber(const std::string& s) {
    return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 0));
}

// "0a1f" becomes the two bytes 0a and 1f. An odd number of digits is refused before *out is
// touched; a bad digit leaves the bytes converted so far in it.
bool parseHex(const std::string& hex, std::string* out) {
    if (hex == "-") {  // an empty body
        out->clear();
        return true;
    }
    if (hex.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const long v = std::strtol(pair.c_str(), &end, 16);
        if (*end) return false;
        *out += static_cast<char>(v);
    }
    return true;
}

}  // namespace

ConnectedState::ConnectedState(LoginServer& server) : server_(server) {
    server_.setSessionHooks([this](ClientSession& c, const Frame& f) { onLogin(c, f); },
                            [this](ClientSession& c) { onLogout(c); });
    server_.setHandler(kNewStatus80,
                       [this](ClientSession& c, const Frame& f) { onNewStatus(c, f); });
    server_.setHandler(kNotifyFirst, [this](ClientSession& c, const Frame& f) { onNotify(c, f); });
    server_.setHandler(kNotifyLast, [this](ClientSession& c, const Frame& f) { onNotify(c, f); });
    server_.setHandler(kListEmpty, [this](ClientSession& c, const Frame&) { onListEmpty(c); });
    server_.setHandler(kAddNotify, [this](ClientSession& c, const Frame& f) { onAddRemove(c, f); });
    server_.setHandler(kRemoveNotify,
                       [this](ClientSession& c, const Frame& f) { onAddRemove(c, f); });
    server_.setHandler(kSendMsg80,
                       [this](ClientSession& c, const Frame& f) { onSendMsg(c, f, true); });
    server_.setHandler(kSendMsg,
                       [this](ClientSession& c, const Frame& f) { onSendMsg(c, f, false); });
    server_.setHandler(kUserlistRequest80,
                       [this](ClientSession& c, const Frame& f) { onUserlist(c, f); });
}

ConnectedState::~ConnectedState() {
    // No connection may call into this object once it is gone.
    server_.stop();
    // The hooks and handlers capture `this` while server_ is only borrowed, so each one is taken
    // back. A frame type registered in the constructor belongs in the list below too.
    server_.setSessionHooks(nullptr, nullptr);
    for (uint32_t type : {kNewStatus80, kNotifyFirst, kNotifyLast, kListEmpty, kAddNotify,
                          kRemoveNotify, kSendMsg80, kSendMsg, kUserlistRequest80}) {
        server_.setHandler(type, nullptr);
    }
}

void ConnectedState::setUserlistPartSize(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With a part size of 0 the sending loop in onUserlist would never advance through a non-empty
    // list.
    partSize_ = bytes ? bytes : 1;
}

bool ConnectedState::isOnline(uint32_t uin) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return online_.count(uin) != 0;
}

uint32_t ConnectedState::statusOf(uint32_t uin) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = online_.find(uin);
    return it == online_.end() ? 0 : it->second.status;
}

std::string ConnectedState::descriptionOf(uint32_t uin) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = online_.find(uin);
    return it == online_.end() ? std::string() : it->second.descr;
}

std::map<uint32_t, uint8_t> ConnectedState::notifyListOf(uint32_t uin) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = accounts_.find(uin);
    return it == accounts_.end() ? std::map<uint32_t, uint8_t>() : it->second.notify;
}

std::string ConnectedState::userlistOf(uint32_t uin) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = accounts_.find(uin);
    return it == accounts_.end() ? std::string() : it->second.userlist;
}

void ConnectedState::setUserlist(uint32_t uin, const std::string& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    accounts_[uin].userlist = data;
}

bool ConnectedState::waitOnline(uint32_t uin, bool online, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return (online_.count(uin) != 0) == online; });
}

// `count` is a total over the account's whole life here, not since this call: a second login that
// sends its list again needs 2. Both a last notify frame and an empty-list frame count; a list
// still open does not.
bool ConnectedState::waitNotifyLists(uint32_t uin, int count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        auto it = accounts_.find(uin);
        return it != accounts_.end() && it->second.listsCompleted >= count;
    });
}

// Call with mutex_ held and keep it while using the pointer: onLogout needs the same lock to drop
// the entry, so the session cannot be logged out in between.
ClientSession* ConnectedState::clientOf(uint32_t uin) const {
    auto it = online_.find(uin);
    return it == online_.end() ? nullptr : it->second.client;
}

bool ConnectedState::sendFrame(uint32_t uin, uint32_t type, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    ClientSession* c = clientOf(uin);
    return c && c->send(type, body);
}

bool ConnectedState::sendBytes(uint32_t uin, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    ClientSession* c = clientOf(uin);
    return c && c->sendRaw(bytes);
}

bool ConnectedState::sendCutFrame(uint32_t uin, uint32_t type, const std::string& body,
                                  size_t keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    ClientSession* c = clientOf(uin);
    if (!c) return false;
    // `keep` counts from the start of the encoded frame, header included; a value beyond its
    // length sends it whole. The connection is closed either way, and the result only tells
    // whether the bytes were sent.
    const bool sent = c->sendRaw(encodeFrame(type, body).substr(0, keep));
    c->close();
    return sent;
}

bool ConnectedState::closeConnection(uint32_t uin) {
    std::lock_guard<std::mutex> lock(mutex_);
    ClientSession* c = clientOf(uin);
    // The online_ entry stays until onLogout runs, so isOnline may still be true right after this.
    if (c) c->close();
    return c != nullptr;
}

// Decides what `viewer` may see of `uin`; mutex_ must be held. Example: status 0x8002 shows as
// 0x0002 to a viewer the account lists with type 3, and as kNotAvail to one listed otherwise or
// not at all, because the friends flag is set. Without that flag, being absent from the list hides
// nothing. Codes 0x14 and 0x16 are hidden from every viewer.
uint32_t ConnectedState::shownStatus(uint32_t uin, uint32_t viewer, bool* withDescr) const {
    *withDescr = false;
    auto on = online_.find(uin);
    if (on == online_.end()) return kNotAvail;
    const uint32_t status = on->second.status;
    const uint32_t code = status & 0xff;
    bool hidden = code == 0x14 || code == 0x16;
    auto account = accounts_.find(uin);
    int type = 0;  // the viewer's type on the account's own list, 0 when not on it
    if (account != accounts_.end()) {
        auto entry = account->second.notify.find(viewer);
        if (entry != account->second.notify.end()) type = entry->second;
    }
    if (type == kUserOffline || type == kUserBlocked) hidden = true;
    if ((status & kFriendsMask) && type != kUserNormal) hidden = true;
    if (hidden) return kNotAvail;
    *withDescr = !on->second.descr.empty();
    return status & ~kFriendsMask;
}

// Also works for an offline account: shownStatus then gives kNotAvail, and the image size is 0.
// The fixed part is 4 + 4 + 4 + 4 + 2 + 1 + 9 = 28 bytes; the description follows without a length
// and runs to the end of the body.
std::string ConnectedState::status80Body(uint32_t uin, uint32_t viewer) const {
    bool withDescr = false;
    const uint32_t status = shownStatus(uin, viewer, &withDescr);
    auto on = online_.find(uin);
    std::string body;
    put32(body, uin);
    put32(body, status);
    put32(body, 0);  // not used
    put32(body, 0);  // remote address: no transfers announced
    put16(body, 0);  // remote port
    body += static_cast<char>(on == online_.end() ? 0 : on->second.imageSize);
    body += std::string(9, '\0');  // not used
    if (withDescr) body += on->second.descr;
    return body;
}

// Call after online_ has changed, with mutex_ held. The body is built anew for each viewer because
// the same status can be visible to one and hidden from another.
void ConnectedState::announce(uint32_t uin) {
    for (auto& [viewer, online] : online_) {
        if (viewer == uin) continue;
        auto account = accounts_.find(viewer);
        if (account == accounts_.end() || !account->second.notify.count(uin)) continue;
        online.client->send(kStatus80, status80Body(uin, viewer));
    }
}

std::string ConnectedState::notifyReply(uint32_t viewer) const {
    std::string body;
    auto account = accounts_.find(viewer);
    if (account == accounts_.end()) return body;
    for (const auto& [uin, type] : account->second.notify) {
        (void)type;
        auto on = online_.find(uin);
        if (on == online_.end()) continue;
        bool withDescr = false;
        const uint32_t status = shownStatus(uin, viewer, &withDescr);
        // Left out rather than sent as unavailable, so a hidden contact looks the same here as an
        // offline one.
        if ((status & 0xff) == kNotAvail) continue;
        const std::string descr = withDescr ? on->second.descr : std::string();
        put32(body, uin);
        put32(body, status);
        put32(body, 0);  // not used
        put32(body, 0);  // remote address
        put16(body, 0);  // remote port
        body += static_cast<char>(on->second.imageSize);
        body += std::string(5, '\0');  // not used
        put32(body, static_cast<uint32_t>(descr.size()));
        body += descr;
    }
    return body;
}

void ConnectedState::onLogin(ClientSession& c, const Frame& login) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t uin = c.uin();
    auto previous = online_.find(uin);
    // Another session of the same account is warned and closed. Its entry is taken over below, so
    // when its own logout arrives, onLogout sees a different client and leaves the new session
    // alone.
    if (previous != online_.end() && previous->second.client != &c) {
        previous->second.client->send(kDisconnectWarning, "");
        previous->second.client->close();
    }
    Online& on = online_[uin];
    on.client = &c;
    if (login.body.size() >= 138) {  // the login server accepts no shorter GG_LOGIN80
        on.status = get32(login.body, 71);
        on.imageSize = static_cast<uint8_t>(login.body[95]);
        // The length sits in bytes 134 to 137 and the text starts at 138; substr stops at the end
        // of the body when the length claims more.
        on.descr = login.body.substr(138, get32(login.body, 134));
    }
    announce(uin);
    Account& account = accounts_[uin];
    // Messages that arrived while the account was offline go out in the order they came, and the
    // queue is then emptied so that the next login does not repeat them.
    for (const Frame& f : account.queued) c.send(f.type, f.body);
    account.queued.clear();
    changed_.notify_all();
}

void ConnectedState::onLogout(ClientSession& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = online_.find(c.uin());
    if (it == online_.end() || it->second.client != &c) return;  // replaced by a new login
    // Erased before the announcement, so status80Body finds no entry and reports kNotAvail.
    // accounts_ keeps the lists and the user list for the next login.
    online_.erase(it);
    announce(c.uin());
    changed_.notify_all();
}

void ConnectedState::onNewStatus(ClientSession& c, const Frame& f) {
    if (f.body.size() < 12) return;
    const uint32_t length = get32(f.body, 8);
    // The subtraction cannot wrap, since the body has at least 12 bytes: a 15-byte body allows a
    // length up to 3. Written as length + 12, a huge 32-bit length could wrap and pass.
    if (length > f.body.size() - 12) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = online_.find(c.uin());
    if (it == online_.end() || it->second.client != &c) return;
    it->second.status = get32(f.body, 0);
    it->second.descr = f.body.substr(12, length);
    announce(c.uin());
}

void ConnectedState::onNotify(ClientSession& c, const Frame& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t uin = c.uin();
    Account& account = accounts_[uin];
    // What the others saw of this account before its list changed.
    std::map<uint32_t, std::string> before;
    for (const auto& [viewer, online] : online_) before[viewer] = status80Body(uin, viewer);
    if (!account.listOpen) {
        account.notify.clear();
        account.listOpen = true;
    }
    for (size_t at = 0; at + 5 <= f.body.size(); at += 5) {
        // Clients send the list in ascending order: the end as the hint spares a search.
        account.notify.insert_or_assign(account.notify.end(), get32(f.body, at),
                                        static_cast<uint8_t>(f.body[at + 4]));
    }
    if (f.type == kNotifyLast) {
        account.listOpen = false;
        ++account.listsCompleted;
        c.send(kNotifyReply80, notifyReply(uin));
        changed_.notify_all();
    }
    // Those watching this account whose view of it changed with the list hear of it.
    for (auto& [viewer, online] : online_) {
        if (viewer == uin) continue;
        auto watcher = accounts_.find(viewer);
        if (watcher == accounts_.end() || !watcher->second.notify.count(uin)) continue;
        const std::string now = status80Body(uin, viewer);
        if (before[viewer] != now) online.client->send(kStatus80, now);
    }
}

void ConnectedState::onListEmpty(ClientSession& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    Account& account = accounts_[c.uin()];
    account.notify.clear();
    account.listOpen = false;
    ++account.listsCompleted;
    changed_.notify_all();
}

void ConnectedState::onAddRemove(ClientSession& c, const Frame& f) {
    if (f.body.size() < 5) return;
    const uint32_t contact = get32(f.body, 0);
    const uint8_t type = static_cast<uint8_t>(f.body[4]);
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t uin = c.uin();
    // Taken before the list changes, to be compared at the end. Moving a contact from type 3 to 4,
    // for instance, turns a visible status into kNotAvail, and that contact must be told if it
    // watches this account.
    const std::string before = status80Body(uin, contact);
    Account& account = accounts_[uin];
    if (f.type == kAddNotify) {
        account.notify[contact] = type;
        bool withDescr = false;
        if (online_.count(contact) && (shownStatus(contact, uin, &withDescr) & 0xff) != kNotAvail) {
            c.send(kStatus80, status80Body(contact, uin));
        }
    } else {
        account.notify.erase(contact);
    }
    // The contact's view of this account may have changed with its type.
    ClientSession* other = clientOf(contact);
    auto watcher = accounts_.find(contact);
    if (other && watcher != accounts_.end() && watcher->second.notify.count(uin)) {
        const std::string now = status80Body(uin, contact);
        if (now != before) other->send(kStatus80, now);
    }
}

void ConnectedState::onSendMsg(ClientSession& c, const Frame& f, bool version8) {
    // The sent head is 20 or 12 bytes and the received one 24 or 16: the sender takes the
    // recipient's place, and a time is put in after the sequence number.
    const size_t head = version8 ? 20 : 12;
    if (f.body.size() < head) return;
    const uint32_t sender = c.uin();
    const uint32_t recipient = get32(f.body, 0);
    const uint32_t seq = get32(f.body, 4);
    std::string body;
    put32(body, sender);
    put32(body, seq);
    put32(body, static_cast<uint32_t>(std::time(nullptr)));
    put32(body, get32(f.body, 8));  // class
    if (version8) {
        // The received head is 4 bytes longer than the sent one.
        put32(body, get32(f.body, 12) + 4);
        put32(body, get32(f.body, 16) + 4);
    }
    body += f.body.substr(head);
    const Frame message{version8 ? kRecvMsg80 : kRecvMsg, body};

    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t delivery = kAckQueued;
    auto account = accounts_.find(recipient);
    if (account != accounts_.end()) {
        auto entry = account->second.notify.find(sender);
        if (entry != account->second.notify.end() && entry->second == kUserBlocked) {
            delivery = kAckBlocked;
        }
    }
    // A blocked message is neither sent nor queued, yet the sender still gets an acknowledgement
    // that says so.
    if (delivery != kAckBlocked) {
        if (ClientSession* to = clientOf(recipient)) {
            to->send(message.type, message.body);
            delivery = kAckDelivered;
        } else {
            // operator[] makes the account when the number is new here, so the message waits for
            // its first login, where onLogin sends it.
            accounts_[recipient].queued.push_back(message);
        }
    }
    std::string ack;
    put32(ack, delivery);
    put32(ack, recipient);
    put32(ack, seq);
    c.send(kMsgAck, ack);
}

void ConnectedState::onUserlist(ClientSession& c, const Frame& f) {
    if (f.body.empty()) return;
    const uint8_t type = static_cast<uint8_t>(f.body[0]);
    std::lock_guard<std::mutex> lock(mutex_);
    Account& account = accounts_[c.uin()];
    switch (type) {
        case kPut:
            // kPut replaces the stored list and kPutMore appends to it, so a new list sent in
            // parts has to start with kPut.
            account.userlist = f.body.substr(1);
            c.send(kUserlistReply80, std::string(1, static_cast<char>(kPutReply)));
            break;
        case kPutMore:
            account.userlist += f.body.substr(1);
            c.send(kUserlistReply80, std::string(1, static_cast<char>(kPutMoreReply)));
            break;
        case kGet: {
            const std::string& data = account.userlist;
            size_t at = 0;
            // Runs at least once, so an empty list still gets one final reply. With partSize_ 4
            // and 10 bytes stored, the parts are 4, 4 and 2 bytes, marked kGetMoreReply,
            // kGetMoreReply and kGetReply; with 8 bytes the second part is already the last.
            do {
                const size_t n = std::min(partSize_, data.size() - at);
                const bool last = at + n >= data.size();
                c.send(kUserlistReply80,
                       std::string(1, static_cast<char>(last ? kGetReply : kGetMoreReply)) +
                           data.substr(at, n));
                at += n;
            } while (at < data.size());
            break;
        }
        default:
            break;
    }
}

// Call without mutex_ held: the methods used here lock it themselves. Numbers go through
// parseNumber, so a type can be given as 0x2d, and a missing number counts as 0.
std::string ConnectedState::command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "status") {
        std::string uin;
        in >> uin;
        const uint32_t u = parseNumber(uin);
        std::ostringstream out;
        out << u << (isOnline(u) ? " online 0x" : " offline 0x") << std::hex << statusOf(u) << ' '
            << descriptionOf(u);
        return out.str();
    }
    if (verb == "send" || verb == "cut") {
        std::string uin, type, hex, keep;
        in >> uin >> type >> hex >> keep;
        std::string body;
        if (!parseHex(hex, &body)) return "bad body: hex bytes, or - for none";
        // Only cut uses KEEP. When it is left out it reads as 0: nothing of the frame is sent and
        // the connection closes.
        const bool ok = verb == "send" ? sendFrame(parseNumber(uin), parseNumber(type), body)
                                       : sendCutFrame(parseNumber(uin), parseNumber(type), body,
                                                      parseNumber(keep));
        return ok ? "ok" : "not online";
    }
    if (verb == "close") {
        std::string uin;
        in >> uin;
        return closeConnection(parseNumber(uin)) ? "ok" : "not online";
    }
    if (verb == "partsize") {
        std::string n;
        in >> n;
        setUserlistPartSize(parseNumber(n));
        return "ok";
    }
    return "commands: status UIN | send UIN TYPE HEX | cut UIN TYPE HEX KEEP | close UIN | "
           "partsize BYTES";
}

}  // namespace plover::sim
