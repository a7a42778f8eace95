// The peer ID manager: what the identity directory said about other devices (per local from-URI
// and service, each peer URI's devices with their push tokens, session tokens, token dates and
// client data), and the parties that want to hear when an identity query this device sent has
// finished.
//
// The cache lives in memory only and runs on the main queue: it takes no lock, and a caller on
// another queue hops to the main queue first. Session tokens never reach a log line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/aggregate_fields.h"
#include "platform/error.h"
#include "platform/notification_center.h"
#include "platform/preferences.h"
#include "platform/server_bag.h"
#include "platform/system_monitor.h"
#include "platform/value.h"

namespace svx {

// In the info of a query error: the identity (URI) the failed query was sent from.
inline constexpr const char* SVXPeerIDManagerFromIdentityUserInfoKey =
    "SVXPeerIDManagerFromIdentityUserInfoKey";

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
    // The query's from-URI and service name (either may be missing) and the error of each queried
    // URI that failed.
    using CompletionBlock = std::function<void(const std::optional<std::string>& fromURI,
                                               const std::optional<std::string>& service,
                                               const std::map<std::string, platform::Error>& errors)>;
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

    // --- identity queries ---
    // One block per token: a second one under the same token replaces the first.
    void addCompletionBlock(CompletionBlock block, const std::string& token);
    void removeCompletionBlock(const std::string& token);
    // An identity query started for `uris`, and not yet answered.
    struct PendingQuery {
        std::string fromURI;
        std::string fromService;
        bool forSending = false;
        bool forRefresh = false;
        bool hasCompletion = false;
    };
    // Starts an identity query for `uris` from `fromURI` with `fromIdentity` (the sending
    // account's registration certificate) on `fromService`; `completion` is kept for the URIs.
    // False for an empty list. A URI already pending is taken over by the newer query.
    bool startQueryForURIs(const std::vector<std::string>& uris, const platform::Value::Data& fromIdentity,
                           const std::string& fromURI, const std::string& fromService, bool forSending,
                           bool forRefresh, CompletionBlock completion);
    std::optional<PendingQuery> pendingQueryForURI(const std::string& uri) const;

    // A query finished: every block is called, in token order, on the caller's thread (the main
    // queue). Blocks may add or remove blocks meanwhile.
    void identityQueryCompleted(const std::optional<std::string>& fromURI,
                                const std::optional<std::string>& service,
                                const std::map<std::string, platform::Error>& errors);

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

    struct Query {
        PendingQuery info;
        CompletionBlock completion;
    };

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

    std::map<std::string, CompletionBlock> m_completionBlocks;
    // By queried URI; the identity servers are not reached from here, so queries stay pending.
    std::map<std::string, Query> m_pendingQueries;
};
static_assert(std::tuple_size_v<decltype(SVXPeerIDManager::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXPeerIDManager::Collaborators>);

}  // namespace svx
