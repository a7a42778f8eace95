// The session controller's conference peer maps: per invitation session and conference, the peer
// devices the identity servers named, looked up to address invitation pushes.
#include <algorithm>
#include <set>
#include <utility>

#include "daemon/accounts/device_property_keys.h"
#include "daemon/sessions/session_controller.h"
#include "platform/address_format.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/redaction.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "ConferenceMaps";
constexpr const char* kPeerIDKey = "id";
constexpr const char* kPushTokenKey = "push-token";
constexpr const char* kCanonicalIDKey = "canonical-id";
constexpr const char* kAlternateDisplayIDKey = "alternate-display-id";
constexpr const char* kProtocolFlagsKey = "protocol-flags";
constexpr std::uint64_t kBreakBeforeMakeFlag = 0x10;
// A session's map is emptied before it would hold a 22nd conference.
constexpr std::size_t kMostConferencesKept = 20;

using platform::Value;

const std::string* stringEntry(const Value::Dict& peer, const char* key) {
    auto it = peer.find(key);
    return it == peer.end() ? nullptr : it->second.asString();
}

const Value::Data* dataEntry(const Value::Dict& peer, const char* key) {
    auto it = peer.find(key);
    return it == peer.end() ? nullptr : it->second.asData();
}

// For log lines.
std::optional<std::string> shown(const std::string* text) {
    return text ? std::optional(*text) : std::nullopt;
}

// Whether the peer's "id" is the peer ID; a peer without a string "id" is nobody's.
bool hasPeerID(const Value::Dict& peer, const std::optional<std::string>& peerID) {
    const std::string* id = stringEntry(peer, kPeerIDKey);
    return id && peerID && *id == *peerID;
}

// Peer lists come from outside: a push token is shown only as present, and any other secret or
// long buffer as the redaction helper shows it.
Value withTokensAsPresent(const Value& value) {
    if (const Value::Array* array = value.asArray()) {
        Value::Array out;
        out.reserve(array->size());
        for (const Value& each : *array)
            out.push_back(withTokensAsPresent(each));
        return Value(std::move(out));
    }
    if (const Value::Dict* dict = value.asDict()) {
        Value::Dict out;
        for (const auto& [key, each] : *dict)
            out.emplace(key, key == kPushTokenKey ? Value("present") : withTokensAsPresent(each));
        return Value(std::move(out));
    }
    return value;
}

Value forLog(const Value& value) {
    return withTokensAsPresent(platform::redactedForLog(value));
}

Value forLog(const std::optional<Value::Array>& array) {
    return array ? forLog(Value(*array)) : Value();
}

// The peers a lookup by peer ID walks, or none with its warning.
std::optional<Value::Array> peersOfPeer(std::optional<Value::Array> peers,
                                        const std::optional<std::string>& peerID,
                                        const std::optional<std::string>& conferenceID) {
    if (!peers)
        SVX_LOG_ERROR(kLogCategory, "No peers found for peer id: %@  cid: %@", peerID, conferenceID);
    return peers;
}

// The one answer of a lookup that finds several: the last.
template <class T>
std::optional<T> lastOf(std::optional<std::vector<T>> found) {
    if (!found || found->empty())
        return std::nullopt;
    return std::move(found->back());
}

const char* presence(bool present) {
    return present ? "present" : "(null)";
}

}  // namespace

std::optional<platform::Value::Dict> SVXDSessionController::conferenceMap(std::string_view uniqueID) const {
    std::lock_guard lock(m_mutex);
    auto it = m_conferenceMaps.find(uniqueID);
    if (it == m_conferenceMaps.end() || !it->second.asDict())
        return std::nullopt;
    return *it->second.asDict();
}

