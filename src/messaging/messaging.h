// The messaging manager: chat messages, conferences, warnings about messages the server
// never acknowledged, and inline images, between the host and the protocol session.
//
// It owns the feature's state: the messages sent and not yet acknowledged (sentMessages),
// the images this login offers (pendingImages) and the pictures it asked for and waits for
// (awaitedImages), each under its own mutex, which is never held while a host message is
// sent. It reaches the host through Host and the logged-in session only through the
// SessionAccess it is given.
//
// Threads: the send operations and createConference run on the host's thread; the receive
// and image handlers on the session thread; ageUndeliveredMessages and ageAwaitedImages on
// the keep-alive thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/thread_annotations.h"
#include "protocol/events.h"
#include "session/feature.h"

class Host;
struct ImageDescriptor;
struct gg_session;

namespace plover::messaging {

// Runs `use` with the logged-in session and answers true; answers false, without running
// it, when there is none. `use` must not send host messages.
using SessionAccess = std::function<bool(const std::function<void(gg_session*)>& use)>;

// An image this login offers to contacts.
struct PendingImage {
    std::string name;  // the file name without folders
    std::string path;  // the full path as the host gave it
    uint32_t size = 0;
    uint32_t crc32 = 0;
    bool present = false;   // the file could be opened
    uint32_t sequence = 0;  // sequence number of the last reply packet sent for it
    // The accounts it was offered to, oldest first: only they are answered.
    std::vector<uint32_t> offeredTo;
    // Per account answered, the sequence number of the last reply packet sent to it.
    std::map<uint32_t, uint32_t> replies;
};

// Images offered at once, and accounts remembered for one image; the oldest goes first.
inline constexpr size_t kMaxPendingImages = 16;
inline constexpr size_t kMaxImageRecipients = 128;

// A picture asked for and not yet come. After kImageWaitMs without it the user is told
// that it did not arrive; at most kMaxAwaitedImages are waited for, the oldest goes first
// (and is reported as lost).
struct AwaitedImage {
    uint32_t sender = 0;
    uint32_t size = 0;
    uint32_t crc32 = 0;
    int64_t askedMs = 0;  // platform::monotonicMs() of the request
};
inline constexpr int64_t kImageWaitMs = 120000;
inline constexpr size_t kMaxAwaitedImages = 256;

// A chat message sent and not yet acknowledged.
struct SentMessage {
    uint32_t recipient = 0;
    std::string text;  // the warning shown when it is never acknowledged (CP1250)
    uint32_t age = 0;
};

// The image's file as loadPendingImage reads it: name and path always (the host's CP1250
// path; the file is opened by its UTF-8 name), size and CRC-32 when it opened as a
// regular file and could be read (present).
PendingImage loadPendingImage(const std::string& path);

// True when a received message's text (CP1250) holds nothing but blanks: the text of a
// message that only carries a picture, which is shown when the picture arrives.
bool isBlankPictureText(const char* text);

// `numbers` each in decimal followed by ";" ("100;200;300;").
std::string makeUinsList(const std::vector<uint32_t>& numbers);

// The members of a conference made of `numbers`: ascending, each once, without `own`.
std::vector<uint32_t> conferenceMembers(std::vector<uint32_t> numbers, uint32_t own);

// The account numbers of a conference identifier: each piece ended by ";" read as a
// decimal number, in the order of the text; text after the last ";" is no piece.
std::vector<uint32_t> splitReceivers(const std::string& receivers);

// A received image's file name as it may be stored: the part after the last "\\" or "/",
// or nothing when that is empty, "." or "..", or a name Windows cannot hold or that names
// a device (control characters, any of <>:"/\|?*, a trailing dot or space, CON, PRN, AUX,
// NUL, COM1-9, LPT1-9 with or without an extension).
std::optional<std::string> storableImageName(const std::string& received);

// The name a received picture is cached under: its stored name with "_", its CRC-32 and
// size (eight hexadecimal digits each) and, from the second attempt on, "_" and the
// attempt's number before the extension; the stem is cut so the whole stays within 255
// bytes.
std::string cachedImageName(const std::string& name, uint32_t size, uint32_t crc32,
                            unsigned attempt = 1);

// The warning of a message that was never acknowledged: the fixed sentence and the first
// ten characters of the plain part with "..." when it has ten or more, else the whole
// plain part (CP1250, without its NUL).
std::string unacknowledgedWarning(const std::string& plain);

class MessagingManager : public Feature {
  public:
    // The copy's manager: its host, and the session of its current Connection.
    explicit MessagingManager(CopyContext& copy);
    // A manager on any host and session (tests).
    MessagingManager(Host& host, SessionAccess session);
    MessagingManager(const MessagingManager&) = delete;
    MessagingManager& operator=(const MessagingManager&) = delete;

