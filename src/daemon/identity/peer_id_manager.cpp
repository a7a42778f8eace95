#include "daemon/identity/peer_id_manager.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include "daemon/identity/bag_utilities.h"
#include "platform/client_data_keys.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/peer_uri.h"
#include "platform/push_handler.h"
#include "platform/queue.h"
#include "platform/redaction.h"
#include "platform/text.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kLogCategory = "Identity";
constexpr const char* kRegistrationLogCategory = "Registration";
constexpr const char* kTextMessagingService = "com.orvale.tesmor";
constexpr std::uint32_t kIDStatusValid = 1;
// The session of a record stored without a directory, when the caller names no end.
constexpr double kDefaultStoredSessionSeconds = 3600;

// The client-data keys a record keeps, in this order.
std::vector<std::string> keptClientDataKeys() {
    return {platform::SVXRegistrationPropertyShowPeerErrors,
            platform::SVXRegistrationPropertySupportsInlineAttachments,
            platform::SVXRegistrationPropertySupportsKeepReceipts,
            platform::SVXRegistrationPropertySupportsLocationSharing,
            platform::SVXRegistrationPropertyOptionallyReceiveTypingIndicator,
            platform::SVXIdentityClientInfoNameString()};
}

// A finite number of seconds from a response or a preference; none for anything else.
std::optional<double> finiteSeconds(const Value& value) {
    const std::optional<double> seconds = value.isNumber() ? value.asReal() : std::nullopt;
    if (!seconds || !std::isfinite(*seconds))
        return std::nullopt;
    return seconds;
}

bool isNonZeroNumber(const Value& value) {
    const std::optional<double> number = value.isNumber() ? value.asReal() : std::nullopt;
    return number && *number != 0;
}

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

Value::Array dataArray(const std::vector<Value::Data>& values) {
    Value::Array out;
    out.reserve(values.size());
    for (const auto& value : values)
        out.emplace_back(value);
    return out;
}

Value::Array dateArray(const std::vector<platform::Date>& values) {
    Value::Array out;
    out.reserve(values.size());
    for (const auto& value : values)
        out.emplace_back(value);
    return out;
}

// Peer tokens as the log shows them: by size only.
Value tokenList(const std::vector<Value::Data>& tokens) {
    Value::Array shown;
    for (const Value::Data& token : tokens)
        shown.emplace_back(platform::redactedTokenForLog(token));
    return Value(std::move(shown));
}

std::function<void(bool, std::string_view, std::string_view, std::int64_t)>& sharedRegistrationAlert() {
    static std::function<void(bool, std::string_view, std::string_view, std::int64_t)> alert;
    return alert;
}

}  // namespace

// ----- set-up ---------------------------------------------------------------------------------

SVXPeerIDManager::Collaborators SVXPeerIDManager::sharedCollaborators() {
    Collaborators c;
    c.preferences = []() -> platform::Preferences& { return platform::Preferences::shared(); };
    c.messagingBag = platform::ServerBag::sharedInstanceForBagType(platform::ServerBagType::Messaging);
    c.videoCallBag = platform::ServerBag::sharedInstanceForBagType(platform::ServerBagType::VideoCall);
    c.pushToken = [] { return platform::PushHandler::sharedInstance().pushToken(); };
    c.postRegistrationAlert = sharedRegistrationAlert();
    c.notificationCenter = &platform::NotificationCenter::defaultCenter();
    c.systemMonitor = &platform::SystemMonitor::shared();
    return c;
}

void SVXPeerIDManager::setSharedRegistrationAlert(RegistrationAlert alert) {
    sharedRegistrationAlert() = std::move(alert);
}

SVXPeerIDManager::SVXPeerIDManager() : SVXPeerIDManager(sharedCollaborators()) {}

SVXPeerIDManager::SVXPeerIDManager(Collaborators collaborators) : m_collaborators(std::move(collaborators)) {
    m_serverBackoffMode = isServerBackoffModeActive();
    if (m_collaborators.notificationCenter)
        m_bagObserver = m_collaborators.notificationCenter->addObserver(
            platform::SVXServerBagFinishedLoadingNotification, nullptr, &platform::Queue::main(),
            [this](const auto&) { bagLoaded(); });
    if (m_collaborators.systemMonitor) {
        m_collaborators.systemMonitor->setActive(true);
        m_collaborators.systemMonitor->setWatchesDataProtectionLockState(true);
    }
}

