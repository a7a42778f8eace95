// The peer ID manager: what the identity directory said about other devices (per local from-URI
// and service, each peer URI's devices with their push tokens, session tokens, token dates and
// client data), and the parties that want to hear when an identity query this device sent has
// finished.
//
// The cache lives in memory only and runs on the main queue: it takes no lock, and a caller on
// another queue hops to the main queue first. Session tokens never reach a log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/aggregate_fields.h"
#include "platform/error.h"
#include "platform/message_delivery.h"
#include "platform/mobile_network_manager.h"
#include "platform/notification_center.h"
#include "platform/preferences.h"
#include "platform/registration_metrics.h"
#include "platform/server_bag.h"
#include "platform/svx_base_message.h"
#include "platform/system_monitor.h"
#include "platform/value.h"

namespace svx {

class SVXDService;

// In the info of a query error of the message-delivery domain: the from-identity (the certificate)
// the failed query was signed with.
inline constexpr const char* SVXPeerIDManagerFromIdentityUserInfoKey =
    "SVXPeerIDManagerFromIdentityUserInfoKey";
// The identity queries' own errors: the query could not start, or no usable identity came back for
// the URI (or the result was invalid).
inline constexpr const char* SVXPeerIDManagerErrorDomain = "SVXPeerIDManagerErrorDomain";
inline constexpr std::int64_t kSVXPeerIDManagerErrorCouldNotStart = 2;
inline constexpr std::int64_t kSVXPeerIDManagerErrorInvalidResult = 3;

// A peer record, and an entry of a session-token listing: arrays parallel by index, one entry per
// device of the peer in the order the identity query answered them.
inline constexpr const char* kSVXPeerRecordPushTokensKey = "push-tokens";
inline constexpr const char* kSVXPeerRecordSessionTokensKey = "session-tokens";
inline constexpr const char* kSVXPeerRecordDatesExpireKey = "dates-expire";
inline constexpr const char* kSVXPeerRecordDatesRefreshKey = "dates-refresh";
inline constexpr const char* kSVXPeerRecordClientDataKey = "client-data";

// Keys of an identity query response: per queried URI an entry whose identities list the devices.
inline constexpr const char* kSVXIdentityResponseIdentitiesKey = "identities";
inline constexpr const char* kSVXIdentityPushTokenKey = "push-token";
inline constexpr const char* kSVXIdentityClientDataKey = "client-data";
inline constexpr const char* kSVXIdentitySessionTokenKey = "session-token";
inline constexpr const char* kSVXIdentitySessionTokenExpiresKey = "session-token-expires-seconds";
inline constexpr const char* kSVXIdentitySessionTokenRefreshKey = "session-token-refresh-seconds";

// The preferences that switch the cache's modes, and the refresh override.
inline constexpr const char* kSVXPeerIDPreferencesDomain = "com.orvale.svx";
inline constexpr const char* kSVXForceSelfTokensKey = "ForceSelfTokens";
inline constexpr const char* kSVXDebilitatedModeKey = "DebiliatedMode";
inline constexpr const char* kSVXIDRefreshExpiryKey = "SVXIDRefreshExpiry";
// The video-call bag's switch of self-token mode.
inline constexpr const char* kSVXBagDisasterSenderSelfTokensKey = "vc-disaster-sender-self-tokens";

class SVXPeerIDManager {
  public:
    // A query stored a device's record: (service, push token, URI, from-URI, client data).
    using ClientDataUpdateBlock = std::function<void(
        const std::string& service, const platform::Value::Data& pushToken, const std::string& uri,
        const std::string& fromURI, const platform::Value::Dict& clientData)>;
    // A device's record was flushed or forgotten: (service, push token, URI, from-URI).
    using PurgeClientDataBlock =
        std::function<void(const std::string& service, const platform::Value::Data& pushToken,
                           const std::string& uri, const std::string& fromURI)>;
    // (forced, title, text, sound ID): the registration alert.
    using RegistrationAlert =
        std::function<void(bool force, std::string_view title, std::string_view text, std::int64_t soundID)>;

    // Peer URIs with more records than this in one pair are purged before a response is stored.
    static constexpr std::size_t kMaxRecordsPerPair = 600;
    // At most this many disaster mode tokens are held.
    static constexpr std::size_t kMaxDisasterModeTokens = 5;
    // The sound of the debilitated-mode alert.
    static constexpr std::int64_t kDebilitatedModeAlertSoundID = 1073;

