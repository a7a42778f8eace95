// The peer ID manager: the identities (keys and tokens) of the peers we send to, and the parties
// that want to hear when an identity query this device sent has finished.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.h"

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
    // A query finished: every block is called, in token order, on the caller's thread (the main
    // queue). Blocks may add or remove blocks meanwhile.
    void identityQueryCompleted(const std::optional<std::string>& fromURI,
                                const std::optional<std::string>& service,
                                const std::map<std::string, platform::Error>& errors);

  private:
    std::mutex m_mutex;
    std::map<std::string, CompletionBlock> m_completionBlocks;
};

}  // namespace svx