SVXPeerIDManager::~SVXPeerIDManager() {
    if (m_collaborators.notificationCenter && m_bagObserver)
        m_collaborators.notificationCenter->removeObserver(m_bagObserver);
}

SVXPeerIDManager& SVXPeerIDManager::sharedInstance() {
    static SVXPeerIDManager* instance = new SVXPeerIDManager();
    return *instance;
}

// ----- modes and dates ------------------------------------------------------------------------

platform::Date SVXPeerIDManager::timeToCacheKnownResults(double seconds) {
    return platform::Date{platform::Clock::now().secondsSinceReferenceDate + seconds};
}

bool SVXPeerIDManager::datePassed(const platform::Date& date) {
    return date.secondsSinceReferenceDate - platform::Clock::now().secondsSinceReferenceDate <= 0;
}

bool SVXPeerIDManager::preferenceIsSet(const char* key) const {
    if (!m_collaborators.preferences)
        return false;
    const Value value = m_collaborators.preferences().copyValue(key, kSVXPeerIDPreferencesDomain);
    if (const auto flag = value.asBool())
        return *flag;
    return isNonZeroNumber(value);
}

std::optional<std::int64_t> SVXPeerIDManager::refreshExpiryOverride() const {
    if (!m_collaborators.preferences)
        return std::nullopt;
    const Value value =
        m_collaborators.preferences().copyValue(kSVXIDRefreshExpiryKey, kSVXPeerIDPreferencesDomain);
    const std::optional<double> seconds = finiteSeconds(value);
    if (!seconds || *seconds < 1)
        return std::nullopt;
    return static_cast<std::int64_t>(std::min(*seconds, 1e12));
}

bool SVXPeerIDManager::shouldUseSelfTokens() const {
    if (preferenceIsSet(kSVXForceSelfTokensKey)) {
        SVX_LOG_ERROR(kLogCategory, "***** Forcing self tokens mode *****");
        return true;
    }
    if (!m_collaborators.videoCallBag)
        return false;
    const Value value = m_collaborators.videoCallBag->objectForKey(kSVXBagDisasterSenderSelfTokensKey);
    const std::optional<std::int64_t> number =
        value.kind() == Value::Kind::Int || value.kind() == Value::Kind::UInt ? value.asInt() : std::nullopt;
    return number && *number > 0;
}

bool SVXPeerIDManager::isServerBackoffModeActive() const {
    if (preferenceIsSet(kSVXDebilitatedModeKey)) {
        SVX_LOG_ERROR(kLogCategory, "***** Forcing debiliated mode *****");
        return true;
    }
    return m_collaborators.videoCallBag && m_collaborators.videoCallBag->isInDebilitatedMode();
}

void SVXPeerIDManager::bagLoaded() {
    const bool backoff = isServerBackoffModeActive();
    if (backoff == m_serverBackoffMode)
        return;
    m_serverBackoffMode = backoff;
    SVX_LOG_DEFAULT(kLogCategory, "Bag loaded notification! Is in backoff mode changed to %@",
                    yesNo(backoff));
    if (m_collaborators.postRegistrationAlert)
        m_collaborators.postRegistrationAlert(
            false, "quillo Debilitated Mode",
            platform::format("quillo server has %@ debilitated mode.", backoff ? "entered" : "left"),
            kDebilitatedModeAlertSoundID);
    else
        SVX_LOG_ERROR(kLogCategory, "No registration alert to announce the debilitated mode with");
}

// ----- records --------------------------------------------------------------------------------

bool SVXPeerIDManager::PeerRecord::anyExpired() const {
    return std::any_of(datesExpire.begin(), datesExpire.end(),
                       [](const auto& date) { return datePassed(date); });
}

std::string SVXPeerIDManager::pairKey(const std::string& service, const std::string& fromURI) {
    return platform::format("%@,%@", service, fromURI);
}

const SVXPeerIDManager::PeerRecord* SVXPeerIDManager::recordForURI(const std::string& uri,
                                                                   const std::string& fromURI,
                                                                   const std::string& service) const {
    const auto map = m_peerMaps.find(pairKey(service, fromURI));
    if (map == m_peerMaps.end())
        return nullptr;
    const auto record = map->second.find(uri);
    return record == map->second.end() ? nullptr : &record->second;
}

