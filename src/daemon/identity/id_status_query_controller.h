// The identity-status query controller: whether peer URIs are reachable on a service, cached per
// service and URI across restarts, refreshed through identity queries within an hourly budget, and
// the clients told when that changes.
//
// Statuses: 0 unknown, 1 valid (the URI has a usable device on the service), 2 invalid. IDs may
// come bare or as URIs; they are turned into URIs ("tel:" for phone numbers, "mailto:" for e-mail
// addresses, other URIs as they are) and checked before use, so a malformed ID never reaches the
// cache or a query.
//
// The cache lives in memory only while it is used: every use pushes back a 120 s timer on the main
// queue, whose firing writes it to the preferences domain kSVXIDStatusCacheDomain and drops it.
// Every caller runs on the main queue, as do the peer ID manager's callbacks, so two requests never
// run at once; the lock guards the cache, the loaded flag and the save all the same.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/aggregate_fields.h"
#include "platform/error.h"
#include "platform/remote_credential.h"
#include "platform/server_bag.h"
#include "platform/timer.h"
#include "platform/value.h"

namespace svx {

class SVXPeerIDManager;

// An identity status: 0 unknown, 1 valid, 2 invalid. Any other value is no status.
using SVXIDStatus = std::uint32_t;
inline constexpr SVXIDStatus kSVXIDStatusUnknown = 0;
inline constexpr SVXIDStatus kSVXIDStatusValid = 1;
inline constexpr SVXIDStatus kSVXIDStatusInvalid = 2;

// Where the cache is kept: one key per service (URI -> {"IDStatus", "LookupDate"}) and the version.
inline constexpr const char* kSVXIDStatusCacheDomain = "com.orvale.sorvex.idstatuscache";
inline constexpr const char* kSVXIDStatusCacheVersionKey = "CacheVersion";
inline constexpr const char* kSVXIDStatusCacheStatusKey = "IDStatus";
inline constexpr const char* kSVXIDStatusCacheLookupDateKey = "LookupDate";
// The server-bag key of the hourly query budget (URIs), and its default.
inline constexpr const char* kSVXIDStatusMaxQueriesPerHourBagKey = "device-queries-per-hour";
inline constexpr std::int64_t kSVXIDStatusDefaultMaxQueriesPerHour = 200;
// The name of the flush timer, and its quiet time in seconds.
inline constexpr const char* kSVXIDStatusCacheTimerName = "com.orvale.sorvex.id-status-cache";
inline constexpr double kSVXIDStatusCacheFlushInterval = 120.0;
// The token the controller registers its peer ID manager callbacks under.
inline constexpr const char* kSVXIDStatusQueryControllerToken = "SVXIDStatusQueryController";
// The query engine's domain and code of "no usable identity for the URI".
inline constexpr const char* kSVXIDStatusPeerIDManagerErrorDomain = "SVXPeerIDManagerErrorDomain";
inline constexpr std::int64_t kSVXIDStatusPeerIDManagerNoUsableIdentity = 3;

// The budget: the messaging bag's "device-queries-per-hour", 200 without one.
std::int64_t SVXIDStatusMaxQueriesPerHour(const platform::ServerBag* bag);

class SVXIDStatusQueryController {
  public:
    // A status-change listener and a request's callback. statusUpdates maps each service to a map
    // of URI to status number.
    using CompletionBlock = std::function<void(const platform::Value& statusUpdates,
                                               const std::string& fromURI, const std::string& service,
                                               bool success, const std::optional<platform::Error>& error)>;

    // What an identity query hands its callers: the from-URI, whether each URI now has usable
    // peer tokens, the service, success, each failed URI's error (or none), and whether every
    // attempt failed offline.
    using QueryResults = std::map<std::string, bool>;
    using QueryErrors = std::map<std::string, platform::Error>;
    using QueryCompletion = std::function<void(
        const std::string& fromURI, const QueryResults& results, const std::string& service, bool success,
        const std::optional<QueryErrors>& errors, bool entirelyOffline)>;
    // A push token the peer ID cache forgot: (service, push token, peer URI, from-URI).
    using PurgeClientDataBlock =
        std::function<void(const std::string& service, const platform::Value::Data& pushToken,
                           const std::string& uri, const std::string& fromURI)>;