std::optional<platform::Value::Array> SVXDSessionController::peersOfConference(
    const std::string& uniqueID, const std::optional<std::string>& conferenceID) const {
    if (!conferenceID)
        return std::nullopt;
    const auto map = conferenceMap(uniqueID);
    if (!map)
        return std::nullopt;
    auto it = map->find(*conferenceID);
    if (it == map->end() || !it->second.asArray() || it->second.asArray()->empty())
        return std::nullopt;
    return *it->second.asArray();
}

void SVXDSessionController::storePeers(const std::string& uniqueID, const std::string& conferenceID,
                                       platform::Value::Array peers, bool bounded) {
    std::lock_guard lock(m_mutex);
    Value::Dict map;
    if (auto it = m_conferenceMaps.find(uniqueID); it != m_conferenceMaps.end() && it->second.asDict())
        map = *it->second.asDict();
    if (bounded && map.size() > kMostConferencesKept)
        map.clear();
    map.insert_or_assign(conferenceID, Value(std::move(peers)));
    m_conferenceMaps.insert_or_assign(uniqueID, Value(std::move(map)));
}

void SVXDSessionController::setPurgeTimer() {
    if (m_purgeTimer)
        m_purgeTimer->invalidate();
    m_purgeTimer = platform::Timer::create(platform::Queue::main(), kSVXConferenceMapPurgeInterval, false,
                                           [this] { purgeTimerFired(); }, {.name = "ConferenceMapPurge"});
}

void SVXDSessionController::purgeTimerFired() {
    // The timed purge names no session, so it purges none: a call that lasts longer than the
    // interval keeps its peers. Maps go with purgeMap() and the conference bound.
    m_purgeTimer.reset();
    SVX_LOG_DEFAULT(kLogCategory, "Puring conference maps %@ for %@", forLog(Value(conferenceMaps())),
                    "(null)");
}

void SVXDSessionController::purgeMap(const std::string& uniqueID) {
    if (m_purgeTimer) {
        m_purgeTimer->invalidate();
        m_purgeTimer.reset();
    }
    {
        std::lock_guard lock(m_mutex);
        m_conferenceMaps.erase(uniqueID);
    }
    SVX_LOG_DEFAULT(kLogCategory, "Puring conference maps %@ for %@", forLog(Value(conferenceMaps())),
                    uniqueID);
}

void SVXDSessionController::setPeerInfo(const std::string& uniqueID,
                                        const std::optional<platform::Value::Array>& peers,
                                        const std::optional<std::string>& conferenceID) {
    if (!peers || !conferenceID)
        return;
    storePeers(uniqueID, *conferenceID, *peers, true);
    SVX_LOG_DEFAULT(kLogCategory, "Setting peer info: %@  for cid: %@", forLog(peers), conferenceID);
    setPurgeTimer();
}

bool SVXDSessionController::hasPeersForPeerID(const std::string& uniqueID,
                                              const std::optional<std::string>& peerID,
                                              const std::optional<std::string>& conferenceID) const {
    SVX_LOG_DEFAULT(kLogCategory, "Checking peers with peerID %@ conferenceID %@", peerID, conferenceID);
    SVX_LOG_DEFAULT(kLogCategory, "My GUID: %@", uniqueID);
    SVX_LOG_DEFAULT(kLogCategory, "Conference maps %@", forLog(Value(conferenceMaps())));
    const auto map = conferenceMap(uniqueID);
    SVX_LOG_DEFAULT(kLogCategory, "Looking for peer in map %@", map ? forLog(Value(*map)) : Value());
    const auto peers = peersOfConference(uniqueID, conferenceID);
    SVX_LOG_DEFAULT(kLogCategory, "Peers %@", forLog(peers));
    if (!peers)
        return false;
    for (const Value& each : *peers) {
        const Value::Dict* peer = each.asDict();
        if (!peer)
            continue;
        SVX_LOG_DEFAULT(kLogCategory, "Peer info %@", forLog(each));
        const std::string* id = stringEntry(*peer, kPeerIDKey);
        SVX_LOG_DEFAULT(kLogCategory, "Comparing %@ to %@", shown(id), peerID);
        if (hasPeerID(*peer, peerID))
            return true;
    }
    return false;
}