std::optional<std::vector<Value::Data>> SVXPeerIDManager::peerTokensForURIInternal(
    const std::string& uri, const std::string& fromURI, const std::string& service,
    bool ignoreExpiration) const {
    const PeerRecord* record = recordForURI(uri, fromURI, service);
    if (!record)
        return std::nullopt;
    if (!ignoreExpiration && record->anyExpired()) {
        SVX_LOG_DEFAULT(kLogCategory, "** At least one session token expired for: %@, need to get new ones",
                        uri);
        return std::nullopt;
    }
    return record->pushTokens;
}

std::optional<std::vector<Value::Data>> SVXPeerIDManager::peerTokensForURIInternal(
    const std::string& uri, const std::string& fromURI, const std::string& service) const {
    return peerTokensForURIInternal(uri, fromURI, service, false);
}

std::vector<Value::Data> SVXPeerIDManager::peerTokensForURI(const std::string& uri,
                                                            const std::string& fromURI,
                                                            const std::string& service) const {
    const auto tokens = peerTokensForURIInternal(platform::SVXNormalizedURI(uri), fromURI, service);
    if (!tokens)
        return {};
    std::optional<Value::Data> own;
    if (platform::equalsIgnoringCase(uri, fromURI) && m_collaborators.pushToken)
        own = m_collaborators.pushToken();
    std::vector<Value::Data> distinct;
    for (const auto& token : *tokens) {
        if (own && token == *own)
            continue;
        if (std::find(distinct.begin(), distinct.end(), token) == distinct.end())
            distinct.push_back(token);
    }
    return distinct;
}

std::optional<std::size_t> SVXPeerIDManager::positionOfPushToken(const std::string& uri,
                                                                 const Value::Data& pushToken,
                                                                 const std::string& fromURI,
                                                                 const std::string& service) const {
    const auto tokens = peerTokensForURIInternal(platform::SVXNormalizedURI(uri), fromURI, service);
    if (!tokens)
        return std::nullopt;
    const auto it = std::find(tokens->begin(), tokens->end(), pushToken);
    if (it == tokens->end())
        return std::nullopt;
    return static_cast<std::size_t>(std::distance(tokens->begin(), it));
}

std::optional<Value::Data> SVXPeerIDManager::sessionTokenForURIInternal(
    const std::string& uri, const Value::Data& pushToken, const std::string& fromURI,
    const std::string& service, std::optional<platform::Date>* expirationDate,
    std::optional<platform::Date>* refreshDate, const std::optional<Value::Data>& /*fromIdentity*/) {
    std::optional<Value::Data> disasterToken;
    if (shouldUseSelfTokens())
        if (const auto held = m_disasterModeTokens.find(fromURI); held != m_disasterModeTokens.end())
            disasterToken = held->second;

    const std::optional<std::size_t> position = positionOfPushToken(uri, pushToken, fromURI, service);
    if (!position) {
        if (disasterToken) {
            SVX_LOG_DEFAULT(kLogCategory, "Using disaster mode token of %@ for: %@", fromURI, uri);
            return disasterToken;
        }
        SVX_LOG_DEFAULT(kLogCategory, "** No session token found for peer token: %@",
                        platform::redactedTokenForLog(pushToken));
        return std::nullopt;
    }
    const PeerRecord& record = *recordForURI(platform::SVXNormalizedURI(uri), fromURI, service);
    const platform::Date expires = record.datesExpire[*position];
    if (expirationDate)
        *expirationDate = expires;
    if (refreshDate)
        *refreshDate = record.datesRefresh[*position];
    // In self-token mode every device is sent to with the from-URI's own token, at the dates of
    // the device's position, so that the listing (which keeps only dated tokens) carries it.
    if (disasterToken) {
        SVX_LOG_DEFAULT(kLogCategory, "Using disaster mode token of %@ for: %@", fromURI, uri);
        return disasterToken;
    }
    if (datePassed(expires))
        return std::nullopt;
    return record.sessionTokens[*position];
}

