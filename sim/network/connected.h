// The simulated network's connected state: where several logged-in accounts meet.
//
// Installed on a LoginServer, it serves what a logged-in client sends:
// - presence: GG_NEW_STATUS80 changes the account's status and description and sends
//   GG_STATUS80 to every logged-in account watching it; the notify list (GG_NOTIFY_FIRST/
//   LAST, GG_LIST_EMPTY, GG_ADD_NOTIFY, GG_REMOVE_NOTIFY) is stored per account and
//   answered with GG_NOTIFY_REPLY80 entries for the watched accounts that are online and
//   visible. An account is shown as not available (0x01, no description) to a viewer when
//   its status is invisible (0x14, 0x16), when its own list names the viewer as
//   GG_USER_OFFLINE or GG_USER_BLOCKED, or when its status has the friends-only flag
//   (0x8000) and its list does not name the viewer as GG_USER_NORMAL. A login announces the
//   login status to the watchers, the end of a connection announces 0x01.
// - messages: GG_SEND_MSG80 arrives as GG_RECV_MSG80 (sender, sequence, server time, class,
//   HTML, plain text, options), GG_SEND_MSG as GG_RECV_MSG with its options (conferences,
//   image requests and chunks); the sender gets GG_MSG_ACK with kAckDelivered, kAckQueued
//   (recipient offline: delivered at its next login) or kAckBlocked (the recipient's list
//   names the sender as GG_USER_BLOCKED: dropped).
// - a second login of an account sends the first connection GG_DISCONNECT_WARNING and
//   closes it; GG_PING is answered with GG_PONG by the login server itself.
// - the user list: GG_USERLIST_REQUEST80 put (0x00) stores the data per account and
//   answers GG_USERLIST_REPLY80 type 0x00; get (0x02) answers the stored data in parts of
//   setUserlistPartSize() bytes, GG_USERLIST_GET_MORE_REPLY (0x04) for all but the last
//   part and GG_USERLIST_GET_REPLY (0x06) for the last one (alone and empty when nothing is
//   stored).
// Test hooks send any frame or bytes to a logged-in account and cut a frame short.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/network/login_server.h"

namespace plover::sim {

// Delivery statuses of GG_MSG_ACK.
inline constexpr uint32_t kAckBlocked = 0x0001;
inline constexpr uint32_t kAckDelivered = 0x0002;
inline constexpr uint32_t kAckQueued = 0x0003;

class ConnectedState {
  public:
    // Installs the packet handlers and the login hooks on `server` (which must outlive this
    // object, or be stopped before it goes away).
    explicit ConnectedState(LoginServer& server);
    ~ConnectedState();
    ConnectedState(const ConnectedState&) = delete;
    ConnectedState& operator=(const ConnectedState&) = delete;

    // Size of the parts a user-list get is answered in (default 2048 bytes).
    void setUserlistPartSize(size_t bytes);

    // What the server holds.
    bool isOnline(uint32_t uin) const;
    uint32_t statusOf(uint32_t uin) const;  // 0 when offline
    std::string descriptionOf(uint32_t uin) const;
    std::map<uint32_t, uint8_t> notifyListOf(uint32_t uin) const;
    std::string userlistOf(uint32_t uin) const;
    void setUserlist(uint32_t uin, const std::string& data);
    // Waits until the account is online (or offline); false after the timeout.
    bool waitOnline(uint32_t uin, bool online, int timeoutMs) const;
    // Waits until the account's notify list has been sent completely (GG_NOTIFY_LAST or
    // GG_LIST_EMPTY) at least `count` times since the server started.
    bool waitNotifyLists(uint32_t uin, int count, int timeoutMs) const;

    // Test hooks on the current connection of a logged-in account; false when none.
    bool sendFrame(uint32_t uin, uint32_t type, const std::string& body);
    bool sendBytes(uint32_t uin, const std::string& bytes);
    // Sends the first `keep` bytes of the frame and closes the connection.
    bool sendCutFrame(uint32_t uin, uint32_t type, const std::string& body, size_t keep);
    bool closeConnection(uint32_t uin);

    // One console command of plover-netsim; returns the answer line (without "\n"):
    //   status UIN                  -> "UIN online|offline 0xSTATUS description"
    //   send UIN TYPE HEXBODY       -> a raw frame to the account (TYPE in hex or decimal)
    //   cut UIN TYPE HEXBODY KEEP   -> its first KEEP bytes, then the connection is closed
    //   close UIN                   -> closes the account's connection
    //   partsize BYTES              -> the user-list part size
    std::string command(const std::string& line);

  private:
    struct Account {
        std::map<uint32_t, uint8_t> notify;  // watched uin -> contact type
        bool listOpen = false;               // a GG_NOTIFY_FIRST started a new list
        int listsCompleted = 0;
        std::string userlist;
        std::vector<Frame> queued;  // messages waiting for the next login
    };
    struct Online {
        ClientSession* client = nullptr;
        uint32_t status = 0;
        std::string descr;
        uint8_t imageSize = 0;
    };

    void onLogin(ClientSession& c, const Frame& login);
    void onLogout(ClientSession& c);
    void onNewStatus(ClientSession& c, const Frame& f);
    void onNotify(ClientSession& c, const Frame& f);
    void onListEmpty(ClientSession& c);
    void onAddRemove(ClientSession& c, const Frame& f);
    void onSendMsg(ClientSession& c, const Frame& f, bool version8);
    void onUserlist(ClientSession& c, const Frame& f);

    // Under mutex_:
    // The status word `uin` shows to `viewer`, and whether its description goes with it.
    uint32_t shownStatus(uint32_t uin, uint32_t viewer, bool* withDescr) const;
    std::string status80Body(uint32_t uin, uint32_t viewer) const;
    void announce(uint32_t uin);  // GG_STATUS80 to every watcher
    std::string notifyReply(uint32_t viewer) const;
    ClientSession* clientOf(uint32_t uin) const;

    LoginServer& server_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<uint32_t, Account> accounts_;  // under mutex_
    std::map<uint32_t, Online> online_;     // under mutex_: the current connection per uin
    size_t partSize_ = 2048;                // under mutex_
};

}  // namespace plover::sim