    // --- Host's thread ------------------------------------------------------------------
    // An ordinary message: the host's body (CP1250 HTML) to account `to`. True when sent;
    // while host column 186 is on, the message waits for its acknowledgement.
    [[nodiscard]] bool sendChatMessage(const std::string& body, uint32_t to);
    // A conference message to the members a conference identifier lists. True when sent.
    [[nodiscard]] bool sendConferenceMessage(const std::string& body, const std::string& receivers);
    // Offers the image file at `path` to `to` and shows it in the conversation. The host
    // is answered 2 whatever happens, so nothing is returned.
    void sendImage(const std::string& path, uint32_t to) { sendImage(path, std::to_string(to)); }
    // The same to a contact identifier: an account number, or a conference's uins list,
    // whose every member is offered the image; it is shown once, in that contact's window.
    void sendImage(const std::string& path, const std::string& to);
    // "Rozpocznij konferencję": the conference row of the contacts selected in the host
    // (their members when a conference is selected), made once for the same members and
    // shown.
    void createConference();
    // The display list of a conference: each member's display name followed by ";"; a
    // member the host does not know contributes nothing.
    std::string makeDisplayList(const std::vector<uint32_t>& numbers) const;

    // --- Session thread -----------------------------------------------------------------
    void receiveChatMessage(const gg_event_msg& message);
    // A message with recipients. Its members are the sender and the recipients, each once,
    // without this account; with no other member than the sender it is an ordinary message,
    // with more than 100 it is dropped. An ignored sender's message goes to the ignored
    // store and makes no row; any other is shown on the members' one conference row.
    void receiveConferenceMessage(const gg_event_msg& message);
    // A message of `sender` the protocol could not read: the user is told it was lost
    // (unless the sender is ignored).
    void onUnreadableMessage(uint32_t sender);
    // GG_EVENT_ACK: the sent message is no longer waited for; then the image check.
    void onAcknowledged(const gg_event_ack& ack);
    void onImageRequest(const gg_event_image_request& request);
    void onImageReply(const gg_event_image_reply& reply);
    void onImageAcknowledged(const gg_event_ack& ack);

    // --- Keep-alive thread --------------------------------------------------------------
    // One pass over the unacknowledged messages: those seen by an earlier pass are reported
    // to the host and forgotten, the others grow one pass older.
    void ageUndeliveredMessages();
    // The pictures asked for at least kImageWaitMs before `nowMs` (monotonic) and not come:
    // the user is told, and they are no longer waited for.
    void ageAwaitedImages(int64_t nowMs);

    // --- As a feature of a copy -------------------------------------------------------
    // Send requests of kinds Chat, Conference and Image; the action C(26).
    void declare(FeatureRoutes& routes) override;
    // HM_START: a new state record, so no message is waited for and no image offered.
    void started(Connection&) override;
    void message(Connection&, const gg_event_msg& message) override { receiveChatMessage(message); }
    void conferenceMessage(Connection&, const gg_event_msg& message) override {
        receiveConferenceMessage(message);
    }
    void unreadableMessage(Connection&, uint32_t sender) override { onUnreadableMessage(sender); }
    void acknowledged(Connection&, const gg_event_ack& ack) override { onAcknowledged(ack); }
    void imageRequest(Connection&, const gg_event_image_request& request) override {
        onImageRequest(request);
    }
    void imageReply(Connection&, const gg_event_image_reply& reply) override {
        onImageReply(reply);
    }
    void aging(Connection&) override { ageUndeliveredMessages(); }
    void keepAlivePass(Connection&) override;

    // --- What the manager holds (copies, for tests and the console) ---------------------
    std::unordered_map<uint32_t, SentMessage> sentMessages() const;
    // The image offered last (present false when none is).
    PendingImage pendingImage() const;
    // Every image offered, oldest first.
    std::vector<PendingImage> pendingImages() const;
    // The pictures asked for and not yet come, oldest first.
    std::vector<AwaitedImage> awaitedImages() const;

  private:
    // The contact row of an account, or -1 when the host does not know it.
    int32_t rowOf(uint32_t uin) const;
    bool ignored(int32_t row) const;
    // This account's number: the session's, else the configured login.
    uint32_t ownNumber() const;
    // The conference row of `members` (sorted, distinct): found, or made with its display
    // list; either way marked as a conference in its flags column (0x2000) and its status.
    // The row, below 1 when the host did not make one. `logged` writes the steps to the log.
    int32_t storeConference(const std::vector<uint32_t>& members, bool logged);
    void showSentImage(const PendingImage& image, const std::string& to);
    // Adds the image to the offers (or `to` to its offer when it is offered already).
    void offerImage(const PendingImage& image, uint32_t to);
    // Asks the sender for the picture a message announced; says so when it cannot.
    void requestImage(uint32_t sender, const ImageDescriptor& image);
    // A notice in the conversation with `uin` (UTF-8 text).
    void tellUser(uint32_t uin, const std::string& utf8) const;
    // The same in the conversation of a contact identifier (an account or a conference).
    void tellUser(const std::string& to, const std::string& utf8) const;

    Host& host_;
    SessionAccess session_;

    // Taken before the session's lock when both are held (a send), never the other way.
    mutable Mutex sentMutex_;
    std::unordered_map<uint32_t, SentMessage> sent_ GUARDED_BY(sentMutex_);  // by sequence

    mutable Mutex imageMutex_;
    std::deque<PendingImage> images_ GUARDED_BY(imageMutex_);  // oldest first

    mutable Mutex awaitedMutex_;
    std::deque<AwaitedImage> awaited_ GUARDED_BY(awaitedMutex_);  // oldest first
};

}  // namespace plover::messaging
