// Inline images: the image this login offers, the requests for it, received images in the
// image cache, and the sent image shown in the conversation.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "codecs/codecs.h"
#include "host/columns.h"
#include "host/host.h"
#include "messaging/messaging.h"
#include "messaging/richtext.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/window.h"
#include "protocol/requests.h"
#include "session/dispatch.h"

namespace plover::messaging {
namespace {

// The conversation window's mark that the host keeps for a conversation it has shown.
constexpr char kMessageSessionProperty[] = "MsgSession";
// The value 10103's inner record 250 carries: open the conversation window.
constexpr uint32_t kOpenWindowValue = 310;

// The characters after the last "\\" or "/" (the whole text when there is none).
std::string lastComponent(const std::string& path) {
    const size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool isReservedDeviceName(std::string_view name) {
    // The device names count with any extension: "CON.gif" names the console.
    const std::string_view base = name.substr(0, name.find('.'));
    std::string upper;
    for (char c : base) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '1' && upper[3] <= '9';
}

// The HTML body of an image shown in a conversation; path and name are escaped so that a
// quote in either stays inside its attribute.
std::string imageBody(const std::string& path, const std::string& name) {
    return "<img src=\"" + escapeHtml(path) + "\" alt=\"" + escapeHtml(name) + "\" />";
}

}  // namespace

std::optional<std::string> storableImageName(const std::string& received) {
    const std::string name = lastComponent(received);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || std::strchr("<>:\"/\\|?*", c)) return std::nullopt;
    }
    if (name.back() == '.' || name.back() == ' ') return std::nullopt;
    if (isReservedDeviceName(name)) return std::nullopt;
    return name;
}

PendingImage loadPendingImage(const std::string& path) {
    PendingImage image;
    image.path = path;
    image.name = lastComponent(path);
    std::FILE* file = std::fopen(platform::nativePath(path).c_str(), "rb");
    image.present = file != nullptr;
    if (!file) return image;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        const long length = std::ftell(file);
        image.size = length > 0 ? static_cast<uint32_t>(length) : 0;
    }
    image.crc32 = gg_file_crc32(file);
    std::fclose(file);
    return image;
}

// --- Sending ----------------------------------------------------------------------------------

void MessagingManager::sendImage(const std::string& path, const std::string& to) {
    if (!session_([](gg_session*) {})) return;
    const PendingImage image = loadPendingImage(path);
    {
        MutexLock lock(imageMutex_);
        image_ = image;
    }
    if (!image.present) return;

    // One format entry at position 0 announcing the image.
    std::vector<uint8_t> block{kRichTextBlockFlag, 13, 0};
    FormatEntry entry;
    entry.position = 0;
    entry.font = kFontImage;
    entry.image = ImageDescriptor{ImageDescriptor::kSentMarker, image.size, image.crc32};
    entry.appendTo(block);
    char html[32];
    std::snprintf(html, sizeof html, "<img name=\"%.8x%.8x\">", image.crc32, image.size);
    static constexpr char kPlain[] = "\xA0";  // a non-breaking space and the NUL

    // A conference's picture goes to every member.
    const std::vector<uint32_t> members = to.find(';') == std::string::npos
                                              ? std::vector<uint32_t>{parseAccountNumber(to)}
                                              : splitReceivers(to);
    int result = -1;
    session_([&](gg_session* session) {
        for (uint32_t member : members) {
            result = gg_send_message_richtext(session, member, html, std::strlen(html) + 1, kPlain,
                                              sizeof kPlain, block.data(), block.size(), nullptr);
            if (result == -1) break;
        }
    });
    if (result == -1) return;
    showSentImage(image, to);
}

