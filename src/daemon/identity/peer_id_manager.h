// The peer ID manager: the identities (keys and tokens) of the peers we send to, and the parties
// that want to hear when an identity query this device sent has finished.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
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

    mutable std::mutex m_mutex;
    std::map<std::string, CompletionBlock> m_completionBlocks;
    // By queried URI; the identity servers are not reached from here, so queries stay pending.
    std::map<std::string, Query> m_pendingQueries;
};

}  // namespace svx
