// The identity-status query controller: whether peer URIs are reachable on a service, cached, and
// the clients told when that changes.
//
// Statuses: 0 unknown, 1 valid (the URI has a usable device on the service), 2 invalid. IDs may
// come bare or as URIs; they are turned into URIs ("tel:" for phone numbers, "mailto:" for e-mail
// addresses, other URIs as they are) and checked before use, so a malformed ID never reaches the
// cache.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

    // {service: {URI: status}} of every URI with a known status on the service; none for an
    // empty service.
    std::optional<platform::Value::Dict> currentCacheForService(const std::string& service);
    // The cached status of an ID; 0 when the from-URI or the service is empty or nothing is
    // cached, 2 for an ID that is no valid URI. Never queries the server.
    std::uint32_t cachedIDStatusForID(const std::string& id, const std::string& fromURI,
                                      const std::string& service);
    // Records a status a process vouches for. Only 1 and 2 are stored; 0 keeps what is known.
    // Invalid IDs, an empty from-URI or service, and "invalid" for the from-URI itself are
    // ignored. The blocks are not called.
    void setCachedIDStatus(std::uint32_t status, const std::string& id, const std::string& fromURI,
                           const std::string& service);
    // Answers the statuses of `ids` ({service: {URI: status}}) through `completion`, exactly once.
    // The peer ID manager cannot run identity queries yet, so the answer comes from the cache
    // whatever `allowQuery` says; `fromIdentity` and `lightQuery` are for those queries.
    void requestIDStatusForIDs(const std::vector<std::string>& ids, const platform::Value::Data& fromIdentity,
                               const std::string& fromURI, const std::string& service, bool lightQuery,
                               bool allowQuery, const CompletionBlock& completion);

    // An ID in URI form, or none when it is not a valid URI (logged).
    static std::optional<std::string> validURIForID(const std::string& id);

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
    std::uint32_t cachedStatusLocked(const std::string& uri, const std::string& service) const;

    std::mutex m_mutex;
    // service -> URI -> status
    std::map<std::string, std::map<std::string, std::int64_t>> m_cache;
    std::map<std::string, CompletionBlock> m_completionBlocks;
};

}  // namespace svx