void MessagingManager::showSentImage(const PendingImage& image, const std::string& to) {
    const int32_t row = host_.findContact(NET_GG, to);
    const std::string& identifier = to;
    const std::string body = imageBody(image.path, image.name);
    ChatMessage chat;
    chat.net = NET_GG;
    chat.type = ChatMessage::TYPE_CHAT;
    chat.from = "";
    chat.to = identifier.c_str();
    chat.body = body.c_str();
    chat.ext = "";
    chat.flags = ChatMessage::FLAG_SENT_IMAGE;
    chat.time = static_cast<uint64_t>(platform::nowSeconds());

    WindowRequest open;
    open.header.size = sizeof open;
    open.header.id = HOST_CMD_OPEN_MESSAGE_WINDOW;
    open.header.p1 = static_cast<HostParam>(row);
    open.header.p2 = kOpenWindowValue;
    host_.send(HM_RUN_COMMAND, reinterpret_cast<HostParam>(&open));

    OwnerWindowQuery query;
    query.contact = static_cast<uint32_t>(row);
    void* window = reinterpret_cast<void*>(
        host_.send(HM_GET_OWNER_WINDOW, reinterpret_cast<HostParam>(&query)));
    const intptr_t shown = platform::windowProperty(window, kMessageSessionProperty);
    HistoryRecord record;
    record.message = &chat;
    record.folder = "messages";
    record.contact = static_cast<uint32_t>(row);
    record.name = "";
    host_.send(HM_HISTORY_ADD, reinterpret_cast<HostParam>(&record));
    if (!shown) platform::setWindowProperty(window, kMessageSessionProperty, 1);
}

PendingImage MessagingManager::pendingImage() const {
    MutexLock lock(imageMutex_);
    return image_;
}

// --- Requests and acknowledgements ------------------------------------------------------------

void MessagingManager::onImageRequest(const gg_event_image_request& request) {
    PendingImage image = pendingImage();
    if (!image.present || image.size != request.size || image.crc32 != request.crc32) return;
    int result = -1;
    uint32_t seq = 0;
    session_([&](gg_session* session) {
        result = gg_image_reply(session, request.sender, image.path.c_str(),
                                static_cast<int>(image.size), image.crc32, &seq);
    });
    if (result == -1) return;
    MutexLock lock(imageMutex_);
    // Only when the pending image is still the one just answered.
    if (image_.path == image.path && image_.size == image.size && image_.crc32 == image.crc32) {
        image_.sequence = seq;
    }
}

void MessagingManager::onImageAcknowledged(const gg_event_ack& ack) {
    {
        MutexLock lock(imageMutex_);
        // Sequence 0 marks an image not answered yet: image requests travel with sequence
        // number 0 and their acknowledgements must not count as the picture's.
        if (!image_.present || image_.sequence == 0 || image_.sequence != ack.seq) return;
    }
    deliverMessage(host_, ack.recipient, toHost("Obrazek wysłany poprawnie"),
                   ChatMessage::FLAG_NOTICE, ChatMessage::TYPE_NOTICE, 0, false);
}

// --- Receiving --------------------------------------------------------------------------------

void MessagingManager::onImageReply(const gg_event_image_reply& reply) {
    if (!host_.pluginInt(col::IMAGES_ON)) return;
    // No data or no name: the peer does not have the image.
    if (!reply.image || !reply.filename) return;
    const std::optional<std::string> name = storableImageName(reply.filename);
    if (!name) {
        host_.log("Dropped an image with an unusable file name from %u", reply.sender);
        return;
    }
    const auto* folder = reinterpret_cast<const char*>(host_.send(HM_GET_PROFILE_DIR));
    if (!folder || !*folder) return;
    // Written where the message shows it, in the profile folder the host names, so that the
    // picture does not depend on the working folder the host program was started in.
    const std::string cache = std::string(folder) + "imgcache";
    const std::string nativeCache = platform::nativePath(cache);
    // A missing cache folder is created, so that received pictures are not lost.
    if (!platform::isDirectory(nativeCache) && platform::makeDirectory(nativeCache) != 0 &&
        !platform::isDirectory(nativeCache)) {
        host_.log("Cannot create the image cache folder");
        return;
    }
    const std::string path = cache + "\\" + *name;
    std::FILE* file = std::fopen(platform::nativePath(path).c_str(), "wb");
    if (!file) return;
    const bool written = std::fwrite(reply.image, 1, reply.size, file) == reply.size;
    if (std::fclose(file) != 0 || !written) {
        platform::removeFile(platform::nativePath(path));
        return;
    }
    const int32_t row = rowOf(reply.sender);
    deliverMessage(host_, reply.sender, imageBody(path, *name), ChatMessage::FLAG_RECEIVED,
                   ChatMessage::TYPE_CHAT, static_cast<uint64_t>(platform::nowSeconds()),
                   ignored(row));
}

}  // namespace plover::messaging
