// The peer ID manager: the identities (keys and tokens) of the peers we send to, and the parties
// that want to hear when an identity query this device sent has finished.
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
#include <tuple>
#include <utility>
#include <vector>

#include "platform/aggregate_fields.h"
#include "platform/error.h"
#include "platform/message_delivery.h"
#include "platform/mobile_network_manager.h"
#include "platform/preferences.h"
#include "platform/registration_metrics.h"
#include "platform/server_bag.h"
#include "platform/svx_base_message.h"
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

class SVXPeerIDManager {
  public:
    SVXPeerIDManager() = default;
    SVXPeerIDManager(const SVXPeerIDManager&) = delete;
    SVXPeerIDManager& operator=(const SVXPeerIDManager&) = delete;

    static SVXPeerIDManager& sharedInstance();

    // Forgets every cached peer and personal identity.
    void clearCache();

    // --- the peer cache ---
    // So far the cache is only what it is told here, kept in memory; the identity queries fill it
    // once they reach the servers. Per (from-URI, service): each peer URI's push tokens and the
    // date until which its session holds (none: no session).
    void setPeerTokensForURI(const std::string& uri, const std::string& fromURI, const std::string& service,
                             std::vector<platform::Value::Data> tokens,
                             std::optional<platform::Date> sessionExpiry = std::nullopt);
    std::vector<platform::Value::Data> peerTokensForURI(const std::string& uri, const std::string& fromURI,
                                                        const std::string& service) const;
    // The peer URIs with an unexpired session from `fromURI` on `service`, in URI order; none when
    // either is empty.
    std::optional<std::vector<std::string>> activeURIsFromURI(const std::string& fromURI,
                                                              const std::string& service) const;
    // Forgets the cached tokens (and session) of `uri` for that from-URI and service.
    void forgetPeerTokensForURI(const std::string& uri, const std::string& fromURI,
                                const std::string& service);

  private:
    struct CachedPeer {
        std::vector<platform::Value::Data> tokens;
        std::optional<platform::Date> sessionExpiry;
    };

    mutable std::mutex m_mutex;
    // (from-URI, service) -> peer URI -> what is cached of it.
    std::map<std::pair<std::string, std::string>, std::map<std::string, CachedPeer>> m_peers;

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
        // The own device's push token.
        std::function<std::optional<platform::Value::Data>()> pushToken;
        // The service definition of an identifier, or none.
        std::function<std::shared_ptr<SVXDService>(const std::string& identifier)> serviceWithIdentifier;
        // The bag that carries the retry and debilitated-mode settings (type 0), and its reload.
        std::shared_ptr<const platform::ServerBag> settingsBag;
        std::function<void()> forceSettingsBagLoad;
        // Starts a load of the messaging bag (type 1) when its server is available.
        std::function<void()> startMessagingBagLoadIfAvailable;
        // The preferences store, asked at every use.
        std::function<platform::Preferences*()> preferences;
        // Link quality, Wi-Fi reachability and the fast-dormancy tokens.
        platform::MobileNetworkManager* network = nullptr;
        platform::RegistrationMetricsLogger* metrics = nullptr;
    };
    // Every member of QueryCollaborators, by name (the static_assert below counts them).
    static constexpr auto kCollaboratorHooks = std::tuple{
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
        SVX_NAMED_FIELD(QueryCollaborators, pushToken),
        SVX_NAMED_FIELD(QueryCollaborators, serviceWithIdentifier),
        SVX_NAMED_FIELD(QueryCollaborators, settingsBag),
        SVX_NAMED_FIELD(QueryCollaborators, forceSettingsBagLoad),
        SVX_NAMED_FIELD(QueryCollaborators, startMessagingBagLoadIfAvailable),
        SVX_NAMED_FIELD(QueryCollaborators, preferences),
        SVX_NAMED_FIELD(QueryCollaborators, network),
        SVX_NAMED_FIELD(QueryCollaborators, metrics),
    };
    template <class Visitor>
    static void forEachHook(const QueryCollaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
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

    // TEMPORARY: the cache's record API that the queries use, until the cache itself lands.
    bool hasPeerTokensForURI(const std::string& uri, const std::string& fromURI,
                             const std::string& service) const;
    bool hasPeerTokensForURIs(const std::vector<std::string>& uris, const std::string& fromURI,
                              const std::string& service) const;
    bool setIdentityInfo(const platform::Value::Dict& response, const std::string& uri,
                         const std::string& fromURI, const std::string& service);
    void forgetSessionTokensForURI(const std::string& uri, const std::string& fromURI,
                                   const std::string& service);
    static bool isServerBackoffModeActive();
    // END TEMPORARY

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
              platform::aggregateFieldCount<SVXPeerIDManager::QueryCollaborators>);

}  // namespace svx