Value::Dict SVXPeerIDManager::sessionTokensForURIs(const std::vector<std::string>& uris,
                                                   const std::string& fromURI, const std::string& service,
                                                   const std::optional<Value::Data>& fromIdentity,
                                                   bool includeSelfDevice) {
    struct Entry {
        std::vector<Value::Data> sessionTokens, pushTokens;
        std::vector<platform::Date> datesRefresh, datesExpire;
    };
    std::map<std::string, Entry> entries;
    std::vector<std::string> urisToRefresh;
    bool refreshDue = false;

    for (const auto& uri : uris) {
        std::optional<Value::Data> named;
        const std::string plain = platform::SVXPlainURI(uri, &named);
        Entry& entry = entries[plain];
        urisToRefresh.push_back(plain);

        const std::vector<Value::Data> tokens =
            includeSelfDevice
                ? peerTokensForURIInternal(plain, fromURI, service).value_or(std::vector<Value::Data>{})
                : peerTokensForURI(plain, fromURI, service);
        for (const auto& token : tokens) {
            if (named && *named != token)
                continue;
            std::optional<platform::Date> expires, refresh;
            const auto session =
                sessionTokenForURIInternal(plain, token, fromURI, service, &expires, &refresh, fromIdentity);
            if (expires && datePassed(*expires))
                forgetSessionTokensForURI(plain, fromURI, service);
            else if (refresh && datePassed(*refresh))
                refreshDue = true;
            if (session && expires && refresh) {
                entry.sessionTokens.push_back(*session);
                entry.pushTokens.push_back(token);
                entry.datesRefresh.push_back(*refresh);
                entry.datesExpire.push_back(*expires);
            }
        }
    }

    if (refreshDue && fromIdentity) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Session tokens due for refresh, querying: %@  from URI: %@  service: %@",
                        platform::redactedURIsForLog(urisToRefresh), fromURI, service);
        (void)startQueryForURIs(urisToRefresh, *fromIdentity, fromURI, service, /*forSending=*/false,
                                /*forRefresh=*/true, nullptr);
    }

    Value::Dict result;
    for (auto& [plain, entry] : entries)
        result[plain] =
            Value(Value::Dict{{kSVXPeerRecordSessionTokensKey, Value(dataArray(entry.sessionTokens))},
                              {kSVXPeerRecordPushTokensKey, Value(dataArray(entry.pushTokens))},
                              {kSVXPeerRecordDatesRefreshKey, Value(dateArray(entry.datesRefresh))},
                              {kSVXPeerRecordDatesExpireKey, Value(dateArray(entry.datesExpire))}});
    return result;
}

std::optional<Value::Data> SVXPeerIDManager::sessionTokenForURI(
    const std::string& uri, const Value::Data& pushToken, const std::string& fromURI,
    const std::string& service, std::optional<platform::Date>* expirationDate,
    std::optional<platform::Date>* refreshDate, const std::optional<Value::Data>& fromIdentity,
    bool includeSelfDevice) {
    const Value::Dict listing =
        sessionTokensForURIs({uri}, fromURI, service, fromIdentity, includeSelfDevice);
    // The listing is keyed by plain URI, so a token URI finds its entry too.
    const auto entry = listing.find(platform::SVXPlainURI(uri));
    if (entry == listing.end())
        return std::nullopt;
    const Value::Array* pushTokens = entry->second[kSVXPeerRecordPushTokensKey].asArray();
    if (!pushTokens)
        return std::nullopt;
    for (std::size_t i = 0; i < pushTokens->size(); ++i) {
        const Value::Data* token = (*pushTokens)[i].asData();
        if (!token || *token != pushToken)
            continue;
        if (expirationDate)
            *expirationDate = entry->second[kSVXPeerRecordDatesExpireKey].asArray()->at(i).asDate();
        if (refreshDate)
            *refreshDate = entry->second[kSVXPeerRecordDatesRefreshKey].asArray()->at(i).asDate();
        const Value::Data* session = entry->second[kSVXPeerRecordSessionTokensKey].asArray()->at(i).asData();
        return session ? std::optional<Value::Data>(*session) : std::nullopt;
    }
    return std::nullopt;
}

bool SVXPeerIDManager::hasPeerTokensForURI(const std::string& uri, const std::string& fromURI,
                                           const std::string& service) {
    if (uri.empty())
        return true;
    std::optional<Value::Data> named;
    const std::string plain = platform::SVXPlainURI(uri, &named);
    const auto tokens = peerTokensForURIInternal(platform::SVXNormalizedURI(plain), fromURI, service);
    bool lookedAt = false;
    for (const auto& token : tokens.value_or(std::vector<Value::Data>{})) {
        if (named && *named != token)
            continue;
        lookedAt = true;
        if (!sessionTokenForURI(plain, token, fromURI, service, nullptr, nullptr, std::nullopt, true))
            return false;
    }
    return lookedAt;
}

