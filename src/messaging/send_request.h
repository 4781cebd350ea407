// A send request put into the host's message queue: the host hands it back to the
// plug-in as HM_SEND_MESSAGE, where the image or file send takes it.
#pragma once

#include <cstdint>
#include <string>

class Host;

// Queues a ChatMessage of this network with `type` (ChatMessage::TYPE_IMAGE or TYPE_FILE),
// from "0" to `uid`, the body `path`, flags 2 and time 0 (HM_MESSAGE_ADD), and when the
// host answers a message number, has the queue processed (HM_MESSAGE_PROCESS with that
// number). Texts are CP1250. Returns the host's message number, 0 when it refused.
uint32_t queueSendRequest(const Host& host, uint32_t type, const std::string& uid,
                          const std::string& path);
