#include "daemon/identity/id_status_query_controller.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/core/traffic_monitor.h"
#include "daemon/identity/bag_utilities.h"
#include "daemon/identity/peer_id_manager.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/queue.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "Identity";
constexpr const char* kRequestor = "unknown";
// The messaging service answers a valid URI at once only when nothing else of the request is due.
constexpr const char* kMessagingService = "com.orvale.tesmor";
constexpr double kQueryWindow = 3600;

enum IDKind : int { kIDKindPhoneNumber = 0, kIDKindEmail = 1, kIDKindOther = 2, kIDKindUnknown = -1 };

struct NormalisedID {
    std::string stripped;  // without its scheme prefix
    std::string uri;
    int kind = kIDKindUnknown;
};

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && startsWithIgnoringCase(a, b);
}

// Phone numbers become "tel:" URIs, e-mail addresses "mailto:" URIs; an ID with another scheme
// is a URI already.
NormalisedID normalise(const std::string& id) {
    NormalisedID result;
    std::string_view text = id;
    bool hadKnownPrefix = false;
    for (std::string_view prefix : {std::string_view("tel:"), std::string_view("mailto:")}) {
        if (startsWithIgnoringCase(text, prefix)) {
            text.remove_prefix(prefix.size());
            hadKnownPrefix = true;
            break;
        }
    }
    result.stripped = std::string(text);
    if (text.find('@') != std::string_view::npos) {
        result.kind = kIDKindEmail;
        result.uri = "mailto:" + result.stripped;
    } else if (!hadKnownPrefix && text.find(':') != std::string_view::npos) {
        result.kind = kIDKindOther;
        result.uri = id;
        result.stripped = std::string(text.substr(text.find(':') + 1));
    } else if (!text.empty() &&
               (text.front() == '+' || std::isdigit(static_cast<unsigned char>(text.front())))) {
        result.kind = kIDKindPhoneNumber;
        result.uri = "tel:" + result.stripped;
    } else {
        result.uri = result.stripped;
    }
    return result;
}

// The URI test: the first failing rule wins.
bool SVXIDStatusURIIsValid(const NormalisedID& id) {
    if (!id.uri.empty() && id.stripped.size() < 6) {
        SVX_LOG_DEFAULT(kLogCategory, "  => Invalid URI, below our minimum length: %@", id.uri);
        return false;
    }
    if (id.uri.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "  => Invalid URI, empty: %@", id.uri);
        return false;
    }
    switch (id.kind) {
        case kIDKindPhoneNumber:
            // Directly behind the "tel:" prefix.
            if (id.uri.find('+') != 4) {
                SVX_LOG_DEFAULT(kLogCategory, "  => Invalid URI, phone number, with no '+' character: %@",
                                id.uri);
                return false;
            }
            return true;
        case kIDKindEmail:
            if (id.uri.find('@') == std::string::npos || id.uri.find('.') == std::string::npos) {
                SVX_LOG_DEFAULT(kLogCategory, "  => Invalid URI, email, with no '@' and '.' characters: %@",
                                id.uri);
                return false;
            }
            return true;
        case kIDKindOther:
            return true;
        default:
            SVX_LOG_DEFAULT(kLogCategory, "  => Invalid URI type: %d  URI: %@", id.kind, id.uri);
            return false;
    }
}

double absoluteNow() {
    return platform::Clock::now().secondsSinceReferenceDate;
}

const char* yesNo(bool flag) {
    return flag ? "YES" : "NO";
}

// Only a known status is kept: anything else read from storage is no status.
std::optional<std::int64_t> storedStatus(const platform::Value& value) {
    const auto status = value.asInt();
    if (status == kSVXIDStatusValid || status == kSVXIDStatusInvalid)
        return status;
    return std::nullopt;
}

}  // namespace

std::int64_t SVXIDStatusMaxQueriesPerHour(const platform::ServerBag* bag) {
    if (!bag)
        return kSVXIDStatusDefaultMaxQueriesPerHour;
    return bag->objectForKey(kSVXIDStatusMaxQueriesPerHourBagKey)
        .asInt()
        .value_or(kSVXIDStatusDefaultMaxQueriesPerHour);
}

SVXIDStatusQueryController& SVXIDStatusQueryController::sharedInstance() {
    static SVXIDStatusQueryController* instance = new SVXIDStatusQueryController(sharedCollaborators());
    return *instance;
}