    struct Collaborators {
        // The peer ID manager's query start: true when it took the URIs (an empty list starts
        // nothing and answers nothing).
        std::function<bool(const std::vector<std::string>& uris, const platform::Value::Data& fromIdentity,
                           const std::string& fromURI, const std::string& service, bool forSending,
                           bool forRefresh, QueryCompletion completion)>
            startQueryForURIs;
        // Its callback at the end of every finished query, whoever started it.
        std::function<void(QueryCompletion block, const std::string& token)> addQueryCompletionBlock;
        std::function<void(const std::string& token)> removeQueryCompletionBlock;
        // Its callback for every push token it forgets.
        std::function<void(PurgeClientDataBlock block, const std::string& token)> addPurgeClientDataBlock;
        std::function<void(const std::string& token)> removePurgeClientDataBlock;
        // Seconds a URI's status holds: for valid, until the earliest session expiry of its record.
        std::function<double(const std::string& uri, const std::string& fromURI, const std::string& service,
                             SVXIDStatus status)>
            timeToCacheURI;
        // The bag's caching time of a status (invalid: the negative time; else the unknown time).
        std::function<double(SVXIDStatus status, const std::string& service)> timeToCacheResultsForIDStatus;
        // Counts one status request of the service (the traffic monitor).
        std::function<void(const std::string& service, const std::string& requestor)>
            noteQueryRequestForService;
        // The messaging bag, read for the budget at every request.
        std::shared_ptr<platform::ServerBag> serverBag;
        // A fresh client of the paired phone's credentials agent, for proxied requests.
        std::function<std::shared_ptr<platform::RemoteCredential>()> makeRemoteCredential;
    };
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, startQueryForURIs),
        SVX_NAMED_FIELD(Collaborators, addQueryCompletionBlock),
        SVX_NAMED_FIELD(Collaborators, removeQueryCompletionBlock),
        SVX_NAMED_FIELD(Collaborators, addPurgeClientDataBlock),
        SVX_NAMED_FIELD(Collaborators, removePurgeClientDataBlock),
        SVX_NAMED_FIELD(Collaborators, timeToCacheURI),
        SVX_NAMED_FIELD(Collaborators, timeToCacheResultsForIDStatus),
        SVX_NAMED_FIELD(Collaborators, noteQueryRequestForService),
        SVX_NAMED_FIELD(Collaborators, serverBag),
        SVX_NAMED_FIELD(Collaborators, makeRemoteCredential),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The process's own: the shared peer ID manager, the traffic monitor, the messaging bag and
    // the platform's remote credential.
    static Collaborators sharedCollaborators();
    // Sets the members that reach the peer ID manager: its query start, its two callbacks and its
    // caching times (with the bag's times of `messagingBag`).
    static void usePeerIDManager(Collaborators& collaborators, SVXPeerIDManager& manager,
                                 std::shared_ptr<platform::ServerBag> messagingBag);

    // Registers with the peer ID manager; loads nothing yet.
    explicit SVXIDStatusQueryController(Collaborators collaborators);
    // Removes those registrations and the flush timer; what is unsaved stays unsaved.
    ~SVXIDStatusQueryController();
    SVXIDStatusQueryController(const SVXIDStatusQueryController&) = delete;
    SVXIDStatusQueryController& operator=(const SVXIDStatusQueryController&) = delete;

    // Created on first use, with sharedCollaborators(), and never destroyed.
    static SVXIDStatusQueryController& sharedInstance();

    // Answers the statuses of `ids` ({service: {URI: status}}) through `completion`, exactly once:
    // from the cache, or when the identity query (with `fromIdentity`, the device's registered
    // identity for the from-URI) or, without one (empty), the paired phone has answered. Only
    // URIs whose status is due are queried, and only while `allowQuery` and the hourly budget allow.
    void requestIDStatusForIDs(const std::vector<std::string>& ids, const platform::Value::Data& fromIdentity,
                               const std::string& fromURI, const std::string& service, bool lightQuery,
                               bool allowQuery, const CompletionBlock& completion);
    void requestIDStatusForID(const std::string& id, const platform::Value::Data& fromIdentity,
                              const std::string& fromURI, const std::string& service, bool lightQuery,
                              bool allowQuery, const CompletionBlock& completion);
    // Records a status a process vouches for, as a successful query would. Invalid IDs, an empty
    // from-URI or service, and "invalid" for the from-URI itself are ignored; the listeners are
    // not called.
    void setCachedIDStatus(SVXIDStatus status, const std::string& id, const std::string& fromURI,
                           const std::string& service);
    // The cached status of an ID; 0 when the from-URI or the service is empty or nothing is
    // cached, 2 for an ID that is no valid URI. Never queries.
    SVXIDStatus cachedIDStatusForID(const std::string& id, const std::string& fromURI,
                                    const std::string& service);
    // {service: {URI: status}} of every URI with a known status on the service; none for an
    // empty service.
    std::optional<platform::Value::Dict> currentCacheForService(const std::string& service);
    // The same for every service.
    platform::Value::Dict currentCache();

