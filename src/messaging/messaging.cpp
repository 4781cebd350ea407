// Chat messages, conferences and the warnings about unacknowledged messages.
#include "messaging/messaging.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "host/columns.h"
#include "host/host.h"
#include "messaging/richtext.h"
#include "platform/clock.h"
#include "protocol/requests.h"
#include "protocol/session.h"
#include "session/dispatch.h"

namespace plover::messaging {
namespace {

// The flags word of a conference row: conference (0x2000) with status 0x100.
constexpr uint32_t kConferenceStatus = 0x2100;
// The most members a received conference may have. With at most 11 characters a member,
// this also bounds the row's identifier (1,100 bytes).
constexpr size_t kMaxConferenceMembers = 100;

// ggToHtml's view of the host: "imagesOn" and the log.
class HostRichTextEnvironment : public RichTextEnvironment {
  public:
    explicit HostRichTextEnvironment(const Host& host) : host_(host) {}
    int imagesOn() override { return host_.pluginInt(col::IMAGES_ON); }
    // The line goes in as an argument, not as the format, so a percent sign in it is logged as it
    // stands.
    void debugLog(const char* line) override { host_.log("%s", line); }

  private:
    const Host& host_;
};

std::string decimal(uint32_t number) {
    return std::to_string(number);
}

}  // namespace

// Ends every number with ";", the last one too: {5, 12} gives "5;12;" and an empty list gives "".
// The order is kept, so callers that use the text as a conference's identifier sort the numbers
// first.
std::string makeUinsList(const std::vector<uint32_t>& numbers) {
    std::string list;
    for (uint32_t n : numbers) list += decimal(n) + ";";
    return list;
}

// The reverse of makeUinsList. A number counts only once its ";" is reached: "5;12;" gives 5 and
// 12, but "5;12" gives only 5. An empty piece between two separators still adds an entry.
std::vector<uint32_t> splitReceivers(const std::string& receivers) {
    std::vector<uint32_t> numbers;
    std::string piece;
    for (char c : receivers) {
        if (c != ';') {
            piece += c;
            continue;
        }
        numbers.push_back(parseAccountNumber(piece));
        piece.clear();
    }
    return numbers;
}

// Quotes at most the first 10 bytes of the text. A text of exactly 10 bytes already gets the dots;
// one of 9 is shown whole.
std::string unacknowledgedWarning(const std::string& plain) {
    std::string text = toHost("Wiadomość prawdopodobnie nie została wysłana: ");
    if (plain.size() >= 10) return text + plain.substr(0, 10) + "...";
    return text + plain;
}

MessagingManager::MessagingManager(Host& host, SessionAccess session)
    : host_(host), session_(std::move(session)) {}

int32_t MessagingManager::rowOf(uint32_t uin) const {
    const int32_t row = host_.findContact(NET_GG, decimal(uin));
    // Row 0 is the user's own row and negative answers mean "unknown": neither is a contact.
    return row > 0 ? row : -1;
}

bool MessagingManager::ignored(int32_t row) const {
    // The row test comes first, so the -1 of an unknown sender never reaches the flag lookup and
    // counts as not ignored.
    return row > 0 && (host_.contactInt(row, contactcol::FLAGS) & contactcol::FLAG_IGNORED);
}

// --- Sending ----------------------------------------------------------------------------------

bool MessagingManager::sendChatMessage(const std::string& body, uint32_t to) {
    // Kept in a local because the send call takes pointers into it and the warning text is cut
    // from its plain part afterwards.
    const RichTextMessage message(body.c_str());
    const bool waitForAcknowledgement = host_.hostInt(hostcol::WARN_UNACKNOWLEDGED) != 0;
    uint32_t seq = 0;
    const auto send = [&] {
        // Starts as a failure, so a callback that never runs cannot look like a successful send.
        int result = -1;
        const bool haveSession = session_([&](gg_session* session) {
            result = gg_send_message_richtext(
                session, to, message.html().data(), message.html().size(), message.plain().data(),
                message.plain().size(), message.formats(), message.formatsLength(), &seq);
        });
        return haveSession && result != -1;
    };
    // With the warning switched off no record is made, so ageUndeliveredMessages has nothing to
    // report for this message.
    if (!waitForAcknowledgement) return send();
    // Held from before the send until the record is in: the acknowledgement, read on the
    // session thread, may come back before the send call has returned here.
    MutexLock lock(sentMutex_);
    if (!send()) return false;
    SentMessage sent;
    sent.recipient = to;
    // The plain part without its NUL.
    sent.text = unacknowledgedWarning(message.plain().substr(0, message.plain().size() - 1));
    // Assignment rather than insertion: if a sequence number comes round again, the new message
    // replaces the old record.
    sent_[seq] = std::move(sent);
    return true;
}

bool MessagingManager::sendConferenceMessage(const std::string& body,
                                             const std::string& receivers) {
    // Each member once and never this account, also from a row an older copy made.
    const std::vector<uint32_t> members = conferenceMembers(splitReceivers(receivers), ownNumber());
    // Converted as an ordinary message is: peers read the plain part and its formatting or
    // the HTML part, never the host's markup.
    const RichTextMessage message(body.c_str());
    int result = -1;
    const bool haveSession = session_([&](gg_session* session) {
        result = gg_send_message_confer80(session, static_cast<int>(members.size()), members.data(),
                                          message.html().data(), message.html().size(),
                                          message.plain().data(), message.plain().size(),
                                          message.formats(), message.formatsLength(), nullptr);
    });
    return haveSession && result != -1;
}

// --- Receiving --------------------------------------------------------------------------------

void MessagingManager::receiveChatMessage(const gg_event_msg& message) {
    if (!message.message) return;
    std::string html;
    ImageDescriptor image;
    HostRichTextEnvironment environment(host_);
    const bool fetchImage =
        ggToHtml(message.message, static_cast<const uint8_t*>(message.formats),
                 message.formats_length > 0 ? static_cast<size_t>(message.formats_length) : 0, html,
                 image, environment);
    const int32_t row = rowOf(message.sender);
    const bool isIgnored = ignored(row);
    // A message that only carries a picture is shown once, as the picture when it comes.
    const bool pictureOnly = fetchImage && !isIgnored && isBlankPictureText(message.message);
    if (!pictureOnly) {
        deliverMessage(host_, message.sender, html, ChatMessage::FLAG_RECEIVED,
                       ChatMessage::TYPE_CHAT, message.time, isIgnored);
    }
    if (isIgnored) return;
    if (fetchImage) requestImage(message.sender, image);
    if (row > 0) host_.send(HM_CONTACT_ACTIVITY, static_cast<HostParam>(row));
}

void MessagingManager::onUnreadableMessage(uint32_t sender) {
    if (ignored(rowOf(sender))) return;
    tellUser(sender, "Wiadomość od tego kontaktu przyszła uszkodzona i nie dała się odczytać.");
}

void MessagingManager::receiveConferenceMessage(const gg_event_msg& message) {
    if (!host_.pluginInt(col::CONFERENCES_ON)) return;
    std::vector<uint32_t> numbers{message.sender};
    if (message.recipients) {
        numbers.insert(numbers.end(), message.recipients,
                       message.recipients + std::max(message.recipients_count, 0));
    }
    const std::vector<uint32_t> members = conferenceMembers(numbers, ownNumber());
    // Only the sender is left besides us: a message between two is an ordinary one.
    if (members.size() == 1 && members[0] == message.sender) {
        receiveChatMessage(message);
        return;
    }
    if (members.empty()) return;
    if (members.size() > kMaxConferenceMembers) {
        host_.log("Dropped a conference message from %u with %d members", message.sender,
                  static_cast<int>(members.size()));
        return;
    }
    const std::string uins = makeUinsList(members);

    const int32_t senderRow = rowOf(message.sender);
    std::string name = decimal(message.sender);
    if (senderRow > 0) name = host_.contactText(senderRow, contactcol::DISPLAY).substr(0, 255);
    // The text with its formatting as a chat message shows it; the name comes from the host
    // or the network and is escaped.
    std::string html;
    ImageDescriptor image;
    HostRichTextEnvironment environment(host_);
    const bool fetchImage =
        ggToHtml(message.message, static_cast<const uint8_t*>(message.formats),
                 message.formats_length > 0 ? static_cast<size_t>(message.formats_length) : 0, html,
                 image, environment);
    const std::string shown = "[" + escapeHtml(name) + "] " + html;

    // The conference delivers as its uins list, which is no single account number.
    // Checked before any row is made: an ignored sender leaves no conference behind.
    if (ignored(senderRow)) {
        deliverMessage(host_, uins, shown, ChatMessage::FLAG_RECEIVED, ChatMessage::TYPE_CHAT,
                       message.time, true);
        return;
    }
    if (storeConference(members, false) < 1) {
        host_.log("No conference row for a message from %u", message.sender);
        return;
    }
    if (fetchImage) {
        session_([&](gg_session* session) {
            gg_image_request(session, message.sender, static_cast<int>(image.size), image.crc32);
        });
    }
    deliverMessage(host_, uins, shown, ChatMessage::FLAG_RECEIVED, ChatMessage::TYPE_CHAT,
                   message.time, false);
}

// --- Conferences ------------------------------------------------------------------------------

std::vector<uint32_t> conferenceMembers(std::vector<uint32_t> numbers, uint32_t own) {
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    std::erase(numbers, own);
    return numbers;
}

uint32_t MessagingManager::ownNumber() const {
    uint32_t own = 0;
    if (!session_([&](gg_session* session) { own = session->uin; })) {
        own = static_cast<uint32_t>(host_.pluginInt(col::LOGIN));
    }
    return own;
}

std::string MessagingManager::makeDisplayList(const std::vector<uint32_t>& numbers) const {
    std::string list;
    for (uint32_t n : numbers) {
        const int32_t row = rowOf(n);
        // Numbers without a contact row are left out, so the result can hold fewer entries than
        // the uins list, or be empty when no member is known.
        if (row > 0) list += host_.contactText(row, contactcol::DISPLAY) + ";";
    }
    return list;
}

int32_t MessagingManager::storeConference(const std::vector<uint32_t>& members, bool logged) {
    const std::string uins = makeUinsList(members);
    if (logged) host_.log("Made uins list, length %d", static_cast<int>(uins.size() + 1));
    int32_t row = host_.findContact(NET_GG, uins);
    const bool created = row < 1;
    if (created) {
        if (logged) host_.log("Making display list");
        const std::string displays = makeDisplayList(members);
        if (logged) {
            host_.log("Made displays list, length %d", static_cast<int>(displays.size() + 1));
        }
        row = static_cast<int32_t>(
            host_.send(HM_ADD_CONTACT, NET_GG, reinterpret_cast<HostParam>(uins.c_str())));
        if (logged) host_.log("Created conference contact id: %d", row);
        if (row < 1) return row;
        host_.setText(TABLE_CONTACTS, row, contactcol::DISPLAY, displays);
    }
    // The flags column carries the mark the host and this plug-in know a conference by; a
    // row made without it (by an older copy) gets it when it is used again.
    const int32_t flags = host_.contactInt(row, contactcol::FLAGS);
    if (created || !(flags & contactcol::FLAG_CONFERENCE)) {
        host_.setInt(TABLE_CONTACTS, row, contactcol::FLAGS,
                     flags | static_cast<int32_t>(contactcol::FLAG_CONFERENCE));
        setContactStatus(host_, row, kConferenceStatus, nullptr);
        host_.send(HM_CONTACT_UPDATED, static_cast<HostParam>(row));
    }
    return row;
}

void MessagingManager::createConference() {
    const auto count = static_cast<int32_t>(host_.send(HM_SELECTION_COUNT));
    host_.log("Creating conference from %d contacts", count);
    std::vector<uint32_t> numbers;
    for (int32_t i = 0; i < count; ++i) {
        const auto row =
            static_cast<int32_t>(host_.send(HM_SELECTION_ROW, static_cast<HostParam>(i)));
        // Read whole: a selected conference contributes all of its members.
        const std::string identifier = host_.contactText(row, 0);
        if (identifier.find(';') != std::string::npos) {
            for (uint32_t n : splitReceivers(identifier)) numbers.push_back(n);
        } else {
            numbers.push_back(parseAccountNumber(identifier));
        }
    }
    const std::vector<uint32_t> members = conferenceMembers(std::move(numbers), ownNumber());
    if (members.empty()) {
        host_.showInfo(toHost("Konferencja potrzebuje co najmniej jednego innego uczestnika"));
        return;
    }
    // The same members meet again in the row they had.
    const int32_t row = storeConference(members, true);
    if (row < 1) return;
    HostMessage show;
    show.id = HOST_CMD_SHOW_CONTACT;
    show.p1 = static_cast<HostParam>(row);
    show.p2 = 1;
    host_.send(HM_RUN_COMMAND, reinterpret_cast<HostParam>(&show));
}

// --- Acknowledgements and ageing --------------------------------------------------------------

void MessagingManager::onAcknowledged(const gg_event_ack& ack) {
    {
        MutexLock lock(sentMutex_);
        // Erasing a number that is not in the map does nothing, which covers messages sent with
        // the warning off and acknowledgements of images.
        sent_.erase(ack.seq);
    }
    // Called after the block has released sentMutex_, because it takes imageMutex_ and may deliver
    // a notice through the host.
    onImageAcknowledged(ack);
}

void MessagingManager::keepAlivePass(Connection&) {
    ageAwaitedImages(platform::monotonicMs());
}

// Meant to be called repeatedly: a record at age 0 is raised to 1 in one pass and, if still
// unacknowledged, reported and removed in the next. A message sent just before a pass is therefore
// not reported at once.
void MessagingManager::ageUndeliveredMessages() {
    std::vector<SentMessage> due;
    {
        MutexLock lock(sentMutex_);
        // The loop header does not advance the iterator: erase returns the next element, and the
        // other branch steps on itself.
        for (auto it = sent_.begin(); it != sent_.end();) {
            if (it->second.age > 0) {
                due.push_back(std::move(it->second));
                it = sent_.erase(it);
            } else {
                ++it->second.age;
                ++it;
            }
        }
    }
    // Delivered from the local list with the lock released, so a send or an acknowledgement that
    // needs sentMutex_ does not wait for the host.
    for (const SentMessage& m : due) {
        deliverMessage(host_, m.recipient, m.text, ChatMessage::FLAG_NOTICE,
                       ChatMessage::TYPE_NOTICE, 0, false);
    }
}

std::unordered_map<uint32_t, SentMessage> MessagingManager::sentMessages() const {
    // The lock covers the copying; the caller gets a snapshot that later sends and
    // acknowledgements do not change.
    MutexLock lock(sentMutex_);
    return sent_;
}

}  // namespace plover::messaging