SVXIDStatusQueryController::SVXIDStatusQueryController(Collaborators collaborators)
    : m_collaborators(std::move(collaborators)) {
    // The controller outlives every registration it makes: the destructor removes them.
    if (m_collaborators.addQueryCompletionBlock) {
        m_collaborators.addQueryCompletionBlock(
            [this](const std::string& fromURI, const QueryResults& results, const std::string& service,
                   bool success, const std::optional<QueryErrors>& errors,
                   bool) { queryCompleted(fromURI, results, service, success, errors); },
            kSVXIDStatusQueryControllerToken);
    }
    if (m_collaborators.addPurgeClientDataBlock) {
        m_collaborators.addPurgeClientDataBlock(
            [this](const std::string& service, const platform::Value::Data&, const std::string& uri,
                   const std::string& fromURI) { purgeClientData(service, uri, fromURI); },
            kSVXIDStatusQueryControllerToken);
    }
}

SVXIDStatusQueryController::~SVXIDStatusQueryController() {
    if (m_collaborators.removeQueryCompletionBlock)
        m_collaborators.removeQueryCompletionBlock(kSVXIDStatusQueryControllerToken);
    if (m_collaborators.removePurgeClientDataBlock)
        m_collaborators.removePurgeClientDataBlock(kSVXIDStatusQueryControllerToken);
    if (m_purgeTimer)
        m_purgeTimer->invalidate();
}

// --- main queue and flush timer ---

void SVXIDStatusQueryController::onMainQueue(std::function<void()> work) {
    if (platform::Queue::main().isCurrent()) {
        work();
        return;
    }
    platform::Queue::main().async([alive = std::weak_ptr<int>(m_alive), work = std::move(work)] {
        if (alive.lock())
            work();
    });
}

void SVXIDStatusQueryController::setPurgeTimer() {
    onMainQueue([this] {
        if (m_purgeTimer) {
            m_purgeTimer->setNextFire(kSVXIDStatusCacheFlushInterval);
            return;
        }
        m_purgeTimer = platform::Timer::create(platform::Queue::main(), kSVXIDStatusCacheFlushInterval, false,
                                               [this, alive = std::weak_ptr<int>(m_alive)] {
                                                   if (alive.lock())
                                                       flush();
                                               },
                                               {.name = kSVXIDStatusCacheTimerName, .wakesDevice = false});
    });
}

void SVXIDStatusQueryController::cancelPurgeTimer() {
    onMainQueue([this] {
        if (m_purgeTimer) {
            m_purgeTimer->invalidate();
            m_purgeTimer.reset();
        }
    });
}

// --- load and save ---

void SVXIDStatusQueryController::loadIfNeeded() {
    {
        std::lock_guard lock(m_lock);
        if (!m_loaded) {
            m_loaded = true;
            loadCache();
        }
    }
    setPurgeTimer();
}

void SVXIDStatusQueryController::loadCache() {
    auto& preferences = platform::Preferences::shared();
    const std::vector<std::string> keys = preferences.copyKeyList(kSVXIDStatusCacheDomain);
    if (keys.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "Loaded cache, but empty");
        return;
    }
    Cache loaded;
    const auto version = preferences.copyValue(kSVXIDStatusCacheVersionKey, kSVXIDStatusCacheDomain).asInt();
    if (version && *version >= 1) {
        const platform::Value::Dict values = preferences.copyMultiple(keys, kSVXIDStatusCacheDomain);
        for (const auto& [service, uris] : values) {
            const auto* uriMap = uris.asDict();
            // What is not a URI map stays in the domain as it is; a save never deletes a key.
            if (service == kSVXIDStatusCacheVersionKey || !uriMap)
                continue;
            URIMap& entries = loaded[service];
            for (const auto& [uri, entry] : *uriMap) {
                if (!entry.asDict())
                    continue;
                entries[uri] = CacheEntry{.status = storedStatus(entry[kSVXIDStatusCacheStatusKey]),
                                          .lookupDate = entry[kSVXIDStatusCacheLookupDateKey].asReal()};
            }
        }
    }
    if (m_idStatusCache) {
        for (auto& [service, entries] : loaded)
            (*m_idStatusCache)[service] = std::move(entries);
    } else {
        m_idStatusCache = std::move(loaded);
    }
    SVX_LOG_DEFAULT(kLogCategory, "Loaded cache: %d items", static_cast<int>(m_idStatusCache->size()));
}