bool SVXPeerIDManager::hasPeerTokensForURIs(const std::vector<std::string>& uris, const std::string& fromURI,
                                            const std::string& service) {
    for (const auto& uri : uris)
        if (!hasPeerTokensForURI(uri, fromURI, service))
            return false;
    return true;
}

bool SVXPeerIDManager::hasProperty(const std::string& key, const std::string& uri,
                                   const Value::Data& pushToken, const std::string& fromURI,
                                   const std::string& service) const {
    if (key.empty())
        return false;
    const std::optional<std::size_t> position = positionOfPushToken(uri, pushToken, fromURI, service);
    if (!position) {
        SVX_LOG_DEFAULT(kLogCategory, "** No %@ value found for peer token: %@", key,
                        platform::redactedTokenForLog(pushToken));
        return false;
    }
    const PeerRecord& record = *recordForURI(platform::SVXNormalizedURI(uri), fromURI, service);
    const Value::Dict& clientData = record.clientData[*position];
    const auto value = clientData.find(key);
    if (value == clientData.end())
        return false;
    SVX_LOG_DEFAULT(kLogCategory, "Found %@ value: %@  for peer token: %@", key, value->second,
                    platform::redactedTokenForLog(pushToken));
    return isNonZeroNumber(value->second);
}

bool SVXPeerIDManager::shouldShowPeerErrorsFor(const std::string& uri, const Value::Data& pushToken,
                                               const std::string& fromURI, const std::string& service) const {
    return hasProperty(platform::SVXRegistrationPropertyShowPeerErrors, uri, pushToken, fromURI, service);
}

std::optional<std::vector<std::string>> SVXPeerIDManager::activeURIsFromURI(
    const std::string& fromURI, const std::string& service) const {
    if (fromURI.empty() || service.empty())
        return std::nullopt;
    std::vector<std::string> active;
    const auto map = m_peerMaps.find(pairKey(service, fromURI));
    if (map == m_peerMaps.end())
        return active;
    for (const auto& [uri, record] : map->second) {
        const bool unexpired = std::any_of(record.datesExpire.begin(), record.datesExpire.end(),
                                           [](const auto& date) { return !datePassed(date); });
        if (unexpired) {
            SVX_LOG_DEFAULT(kLogCategory, "  Active sessions for: %@, adding...", uri);
            active.push_back(uri);
        } else {
            SVX_LOG_DEFAULT(kLogCategory, "  Expired session for: %@, skipping...", uri);
        }
    }
    return active;
}

std::optional<platform::Date> SVXPeerIDManager::earliestExpirationDateForURI(
    const std::string& uri, const std::string& fromURI, const std::string& service) const {
    const PeerRecord* record = recordForURI(platform::SVXNormalizedURI(uri), fromURI, service);
    if (!record || record->datesExpire.empty())
        return std::nullopt;
    return *std::min_element(record->datesExpire.begin(), record->datesExpire.end());
}

double SVXPeerIDManager::timeToCacheURI(const std::string& uri, const std::string& fromURI,
                                        const std::string& service, std::uint32_t status) const {
    if (status != kIDStatusValid)
        return SVXBagUtilities::timeToCacheResultsForIDStatus(status, service,
                                                              m_collaborators.messagingBag.get());
    const auto earliest = earliestExpirationDateForURI(uri, fromURI, service);
    if (!earliest)
        return 0;
    return earliest->secondsSinceReferenceDate - platform::Clock::now().secondsSinceReferenceDate;
}

std::optional<Value::Dict> SVXPeerIDManager::copyPeerRecord(const std::string& uri,
                                                            const std::string& fromURI,
                                                            const std::string& service) const {
    const PeerRecord* record = recordForURI(uri, fromURI, service);
    if (!record)
        return std::nullopt;
    Value::Array clientData;
    for (const auto& each : record->clientData)
        clientData.emplace_back(each);
    return Value::Dict{{kSVXPeerRecordPushTokensKey, Value(dataArray(record->pushTokens))},
                       {kSVXPeerRecordSessionTokensKey, Value(dataArray(record->sessionTokens))},
                       {kSVXPeerRecordDatesExpireKey, Value(dateArray(record->datesExpire))},
                       {kSVXPeerRecordDatesRefreshKey, Value(dateArray(record->datesRefresh))},
                       {kSVXPeerRecordClientDataKey, Value(std::move(clientData))}};
}