    struct Collaborators {
        // Where the mode switches and the refresh override are read, at every use.
        std::function<platform::Preferences&()> preferences;
        // The messaging bag (cache times) and the video-call bag (self-token switch, debilitated
        // flag).
        std::shared_ptr<platform::ServerBag> messagingBag;
        std::shared_ptr<platform::ServerBag> videoCallBag;
        // This device's push token, none while the push connection has none.
        std::function<std::optional<platform::Value::Data>()> pushToken;
        // The registration alert; it lives in a library above this one (setSharedRegistrationAlert).
        RegistrationAlert postRegistrationAlert;
        // Where the bag-loaded notification is observed.
        platform::NotificationCenter* notificationCenter = nullptr;
        // Asked to be active and to watch the data-protection lock state.
        platform::SystemMonitor* systemMonitor = nullptr;
    };
    // Every member of Collaborators, by name (the static_assert below counts them).
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, preferences),
        SVX_NAMED_FIELD(Collaborators, messagingBag),
        SVX_NAMED_FIELD(Collaborators, videoCallBag),
        SVX_NAMED_FIELD(Collaborators, pushToken),
        SVX_NAMED_FIELD(Collaborators, postRegistrationAlert),
        SVX_NAMED_FIELD(Collaborators, notificationCenter),
        SVX_NAMED_FIELD(Collaborators, systemMonitor),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The process's own: its preferences, bags, push handler, notification centre, system monitor
    // and the registration alert installed below.
    static Collaborators sharedCollaborators();
    // The program installs the registration alert before the shared manager is first used.
    static void setSharedRegistrationAlert(RegistrationAlert alert);

    // With the process's collaborators.
    SVXPeerIDManager();
    explicit SVXPeerIDManager(Collaborators collaborators);
    ~SVXPeerIDManager();
    SVXPeerIDManager(const SVXPeerIDManager&) = delete;
    SVXPeerIDManager& operator=(const SVXPeerIDManager&) = delete;

    static SVXPeerIDManager& sharedInstance();

    // The date `seconds` from now.
    static platform::Date timeToCacheKnownResults(double seconds);
    // Whether `date` is now or in the past.
    static bool datePassed(const platform::Date& date);
    // Self-token mode: every peer's session token is the from-URI's disaster mode token, and
    // nothing is forgotten, flushed or purged. Read afresh at every call.
    bool shouldUseSelfTokens() const;
    // Debilitated (backoff) mode: the directory asks to be spared. Read afresh at every call.
    bool isServerBackoffModeActive() const;

    // --- lookups ---
    // The distinct push tokens of the URI's record (URI normalised), in record order; empty when
    // there is no record or any of its session tokens has expired. This device's own push token
    // is left out when the URI is the from-URI.
    std::vector<platform::Value::Data> peerTokensForURI(const std::string& uri, const std::string& fromURI,
                                                        const std::string& service) const;
    // Plain URI -> {"session-tokens", "push-tokens", "dates-refresh", "dates-expire"}: the
    // unexpired devices of each URI (a token URI names one device); includeSelfDevice keeps this
    // device. A passed refresh date starts one refresh query for every URI when a from-identity is
    // given.
    platform::Value::Dict sessionTokensForURIs(const std::vector<std::string>& uris,
                                               const std::string& fromURI, const std::string& service,
                                               const std::optional<platform::Value::Data>& fromIdentity,
                                               bool includeSelfDevice);
    // The session token of one device of the URI, or none; the dates go to the out arguments
    // given.
    std::optional<platform::Value::Data> sessionTokenForURI(
        const std::string& uri, const platform::Value::Data& pushToken, const std::string& fromURI,
        const std::string& service, std::optional<platform::Date>* expirationDate,
        std::optional<platform::Date>* refreshDate, const std::optional<platform::Value::Data>& fromIdentity,
        bool includeSelfDevice);
    // Whether the URI (all of its devices, or the one a token URI names) has usable session
    // tokens; true for an empty URI.
    bool hasPeerTokensForURI(const std::string& uri, const std::string& fromURI, const std::string& service);
    // Whether every URI has; true for none, stops at the first that has not.
    bool hasPeerTokensForURIs(const std::vector<std::string>& uris, const std::string& fromURI,
                              const std::string& service);
    // Whether the device's client data holds a non-zero number under `key`.
    bool hasProperty(const std::string& key, const std::string& uri, const platform::Value::Data& pushToken,
                     const std::string& fromURI, const std::string& service) const;
    bool shouldShowPeerErrorsFor(const std::string& uri, const platform::Value::Data& pushToken,
                                 const std::string& fromURI, const std::string& service) const;
    // The stored URIs of the pair whose record has at least one unexpired session token, in URI
    // order; none when either is empty.
    std::optional<std::vector<std::string>> activeURIsFromURI(const std::string& fromURI,
                                                              const std::string& service) const;
    // Seconds to cache an identity status of the URI: for status 1 (valid) until its earliest
    // session token expires (negative when that has passed, 0 without a record); for the others
    // the bag's cache times.
    double timeToCacheURI(const std::string& uri, const std::string& fromURI, const std::string& service,
                          std::uint32_t status) const;
    // The record stored under the URI as given, in its map form (five arrays); none without one.
    // For tests: it holds session tokens, which no log line may show.
    std::optional<platform::Value::Dict> copyPeerRecord(const std::string& uri, const std::string& fromURI,
                                                        const std::string& service) const;