bool SVXIDStatusQueryController::saveCache() {
    std::lock_guard lock(m_lock);
    platform::Value::Dict toSet;
    if (m_idStatusCache) {
        for (const auto& [service, entries] : *m_idStatusCache) {
            platform::Value::Dict uris;
            for (const auto& [uri, entry] : entries) {
                platform::Value::Dict stored;
                if (entry.status)
                    stored[kSVXIDStatusCacheStatusKey] = platform::Value(*entry.status);
                if (entry.lookupDate)
                    stored[kSVXIDStatusCacheLookupDateKey] = platform::Value(*entry.lookupDate);
                uris[uri] = platform::Value(std::move(stored));
            }
            toSet[service] = platform::Value(std::move(uris));
        }
    }
    toSet[kSVXIDStatusCacheVersionKey] = platform::Value(1);
    SVX_LOG_DEFAULT(kLogCategory, "Saving cache: %d items",
                    static_cast<int>(m_idStatusCache ? m_idStatusCache->size() : 0));
    auto& preferences = platform::Preferences::shared();
    const auto written = preferences.setMultiple(toSet, {}, kSVXIDStatusCacheDomain);
    if (!written) {
        SVX_LOG_ERROR(kLogCategory, "Couldn't save the ID status cache: %@", written.error());
        return false;
    }
    (void)preferences.synchronize(kSVXIDStatusCacheDomain);
    return true;
}

void SVXIDStatusQueryController::flush() {
    cancelPurgeTimer();
    std::lock_guard lock(m_lock);
    SVX_LOG_DEFAULT(kLogCategory, "Forcing save of peer cache");
    m_loaded = false;
    if (!saveCache()) {
        // Dropping what could not be written would lose it: keep it and try again on quiet.
        m_loaded = true;
        setPurgeTimer();
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Forcing flush of peer cache");
    m_idStatusCache.reset();
}

void SVXIDStatusQueryController::flushIfLoaded() {
    std::lock_guard lock(m_lock);
    if (m_idStatusCache)
        flush();
}

void SVXIDStatusQueryController::clearCache() {
    cancelPurgeTimer();
    std::lock_guard lock(m_lock);
    SVX_LOG_DEFAULT(kLogCategory, "**** Forcing deleting of peer cache ****");
    loadIfNeeded();
    if (m_idStatusCache) {
        // Written back empty, so the save overwrites each stored service with nothing.
        for (auto& [service, entries] : *m_idStatusCache)
            entries.clear();
    }
    SVX_LOG_DEFAULT(kLogCategory, "Forcing flush of peer cache");
    flush();
}

// --- the cache ---

void SVXIDStatusQueryController::updateCacheWithStatusUpdates(const platform::Value::Dict& statusUpdates,
                                                              const std::string& fromURI,
                                                              const std::string& service, bool success,
                                                              bool hadError) {
    if (statusUpdates.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "No updates, ignoring...");
        return;
    }
    if (fromURI.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "No fromURI, ignoring...");
        return;
    }
    if (service.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "No fromService, ignoring...");
        return;
    }
    loadIfNeeded();
    std::lock_guard lock(m_lock);
    if (!m_idStatusCache)
        m_idStatusCache.emplace();
    URIMap entries;
    if (auto it = m_idStatusCache->find(service); it != m_idStatusCache->end())
        entries = it->second;
    const double now = absoluteNow();
    SVX_LOG_DEFAULT(kLogCategory,
                    "Caching ID query responses: %@   date: %f   from URI: %@   from Service: %@",
                    platform::Value(statusUpdates), now, fromURI, service);
    for (const auto& [uri, value] : statusUpdates) {
        // A status from outside that is no number is no status: only the date moves.
        const std::optional<std::int64_t> newStatus = value.asInt();
        if (newStatus == kSVXIDStatusInvalid && equalsIgnoringCase(uri, fromURI)) {
            SVX_LOG_DEFAULT(kLogCategory, "Trying to cache Invalid for ourselves, ignoring...");
            continue;
        }
        CacheEntry entry = entries[uri];
        entry.lookupDate = now;
        const auto oldStatus = static_cast<SVXIDStatus>(entry.status.value_or(kSVXIDStatusUnknown));
        const double oldCachingTime = m_collaborators.timeToCacheURI
                                          ? m_collaborators.timeToCacheURI(uri, fromURI, service, oldStatus)
                                          : 0;
        const double unknownCachingTime =
            m_collaborators.timeToCacheResultsForIDStatus
                ? m_collaborators.timeToCacheResultsForIDStatus(kSVXIDStatusUnknown, service)
                : 0;
        if (newStatus == kSVXIDStatusValid || newStatus == kSVXIDStatusInvalid) {
            entry.status = newStatus;
        } else if (newStatus == kSVXIDStatusUnknown) {
            // Due again one unknown caching time from now under the old status's caching time.
            entry.lookupDate = now + unknownCachingTime - oldCachingTime;
            if (!success && !hadError)
                SVX_LOG_DEFAULT(kLogCategory, " => Ignoring update to unknown, just updating the cache");
        }
        entries[uri] = entry;
    }
    if (entries.empty())
        m_idStatusCache->erase(service);
    else
        (*m_idStatusCache)[service] = std::move(entries);
    if (m_idStatusCache->empty())
        m_idStatusCache.reset();
    setPurgeTimer();
}

