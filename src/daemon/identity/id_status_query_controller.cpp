#include "daemon/identity/id_status_query_controller.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "Identity";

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

bool isValidURI(const NormalisedID& id) {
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

}  // namespace

SVXIDStatusQueryController& SVXIDStatusQueryController::sharedInstance() {
    static SVXIDStatusQueryController* instance = new SVXIDStatusQueryController();
    return *instance;
}

void SVXIDStatusQueryController::clearCache() {
    SVX_LOG_DEFAULT(kLogCategory, "**** Forcing deleting of peer cache ****");
    std::lock_guard lock(m_mutex);
    m_cache.clear();
}

void SVXIDStatusQueryController::addCompletionBlock(CompletionBlock block, std::string uniqueIdentifier) {
    if (!block || uniqueIdentifier.empty()) {
        return;
    }
    std::lock_guard lock(m_mutex);
    m_completionBlocks[std::move(uniqueIdentifier)] = std::move(block);
}

void SVXIDStatusQueryController::removeCompletionBlockForUniqueIdentifier(std::string uniqueIdentifier) {
    if (uniqueIdentifier.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "Empty uniqueID %@ for removing completion block", uniqueIdentifier);
        return;
    }
    std::lock_guard lock(m_mutex);
    m_completionBlocks.erase(uniqueIdentifier);
}

void SVXIDStatusQueryController::sendIDStatusChanges(const platform::Value& statusUpdates,
                                                     const std::string& fromURI, const std::string& service,
                                                     bool success,
                                                     const std::optional<platform::Error>& error) {
    if (service.empty() || fromURI.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "Empty service or URI to send ID status changes");
        return;
    }
    std::vector<CompletionBlock> blocks;
    {
        std::lock_guard lock(m_mutex);
        blocks.reserve(m_completionBlocks.size());
        for (const auto& [identifier, block] : m_completionBlocks) {
            blocks.push_back(block);
        }
    }
    for (const CompletionBlock& block : blocks) {
        block(statusUpdates, fromURI, service, success, error);
    }
}

std::optional<std::string> SVXIDStatusQueryController::validURIForID(const std::string& id) {
    NormalisedID normalised = normalise(id);
    if (!isValidURI(normalised)) {
        return std::nullopt;
    }
    return std::move(normalised.uri);
}

std::uint32_t SVXIDStatusQueryController::cachedStatusLocked(const std::string& uri,
                                                             const std::string& service) const {
    auto serviceIt = m_cache.find(service);
    if (serviceIt == m_cache.end()) {
        return 0;
    }
    auto it = serviceIt->second.find(uri);
    return it == serviceIt->second.end() ? 0 : static_cast<std::uint32_t>(it->second);
}

std::optional<platform::Value::Dict> SVXIDStatusQueryController::currentCacheForService(
    const std::string& service) {
    if (service.empty()) {
        return std::nullopt;
    }
    platform::Value::Dict statuses;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_cache.find(service); it != m_cache.end()) {
            for (const auto& [uri, status] : it->second) {
                statuses[uri] = platform::Value(status);
            }
        }
    }
    return platform::Value::Dict{{service, platform::Value(std::move(statuses))}};
}

std::uint32_t SVXIDStatusQueryController::cachedIDStatusForID(const std::string& id,
                                                              const std::string& fromURI,
                                                              const std::string& service) {
    const NormalisedID normalised = normalise(id);
    if (fromURI.empty() || service.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, " => Bogus ID query for: %@   ignoring this", normalised.stripped);
        SVX_LOG_DEFAULT(kLogCategory, " => From URI: %@", fromURI);
        SVX_LOG_DEFAULT(kLogCategory, " => From Service: %@", service);
        return 0;
    }
    if (!isValidURI(normalised)) {
        SVX_LOG_DEFAULT(kLogCategory, " => Bogus ID query for: %@   ignoring this", normalised.stripped);
        return 2;
    }
    std::lock_guard lock(m_mutex);
    return cachedStatusLocked(normalised.uri, service);
}

void SVXIDStatusQueryController::setCachedIDStatus(std::uint32_t status, const std::string& id,
                                                   const std::string& fromURI, const std::string& service) {
    const NormalisedID normalised = normalise(id);
    if (fromURI.empty() || service.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, " => Bogus ID for: %@   ignoring this", normalised.stripped);
        SVX_LOG_DEFAULT(kLogCategory, " => From URI: %@", fromURI);
        SVX_LOG_DEFAULT(kLogCategory, " => From Service: %@", service);
        return;
    }
    if (!isValidURI(normalised)) {
        SVX_LOG_DEFAULT(kLogCategory, " => Bogus ID for: %@   ignoring this", normalised.stripped);
        return;
    }
    if (status == 2 && equalsIgnoringCase(normalised.uri, fromURI)) {
        SVX_LOG_DEFAULT(kLogCategory, "Trying to cache Invalid for ourselves, ignoring...");
        return;
    }
    if (status != 1 && status != 2) {
        return;  // unknown tells nothing new; other values are no status
    }
    std::lock_guard lock(m_mutex);
    m_cache[service][normalised.uri] = status;
}

void SVXIDStatusQueryController::requestIDStatusForIDs(const std::vector<std::string>& ids,
                                                       const platform::Value::Data& fromIdentity,
                                                       const std::string& fromURI, const std::string& service,
                                                       bool lightQuery, bool allowQuery,
                                                       const CompletionBlock& completion) {
    (void)fromIdentity, (void)lightQuery, (void)allowQuery;
    platform::Value::Dict statuses;
    for (const auto& id : ids) {
        const NormalisedID normalised = normalise(id);
        if (normalised.uri.empty()) {
            continue;
        }
        statuses[normalised.uri] = platform::Value(cachedIDStatusForID(id, fromURI, service));
    }
    platform::Value results(platform::Value::Dict{{service, platform::Value(std::move(statuses))}});
    SVX_LOG_DEFAULT(kLogCategory, "We didn't query anything, returning cached results %@", results);
    if (completion) {
        completion(results, fromURI, service, true, std::nullopt);
    }
}

}  // namespace svx
