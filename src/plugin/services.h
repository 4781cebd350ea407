// What the plug-in frame asks of the feature subsystems. The frame (entry, dispatch, life
// cycle) calls these hooks; makePluginServices() answers the services this build has.
// A hook whose subsystem is not built yet does nothing and answers "not done" (false), so
// the host sees the message as not handled rather than a pretended success.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/host_api.h"

class Host;
struct SessionState;

class PluginServices {
  public:
    virtual ~PluginServices() = default;

    // Status model: change the plug-in's status (host code), set the description (CP1250,
    // or null to clear it).
    virtual void changeStatus(SessionState& state, uint32_t code);
    virtual void setDescription(SessionState& state, const char* description);

    // Chat messages: an ordinary message to an account, a conference message to the
    // members listed by a conference contact's identifier. True when sent.
    virtual bool sendChatMessage(SessionState& state, const std::string& body, uint32_t to);
    virtual bool sendConferenceMessage(SessionState& state, const std::string& body,
                                       const std::string& receivers);
    // Images and files named by a queued send request (the message body holds the path).
    virtual void sendImage(SessionState& state, const std::string& path, uint32_t to);
    virtual void sendFile(SessionState& state, const std::string& path, uint32_t to);

    // The transfer manager, created at HM_START.
    virtual void startTransferManager(SessionState& state);

    // The notify list: HM_CONTACT_ADDED and HM_CONTACT_REMOVED with the contact row.
    virtual void contactAdded(SessionState& state, int32_t row);
    virtual void contactRemoved(SessionState& state, int32_t row);

    // HM_ACTION. `state` is null before HM_START and after HM_END.
    virtual void action(Host& host, SessionState* state, const ActionNotice& notice);
};

std::unique_ptr<PluginServices> makePluginServices();