SVXIDStatus SVXIDStatusQueryController::IDStatusForURI(const std::string& uri, const std::string&,
                                                       const std::string& service) {
    std::lock_guard lock(m_lock);
    const NormalisedID normalised = normalise(uri);
    if (!SVXIDStatusURIIsValid(normalised))
        return kSVXIDStatusInvalid;
    if (!m_idStatusCache)
        return kSVXIDStatusUnknown;
    const auto serviceIt = m_idStatusCache->find(service);
    if (serviceIt == m_idStatusCache->end())
        return kSVXIDStatusUnknown;
    const auto it = serviceIt->second.find(normalised.uri);
    if (it == serviceIt->second.end())
        return kSVXIDStatusUnknown;
    return static_cast<SVXIDStatus>(it->second.status.value_or(kSVXIDStatusUnknown));
}

std::optional<double> SVXIDStatusQueryController::lookupDateForURI(const std::string& uri, const std::string&,
                                                                   const std::string& service) {
    std::lock_guard lock(m_lock);
    if (!m_idStatusCache)
        return std::nullopt;
    const auto serviceIt = m_idStatusCache->find(service);
    if (serviceIt == m_idStatusCache->end())
        return std::nullopt;
    const auto it = serviceIt->second.find(uri);
    if (it == serviceIt->second.end())
        return std::nullopt;
    return it->second.lookupDate;
}

platform::Value SVXIDStatusQueryController::cachedResultsForURIs(const std::vector<std::string>& uris,
                                                                 const std::string& fromURI,
                                                                 const std::string& service) {
    platform::Value::Dict statuses;
    for (const auto& uri : uris) {
        // An ID that gives no URI at all has no place in the answer.
        if (!uri.empty())
            statuses[uri] = platform::Value(cachedIDStatusForID(uri, fromURI, service));
    }
    return platform::Value(platform::Value::Dict{{service, platform::Value(std::move(statuses))}});
}

SVXIDStatus SVXIDStatusQueryController::cachedIDStatusForID(const std::string& id, const std::string& fromURI,
                                                            const std::string& service) {
    const NormalisedID normalised = normalise(id);
    if (fromURI.empty() || service.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, " => Bogus ID query for: %@   ignoring this", normalised.stripped);
        SVX_LOG_DEFAULT(kLogCategory, " => From URI: %@", fromURI);
        SVX_LOG_DEFAULT(kLogCategory, " => From Service: %@", service);
        return kSVXIDStatusUnknown;
    }
    if (!SVXIDStatusURIIsValid(normalised)) {
        SVX_LOG_DEFAULT(kLogCategory, " => Bogus ID query for: %@   ignoring this", normalised.stripped);
        return kSVXIDStatusInvalid;
    }
    // A read after the flush finds the stored statuses again.
    loadIfNeeded();
    return IDStatusForURI(normalised.uri, fromURI, service);
}

void SVXIDStatusQueryController::setCachedIDStatus(SVXIDStatus status, const std::string& id,
                                                   const std::string& fromURI, const std::string& service) {
    loadIfNeeded();
    const NormalisedID normalised = normalise(id);
    if (fromURI.empty() || service.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, " => Bogus ID for: %@   ignoring this", normalised.stripped);
        SVX_LOG_DEFAULT(kLogCategory, " => From URI: %@", fromURI);
        SVX_LOG_DEFAULT(kLogCategory, " => From Service: %@", service);
        return;
    }
    if (!SVXIDStatusURIIsValid(normalised)) {
        SVX_LOG_DEFAULT(kLogCategory, " => Bogus ID for: %@   ignoring this", normalised.stripped);
        return;
    }
    updateCacheWithStatusUpdates({{normalised.uri, platform::Value(status)}}, fromURI, service, true, false);
}