// ----- changes --------------------------------------------------------------------------------

void SVXPeerIDManager::setDisasterModeToken(const std::optional<Value::Data>& token,
                                            const std::string& fromURI) {
    if (!token || fromURI.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Warning, missing %@ in %@", token ? "from URI" : "session token",
                      "disaster mode tokens");
        return;
    }
    // Replacing a held from-URI's token needs no room; a new one pushes out another.
    if (!m_disasterModeTokens.contains(fromURI) && m_disasterModeTokens.size() > kMaxDisasterModeTokens - 1)
        m_disasterModeTokens.erase(m_disasterModeTokens.begin());
    m_disasterModeTokens[fromURI] = *token;
    SVX_LOG_DEFAULT(kLogCategory, "Stored disaster mode token for: %@", fromURI);
}

bool SVXPeerIDManager::setIdentityInfo(const Value& response, const std::string& uri,
                                       const std::string& fromURI, const std::string& service) {
    const Value::Dict* results = response.asDict();
    if (!results || uri.empty())
        return false;
    const auto entry = results->find(uri);
    if (entry == results->end())
        return false;
    const Value::Array* identities = entry->second[kSVXIdentityResponseIdentitiesKey].asArray();
    if (!identities || identities->empty())
        return false;

    const std::string key = pairKey(service, fromURI);
    if (m_peerMaps[key].size() > kMaxRecordsPerPair)
        purgeMapFromURI(fromURI, service);

    const std::optional<std::int64_t> refreshOverride = refreshExpiryOverride();
    const std::vector<std::string> keptKeys = keptClientDataKeys();
    PeerRecord record;
    for (const Value& identity : *identities) {
        const Value::Data* pushToken = identity[kSVXIdentityPushTokenKey].asData();
        const Value::Dict* clientData = identity[kSVXIdentityClientDataKey].asDict();
        const Value& clientDataValue = identity[kSVXIdentityClientDataKey];
        const Value::Data* publicIdentity =
            clientDataValue[platform::SVXIdentityClientInfoNameString()].asData();
        const bool showErrors =
            isNonZeroNumber(clientDataValue[platform::SVXRegistrationPropertyShowPeerErrors]);
        SVX_LOG_DEFAULT(kLogCategory, "Found identity:");
        SVX_LOG_DEFAULT(kLogCategory, "   device pushToken: %@",
                        platform::redactedForLog(identity[kSVXIdentityPushTokenKey]));
        SVX_LOG_DEFAULT(kLogCategory, "                uri: %@", uri);
        SVX_LOG_DEFAULT(kLogCategory, "         clientData: %@", clientDataValue);
        SVX_LOG_DEFAULT(kLogCategory, "          publicKey: %@",
                        clientDataValue[platform::SVXIdentityClientInfoNameString()]);
        SVX_LOG_DEFAULT(kLogCategory, "         showErrors: %@", yesNo(showErrors));

        if (!publicIdentity) {
            SVX_LOG_DEFAULT(kLogCategory, "   No known public key found for token: %@",
                            platform::redactedForLog(identity[kSVXIdentityPushTokenKey]));
            if (platform::equalsIgnoringCase(service, kTextMessagingService)) {
                SVX_LOG_ERROR(kLogCategory,
                              "   No known quillo public key found for token, skipping this identity: %@",
                              platform::redactedForLog(identity[kSVXIdentityPushTokenKey]));
                continue;
            }
        }
        if (!pushToken) {
            SVX_LOG_DEFAULT(kLogCategory, "   No known push token found, ignoring");
            continue;
        }

        const Value::Data* sessionToken = identity[kSVXIdentitySessionTokenKey].asData();
        const std::optional<double> expires = finiteSeconds(identity[kSVXIdentitySessionTokenExpiresKey]);
        const std::optional<double> refresh =
            refreshOverride ? std::optional<double>(static_cast<double>(*refreshOverride))
                            : finiteSeconds(identity[kSVXIdentitySessionTokenRefreshKey]);
        const std::optional<platform::Date> expiryDate =
            expires ? std::optional(timeToCacheKnownResults(*expires)) : std::nullopt;
        const std::optional<platform::Date> refreshDate =
            refresh ? std::optional(timeToCacheKnownResults(*refresh)) : std::nullopt;
        SVX_LOG_DEFAULT(kLogCategory, "   TTL for Service: %@, Uri: %@, refresh: %@, expires: %@,", service,
                        uri, refreshDate ? Value(*refreshDate) : Value(),
                        expiryDate ? Value(*expiryDate) : Value());
        if (!sessionToken || !expiryDate || !refreshDate)
            continue;

        if (fromURI == uri)
            setDisasterModeToken(*sessionToken, fromURI);
        Value::Dict kept;
        if (clientData)
            for (const auto& name : keptKeys)
                if (const auto value = clientData->find(name); value != clientData->end())
                    kept[name] = value->second;
        record.sessionTokens.push_back(*sessionToken);
        record.pushTokens.push_back(*pushToken);
        record.datesRefresh.push_back(*refreshDate);
        record.datesExpire.push_back(*expiryDate);
        record.clientData.push_back(std::move(kept));
    }

    if (record.pushTokens.empty())
        return false;
    const PeerRecord& stored = m_peerMaps[key][uri] = std::move(record);
    // The blocks may change the cache: they get a copy of what was stored.
    const PeerRecord devices = stored;
    const auto blocks = m_clientDataUpdateBlocks;
    for (const auto& [token, block] : blocks)
        for (std::size_t i = 0; i < devices.pushTokens.size(); ++i)
            block(service, devices.pushTokens[i], uri, fromURI, devices.clientData[i]);
    return true;
}

