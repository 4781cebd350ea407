// Inline images: the image this login offers, the requests for it, received images in the
// image cache, and the sent image shown in the conversation.
#include <algorithm>
#include <cctype>
#include <cstdint>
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
#include "platform/regular_file.h"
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

bool isBlankPictureText(const char* text) {
    if (!text) return true;
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        // Space, tab, line ends and the non-breaking space (0xA0 in CP1250).
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n' && *p != 0xA0) return false;
    }
    return true;
}

namespace {

// The image file opened for reading: its length, and why it did not open.
struct OpenedImage {
    std::FILE* file = nullptr;
    long long size = -1;
    bool notRegular = false;
};

OpenedImage openImage(const std::string& hostPath) {
    OpenedImage opened;
    // The host's path is CP1250; the file is opened by its UTF-8 name, as files a user
    // picks are, so letters outside the system's code page work too.
    opened.file = platform::openRegularFile(fromHost(hostPath), &opened.notRegular);
    if (opened.file) opened.size = platform::fileSize(opened.file);
    return opened;
}

// CRC-32 of the first `size` bytes of the file, read in pieces of 4096 bytes; nothing
// when the file holds fewer (it changed since its size was read).
std::optional<uint32_t> crcOfFirst(std::FILE* file, uint32_t size) {
    if (std::fseek(file, 0, SEEK_SET) != 0) return std::nullopt;
    uint32_t crc = 0;
    unsigned char block[4096];
    for (uint32_t left = size; left > 0;) {
        const size_t want = left < sizeof block ? left : sizeof block;
        const size_t n = std::fread(block, 1, want, file);
        if (n == 0) return std::nullopt;
        crc = gg_crc32(crc, block, n);
        left -= static_cast<uint32_t>(n);
    }
    return crc;
}

// Sizes as the notices give them: KiB, rounded up.
std::string kilobytes(uint64_t bytes) {
    return std::to_string((bytes + 1023) / 1024) + " KB";
}

}  // namespace

PendingImage loadPendingImage(const std::string& path) {
    PendingImage image;
    image.path = path;
    image.name = lastComponent(path);
    OpenedImage opened = openImage(path);
    if (!opened.file) return image;
    if (opened.size >= 0 && opened.size <= UINT32_MAX) {
        image.size = static_cast<uint32_t>(opened.size);
        const std::optional<uint32_t> crc = crcOfFirst(opened.file, image.size);
        image.present = crc.has_value();
        image.crc32 = crc.value_or(0);
    }
    std::fclose(opened.file);
    return image;
}

// --- Sending ----------------------------------------------------------------------------------

void MessagingManager::tellUser(uint32_t uin, const std::string& utf8) const {
    deliverMessage(host_, uin, toHost(utf8), ChatMessage::FLAG_NOTICE, ChatMessage::TYPE_NOTICE, 0,
                   false);
}

void MessagingManager::tellUser(const std::string& to, const std::string& utf8) const {
    if (to.find(';') == std::string::npos) {
        tellUser(parseAccountNumber(to), utf8);
        return;
    }
    // A conference's notice is shown in its own window.
    deliverMessage(host_, to, toHost(utf8), ChatMessage::FLAG_NOTICE, ChatMessage::TYPE_NOTICE, 0,
                   false);
}