std::optional<platform::Value::Dict> SVXIDStatusQueryController::currentCacheForService(
    const std::string& service) {
    if (service.empty())
        return std::nullopt;
    loadIfNeeded();
    platform::Value::Dict statuses;
    {
        std::lock_guard lock(m_lock);
        if (m_idStatusCache) {
            if (auto it = m_idStatusCache->find(service); it != m_idStatusCache->end()) {
                for (const auto& [uri, entry] : it->second) {
                    if (entry.status)
                        statuses[uri] = platform::Value(*entry.status);
                }
            }
        }
    }
    platform::Value::Dict result{{service, platform::Value(std::move(statuses))}};
    SVX_LOG_DEBUG("PeerCache", "Current cache for service: %@  cache: %@", service, platform::Value(result));
    return result;
}

platform::Value::Dict SVXIDStatusQueryController::currentCache() {
    loadIfNeeded();
    platform::Value::Dict result;
    std::lock_guard lock(m_lock);
    if (m_idStatusCache) {
        for (const auto& [service, entries] : *m_idStatusCache) {
            platform::Value::Dict statuses;
            for (const auto& [uri, entry] : entries) {
                if (entry.status)
                    statuses[uri] = platform::Value(*entry.status);
            }
            result[service] = platform::Value(std::move(statuses));
        }
    }
    return result;
}

std::optional<std::string> SVXIDStatusQueryController::validURIForID(const std::string& id) {
    NormalisedID normalised = normalise(id);
    if (!SVXIDStatusURIIsValid(normalised))
        return std::nullopt;
    return std::move(normalised.uri);
}

// --- listeners ---

void SVXIDStatusQueryController::addCompletionBlock(CompletionBlock block, std::string uniqueIdentifier) {
    if (uniqueIdentifier.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "Empty uniqueID %@ for adding completion block", uniqueIdentifier);
        return;
    }
    if (!block) {
        SVX_LOG_DEFAULT(kLogCategory, "Empty completion block for uniqueID %@", uniqueIdentifier);
        return;
    }
    if (!m_completionBlocks)
        m_completionBlocks.emplace();
    (*m_completionBlocks)[uniqueIdentifier] = std::move(block);
    SVX_LOG_DEFAULT(kLogCategory, "Completion block for uniqueID %@ added %@", uniqueIdentifier, "YES");
}

void SVXIDStatusQueryController::removeCompletionBlockForUniqueIdentifier(std::string uniqueIdentifier) {
    if (uniqueIdentifier.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "Empty uniqueID %@ for removing completion block", uniqueIdentifier);
        return;
    }
    if (m_completionBlocks) {
        m_completionBlocks->erase(uniqueIdentifier);
        if (m_completionBlocks->empty())
            m_completionBlocks.reset();
    }
    SVX_LOG_DEFAULT(kLogCategory, "Removed completion block for uniqueID %@", uniqueIdentifier);
}

void SVXIDStatusQueryController::sendIDStatusChanges(const platform::Value& statusUpdates,
                                                     const std::string& fromURI, const std::string& service,
                                                     bool success,
                                                     const std::optional<platform::Error>& error) {
    if (service.empty() || fromURI.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "Empty service or URI to send ID status changes");
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Sending id status changes %@ for service %@ URI %@ success %@ error %@",
                    statusUpdates, service, fromURI, yesNo(success), error);
    if (!m_completionBlocks)
        return;
    std::vector<std::string> identifiers;
    for (const auto& [identifier, block] : *m_completionBlocks)
        identifiers.push_back(identifier);
    for (const auto& identifier : identifiers) {
        // A listener may have removed another meanwhile: only those still registered are called.
        if (!m_completionBlocks)
            break;
        const auto it = m_completionBlocks->find(identifier);
        if (it == m_completionBlocks->end())
            continue;
        const CompletionBlock block = it->second;
        block(statusUpdates, fromURI, service, success, error);
    }
}

// --- queries ---