void SVXPeerIDManager::setPeerTokensForURI(const std::string& uri, const std::string& fromURI,
                                           const std::string& service, std::vector<Value::Data> tokens,
                                           std::optional<platform::Date> sessionExpiry) {
    if (uri.empty() || fromURI.empty() || service.empty() || tokens.empty())
        return;
    const platform::Date expires =
        sessionExpiry.value_or(timeToCacheKnownResults(kDefaultStoredSessionSeconds));
    PeerRecord record;
    for (auto& token : tokens) {
        // A session token of its own for each device, made from nothing secret.
        Value::Data session{'s'};
        session.insert(session.end(), token.begin(), token.end());
        record.sessionTokens.push_back(std::move(session));
        record.pushTokens.push_back(std::move(token));
        record.datesExpire.push_back(expires);
        record.datesRefresh.push_back(expires);
        record.clientData.emplace_back();
    }
    m_peerMaps[pairKey(service, fromURI)][uri] = std::move(record);
}

void SVXPeerIDManager::forgetSessionTokensForURI(const std::string& uri, const std::string& fromURI,
                                                 const std::string& service) {
    if (uri.empty())
        return;
    if (shouldUseSelfTokens()) {
        SVX_LOG_DEFAULT(kLogCategory, "Not forgetting tokens, we're in debilitated mode");
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Forgetting session tokens for URI: %@  from URI: %@  service: %@",
                    platform::redactedURIForLog(uri), fromURI, service);
    const auto map = m_peerMaps.find(pairKey(service, fromURI));
    if (map == m_peerMaps.end())
        return;
    // Records are stored under the URI as queried: a purge names them so, other callers in the
    // normal form.
    map->second.erase(platform::SVXNormalizedURI(uri));
    map->second.erase(uri);
}

void SVXPeerIDManager::forgetSessionTokensForURIs(const std::vector<std::string>& uris,
                                                  const std::string& fromURI, const std::string& service) {
    if (shouldUseSelfTokens()) {
        SVX_LOG_DEFAULT(kLogCategory, "Not forgetting tokens, we're in debilitated mode");
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Forgetting session tokens for URIs: %@  from URI: %@   service: %@",
                    platform::redactedURIsForLog(uris), fromURI, service);
    for (const auto& uri : uris)
        forgetSessionTokensForURI(uri, fromURI, service);
}

void SVXPeerIDManager::runPurgeClientDataBlocks(const std::string& service, const Value::Data& pushToken,
                                                const std::string& uri, const std::string& fromURI) {
    const auto blocks = m_purgeClientDataBlocks;
    for (const auto& [token, block] : blocks)
        block(service, pushToken, uri, fromURI);
}