    // Calls `block` with every later status change until it is removed; replaces a block already
    // registered under the identifier. Nothing is stored when either is empty.
    void addCompletionBlock(CompletionBlock block, std::string uniqueIdentifier);
    void removeCompletionBlockForUniqueIdentifier(std::string uniqueIdentifier);

    // Forgets every status: each stored service is written back empty.
    void clearCache();
    // Writes out a cache held in memory now, as the timer would (the process is about to end).
    void flushIfLoaded();

    // An ID in URI form, or none when it is not a valid URI (logged).
    static std::optional<std::string> validURIForID(const std::string& id);

    // Hands status changes to every registered listener, on the calling thread and without the
    // controller's lock held, so a listener may add or remove listeners. Changes without a
    // service or a from-URI are not sent.
    void sendIDStatusChanges(const platform::Value& statusUpdates, const std::string& fromURI,
                             const std::string& service, bool success,
                             const std::optional<platform::Error>& error);

    // For tests: URIs queried in the current hourly window, and whether the flush timer is armed.
    std::int32_t numQueriesThisHour() const { return m_numQueriesThisHour; }
    bool hasPurgeTimer() const { return static_cast<bool>(m_purgeTimer); }

  private:
    struct CacheEntry {
        std::optional<std::int64_t> status;
        std::optional<double> lookupDate;
    };
    using URIMap = std::map<std::string, CacheEntry>;
    using Cache = std::map<std::string, URIMap>;

    void lookupIDStatusForURIs(const std::vector<std::string>& ids, const platform::Value::Data& fromIdentity,
                               const std::string& fromURI, const std::string& service, bool lightQuery,
                               bool allowQuery, const CompletionBlock& completion);
    void updateCacheWithStatusUpdates(const platform::Value::Dict& statusUpdates, const std::string& fromURI,
                                      const std::string& service, bool success, bool hadError);
    SVXIDStatus IDStatusForURI(const std::string& uri, const std::string& fromURI,
                               const std::string& service);
    std::optional<double> lookupDateForURI(const std::string& uri, const std::string& fromURI,
                                           const std::string& service);
    platform::Value cachedResultsForURIs(const std::vector<std::string>& uris, const std::string& fromURI,
                                         const std::string& service);
    // The statuses a finished query gives its URIs, and the first error met.
    static std::pair<platform::Value::Dict, std::optional<platform::Error>> statusesOfQuery(
        const std::string& fromURI, const QueryResults& results, const std::optional<QueryErrors>& errors);
    void queryCompleted(const std::string& fromURI, const QueryResults& results, const std::string& service,
                        bool success, const std::optional<QueryErrors>& errors);
    void purgeClientData(const std::string& service, const std::string& uri, const std::string& fromURI);
    void proxyRequest(const std::vector<std::string>& ids, const std::string& fromURI,
                      const std::string& service, bool lightQuery, bool allowQuery,
                      const CompletionBlock& completion);
    void loadIfNeeded();
    void loadCache();
    bool saveCache();
    void setPurgeTimer();
    void cancelPurgeTimer();
    void flush();
    // Runs `work` on the main queue: at once when already there.
    void onMainQueue(std::function<void()> work);

    Collaborators m_collaborators;
    std::shared_ptr<platform::Timer> m_purgeTimer;
    std::recursive_mutex m_lock;
    std::optional<Cache> m_idStatusCache;
    std::optional<std::map<std::string, CompletionBlock>> m_completionBlocks;
    std::optional<platform::Date> m_startQueryDate;
    bool m_loaded = false;
    std::int32_t m_numQueriesThisHour = 0;
    // Work posted to the main queue checks it, so none runs after the controller is gone.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
static_assert(std::tuple_size_v<decltype(SVXIDStatusQueryController::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXIDStatusQueryController::Collaborators>);

}  // namespace svx