    // --- changes ---
    // Builds the URI's record from an identity query response (queried URI -> {"identities": [...]}),
    // replacing the old one when at least one device came complete; true when one was stored.
    // Used by the identity queries.
    bool setIdentityInfo(const platform::Value& response, const std::string& uri, const std::string& fromURI,
                         const std::string& service);
    // Drop the URI's record (URIs normalised); nothing in self-token mode.
    void forgetSessionTokensForURI(const std::string& uri, const std::string& fromURI,
                                   const std::string& service);
    void forgetSessionTokensForURIs(const std::vector<std::string>& uris, const std::string& fromURI,
                                    const std::string& service);
    // Tells the purge-client-data blocks of each valid device of the URI, then forgets it.
    void forgetPeerTokensForURI(const std::string& uri, const std::string& fromURI,
                                const std::string& service);
    // A sender's push token: when the URI's valid devices do not have it, the URI is flushed.
    void notePeerToken(const platform::Value::Data& pushToken, const std::string& uri,
                       const std::string& fromURI, const std::string& service);
    // Forgets every cached peer record; disaster mode tokens and registries are kept.
    void clearCache();

    // One block per token: a later one under the same token replaces the earlier.
    void addClientDataUpdateBlock(ClientDataUpdateBlock block, const std::string& token);
    void removeClientDataUpdateBlockForToken(const std::string& token);
    void addPurgeClientDataBlock(PurgeClientDataBlock block, const std::string& token);
    void removePurgeClientDataBlockForToken(const std::string& token);

    // Stores the URI's record as a query response naming these devices would (without calling the
    // blocks): one device per push token, each with a session token of its own, expiring at
    // `sessionExpiry` (none: an hour from now) and due for refresh then. For tests and tools that
    // need a cached peer without a directory.
    void setPeerTokensForURI(const std::string& uri, const std::string& fromURI, const std::string& service,
                             std::vector<platform::Value::Data> tokens,
                             std::optional<platform::Date> sessionExpiry = std::nullopt);

  private:
    // One peer's devices, parallel by index.
    struct PeerRecord {
        std::vector<platform::Value::Data> pushTokens;
        std::vector<platform::Value::Data> sessionTokens;
        std::vector<platform::Date> datesExpire;
        std::vector<platform::Date> datesRefresh;
        std::vector<platform::Value::Dict> clientData;

        bool anyExpired() const;
    };
    using PeerMap = std::map<std::string, PeerRecord>;

