/*
 * Describes one file transfer as text and hands it to the host as a history message. The text is
 * built first, then logged, then placed in a message and record that live on the stack until
 * HM_HISTORY_ADD has been sent.
 */
#include "transfer/history.h"

#include <cstdio>

#include "host/host.h"
#include "platform/clock.h"
#include "transfer/format.h"

namespace plover::transfer {

std::string transferHistoryText(const std::string& fileName, uint32_t size, int64_t elapsed,
                                bool incoming, double speed) {
    char average[48];
    std::snprintf(average, sizeof average, "%.2f KB/s", speed);
    // Only the literals and not fileName pass through toHost, because fileName is already in the
    // host's encoding.
    return toHost(incoming ? "Plik (przychodzący): " : "Plik (wysłany): ") + fileName +
           toHost("\r\nRozmiar: ") + formatSize(size) + toHost("\r\nCzas przesyłania: ") +
           formatDuration(elapsed) + toHost("\r\nŚrednia prędkość: ") + average;
}

void addTransferToHistory(const Host& host, const std::string& fileName, uint32_t uin,
                          uint32_t size, int64_t elapsed, bool incoming, double speed) {
    const std::string body = transferHistoryText(fileName, size, elapsed, incoming, speed);
    host.log("Dodaje transfer do historii %s", body.c_str());
    // The message keeps pointers into body and number, so both strings must outlive the send at
    // the end.
    const std::string number = std::to_string(uin);
    const int32_t row = host.findContact(NET_GG, number);
    ChatMessage message;
    message.net = NET_GG;
    message.type = ChatMessage::TYPE_CHAT;
    // The peer's number goes on one side only; the empty other side stands for this user.
    message.from = incoming ? number.c_str() : "";
    message.to = incoming ? "" : number.c_str();
    message.body = body.c_str();
    message.ext = "";
    message.flags = ChatMessage::FLAG_NOTICE;
    message.time = static_cast<uint64_t>(platform::nowSeconds());
    HistoryRecord record;
    record.message = &message;
    record.folder = "Transfery\\GG";
    record.contact = static_cast<uint32_t>(row);
    host.send(HM_HISTORY_ADD, reinterpret_cast<HostParam>(&record));
}

}  // namespace plover::transfer
