// The identity-status query controller: whether peer URIs are reachable on a service, cached, and
// the clients told when that changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/value.h"

namespace svx {

class SVXIDStatusQueryController {
  public:
    // statusUpdates maps each URI to its status number (0 unknown, 1 valid, 2 invalid).
    using CompletionBlock = std::function<void(const platform::Value& statusUpdates,
                                               const std::string& fromURI, const std::string& service,
                                               bool success, const std::optional<platform::Error>& error)>;

    SVXIDStatusQueryController() = default;
    SVXIDStatusQueryController(const SVXIDStatusQueryController&) = delete;
    SVXIDStatusQueryController& operator=(const SVXIDStatusQueryController&) = delete;

    static SVXIDStatusQueryController& sharedInstance();

    // Drops every cached status.
    void clearCache();

    // Calls `block` with every later status change until it is removed; replaces a block already
    // registered under the identifier. Nothing is stored when either is empty.
    void addCompletionBlock(CompletionBlock block, std::string uniqueIdentifier);
    void removeCompletionBlockForUniqueIdentifier(std::string uniqueIdentifier);

    // Hands status changes to every registered block, synchronously on the calling thread and
    // without the controller's lock held, so a block may add or remove blocks. Changes without
    // a service or a from-URI are not sent.
    void sendIDStatusChanges(const platform::Value& statusUpdates, const std::string& fromURI,
                             const std::string& service, bool success,
                             const std::optional<platform::Error>& error);

  private:
    std::mutex m_mutex;
    // service -> URI -> status
    std::map<std::string, std::map<std::string, std::int64_t>> m_cache;
    std::map<std::string, CompletionBlock> m_completionBlocks;
};

}  // namespace svx