    static std::string pairKey(const std::string& service, const std::string& fromURI);
    const PeerRecord* recordForURI(const std::string& uri, const std::string& fromURI,
                                   const std::string& service) const;
    // The record's push tokens as stored (URI as given, own device included); none when there is
    // no record, or when `ignoreExpiration` is false and a session token has expired.
    std::optional<std::vector<platform::Value::Data>> peerTokensForURIInternal(const std::string& uri,
                                                                               const std::string& fromURI,
                                                                               const std::string& service,
                                                                               bool ignoreExpiration) const;
    std::optional<std::vector<platform::Value::Data>> peerTokensForURIInternal(
        const std::string& uri, const std::string& fromURI, const std::string& service) const;
    // The device's position among the valid push tokens of the URI's record, or none.
    std::optional<std::size_t> positionOfPushToken(const std::string& uri,
                                                   const platform::Value::Data& pushToken,
                                                   const std::string& fromURI,
                                                   const std::string& service) const;
    std::optional<platform::Value::Data> sessionTokenForURIInternal(
        const std::string& uri, const platform::Value::Data& pushToken, const std::string& fromURI,
        const std::string& service, std::optional<platform::Date>* expirationDate,
        std::optional<platform::Date>* refreshDate, const std::optional<platform::Value::Data>& fromIdentity);
    std::optional<platform::Date> earliestExpirationDateForURI(const std::string& uri,
                                                               const std::string& fromURI,
                                                               const std::string& service) const;
    void flushTokensForURI(const std::string& uri, const std::string& fromURI, const std::string& service);
    void purgeMapFromURI(const std::string& fromURI, const std::string& service);
    void setDisasterModeToken(const std::optional<platform::Value::Data>& token, const std::string& fromURI);
    void runPurgeClientDataBlocks(const std::string& service, const platform::Value::Data& pushToken,
                                  const std::string& uri, const std::string& fromURI);
    std::optional<std::int64_t> refreshExpiryOverride() const;
    bool preferenceIsSet(const char* key) const;
    void bagLoaded();

    Collaborators m_collaborators;
    // "service,from-URI" -> peer URI as queried -> record.
    std::map<std::string, PeerMap> m_peerMaps;
    // from-URI -> the session token of one of its own devices.
    std::map<std::string, platform::Value::Data> m_disasterModeTokens;
    std::map<std::string, ClientDataUpdateBlock> m_clientDataUpdateBlocks;
    std::map<std::string, PurgeClientDataBlock> m_purgeClientDataBlocks;
    // Debilitated mode as last announced.
    bool m_serverBackoffMode = false;
    platform::ObserverToken m_bagObserver;

    // ===== identity queries (peer_id_manager_queries.cpp) =====
    // Asks the identity servers for the devices of peer URIs on behalf of a local from-URI and its
    // registration certificate (the from-identity), and stores what comes back in the cache above.
    // Requests for the same set of URIs are joined; at most kMaxInFlightQueries go through the
    // query channel at once and kMaxWaitingQueries wait their turn; failed queries are retried with
    // a growing delay. Main queue only.
  public:
    // How each URI fared: whether it now has usable peer tokens.
    using QueryResults = std::map<std::string, bool>;
    using QueryErrors = std::map<std::string, platform::Error>;
    // (from-URI, results, service, success, errors or none, entirely offline: every attempt failed
    // because the device was offline).
    using QueryCompletionBlock = std::function<void(
        const std::string& fromURI, const QueryResults& results, const std::string& service, bool success,
        const std::optional<QueryErrors>& errors, bool entirelyOffline)>;

    static constexpr std::size_t kMaxInFlightQueries = 6;
    // A query is taken while this many or fewer wait; the next one is refused.
    static constexpr std::size_t kMaxWaitingQueries = 60;
    static constexpr const char* kQueryUserAgent = "com.orvale.tesmor-lookup";
    static constexpr const char* kQueryPowerAssertionName = "SVXPeerIDLookup";