std::optional<std::string> SVXDSessionController::displayIDForPeerID(
    const std::string& uniqueID, const std::optional<std::string>& peerID,
    const std::optional<std::string>& conferenceID) const {
    const auto peers = peersOfPeer(peersOfConference(uniqueID, conferenceID), peerID, conferenceID);
    if (!peers)
        return std::nullopt;
    for (const Value& each : *peers) {
        const Value::Dict* peer = each.asDict();
        if (!peer || !hasPeerID(*peer, peerID))
            continue;
        if (const std::string* canonical = stringEntry(*peer, kCanonicalIDKey)) {
            std::string displayID = platform::YrxURIWithoutPrefix(*canonical);
            SVX_LOG_DEFAULT(kLogCategory, "Found display ID: %@ for peer ID: %@", displayID, peerID);
            return displayID;
        }
        SVX_LOG_ERROR(kLogCategory, "Found no display ID for peer ID: %@", peerID);
        return peerID;
    }
    SVX_LOG_ERROR(kLogCategory, "Found no mapping at all for peer ID: %@", peerID);
    if (!peerID)
        return std::nullopt;
    return platform::YrxURIWithoutPrefix(*peerID);
}

void SVXDSessionController::retargetPeerID(const std::string& uniqueID,
                                           const std::optional<std::string>& peerID,
                                           const std::optional<std::string>& displayID,
                                           const std::optional<platform::Value::Data>& pushToken,
                                           const std::optional<std::string>& conferenceID) {
    SVX_LOG_DEFAULT(kLogCategory, "Retargeting peer ID: %@   display ID: %@   token: %@   cid: %@", peerID,
                    displayID, presence(pushToken.has_value()), conferenceID);
    if (!conferenceID)
        return;
    const std::optional<std::string> display =
        displayID ? displayID : displayIDForPeerID(uniqueID, peerID, conferenceID);
    Value::Dict peer;
    if (display)
        peer.emplace(kCanonicalIDKey, Value(SVXBestGuessURI(*display)));
    if (peerID)
        peer.emplace(kPeerIDKey, Value(*peerID));
    if (pushToken)
        peer.emplace(kPushTokenKey, Value(*pushToken));
    SVX_LOG_DEFAULT(kLogCategory, "Resulting peerInfo %@", forLog(Value(peer)));
    storePeers(uniqueID, *conferenceID, Value::Array{Value(std::move(peer))}, true);
    const auto map = conferenceMap(uniqueID);
    SVX_LOG_DEFAULT(kLogCategory, "Conference map after retarget: %@", map ? forLog(Value(*map)) : Value());
    SVX_LOG_DEFAULT(kLogCategory, "All maps after retarget: %@", forLog(Value(conferenceMaps())));
    setPurgeTimer();
}

void SVXDSessionController::setAlternateDisplayID(const std::string& uniqueID,
                                                  const std::optional<std::string>& displayID,
                                                  const std::optional<std::string>& forPeerID,
                                                  const std::optional<std::string>& conferenceID) {
    if (!displayID || !forPeerID || !conferenceID || !conferenceMap(uniqueID))
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Setting alternate display ID: %@ for peer ID: %@ cid: %@", displayID,
                    forPeerID, conferenceID);
    if (auto peers = peersOfConference(uniqueID, conferenceID)) {
        for (auto it = peers->begin(); it != peers->end(); ++it) {
            const Value::Dict* peer = it->asDict();
            if (!peer || !hasPeerID(*peer, forPeerID))
                continue;
            Value::Dict moved = *peer;
            moved.insert_or_assign(kAlternateDisplayIDKey, Value(*displayID));
            peers->erase(it);
            peers->emplace_back(std::move(moved));
            storePeers(uniqueID, *conferenceID, std::move(*peers), false);
            break;
        }
    }
    setPurgeTimer();
}