std::pair<platform::Value::Dict, std::optional<platform::Error>> SVXIDStatusQueryController::statusesOfQuery(
    const std::string& fromURI, const QueryResults& results, const std::optional<QueryErrors>& errors) {
    platform::Value::Dict statuses;
    std::optional<platform::Error> keptError;
    for (const auto& [uri, result] : results) {
        SVXIDStatus status = result ? kSVXIDStatusValid : kSVXIDStatusInvalid;
        std::optional<platform::Error> error;
        if (const auto it = errors ? errors->find(uri) : QueryErrors::const_iterator();
            errors && it != errors->end()) {
            error = it->second;
            status = equalsIgnoringCase(error->domain(), kSVXIDStatusPeerIDManagerErrorDomain) &&
                             error->code() == kSVXIDStatusPeerIDManagerNoUsableIdentity
                         ? kSVXIDStatusInvalid
                         : kSVXIDStatusUnknown;
            if (!keptError)
                keptError = error;
        }
        SVX_LOG_DEFAULT(kLogCategory, "Completed ID query for URI %@ fromURI %@ (Error: %@)", uri, fromURI,
                        error);
        SVX_LOG_DEFAULT(kLogCategory, "Complete ID query for URI: %@   (Error: %@)", uri, error);
        statuses[uri] = platform::Value(status);
    }
    return {std::move(statuses), std::move(keptError)};
}

void SVXIDStatusQueryController::queryCompleted(const std::string& fromURI, const QueryResults& results,
                                                const std::string& service, bool success,
                                                const std::optional<QueryErrors>& errors) {
    auto [statuses, keptError] = statusesOfQuery(fromURI, results, errors);
    updateCacheWithStatusUpdates(statuses, fromURI, service, success, errors && !errors->empty());
    sendIDStatusChanges(
        platform::Value(platform::Value::Dict{{service, platform::Value(std::move(statuses))}}), fromURI,
        service, success, keptError);
}

void SVXIDStatusQueryController::purgeClientData(const std::string& service, const std::string& uri,
                                                 const std::string& fromURI) {
    std::lock_guard lock(m_lock);
    SVX_LOG_DEFAULT(kLogCategory, "Purging tokens forURI %@ fromURI %@ fromService %@", uri, fromURI,
                    service);
    // The status stays; the URI is due again one unknown caching time from now.
    updateCacheWithStatusUpdates({{uri, platform::Value(kSVXIDStatusUnknown)}}, fromURI, service, false,
                                 false);
}

void SVXIDStatusQueryController::requestIDStatusForIDs(const std::vector<std::string>& ids,
                                                       const platform::Value::Data& fromIdentity,
                                                       const std::string& fromURI, const std::string& service,
                                                       bool lightQuery, bool allowQuery,
                                                       const CompletionBlock& completion) {
    loadIfNeeded();
    lookupIDStatusForURIs(ids, fromIdentity, fromURI, service, lightQuery, allowQuery, completion);
}

void SVXIDStatusQueryController::requestIDStatusForID(const std::string& id,
                                                      const platform::Value::Data& fromIdentity,
                                                      const std::string& fromURI, const std::string& service,
                                                      bool lightQuery, bool allowQuery,
                                                      const CompletionBlock& completion) {
    requestIDStatusForIDs({id}, fromIdentity, fromURI, service, lightQuery, allowQuery, completion);
}