    struct QueryCollaborators {
        // The identity query request (of the request family above this library) for the URIs, with
        // the service or sub-service it names; the identities its last reply held; their clearing
        // before the request goes again.
        std::function<std::shared_ptr<platform::SVXBaseMessage>(const platform::Value::Array& uris,
                                                                const std::optional<std::string>& service,
                                                                const std::optional<std::string>& subService)>
            makeQueryMessage;
        std::function<std::optional<platform::Value::Dict>(const platform::SVXBaseMessage& request)>
            responseIdentities;
        std::function<void(platform::SVXBaseMessage& request)> clearResponseIdentities;
        // The query channel, made once at the first query; its completions run on the main queue.
        std::function<std::shared_ptr<platform::VroMessageDelivery>()> makeQueryChannel;
        // The registration key manager's identity private key.
        std::function<std::optional<platform::Value::Data>()> identityPrivateKey;
        // The current registration certificate of the account holding the URI on the service.
        std::function<std::optional<platform::Value::Data>(const std::string& service,
                                                           const std::string& uri)>
            deviceCertificate;
        // The server requests' error tests.
        std::function<bool(const platform::Error& error, bool* offline)> isTransientNetworkError;
        std::function<bool(const platform::Error& error)> isServerUnreachableError;
        // The metrics value of a server result code.
        std::function<std::int64_t(std::int64_t resultCode)> metricsResponseCode;
        // The traffic monitor's query budget: false leaves the URI out.
        std::function<bool(const std::string& service, const std::string& requestor)> noteQueryForService;
        // The service definition of an identifier, or none.
        std::function<std::shared_ptr<SVXDService>(const std::string& identifier)> serviceWithIdentifier;
        // Reloads the video-call bag (type 0), which carries the retry and debilitated-mode
        // settings.
        std::function<void()> forceSettingsBagLoad;
        // Starts a load of the messaging bag (type 1) when its server is available.
        std::function<void()> startMessagingBagLoadIfAvailable;
        // Link quality, Wi-Fi reachability and the fast-dormancy tokens.
        platform::MobileNetworkManager* network = nullptr;
        platform::RegistrationMetricsLogger* metrics = nullptr;
    };
    // Every member of QueryCollaborators, by name (the static_assert below counts them).
    static constexpr auto kQueryCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(QueryCollaborators, makeQueryMessage),
        SVX_NAMED_FIELD(QueryCollaborators, responseIdentities),
        SVX_NAMED_FIELD(QueryCollaborators, clearResponseIdentities),
        SVX_NAMED_FIELD(QueryCollaborators, makeQueryChannel),
        SVX_NAMED_FIELD(QueryCollaborators, identityPrivateKey),
        SVX_NAMED_FIELD(QueryCollaborators, deviceCertificate),
        SVX_NAMED_FIELD(QueryCollaborators, isTransientNetworkError),
        SVX_NAMED_FIELD(QueryCollaborators, isServerUnreachableError),
        SVX_NAMED_FIELD(QueryCollaborators, metricsResponseCode),
        SVX_NAMED_FIELD(QueryCollaborators, noteQueryForService),
        SVX_NAMED_FIELD(QueryCollaborators, serviceWithIdentifier),
        SVX_NAMED_FIELD(QueryCollaborators, forceSettingsBagLoad),
        SVX_NAMED_FIELD(QueryCollaborators, startMessagingBagLoadIfAvailable),
        SVX_NAMED_FIELD(QueryCollaborators, network),
        SVX_NAMED_FIELD(QueryCollaborators, metrics),
    };
    template <class Visitor>
    static void forEachHook(const QueryCollaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kQueryCollaboratorHooks, visit);
    }
    // The request family, the key manager and the accounts live in libraries above this one: the
    // program installs the process's collaborators before the shared manager's first query.
    static void setSharedQueryCollaborators(QueryCollaborators collaborators);
    static QueryCollaborators sharedQueryCollaborators();
    // The collaborators of this manager (the shared ones unless set here, before its first query).
    void setQueryCollaborators(QueryCollaborators collaborators);

    // NO for an empty list (nothing happens). Otherwise YES: the completion is registered for the
    // set of the URIs' plain URIs, and a query starts only when nothing waited for that set yet.
    // A start that cannot go (no from-URI, from-identity or service) is answered at once.
    bool startQueryForURIs(const std::vector<std::string>& uris,
                           const std::optional<platform::Value::Data>& fromIdentity,
                           const std::string& fromURI, const std::string& fromService, bool forSending,
                           bool forRefresh, QueryCompletionBlock completion);
    // Extra completions, run at the end of every query that was sent, whatever its URIs; one per
    // token, a later one replacing the earlier.
    void addCompletionBlock(QueryCompletionBlock block, const std::string& token);
    void removeCompletionBlockForToken(const std::string& token);

    // The bag settings of the queries, read from `bag` (type 0) at every use.
    static std::int64_t serverBackoffModeMaxSenderRetries(const platform::ServerBag* bag);
    static double serverBackoffModeReceiverRetryInterval(const platform::ServerBag* bag);
    static bool isQueryRetryForBadSignatureEnabled(const platform::ServerBag* bag);
    static double queryRetryIntervalForBadSignature(const platform::ServerBag* bag);
    static std::int64_t queryRetryNumberForBadSignature(const platform::ServerBag* bag);

    // For the state dump and tests.
    std::size_t waitingQueryCount() const { return m_pendingQueries.size(); }
    std::size_t inFlightQueryCount() const { return m_inFlightQueries; }

  private:
    struct PendingQueryEntry {
        std::vector<std::string> uris;
        platform::Value::Data fromIdentity;
        std::string fromURI;
        std::string fromService;
        bool forSending = false;
        bool forRefresh = false;
    };
    struct QueryState;
    using URISet = std::set<std::string>;
    // Invalidates the channel when the manager goes, so no completion reaches a dead manager.
    struct QueryChannel {
        std::shared_ptr<platform::VroMessageDelivery> channel;
        QueryChannel() = default;
        QueryChannel(const QueryChannel&) = delete;
        QueryChannel& operator=(const QueryChannel&) = delete;
        ~QueryChannel();
    };

    const QueryCollaborators& queryCollaborators();
    platform::VroMessageDelivery& queryChannel();
    static URISet uriSetForURIs(const std::vector<std::string>& uris);
    bool addCompletionBlockForURIs(QueryCompletionBlock block, const std::vector<std::string>& uris,
                                   const std::string& fromURI, const std::string& fromService);
    std::vector<QueryCompletionBlock> completionBlocksForURIs(const std::vector<std::string>& uris,
                                                              const std::string& fromURI,
                                                              const std::string& fromService) const;
    void removeCompletionBlocksForURIs(const std::vector<std::string>& uris, const std::string& fromURI,
                                       const std::string& fromService);
    // Takes the set's callbacks off the registry and runs them: a start for the same set from
    // inside one of them registers anew and runs.
    void answerQueryForURIs(const std::vector<std::string>& uris, const std::string& fromURI,
                            const std::string& fromService, const QueryResults& results, bool success,
                            const std::optional<QueryErrors>& errors, bool entirelyOffline);
    void failQueryForURIs(const std::vector<std::string>& uris, const std::string& fromURI,
                          const std::string& fromService, const QueryCompletionBlock& completion);
    void startQueryForURIsInternal(const std::vector<std::string>& uris,
                                   const std::optional<platform::Value::Data>& fromIdentity,
                                   const std::string& fromURI, const std::string& fromService,
                                   bool forSending, bool forRefresh, const QueryCompletionBlock& completion);
    void dequeuePendingQueryIfPossible();
    void sendQuery(const std::shared_ptr<QueryState>& state, bool retry);
    void queryAttemptCompleted(const std::shared_ptr<QueryState>& state,
                               const std::shared_ptr<platform::SVXBaseMessage>& message,
                               std::optional<platform::Error> error, std::int64_t resultCode);
    void retryQuery(const std::shared_ptr<QueryState>& state, bool wasOffline, bool badSignatureRetry);
    void finishQuery(const std::shared_ptr<QueryState>& state, bool success,
                     std::optional<platform::Error> error);
    bool wiFiLinkIsGood();

    std::optional<QueryCollaborators> m_queryCollaborators;
    // Pair key ("service,fromURI") -> URI set -> the callbacks waiting for it, in order.
    std::map<std::string, std::map<URISet, std::vector<QueryCompletionBlock>>> m_queryCompletionBlocks;
    std::map<std::string, QueryCompletionBlock> m_extraQueryCompletionBlocks;
    std::deque<PendingQueryEntry> m_pendingQueries;
    std::size_t m_inFlightQueries = 0;
    // The queries sent and not finished; their requests' completions hold them weakly.
    std::set<std::shared_ptr<QueryState>> m_runningQueries;
    // Delayed work holds this weakly: what fires after the manager went does nothing.
    std::shared_ptr<int> m_queryLifetime = std::make_shared<int>(0);
    QueryChannel m_queryChannel;
    // ===== end identity queries =====
};
static_assert(std::tuple_size_v<decltype(SVXPeerIDManager::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXPeerIDManager::Collaborators>);
static_assert(std::tuple_size_v<decltype(SVXPeerIDManager::kQueryCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXPeerIDManager::QueryCollaborators>);

}  // namespace svx
