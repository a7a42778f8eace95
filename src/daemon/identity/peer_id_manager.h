// The peer ID manager: the identities (keys and tokens) of the peers we send to, and the parties
// that want to hear when an identity query this device sent has finished.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"

namespace svx {

// In the info of a query error: the identity (URI) the failed query was sent from.
inline constexpr const char* SVXPeerIDManagerFromIdentityUserInfoKey =
    "SVXPeerIDManagerFromIdentityUserInfoKey";

class SVXPeerIDManager {
  public:
    // The query's from-URI and service name (either may be missing) and the error of each queried
    // URI that failed.
    using CompletionBlock = std::function<void(const std::optional<std::string>& fromURI,
                                               const std::optional<std::string>& service,
                                               const std::map<std::string, platform::Error>& errors)>;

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
    struct Query {
        PendingQuery info;
        CompletionBlock completion;
    };

    struct CachedPeer {
        std::vector<platform::Value::Data> tokens;
        std::optional<platform::Date> sessionExpiry;
    };

    mutable std::mutex m_mutex;
    // (from-URI, service) -> peer URI -> what is cached of it.
    std::map<std::pair<std::string, std::string>, std::map<std::string, CachedPeer>> m_peers;
    std::map<std::string, CompletionBlock> m_completionBlocks;
    // By queried URI; the identity servers are not reached from here, so queries stay pending.
    std::map<std::string, Query> m_pendingQueries;
};

}  // namespace svx