void SVXIDStatusQueryController::lookupIDStatusForURIs(const std::vector<std::string>& ids,
                                                       const platform::Value::Data& fromIdentity,
                                                       const std::string& fromURI, const std::string& service,
                                                       bool lightQuery, bool allowQuery,
                                                       const CompletionBlock& requestCompletion) {
    if (m_collaborators.noteQueryRequestForService)
        m_collaborators.noteQueryRequestForService(service, kRequestor);
    loadIfNeeded();
    // Every request is answered exactly once, however the engine behaves.
    auto answered = std::make_shared<bool>(false);
    CompletionBlock completion = [answered, requestCompletion](const platform::Value& statuses,
                                                               const std::string& answerFromURI,
                                                               const std::string& answerService, bool success,
                                                               const std::optional<platform::Error>& error) {
        if (*answered)
            return;
        *answered = true;
        if (requestCompletion)
            requestCompletion(statuses, answerFromURI, answerService, success, error);
    };

    std::vector<std::string> allURIs;
    std::vector<std::string> urisToQuery;
    bool validResult = false;
    {
        std::lock_guard lock(m_lock);
        for (const auto& id : ids) {
            const NormalisedID normalised = normalise(id);
            allURIs.push_back(normalised.uri);
            if (!SVXIDStatusURIIsValid(normalised)) {
                SVX_LOG_DEFAULT(kLogCategory, " => Bogus ID query for: %@   ignoring this",
                                normalised.stripped);
                continue;
            }
            const std::string& uri = normalised.uri;
            const SVXIDStatus status = IDStatusForURI(uri, fromURI, service);
            const std::optional<double> lookupDate = lookupDateForURI(uri, fromURI, service);
            const SVXIDStatus cached = cachedIDStatusForID(uri, fromURI, service);
            const double now = absoluteNow();
            const double lastLookedUp = lookupDate.value_or(0);
            const double difference = std::fabs(now - lastLookedUp);
            const double needed = m_collaborators.timeToCacheURI
                                      ? m_collaborators.timeToCacheURI(uri, fromURI, service, status)
                                      : 0;
            if (cached == kSVXIDStatusValid) {
                if (service != kMessagingService) {
                    SVX_LOG_DEFAULT(kLogCategory, " => Not looking up... status is Valid");
                    validResult = true;
                }
            } else if (!allowQuery) {
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    " => Not looking up, query not allowed... current status: %d  current time: %f   "
                    "last looked up: %f  difference: %f  difference needed: %f",
                    static_cast<int>(status), now, lastLookedUp, difference, needed);
            } else if (lookupDate && difference < needed) {
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    " => Not looking up... current status: %d  current time: %f   last looked up: %f  "
                    "difference: %f  difference needed: %f",
                    static_cast<int>(status), now, lastLookedUp, difference, needed);
            } else {
                if (!lookupDate) {
                    updateCacheWithStatusUpdates({{uri, platform::Value(kSVXIDStatusUnknown)}}, fromURI,
                                                 service, false, false);
                }
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    " => Issuing ID query for URIs: %@   (Current status: %d  Last time: %f   Current "
                    "time: %f  Difference: %f  Needed Difference: %f)",
                    uri, static_cast<int>(status), lastLookedUp, now, difference, needed);
                urisToQuery.push_back(uri);
            }
        }
    }

    const double now = absoluteNow();
    if (m_startQueryDate && std::fabs(now - m_startQueryDate->secondsSinceReferenceDate) > kQueryWindow) {
        SVX_LOG_DEFAULT(kLogCategory, "Over an hour, resetting query per hour count");
        m_startQueryDate.reset();
        m_numQueriesThisHour = 0;
    }
    if (!m_startQueryDate) {
        m_startQueryDate = platform::Date{now};
        SVX_LOG_DEFAULT(kLogCategory, "New start query date %@", platform::Value(*m_startQueryDate));
    }

    const auto answerFromCache = [&](bool becauseValid) {
        const platform::Value results = cachedResultsForURIs(allURIs, fromURI, service);
        if (becauseValid)
            SVX_LOG_DEFAULT(kLogCategory, "We at least a single valid result, returning cached results %@",
                            results);
        else
            SVX_LOG_DEFAULT(kLogCategory, "We didn't query anything, returning cached results %@", results);
        sendIDStatusChanges(results, fromURI, service, true, std::nullopt);
        completion(results, fromURI, service, true, std::nullopt);
    };

    bool started = false;
    const std::int64_t maxQueries = SVXIDStatusMaxQueriesPerHour(m_collaborators.serverBag.get());
    if (static_cast<std::int64_t>(m_numQueriesThisHour) < maxQueries) {
        if (validResult) {
            answerFromCache(true);
            return;
        }
        if (!fromIdentity.empty()) {
            if (m_collaborators.startQueryForURIs) {
                started = m_collaborators.startQueryForURIs(
                    urisToQuery, fromIdentity, fromURI, service, true, false,
                    [this, alive = std::weak_ptr<int>(m_alive), allURIs, fromURI, service, completion](
                        const std::string&, const QueryResults& results, const std::string&, bool success,
                        const std::optional<QueryErrors>& errors, bool) {
                        if (!alive.lock())
                            return;
                        auto [statuses, keptError] = statusesOfQuery(fromURI, results, errors);
                        updateCacheWithStatusUpdates(statuses, fromURI, service, success,
                                                     errors && !errors->empty());
                        const platform::Value cached = cachedResultsForURIs(allURIs, fromURI, service);
                        sendIDStatusChanges(cached, fromURI, service, success, keptError);
                        completion(cached, fromURI, service, success, keptError);
                    });
            }
            m_numQueriesThisHour += static_cast<std::int32_t>(urisToQuery.size());
            SVX_LOG_DEFAULT(kLogCategory, "We're at %d queries for this hour", m_numQueriesThisHour);
        } else {
            proxyRequest(ids, fromURI, service, lightQuery, allowQuery, completion);
            started = true;
        }
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "We're at %d queries for this hour, can't do more",
                        m_numQueriesThisHour);
    }
    if (!started && !*answered)
        answerFromCache(false);
}