bool SVXDSessionController::anyPeersForConferenceIDMayRequireBreakBeforeMake(
    const std::string& uniqueID, const std::optional<std::string>& conferenceID) const {
    const auto peers = peersOfConference(uniqueID, conferenceID);
    if (!peers) {
        SVX_LOG_ERROR(kLogCategory, "No peers found for cid: %@", conferenceID);
        return false;
    }
    for (const Value& each : *peers) {
        const Value::Dict* peer = each.asDict();
        if (!peer)
            continue;
        auto flags = peer->find(kProtocolFlagsKey);
        const auto value = flags == peer->end() ? std::nullopt : flags->second.asIntegral();
        if (value && (static_cast<std::uint64_t>(*value) & kBreakBeforeMakeFlag)) {
            SVX_LOG_DEFAULT(kLogCategory, "Peer: %@   requires break before make!",
                            shown(stringEntry(*peer, kPeerIDKey)));
            return true;
        }
    }
    return false;
}

std::optional<platform::Value::Array> SVXDSessionController::peerIDPushTokenPairsForConferenceID(
    const std::string& uniqueID, const std::optional<std::string>& conferenceID) const {
    const auto peers = peersOfConference(uniqueID, conferenceID);
    if (!peers) {
        SVX_LOG_ERROR(kLogCategory, "No peers found for cid: %@", conferenceID);
        return std::nullopt;
    }
    Value::Array pairs;
    for (const Value& each : *peers) {
        const Value::Dict* peer = each.asDict();
        const std::string* id = peer ? stringEntry(*peer, kPeerIDKey) : nullptr;
        const Value::Data* token = peer ? dataEntry(*peer, kPushTokenKey) : nullptr;
        if (!id || !token) {
            SVX_LOG_ERROR(kLogCategory, "Peer didn't have a token %@ or peer ID: %@",
                          presence(token != nullptr), shown(id));
            continue;
        }
        SVX_LOG_DEFAULT(kLogCategory, "Found token: %@ for peer ID: %@", presence(true), *id);
        pairs.emplace_back(Value::Dict{{kPeerIDKey, Value(*id)}, {kPushTokenKey, Value(*token)}});
    }
    if (pairs.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Couldn't build peerID to push token map for cid: %@", conferenceID);
        return std::nullopt;
    }
    return pairs;
}

std::optional<std::vector<platform::Value::Data>> SVXDSessionController::pushTokensForPeerID(
    const std::string& uniqueID, const std::optional<std::string>& peerID,
    const std::optional<std::string>& conferenceID) const {
    const auto peers = peersOfPeer(peersOfConference(uniqueID, conferenceID), peerID, conferenceID);
    if (!peers)
        return std::nullopt;
    std::vector<Value::Data> tokens;
    for (const Value& each : *peers) {
        const Value::Dict* peer = each.asDict();
        if (!peer || !hasPeerID(*peer, peerID))
            continue;
        if (const Value::Data* token = dataEntry(*peer, kPushTokenKey)) {
            SVX_LOG_DEFAULT(kLogCategory, "Found token: %@ for peer ID: %@", presence(true), peerID);
            tokens.push_back(*token);
        } else {
            SVX_LOG_ERROR(kLogCategory, "Found no token for peer ID: %@", peerID);
        }
    }
    if (tokens.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Found no mapping at all for peer ID: %@", peerID);
        return std::nullopt;
    }
    return tokens;
}

std::optional<platform::Value::Data> SVXDSessionController::pushTokenForPeerID(
    const std::string& uniqueID, const std::optional<std::string>& peerID,
    const std::optional<std::string>& conferenceID) const {
    return lastOf(pushTokensForPeerID(uniqueID, peerID, conferenceID));
}