void MessagingManager::sendImage(const std::string& path, const std::string& to) {
    // A conference's picture goes to every member, within the smallest size they take.
    const std::vector<uint32_t> members = to.find(';') == std::string::npos
                                              ? std::vector<uint32_t>{parseAccountNumber(to)}
                                              : splitReceivers(to);
    uint32_t limit = GG_PEER_IMAGE_LIMIT_DEFAULT;
    bool first = true;
    // Without a session nothing can be offered. The host was answered as for a picture
    // handed on, so the user hears it from here.
    if (!session_([&](gg_session* session) {
            for (uint32_t member : members) {
                const uint32_t own = gg_peer_image_limit(session, member);
                limit = first ? own : std::min(limit, own);
                first = false;
            }
        })) {
        tellUser(to, "Obrazek nie został wysłany: brak połączenia z serwerem.");
        return;
    }
    if (members.empty()) return;
    const std::string name = fromHost(lastComponent(path));
    OpenedImage opened = openImage(path);
    if (!opened.file) {
        tellUser(
            to, "Obrazek nie został wysłany: " + name +
                    (opened.notRegular ? " nie jest zwykłym plikiem." : " nie daje się otworzyć."));
        return;
    }
    // Compared before a byte is read: the recipient's client takes no larger picture.
    if (opened.size < 0 || static_cast<unsigned long long>(opened.size) > limit) {
        std::fclose(opened.file);
        if (opened.size < 0) {
            tellUser(to, "Obrazek nie został wysłany: nie można odczytać pliku " + name + ".");
        } else {
            tellUser(to, "Obrazek nie został wysłany: ma " +
                             kilobytes(static_cast<uint64_t>(opened.size)) +
                             ", a odbiorca przyjmuje obrazki do " + kilobytes(limit) + ".");
        }
        return;
    }
    PendingImage image;
    image.path = path;
    image.name = lastComponent(path);
    image.size = static_cast<uint32_t>(opened.size);
    const std::optional<uint32_t> crc = crcOfFirst(opened.file, image.size);
    std::fclose(opened.file);
    if (!crc) {
        tellUser(to, "Obrazek nie został wysłany: nie można odczytać pliku " + name + ".");
        return;
    }
    image.crc32 = *crc;
    image.present = true;
    // Offered before the announcement leaves: the request may come back at once.
    for (uint32_t member : members) offerImage(image, member);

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

void MessagingManager::offerImage(const PendingImage& image, uint32_t to) {
    MutexLock lock(imageMutex_);
    PendingImage offer = image;
    const auto same = std::find_if(images_.begin(), images_.end(), [&](const PendingImage& p) {
        return p.path == image.path && p.size == image.size && p.crc32 == image.crc32;
    });
    if (same != images_.end()) {
        // The same picture again: one offer, to everyone it went to, now the newest.
        offer = std::move(*same);
        images_.erase(same);
    }
    std::erase(offer.offeredTo, to);
    offer.offeredTo.push_back(to);
    if (offer.offeredTo.size() > kMaxImageRecipients)
        offer.offeredTo.erase(offer.offeredTo.begin());
    images_.push_back(std::move(offer));
    while (images_.size() > kMaxPendingImages) images_.pop_front();
}

void MessagingManager::showSentImage(const PendingImage& image, const std::string& to) {
    const int32_t row = host_.findContact(NET_GG, to);
    if (row < 1) {
        // No contact row: the host has no conversation window to show it in.
        host_.log("Sent image not shown: %s has no contact row", to.c_str());
        return;
    }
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
    return images_.empty() ? PendingImage{} : images_.back();
}

std::vector<PendingImage> MessagingManager::pendingImages() const {
    MutexLock lock(imageMutex_);
    return {images_.begin(), images_.end()};
}

// --- Requests and acknowledgements ------------------------------------------------------------

namespace {

bool offeredTo(const PendingImage& image, uint32_t uin) {
    return std::find(image.offeredTo.begin(), image.offeredTo.end(), uin) != image.offeredTo.end();
}

}  // namespace

void MessagingManager::onImageRequest(const gg_event_image_request& request) {
    PendingImage image;
    {
        MutexLock lock(imageMutex_);
        // The newest offer of this picture to this account; a request from anyone the
        // picture was not offered to is not answered.
        const auto found =
            std::find_if(images_.rbegin(), images_.rend(), [&](const PendingImage& p) {
                return p.present && p.size == request.size && p.crc32 == request.crc32 &&
                       offeredTo(p, request.sender);
            });
        if (found == images_.rend()) return;
        image = *found;
    }
    int result = -1;
    uint32_t seq = 0;
    const std::string path = fromHost(image.path);  // opened by its UTF-8 name
    session_([&](gg_session* session) {
        result = gg_image_reply(session, request.sender, path.c_str(), static_cast<int>(image.size),
                                image.crc32, &seq);
    });
    if (result == -1) return;
    MutexLock lock(imageMutex_);
    // Only while the picture just answered is still offered.
    for (PendingImage& p : images_) {
        if (p.path == image.path && p.size == image.size && p.crc32 == image.crc32) {
            p.sequence = seq;
            p.replies[request.sender] = seq;
        }
    }
}

void MessagingManager::onImageAcknowledged(const gg_event_ack& ack) {
    {
        MutexLock lock(imageMutex_);
        // Sequence 0 marks an image not answered yet: image requests travel with sequence
        // number 0 and their acknowledgements must not count as the picture's.
        // Each account's own last reply: several may have asked for the same picture.
        const bool ours = std::any_of(images_.begin(), images_.end(), [&](const PendingImage& p) {
            const auto reply = p.replies.find(ack.recipient);
            return p.present && ack.seq != 0 && reply != p.replies.end() &&
                   reply->second == ack.seq;
        });
        if (!ours) return;
    }
    deliverMessage(host_, ack.recipient, toHost("Obrazek wysłany poprawnie"),
                   ChatMessage::FLAG_NOTICE, ChatMessage::TYPE_NOTICE, 0, false);
}

// --- Receiving --------------------------------------------------------------------------------

void MessagingManager::requestImage(uint32_t sender, const ImageDescriptor& image) {
    int result = -1;
    uint32_t accepted = 0;
    session_([&](gg_session* session) {
        accepted = gg_image_accept_limit(session);
        if (image.size <= accepted) {
            result = gg_image_request(session, sender, static_cast<int>(image.size), image.crc32);
        }
    });
    if (result == 0) {
        std::optional<AwaitedImage> dropped;
        {
            MutexLock lock(awaitedMutex_);
            std::erase_if(awaited_, [&](const AwaitedImage& a) {
                return a.sender == sender && a.size == image.size && a.crc32 == image.crc32;
            });
            if (awaited_.size() >= kMaxAwaitedImages) {
                dropped = awaited_.front();
                awaited_.pop_front();
            }
            awaited_.push_back({sender, image.size, image.crc32, platform::monotonicMs()});
        }
        if (dropped)
            tellUser(dropped->sender, "Obrazek nie dotarł: nadawca nie przysłał go w całości.");
        return;
    }
    if (image.size > accepted && accepted > 0) {
        tellUser(sender, "Obrazek nie został pobrany: ma " + kilobytes(image.size) +
                             ", a przyjmowane są obrazki do " + kilobytes(accepted) + ".");
    } else {
        tellUser(sender, "Obrazek nie został pobrany.");
    }
}

namespace {

// The longest file name the image cache holds (the systems' limit for one name).
constexpr size_t kMaxCachedName = 255;

// True when the file at `path` (native) holds exactly these bytes.
bool holdsBytes(const std::string& path, const char* data, uint32_t size) {
    if (platform::fileSize(path) != static_cast<long long>(size)) return false;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    std::string bytes(size, '\0');
    const bool same = std::fread(bytes.data(), 1, size, file) == size &&
                      std::memcmp(bytes.data(), data, size) == 0;
    std::fclose(file);
    return same;
}

}  // namespace

std::string cachedImageName(const std::string& name, uint32_t size, uint32_t crc32,
                            unsigned attempt) {
    const size_t dot = name.find_last_of('.');
    const bool hasExtension = dot != std::string::npos && dot > 0 && name.size() - dot <= 16;
    std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot) : std::string();
    char mark[40];
    if (attempt > 1) {
        std::snprintf(mark, sizeof mark, "_%.8x%.8x_%u", crc32, size, attempt);
    } else {
        std::snprintf(mark, sizeof mark, "_%.8x%.8x", crc32, size);
    }
    const size_t room = kMaxCachedName - std::strlen(mark) - extension.size();
    if (stem.size() > room) stem.resize(room);
    return stem + mark + extension;
}

