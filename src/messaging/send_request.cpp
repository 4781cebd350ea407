/*
 * Adds a message to the host's queue, then asks the host to process the number it answered.
 */
#include "messaging/send_request.h"

#include "host/host.h"

uint32_t queueSendRequest(const Host& host, uint32_t type, const std::string& uid,
                          const std::string& path) {
    ChatMessage message = sendRequest(type, uid.c_str(), path.c_str());
    message.time = 0;
    const auto number =
        static_cast<uint32_t>(host.send(HM_MESSAGE_ADD, reinterpret_cast<HostParam>(&message)));
    // Without a number there is nothing to process.
    if (number == 0) return 0;
    MessageSelector selector;
    selector.messageNumber = number;
    host.send(HM_MESSAGE_PROCESS, reinterpret_cast<HostParam>(&selector));
    return number;
}
