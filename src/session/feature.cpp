/*
 * Keeps three tables of key and handler pairs, for host messages, actions and send requests.
 * Declaring goes through add and looking up through find, both by linear scan. The tables have no
 * lock, so declaring must be finished before other threads look anything up.
 */
#include "session/feature.h"

#include <stdexcept>
#include <string>

namespace {

template <class Key, class Handler>
void add(std::vector<std::pair<Key, Handler>>& table, Key key, Handler handler, const char* what) {
    // The check comes before the insert, so the first handler stays in place: declaring action 5
    // twice throws "action declared twice: 5".
    for (const auto& entry : table) {
        if (entry.first == key) {
            throw std::logic_error(std::string(what) + " declared twice: " +
                                   std::to_string(static_cast<long long>(key)));
        }
    }
    table.emplace_back(key, std::move(handler));
}

template <class Key, class Handler>
const Handler* find(const std::vector<std::pair<Key, Handler>>& table, Key key) {
    for (const auto& entry : table) {
        // The pointer leads into the vector, so a later add can leave it dangling.
        if (entry.first == key) return &entry.second;
    }
    return nullptr;
}

}  // namespace

void FeatureRoutes::message(uint32_t id, MessageHandler handler) {
    add(messages_, id, std::move(handler), "host message");
}

void FeatureRoutes::action(uint32_t n, ActionHandler handler) {
    add(actions_, n, std::move(handler), "action");
}

void FeatureRoutes::send(SendKind kind, SendHandler handler) {
    add(sends_, kind, std::move(handler), "send request");
}

const FeatureRoutes::MessageHandler* FeatureRoutes::findMessage(uint32_t id) const {
    return find(messages_, id);
}

const FeatureRoutes::ActionHandler* FeatureRoutes::findAction(uint32_t n) const {
    return find(actions_, n);
}

const FeatureRoutes::SendHandler* FeatureRoutes::findSend(SendKind kind) const {
    return find(sends_, kind);
}