void SVXPeerIDManager::forgetPeerTokensForURI(const std::string& uri, const std::string& fromURI,
                                              const std::string& service) {
    if (uri.empty())
        return;
    if (shouldUseSelfTokens()) {
        SVX_LOG_DEFAULT(kLogCategory, "Not forgetting tokens, we're in debilitated mode");
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Forgetting peer tokens for URI: %@  from URI: %@  service: %@",
                    platform::redactedURIForLog(uri), fromURI, service);
    for (const auto& token : peerTokensForURI(platform::SVXNormalizedURI(uri), fromURI, service))
        runPurgeClientDataBlocks(service, token, uri, fromURI);
    forgetSessionTokensForURI(uri, fromURI, service);
}

void SVXPeerIDManager::flushTokensForURI(const std::string& uri, const std::string& fromURI,
                                         const std::string& service) {
    if (shouldUseSelfTokens()) {
        SVX_LOG_DEFAULT(kLogCategory, "Not flushing tokens, we're in debilitated mode");
        return;
    }
    for (const auto& token :
         peerTokensForURIInternal(uri, fromURI, service, true).value_or(std::vector<Value::Data>{}))
        runPurgeClientDataBlocks(service, token, uri, fromURI);
    forgetSessionTokensForURI(uri, fromURI, service);
}

void SVXPeerIDManager::notePeerToken(const Value::Data& pushToken, const std::string& uri,
                                     const std::string& fromURI, const std::string& service) {
    if (uri.empty() || pushToken.empty())
        return;
    const std::vector<Value::Data> tokens =
        peerTokensForURIInternal(uri, fromURI, service).value_or(std::vector<Value::Data>{});
    SVX_LOG_DEFAULT(kLogCategory, "Checking peer token: %@ for URI: %@   (Tokens: %@)",
                    platform::redactedTokenForLog(pushToken), platform::redactedURIForLog(uri),
                    tokenList(tokens));
    if (std::find(tokens.begin(), tokens.end(), pushToken) != tokens.end()) {
        SVX_LOG_DEFAULT(kLogCategory, "  => Good to go, we have it");
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "  => We don't have it - clearing that peer's map");
    flushTokensForURI(uri, fromURI, service);
}

void SVXPeerIDManager::purgeMapFromURI(const std::string& fromURI, const std::string& service) {
    if (shouldUseSelfTokens())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Purging peer ID map now, all subsequent queries will hit the server");
    std::vector<std::string> uris;
    if (const auto map = m_peerMaps.find(pairKey(service, fromURI)); map != m_peerMaps.end())
        for (const auto& [uri, record] : map->second)
            uris.push_back(uri);
    forgetSessionTokensForURIs(uris, fromURI, service);
}

void SVXPeerIDManager::clearCache() {
    SVX_LOG_DEFAULT(kLogCategory, "Clearing peer and personal caches");
    SVX_LOG_DEFAULT(kRegistrationLogCategory, "Clearing peer and personal caches");
    m_peerMaps.clear();
}

namespace {

// Both callback registries keep one block per token; `kind` names the registry in its warnings.
template <class Block>
void registerBlock(std::map<std::string, Block>& blocks, Block block, const std::string& token,
                   const char* kind) {
    if (token.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Empty token for %@ block", std::string(kind));
        return;
    }
    if (!block) {
        SVX_LOG_ERROR(kLogCategory, "Empty %@ block for token: %@", std::string(kind), token);
        return;
    }
    blocks[token] = std::move(block);
}

template <class Block>
void unregisterBlock(std::map<std::string, Block>& blocks, const std::string& token, const char* kind) {
    if (token.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Empty token for removing %@ block", std::string(kind));
        return;
    }
    blocks.erase(token);
}

constexpr const char* kClientDataUpdateKind = "client data update";
constexpr const char* kPurgeClientDataKind = "purge client data";

}  // namespace

void SVXPeerIDManager::addClientDataUpdateBlock(ClientDataUpdateBlock block, const std::string& token) {
    registerBlock(m_clientDataUpdateBlocks, std::move(block), token, kClientDataUpdateKind);
}

void SVXPeerIDManager::removeClientDataUpdateBlockForToken(const std::string& token) {
    unregisterBlock(m_clientDataUpdateBlocks, token, kClientDataUpdateKind);
}

void SVXPeerIDManager::addPurgeClientDataBlock(PurgeClientDataBlock block, const std::string& token) {
    registerBlock(m_purgeClientDataBlocks, std::move(block), token, kPurgeClientDataKind);
}

void SVXPeerIDManager::removePurgeClientDataBlockForToken(const std::string& token) {
    unregisterBlock(m_purgeClientDataBlocks, token, kPurgeClientDataKind);
}

}  // namespace svx