std::optional<std::vector<std::string>> SVXDSessionController::peerIDsForDiplayID(
    const std::string& uniqueID, const std::optional<std::string>& displayID,
    const std::optional<std::string>& conferenceID) const {
    const auto peers = peersOfConference(uniqueID, conferenceID);
    if (!peers) {
        SVX_LOG_DEFAULT(kLogCategory, "No peers found for display id: %@  cid: %@", displayID, conferenceID);
        SVX_LOG_ERROR(kLogCategory, "No peers found for display id: %@  cid: %@", displayID, conferenceID);
        return std::nullopt;
    }
    std::set<std::string> found;
    for (const Value& each : *peers) {
        const Value::Dict* peer = each.asDict();
        if (!peer || !displayID)
            continue;
        const std::string* canonical = stringEntry(*peer, kCanonicalIDKey);
        const std::string* alternate = stringEntry(*peer, kAlternateDisplayIDKey);
        if (!(canonical && platform::YrxURIWithoutPrefix(*canonical) == *displayID) &&
            !(alternate && *alternate == *displayID))
            continue;
        if (const std::string* id = stringEntry(*peer, kPeerIDKey)) {
            SVX_LOG_DEFAULT(kLogCategory, "Found peer ID: %@ for display ID: %@  (Peer info: %@)", *id,
                            displayID, forLog(each));
            found.insert(*id);
        } else {
            SVX_LOG_ERROR(kLogCategory, "Found no ref ID in peer info: %@", forLog(each));
        }
    }
    if (found.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Found no peers for display ID: %@", displayID);
        return std::nullopt;
    }
    return std::vector<std::string>(found.begin(), found.end());
}

std::optional<std::string> SVXDSessionController::peerIDForDiplayID(
    const std::string& uniqueID, const std::optional<std::string>& displayID,
    const std::optional<std::string>& conferenceID) const {
    return lastOf(peerIDsForDiplayID(uniqueID, displayID, conferenceID));
}

std::optional<platform::Value::Array> SVXDSessionController::pairsSkipping(
    const std::string& uniqueID, const std::optional<std::string>& conferenceID,
    const std::optional<platform::Value::Array>& skippingPairs) const {
    auto pairs = peerIDPushTokenPairsForConferenceID(uniqueID, conferenceID);
    if (!pairs)
        return std::nullopt;
    const auto ownToken = m_invPushHandler ? m_invPushHandler->pushToken() : std::nullopt;
    std::erase_if(*pairs, [&](const Value& pair) {
        if (skippingPairs &&
            std::find(skippingPairs->begin(), skippingPairs->end(), pair) != skippingPairs->end())
            return true;
        // This device never addresses itself.
        const Value::Data* token = pair.asDict() ? dataEntry(*pair.asDict(), kPushTokenKey) : nullptr;
        return ownToken && token && *token == *ownToken;
    });
    if (pairs->empty())
        return std::nullopt;
    return pairs;
}

std::optional<platform::Value::Array> SVXDSessionController::peerIDPushTokensPairsForPeerID(
    const std::string& uniqueID, const std::optional<std::string>& /*peerID*/,
    const std::optional<std::string>& conferenceID,
    const std::optional<platform::Value::Array>& skippingPairs) const {
    return pairsSkipping(uniqueID, conferenceID, skippingPairs);
}

std::optional<platform::Value::Array> SVXDSessionController::peerInfoForDisplayID(
    const std::string& uniqueID, const std::optional<std::string>& displayID,
    const std::optional<std::string>& conferenceID,
    const std::optional<platform::Value::Array>& skippingPairs) const {
    auto pairs = pairsSkipping(uniqueID, conferenceID, skippingPairs);
    SVX_LOG_DEFAULT(kLogCategory,
                    "Skipping pairs: %@    for display id: %@   conference: %@  Built peer info: %@",
                    forLog(skippingPairs), displayID, conferenceID, forLog(pairs));
    return pairs;
}

}  // namespace svx
