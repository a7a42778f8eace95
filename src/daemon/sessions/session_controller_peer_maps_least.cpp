// The least the invitation sessions need of the conference peer maps: store a conference's peers,
// mark a peer's alternate display ID, list the pairs a message goes to, drop a session's maps.
// No logs, no bound on the maps and no purge timer yet.
#include <mutex>

#include "daemon/sessions/invitation_session_helpers.h"
#include "daemon/sessions/session_controller.h"

namespace svx {

namespace {

using platform::Value;

const Value::Array* peersOf(const Value::Dict& maps, const std::string& uniqueID,
                            const std::string& conferenceID) {
    const auto map = maps.find(uniqueID);
    const Value::Dict* conferences = map == maps.end() ? nullptr : map->second.asDict();
    if (!conferences)
        return nullptr;
    const auto peers = conferences->find(conferenceID);
    return peers == conferences->end() ? nullptr : peers->second.asArray();
}

}  // namespace

void SVXDSessionController::setPeerInfo(const std::string& uniqueID,
                                        const std::optional<platform::Value::Array>& peers,
                                        const std::optional<std::string>& conferenceID) {
    if (!peers || !conferenceID)
        return;
    std::lock_guard lock(m_mutex);
    const Value::Dict* held = m_conferenceMaps[uniqueID].asDict();
    Value::Dict conferences = held ? *held : Value::Dict{};
    conferences[*conferenceID] = Value(*peers);
    m_conferenceMaps[uniqueID] = Value(std::move(conferences));
}

void SVXDSessionController::setAlternateDisplayID(const std::string& uniqueID,
                                                  const std::optional<std::string>& displayID,
                                                  const std::optional<std::string>& peerID,
                                                  const std::optional<std::string>& conferenceID) {
    if (!displayID || !peerID || !conferenceID)
        return;
    std::lock_guard lock(m_mutex);
    const Value::Array* peers = peersOf(m_conferenceMaps, uniqueID, *conferenceID);
    if (!peers)
        return;
    Value::Array changed = *peers;
    for (auto it = changed.begin(); it != changed.end(); ++it) {
        const Value::Dict* peer = it->asDict();
        const auto id = peer ? peer->find(kSVXInvitationPeerIDKey) : Value::Dict::const_iterator();
        if (!peer || id == peer->end() || !id->second.asString() || *id->second.asString() != *peerID)
            continue;
        Value::Dict marked = *peer;
        marked["alternate-display-id"] = Value(*displayID);
        changed.erase(it);
        changed.emplace_back(std::move(marked));
        break;
    }
    Value::Dict conferences = *m_conferenceMaps[uniqueID].asDict();
    conferences[*conferenceID] = Value(std::move(changed));
    m_conferenceMaps[uniqueID] = Value(std::move(conferences));
}

std::optional<platform::Value::Array> SVXDSessionController::peerInfoForDisplayID(
    const std::string& uniqueID, const std::optional<std::string>&, const std::string& conferenceID,
    const std::optional<platform::Value::Array>& skippingPairs) const {
    const std::optional<Value::Data> ownToken =
        m_invPushHandler ? m_invPushHandler->pushToken() : std::optional<Value::Data>();
    std::lock_guard lock(m_mutex);
    const Value::Array* peers = peersOf(m_conferenceMaps, uniqueID, conferenceID);
    if (!peers)
        return std::nullopt;
    Value::Array pairs;
    for (const Value& peerValue : *peers) {
        const Value::Dict* peer = peerValue.asDict();
        if (!peer)
            continue;
        const auto id = peer->find(kSVXInvitationPeerIDKey);
        const auto token = peer->find(kSVXInvitationPeerPushTokenKey);
        if (id == peer->end() || token == peer->end())
            continue;
        const Value pair(Value::Dict{*id, *token});
        const bool skipped = skippingPairs && std::find(skippingPairs->begin(), skippingPairs->end(), pair) !=
                                                  skippingPairs->end();
        const bool own = ownToken && token->second.asData() && *token->second.asData() == *ownToken;
        if (!skipped && !own)
            pairs.push_back(pair);
    }
    if (pairs.empty())
        return std::nullopt;
    return pairs;
}

void SVXDSessionController::purgeMap(const std::string& uniqueID) {
    std::lock_guard lock(m_mutex);
    m_conferenceMaps.erase(uniqueID);
}

void SVXDSessionController::setPurgeTimer() {}

}  // namespace svx