void SVXIDStatusQueryController::proxyRequest(const std::vector<std::string>& ids, const std::string& fromURI,
                                              const std::string& service, bool lightQuery, bool allowQuery,
                                              const CompletionBlock& completion) {
    SVX_LOG_DEFAULT(kLogCategory, "Device does not have a cert, attempting to proxy the query");
    const std::shared_ptr<platform::RemoteCredential> credential =
        m_collaborators.makeRemoteCredential ? m_collaborators.makeRemoteCredential() : nullptr;
    if (!credential) {
        completion(
            platform::Value(platform::Value::Dict{{service, platform::Value(platform::Value::Dict{})}}),
            fromURI, service, false, std::nullopt);
        return;
    }
    credential->requestIDStatusForURIs(
        ids, service, lightQuery, allowQuery,
        [this, alive = std::weak_ptr<int>(m_alive), fromURI, service, completion](
            const platform::Value::Dict& updates, const std::string& returnedFromURI,
            const std::string& returnedService, bool success, const std::optional<platform::Error>& error) {
            if (!alive.lock())
                return;
            SVX_LOG_DEFAULT(kLogCategory,
                            "Remote ID IDs Query V2 has completed with the following: %@  FromURI: %@ "
                            "ReturnedService: %@ ReturnedSucesss: %@ ReturnedError: %@ ",
                            platform::Value(updates), returnedFromURI, returnedService, yesNo(success),
                            error);
            SVX_LOG_DEFAULT(kLogCategory, "Updating Cache  %@", platform::Value(updates));
            updateCacheWithStatusUpdates(updates, fromURI, service, success, false);
            const platform::Value statuses(platform::Value::Dict{{service, platform::Value(updates)}});
            SVX_LOG_DEFAULT(kLogCategory, "Calling Completion Block  %@", statuses);
            // Proxied answers reach the one who asked, not the listeners.
            completion(statuses, fromURI, service, success, error);
        });
}

// --- production wiring ---

void SVXIDStatusQueryController::usePeerIDManager(Collaborators& collaborators, SVXPeerIDManager& manager,
                                                  std::shared_ptr<platform::ServerBag> messagingBag) {
    SVXPeerIDManager* peers = &manager;
    collaborators.startQueryForURIs = [peers](const std::vector<std::string>& uris,
                                              const platform::Value::Data& fromIdentity,
                                              const std::string& fromURI, const std::string& service,
                                              bool forSending, bool forRefresh, QueryCompletion completion) {
        // Only a request that has an identity starts a query.
        return peers->startQueryForURIs(uris, fromIdentity, fromURI, service, forSending, forRefresh,
                                        std::move(completion));
    };
    collaborators.addQueryCompletionBlock = [peers](QueryCompletion block, const std::string& token) {
        peers->addCompletionBlock(std::move(block), token);
    };
    collaborators.removeQueryCompletionBlock = [peers](const std::string& token) {
        peers->removeCompletionBlockForToken(token);
    };
    collaborators.addPurgeClientDataBlock = [peers](PurgeClientDataBlock block, const std::string& token) {
        peers->addPurgeClientDataBlock(std::move(block), token);
    };
    collaborators.removePurgeClientDataBlock = [peers](const std::string& token) {
        peers->removePurgeClientDataBlockForToken(token);
    };
    collaborators.timeToCacheURI = [peers](const std::string& uri, const std::string& fromURI,
                                           const std::string& service, SVXIDStatus status) {
        return peers->timeToCacheURI(uri, fromURI, service, status);
    };
    collaborators.timeToCacheResultsForIDStatus = [messagingBag](SVXIDStatus status,
                                                                 const std::string& service) {
        return SVXBagUtilities::timeToCacheResultsForIDStatus(status, service, messagingBag.get());
    };
}

SVXIDStatusQueryController::Collaborators SVXIDStatusQueryController::sharedCollaborators() {
    Collaborators collaborators;
    usePeerIDManager(collaborators, SVXPeerIDManager::sharedInstance(),
                     platform::ServerBag::sharedInstanceForBagType(platform::ServerBagType::Messaging));
    collaborators.noteQueryRequestForService = [](const std::string& service, const std::string& requestor) {
        (void)SVXTrafficMonitor::sharedInstance().noteQueryRequestForService(service, requestor);
    };
    collaborators.serverBag =
        platform::ServerBag::sharedInstanceForBagType(platform::ServerBagType::Messaging);
    collaborators.makeRemoteCredential = [] { return platform::RemoteCredential::create(); };
    return collaborators;
}

}  // namespace svx