void MessagingManager::ageAwaitedImages(int64_t nowMs) {
    std::vector<AwaitedImage> lost;
    {
        MutexLock lock(awaitedMutex_);
        while (!awaited_.empty() && nowMs - awaited_.front().askedMs >= kImageWaitMs) {
            lost.push_back(awaited_.front());
            awaited_.pop_front();
        }
    }
    for (const AwaitedImage& a : lost) {
        tellUser(a.sender, "Obrazek nie dotarł: nadawca nie przysłał go w całości.");
    }
}

std::vector<AwaitedImage> MessagingManager::awaitedImages() const {
    MutexLock lock(awaitedMutex_);
    return {awaited_.begin(), awaited_.end()};
}

void MessagingManager::onImageReply(const gg_event_image_reply& reply) {
    size_t answered = 0;
    {
        // Answered, whatever the answer: no longer waited for.
        MutexLock lock(awaitedMutex_);
        answered = std::erase_if(awaited_, [&](const AwaitedImage& a) {
            return a.sender == reply.sender && a.crc32 == reply.crc32 &&
                   (a.size == reply.size || !reply.image);
        });
    }
    if (!host_.pluginInt(col::IMAGES_ON)) return;
    // No data or no name: the peer does not have the image. Told only for a picture we
    // asked for; such an answer about any other is dropped.
    if (!reply.image || !reply.filename) {
        if (answered > 0)
            tellUser(reply.sender, "Obrazek nie dotarł: nadawca już go nie udostępnia.");
        return;
    }
    // A picture is its size and CRC-32: bytes of another one are not shown as it.
    if (gg_crc32(0, reply.image, reply.size) != reply.crc32) {
        tellUser(reply.sender, "Obrazek nie dotarł: przysłane dane nie zgadzają się z obrazkiem.");
        return;
    }
    const std::optional<std::string> name = storableImageName(reply.filename);
    if (!name) {
        host_.log("Dropped an image with an unusable file name from %u", reply.sender);
        return;
    }
    if (name->size() > kMaxCachedName) {
        host_.log("Dropped an image from %u: its file name has %u bytes, more than %u",
                  reply.sender, static_cast<unsigned>(name->size()),
                  static_cast<unsigned>(kMaxCachedName));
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
    // The cached name carries the picture's size and CRC-32, so pictures of one name from
    // different senders never meet; a file of that name holding other bytes (a peer can
    // give any CRC-32) is left alone and the next free name taken.
    constexpr unsigned kAttempts = 16;
    std::string stored, path;
    bool present = false;
    for (unsigned attempt = 1; attempt <= kAttempts && stored.empty(); ++attempt) {
        const std::string candidate = cachedImageName(*name, reply.size, reply.crc32, attempt);
        const std::string candidatePath = cache + "\\" + candidate;
        const std::string native = platform::nativePath(candidatePath);
        if (platform::fileExists(native) || platform::isDirectory(native)) {
            if (!holdsBytes(native, reply.image, reply.size)) continue;
            present = true;
        }
        stored = candidate;
        path = candidatePath;
    }
    if (stored.empty()) {
        host_.log("Dropped an image from %u: no free name in the image cache", reply.sender);
        return;
    }
    if (!present) {
        std::FILE* file = std::fopen(platform::nativePath(path).c_str(), "wb");
        if (!file) {
            host_.log("Cannot write the image %s", path.c_str());
            return;
        }
        const bool written = std::fwrite(reply.image, 1, reply.size, file) == reply.size;
        if (std::fclose(file) != 0 || !written) {
            platform::removeFile(platform::nativePath(path));
            host_.log("Cannot write the image %s", path.c_str());
            return;
        }
    }
    const int32_t row = rowOf(reply.sender);
    deliverMessage(host_, reply.sender, imageBody(path, *name), ChatMessage::FLAG_RECEIVED,
                   ChatMessage::TYPE_CHAT, static_cast<uint64_t>(platform::nowSeconds()),
                   ignored(row));
}

}  // namespace plover::messaging
