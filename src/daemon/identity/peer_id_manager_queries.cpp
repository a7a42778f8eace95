// The identity-query engine of the peer ID manager: joins starts per URI set, queues them, sends
// at most six at a time through the query channel, retries failures with a growing delay, recovers
// from queries signed with an outdated certificate and tells every waiting caller how each URI
// fared. Main queue only, no locks, like the cache it fills.
//
// Nothing of a reply reaches the log but counts: the identities carry session tokens.
#include <algorithm>
#include <cctype>
#include <utility>

#include "daemon/core/service.h"
#include "daemon/core/service_properties.h"
#include "daemon/identity/peer_id_manager.h"
#include "platform/address_format.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/peer_uri.h"
#include "platform/power_assertion.h"
#include "platform/queue.h"
#include "platform/redaction.h"

namespace svx {

using platform::Error;
using platform::Value;

namespace {

constexpr const char* kLogCategory = "Quillo";
constexpr const char* kRegistrationDomain = "com.orvale.registration";
constexpr const char* kQuilloDomain = "com.orvale.quillo";

std::string lowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// URIs joined for a log line: a token URI names its device's push address, so shows its size only.
std::string joinedForLog(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty())
            out += ", ";
        out += platform::redactedURIForLog(item);
    }
    return out;
}

Value::Array plainArray(const std::vector<std::string>& items) {
    Value::Array array;
    for (const std::string& item : items)
        array.emplace_back(item);
    return array;
}

// URIs for a log line, each as redactedURIForLog shows it.
Value arrayOf(const std::vector<std::string>& items) {
    return platform::redactedURIsForLog(items);
}

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

// A certificate is no secret, but its bytes say nothing to a reader of the log.
std::string certificateForLog(const std::optional<Value::Data>& certificate) {
    return certificate ? platform::format("<certificate, %zu bytes>", certificate->size()) : "(null)";
}

std::string errorForLog(const std::optional<Error>& error) {
    return error ? error->description() : "(null)";
}

}  // namespace

struct SVXPeerIDManager::QueryState {
    PendingQueryEntry entry;
    std::shared_ptr<platform::SVXBaseMessage> request;
    std::vector<std::string> queriedURIs;
    double startTime = 0;
    std::string uriText;
    bool hasEmail = false;
    bool hasOther = false;
    bool allNetworkFailures = true;
    bool entirelyOffline = true;
    int networkFailures = 0;
    std::optional<QueryErrors> errors;
    int retries = 0;
    int badSignatureRetries = 0;
    std::shared_ptr<platform::PowerAssertion> powerAssertion;
    std::string dormancyToken;
    // Holds the dormancy token until the query finishes, or goes with a manager that goes first.
    platform::MobileNetworkManager* dormancyHolder = nullptr;

    QueryState() = default;
    QueryState(const QueryState&) = delete;
    QueryState& operator=(const QueryState&) = delete;
    ~QueryState() { releaseDormancyToken(); }
    void releaseDormancyToken() {
        if (dormancyHolder)
            dormancyHolder->removeFastDormancyDisableToken(dormancyToken);
        dormancyHolder = nullptr;
    }
};

// ----- collaborators ---------------------------------------------------------------------------

namespace {
std::optional<SVXPeerIDManager::QueryCollaborators>& sharedQuerySlot() {
    static auto* slot = new std::optional<SVXPeerIDManager::QueryCollaborators>();
    return *slot;
}
}  // namespace

void SVXPeerIDManager::setSharedQueryCollaborators(QueryCollaborators collaborators) {
    sharedQuerySlot() = std::move(collaborators);
}

SVXPeerIDManager::QueryCollaborators SVXPeerIDManager::sharedQueryCollaborators() {
    return sharedQuerySlot().value_or(QueryCollaborators{});
}

void SVXPeerIDManager::setQueryCollaborators(QueryCollaborators collaborators) {
    m_queryCollaborators = std::move(collaborators);
}

const SVXPeerIDManager::QueryCollaborators& SVXPeerIDManager::queryCollaborators() {
    if (!m_queryCollaborators)
        m_queryCollaborators = sharedQueryCollaborators();
    return *m_queryCollaborators;
}

SVXPeerIDManager::QueryChannel::~QueryChannel() {
    if (channel)
        channel->invalidate();
}

platform::VroMessageDelivery& SVXPeerIDManager::queryChannel() {
    if (!m_queryChannel.channel) {
        const auto& make = queryCollaborators().makeQueryChannel;
        m_queryChannel.channel = make ? make() : nullptr;
        if (!m_queryChannel.channel)
            m_queryChannel.channel =
                platform::VroMessageDelivery::createHTTP(kQueryUserAgent, platform::Queue::main());
    }
    return *m_queryChannel.channel;
}

// ----- bag settings ----------------------------------------------------------------------------

std::int64_t SVXPeerIDManager::serverBackoffModeMaxSenderRetries(const platform::ServerBag* bag) {
    const auto value = bag ? bag->objectForKey("vc-disaster-sender-max-retries").asInt() : std::nullopt;
    return std::clamp<std::int64_t>(value.value_or(0), 0, 15);
}

double SVXPeerIDManager::serverBackoffModeReceiverRetryInterval(const platform::ServerBag* bag) {
    const auto value = bag ? bag->objectForKey("vc-disaster-receiver-retry-interval").asInt() : std::nullopt;
    return static_cast<double>(std::clamp<std::int64_t>(value.value_or(300), 0, 1800));
}

bool SVXPeerIDManager::isQueryRetryForBadSignatureEnabled(const platform::ServerBag* bag) {
    const auto value =
        bag ? bag->objectForKey("id-query-bad-signature-retry-enabled").asBool() : std::nullopt;
    return value.value_or(true);
}

double SVXPeerIDManager::queryRetryIntervalForBadSignature(const platform::ServerBag* bag) {
    const auto value =
        bag ? bag->objectForKey("id-query-bad-signature-retry-interval").asReal() : std::nullopt;
    // A negative delay from the bag would fire at once; it counts as absent.
    return value && *value >= 0 ? *value : 5.0;
}

std::int64_t SVXPeerIDManager::queryRetryNumberForBadSignature(const platform::ServerBag* bag) {
    const auto value = bag ? bag->objectForKey("id-query-bad-signature-retry-number").asInt() : std::nullopt;
    return value.value_or(1);
}

// ----- the completion registry -----------------------------------------------------------------

SVXPeerIDManager::URISet SVXPeerIDManager::uriSetForURIs(const std::vector<std::string>& uris) {
    URISet set;
    for (const std::string& uri : uris)
        set.insert(platform::SVXPlainURI(uri));
    return set;
}

bool SVXPeerIDManager::addCompletionBlockForURIs(QueryCompletionBlock block,
                                                 const std::vector<std::string>& uris,
                                                 const std::string& fromURI, const std::string& fromService) {
    if (uris.empty() || fromURI.empty())
        return false;
    const URISet set = uriSetForURIs(uris);
    bool firstQuery = true;
    if (const auto pair = m_queryCompletionBlocks.find(pairKey(fromService, fromURI));
        pair != m_queryCompletionBlocks.end())
        firstQuery = !pair->second.contains(set);
    if (!block) {
        SVX_LOG_DEFAULT(kLogCategory, "No block supplied, but is this the first query: %@",
                        std::string(yesNo(firstQuery)));
        return firstQuery;
    }
    SVX_LOG_DEFAULT(kLogCategory,
                    "Adding queued query for URIs: %@   fromURI: %@  service: %@   first query: %@",
                    arrayOf(uris), fromURI, fromService, std::string(yesNo(firstQuery)));
    m_queryCompletionBlocks[pairKey(fromService, fromURI)][set].push_back(std::move(block));
    return firstQuery;
}

std::vector<SVXPeerIDManager::QueryCompletionBlock> SVXPeerIDManager::completionBlocksForURIs(
    const std::vector<std::string>& uris, const std::string& fromURI, const std::string& fromService) const {
    const auto pair = m_queryCompletionBlocks.find(pairKey(fromService, fromURI));
    if (pair == m_queryCompletionBlocks.end())
        return {};
    const auto blocks = pair->second.find(uriSetForURIs(uris));
    return blocks == pair->second.end() ? std::vector<QueryCompletionBlock>{} : blocks->second;
}

void SVXPeerIDManager::removeCompletionBlocksForURIs(const std::vector<std::string>& uris,
                                                     const std::string& fromURI,
                                                     const std::string& fromService) {
    const auto pair = m_queryCompletionBlocks.find(pairKey(fromService, fromURI));
    const URISet set = uriSetForURIs(uris);
    const bool found = pair != m_queryCompletionBlocks.end() && pair->second.contains(set);
    SVX_LOG_DEFAULT(
        kLogCategory,
        "Removing queued query for URIs: %@   fromURI: %@  service: %@ URIs set found in completion "
        "block map: %@",
        arrayOf(uris), fromURI, fromService, std::string(yesNo(found)));
    if (!found)
        return;
    pair->second.erase(set);
    if (pair->second.empty())
        m_queryCompletionBlocks.erase(pair);
}

void SVXPeerIDManager::answerQueryForURIs(const std::vector<std::string>& uris, const std::string& fromURI,
                                          const std::string& fromService, const QueryResults& results,
                                          bool success, const std::optional<QueryErrors>& errors,
                                          bool entirelyOffline) {
    const std::vector<QueryCompletionBlock> blocks = completionBlocksForURIs(uris, fromURI, fromService);
    removeCompletionBlocksForURIs(uris, fromURI, fromService);
    for (const QueryCompletionBlock& block : blocks)
        block(fromURI, results, fromService, success, errors, entirelyOffline);
}

void SVXPeerIDManager::failQueryForURIs(const std::vector<std::string>& uris, const std::string& fromURI,
                                        const std::string& fromService,
                                        const QueryCompletionBlock& completion) {
    QueryResults results;
    QueryErrors errors;
    for (const std::string& uri : uris) {
        results[uri] = false;
        errors[uri] = Error(SVXPeerIDManagerErrorDomain, kSVXPeerIDManagerErrorCouldNotStart);
    }
    // Taken off the registry first, so that a start from inside a callback registers anew.
    std::vector<QueryCompletionBlock> blocks = completionBlocksForURIs(uris, fromURI, fromService);
    removeCompletionBlocksForURIs(uris, fromURI, fromService);
    if (completion && blocks.empty())
        blocks.push_back(completion);
    for (const QueryCompletionBlock& block : blocks)
        block(fromURI, results, fromService, false, errors, false);
}

void SVXPeerIDManager::addCompletionBlock(QueryCompletionBlock block, const std::string& token) {
    if (token.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "Empty token for completion block");
        return;
    }
    if (!block) {
        SVX_LOG_DEFAULT(kLogCategory, "Empty completion block for token: %@", token);
        return;
    }
    m_extraQueryCompletionBlocks[token] = std::move(block);
}

void SVXPeerIDManager::removeCompletionBlockForToken(const std::string& token) {
    if (token.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "Empty token for removing completion block");
        return;
    }
    m_extraQueryCompletionBlocks.erase(token);
}

// ----- start and queue -------------------------------------------------------------------------

bool SVXPeerIDManager::startQueryForURIs(const std::vector<std::string>& uris,
                                         const std::optional<Value::Data>& fromIdentity,
                                         const std::string& fromURI, const std::string& fromService,
                                         bool forSending, bool forRefresh, QueryCompletionBlock completion) {
    if (uris.empty())
        return false;
    if (fromURI.empty()) {
        // Nothing can be registered without a from-URI: answered now, the way the start's own
        // check answers, so that the caller is not left waiting.
        startQueryForURIsInternal(uris, fromIdentity, fromURI, fromService, forSending, forRefresh,
                                  completion);
        return true;
    }
    if (addCompletionBlockForURIs(completion, uris, fromURI, fromService))
        startQueryForURIsInternal(uris, fromIdentity, fromURI, fromService, forSending, forRefresh,
                                  completion);
    return true;
}

void SVXPeerIDManager::startQueryForURIsInternal(const std::vector<std::string>& uris,
                                                 const std::optional<Value::Data>& fromIdentity,
                                                 const std::string& fromURI, const std::string& fromService,
                                                 bool forSending, bool forRefresh,
                                                 const QueryCompletionBlock& completion) {
    const bool hasIdentity = fromIdentity && !fromIdentity->empty();
    if (uris.empty() || !hasIdentity || fromURI.empty() || fromService.empty()) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "  *** failing query for URIs: %@    cert: %@   fromURI: %@   fromService: %@",
                        arrayOf(uris), certificateForLog(fromIdentity), fromURI, fromService);
        failQueryForURIs(uris, fromURI, fromService, completion);
        return;
    }
    if (m_pendingQueries.size() <= kMaxWaitingQueries) {
        m_pendingQueries.push_back(PendingQueryEntry{.uris = uris,
                                                     .fromIdentity = *fromIdentity,
                                                     .fromURI = fromURI,
                                                     .fromService = fromService,
                                                     .forSending = forSending,
                                                     .forRefresh = forRefresh});
        SVX_LOG_DEFAULT(kLogCategory, "%@ enqueuing work %@. Current queue size is %lu",
                        std::string("SVXPeerIDManager"), arrayOf(uris),
                        static_cast<unsigned long>(m_pendingQueries.size()));
    } else {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "%@ uh-oh! Our queue is too long %lu. Dropping id query for URIs %@ fromService %@ fromURI %@",
            std::string("SVXPeerIDManager"), static_cast<unsigned long>(m_pendingQueries.size()),
            arrayOf(uris), fromService, fromURI);
        // Those waiting for the set are answered now and the set is cleared, so that a later
        // start for it queries instead of waiting for ever.
        failQueryForURIs(uris, fromURI, fromService, nullptr);
    }
    dequeuePendingQueryIfPossible();
}

bool SVXPeerIDManager::wiFiLinkIsGood() {
    platform::MobileNetworkManager* network = queryCollaborators().network;
    return !network || network->linkQualityForInterfaceType(platform::kYrxInterfaceTypeWiFi) ==
                           platform::kYrxLinkQualityGood;
}

void SVXPeerIDManager::dequeuePendingQueryIfPossible() {
    if (m_pendingQueries.empty()) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Asked to _dequeuePendingQueryIfPossible but we have no queued queries");
        return;
    }
    if (m_inFlightQueries >= kMaxInFlightQueries) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Tried to _dequeuePendingQueryIfPossible but we currently have %lu in-flight queries",
                        static_cast<unsigned long>(m_inFlightQueries));
        return;
    }
    PendingQueryEntry entry = std::move(m_pendingQueries.front());
    m_pendingQueries.pop_front();
    SVX_LOG_DEFAULT(kLogCategory, "Starting ID query for IDs: %@    from URI: %@   Service: %@",
                    arrayOf(entry.uris), entry.fromURI, entry.fromService);
    SVX_LOG_DEFAULT(kLogCategory, "       Identity: %@", certificateForLog(entry.fromIdentity));

    const QueryCollaborators& hooks = queryCollaborators();
    const double timeout = lowercased(entry.fromService) == "com.orvale.tesmor" ? 20.0 : 60.0;
    const std::string sentinel = lowercased(kSVXServiceDefaultsSentinelAlias);

    std::vector<std::string> toQuery;
    std::vector<std::string> covered;
    bool hasEmail = false;
    bool hasOther = false;
    for (const std::string& uri : entry.uris) {
        const std::string plain = platform::SVXPlainURI(uri);
        if (!entry.forRefresh && hasPeerTokensForURIs({uri}, entry.fromURI, entry.fromService)) {
            SVX_LOG_DEFAULT(
                kLogCategory,
                "               Skipping URI: %@   => already have tokens   (From: %@   Service: %@)", uri,
                entry.fromURI, entry.fromService);
            covered.push_back(plain);
            continue;
        }
        const int kind = platform::YrxURIKindForURI(plain);
        if (lowercased(entry.fromURI).find(sentinel) != std::string::npos) {
            SVX_LOG_DEFAULT(kLogCategory, "******** Found sentinel alias as from URI: %@, failing *********",
                            entry.fromURI);
            continue;
        }
        if (lowercased(plain).find(sentinel) != std::string::npos) {
            SVX_LOG_DEFAULT(kLogCategory, "******** Found sentinel alias in query set: %@, failing *********",
                            plain);
            continue;
        }
        if (kind == platform::kYrxURIKindEmail && plain.find('@') == std::string::npos) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "******** Found malformed email in query set: %@, failing *********", plain);
            continue;
        }
        if (kind != platform::kYrxURIKindPhoneNumber && kind != platform::kYrxURIKindEmail &&
            kind != platform::kYrxURIKindOther) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "******** Found bad URI type in query set: %@ (%d), failing *********", plain,
                            kind);
            continue;
        }
        if (kind == platform::kYrxURIKindPhoneNumber &&
            platform::YrxIsEmergencyNumber(platform::YrxURIWithoutPrefix(plain))) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "******** URI %@ is an emergency number, not performing query ********", plain);
            continue;
        }
        if (hooks.noteQueryForService && !hooks.noteQueryForService(entry.fromService, "unknown")) {
            SVX_LOG_ERROR(
                kLogCategory,
                "******** Not querying URI %@ service is over budget, not performing query ********", plain);
            continue;
        }
        toQuery.push_back(plain);
        if (platform::YrxStringIsEmail(platform::YrxURIWithoutPrefix(plain)))
            hasEmail = true;
        else
            hasOther = true;
    }

    if (toQuery.empty()) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "The requestedURIsToQuery have already been covered by previous queries! Returning success "
            "for all checked URIs %@. Original requested URIs: %@",
            arrayOf(covered), arrayOf(entry.uris));
        QueryResults results;
        for (const std::string& plain : covered)
            results[plain] = true;
        answerQueryForURIs(entry.uris, entry.fromURI, entry.fromService, results, true, std::nullopt, false);
        dequeuePendingQueryIfPossible();
        return;
    }

    auto state = std::make_shared<QueryState>();
    // Primary services (ad-hoc type 0) and type 5 name nothing; other services and unknown ones go
    // as the sub-service.
    std::optional<std::string> subService;
    const std::shared_ptr<SVXDService> service =
        hooks.serviceWithIdentifier ? hooks.serviceWithIdentifier(entry.fromService) : nullptr;
    if (!service || (service->adHocServiceType() != 5 && service->adHocServiceType() != 0))
        subService = entry.fromService;
    state->request = hooks.makeQueryMessage
                         ? hooks.makeQueryMessage(plainArray(toQuery), std::nullopt, subService)
                         : nullptr;
    if (!state->request) {
        // Without the request family there is nothing to send: the callers hear so now.
        SVX_LOG_ERROR(
            kLogCategory, "  *** failing query for URIs: %@    cert: %@   fromURI: %@   fromService: %@",
            arrayOf(entry.uris), certificateForLog(entry.fromIdentity), entry.fromURI, entry.fromService);
        failQueryForURIs(entry.uris, entry.fromURI, entry.fromService, nullptr);
        dequeuePendingQueryIfPossible();
        return;
    }
    platform::SVXBaseMessage& request = *state->request;
    request.setSelfURI(entry.fromURI);
    request.setIDCertificate(entry.fromIdentity);
    request.setIdentityPrivateKey(hooks.identityPrivateKey ? hooks.identityPrivateKey() : std::nullopt);
    request.setTimeout(timeout);
    request.setPushToken(m_collaborators.pushToken ? m_collaborators.pushToken() : std::nullopt);

    state->entry = std::move(entry);
    state->queriedURIs = toQuery;
    state->startTime = platform::Clock::monotonicNow();
    state->uriText = joinedForLog(toQuery);
    state->hasEmail = hasEmail;
    state->hasOther = hasOther;
    state->powerAssertion = platform::PowerAssertion::create(kQueryPowerAssertionName, 60);
    state->dormancyToken = platform::UUID::random().string();
    if (hooks.network) {
        hooks.network->addFastDormancyDisableToken(state->dormancyToken);
        state->dormancyHolder = hooks.network;
    }
    std::weak_ptr<QueryState> weakState = state;
    std::weak_ptr<int> lifetime = m_queryLifetime;
    request.setCompletionBlock(
        [this, weakState, lifetime](const std::shared_ptr<platform::SVXBaseMessage>& message,
                                    const std::optional<Error>& error, std::int64_t resultCode) {
            auto held = weakState.lock();
            if (lifetime.expired() || !held)
                return;
            queryAttemptCompleted(held, message, error, resultCode);
        });
    m_runningQueries.insert(state);

    SVX_LOG_DEFAULT(kLogCategory, "  Sending off query for URIs: %@  from URI: %@   service: %@",
                    state->uriText, state->entry.fromURI, state->entry.fromService);
    sendQuery(state, false);

    if (hooks.startMessagingBagLoadIfAvailable)
        hooks.startMessagingBagLoadIfAvailable();
    platform::Queue::main().async([this, lifetime] {
        if (!lifetime.expired())
            dequeuePendingQueryIfPossible();
    });
}

void SVXPeerIDManager::sendQuery(const std::shared_ptr<QueryState>& state, bool retry) {
    platform::SVXBaseMessage& request = *state->request;
    if (!wiFiLinkIsGood()) {
        SVX_LOG_DEFAULT(kLogCategory, " ** WiFi link quality is not good, requesting cellular preferred");
        request.setForceCellular(true);
    }
    if (retry) {
        SVX_LOG_DEFAULT(kLogCategory, " => Retrying query for URIs: %@", state->uriText);
        // What an earlier attempt read must not pass for this attempt's reply.
        if (const auto& clear = queryCollaborators().clearResponseIdentities)
            clear(request);
        request.setResponseDictionary(std::nullopt);
    } else {
        SVX_LOG_DEFAULT(kLogCategory, " => Sending query for URIs: %@  from URI: %@   service: %@",
                        state->uriText, state->entry.fromURI, state->entry.fromService);
    }
    ++m_inFlightQueries;
    queryChannel().sendMessage(state->request);
}

// ----- one attempt's end -----------------------------------------------------------------------

void SVXPeerIDManager::queryAttemptCompleted(const std::shared_ptr<QueryState>& state,
                                             const std::shared_ptr<platform::SVXBaseMessage>& message,
                                             std::optional<Error> error, std::int64_t resultCode) {
    if (m_inFlightQueries > 0)
        --m_inFlightQueries;
    dequeuePendingQueryIfPossible();

    const QueryCollaborators& hooks = queryCollaborators();
    platform::Preferences* preferences =
        m_collaborators.preferences ? &m_collaborators.preferences() : nullptr;
    if (preferences &&
        preferences->copyValue("overrideQueryResponseCode", kRegistrationDomain).asBool().value_or(false)) {
        resultCode = preferences->copyValue("queryCodeOverride", kRegistrationDomain).asInt().value_or(0);
        error = Error(platform::kVroErrorDomain, resultCode);
        SVX_LOG_ERROR(kLogCategory, "Overriding query response code with %lld",
                      static_cast<long long>(resultCode));
    }

    // The delivery completes the request it was given or a copy of it, of the same class.
    const platform::SVXBaseMessage& reply = message ? *message : *state->request;
    std::optional<Value::Dict> identities =
        hooks.responseIdentities ? hooks.responseIdentities(reply) : std::nullopt;
    if (!identities) {
        const std::optional<Value::Dict> whole = reply.responseDictionary();
        if (whole) {
            const auto results = whole->find("results");
            if (results != whole->end() && !results->second.isNull())
                SVX_LOG_ERROR(kLogCategory, "Query response identities are not a map but of kind %d",
                              static_cast<int>(results->second.kind()));
        }
    }

    const bool networkFailure =
        error && hooks.isServerUnreachableError && hooks.isServerUnreachableError(*error);
    state->allNetworkFailures = state->allNetworkFailures && networkFailure;
    if (networkFailure) {
        ++state->networkFailures;
        if ((state->networkFailures == 4 || state->networkFailures == 9) && !isServerBackoffModeActive()) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "We have suffered %ld network failures. Forcing the server bag to reload.",
                            static_cast<long>(state->networkFailures));
            if (hooks.forceSettingsBagLoad)
                hooks.forceSettingsBagLoad();
        }
    }
    SVX_LOG_DEFAULT(kLogCategory, "Query completed with error %@. isNetworkError? %@ numNetworkFailures %d",
                    errorForLog(error), std::string(yesNo(networkFailure)), state->networkFailures);

    const bool timeOff = resultCode == 5086 || resultCode == 5087;
    const bool badSignature = resultCode == 5032;
    const bool okCode = resultCode == 0 || resultCode == 1;
    bool success = !error && okCode && identities && !identities->empty();
    bool wasOffline = false;
    bool shouldRetry =
        error && hooks.isTransientNetworkError && hooks.isTransientNetworkError(*error, &wasOffline);
    state->entirelyOffline = state->entirelyOffline && wasOffline;
    const double queryTime = platform::Clock::monotonicNow() - state->startTime;

    if (preferences && preferences->copyValue("forceRetry", kQuilloDomain).asBool().value_or(false)) {
        success = false;
        shouldRetry = true;
        identities.reset();
        error = Error(platform::kVroURLErrorDomain, platform::kVroURLErrorTimedOut);
        (void)preferences->setValue("forceRetry", Value(false), kQuilloDomain);
    }
    if (timeOff) {
        SVX_LOG_ERROR(kLogCategory, "Time is off, considering this an invalid result");
        error = Error(SVXPeerIDManagerErrorDomain, kSVXPeerIDManagerErrorInvalidResult);
        success = false;
        shouldRetry = false;
    }
    SVX_LOG_DEFAULT("Chat", "Query time was: %f  (URIs: %@)", queryTime, state->uriText);

    if (success) {
        std::size_t found = 0;
        for (const std::string& uri : state->queriedURIs) {
            if (setIdentityInfo(Value(*identities), uri, state->entry.fromURI, state->entry.fromService)) {
                ++found;
                continue;
            }
            if (!state->errors)
                state->errors.emplace();
            (*state->errors)[uri] = Error(SVXPeerIDManagerErrorDomain, kSVXPeerIDManagerErrorInvalidResult);
            forgetSessionTokensForURI(uri, state->entry.fromURI, state->entry.fromService);
            success = false;
        }
        SVX_LOG_DEFAULT(kLogCategory, "    Found identity for: %lu/%lu", static_cast<unsigned long>(found),
                        static_cast<unsigned long>(state->queriedURIs.size()));
    }

    int maxRetries = wasOffline ? 6 : 15;
    const bool backoff = isServerBackoffModeActive();
    if (backoff && state->entry.forSending) {
        maxRetries = static_cast<int>(serverBackoffModeMaxSenderRetries(m_collaborators.videoCallBag.get()));
        SVX_LOG_DEFAULT(kLogCategory, " **** We are in backoff mode! Using override for maxRetries %d",
                        maxRetries);
    }
    SVX_LOG_DEFAULT(
        kLogCategory,
        "Looked up %@   success: %@   error: %@   will retry: %@   retries: %d  tried force cell: %@",
        state->uriText, std::string(yesNo(success)), errorForLog(error), std::string(yesNo(shouldRetry)),
        state->retries, std::string(yesNo(state->request->forceCellular())));
    SVX_LOG_DEFAULT(kLogCategory, " We are %@in self session mode.",
                    std::string(shouldUseSelfTokens() ? "" : "not "));
    SVX_LOG_DEFAULT(kLogCategory, " We are %@in backoff mode.", std::string(backoff ? "" : "not "));

    if (hooks.metrics) {
        platform::QuilloQueryMetricEvent event{
            .success = success,
            .connectionType = hooks.network && hooks.network->isWiFiUsable() ? 2 : 1,
            .queryTime = queryTime,
            .hasOther = state->hasOther,
            .hasEmail = state->hasEmail,
            .responseCode =
                success ? 1
                        : (hooks.metricsResponseCode ? hooks.metricsResponseCode(resultCode) : resultCode)};
        if (error) {
            if (error->domain() == platform::kVroURLErrorDomain ||
                error->domain() == platform::kVroNetworkStackErrorDomain)
                event.urlErrorCode = error->code();
            else if (error->domain() == platform::kVroPOSIXErrorDomain)
                event.posixErrorCode = error->code();
            else
                event.genericErrorCode = error->code();
        }
        hooks.metrics->logQuilloQueryFinished(event);
    }

    bool retryForBadSignature = false;
    if (badSignature) {
        const platform::ServerBag* bag = m_collaborators.videoCallBag.get();
        if (!isQueryRetryForBadSignatureEnabled(bag)) {
            SVX_LOG_DEFAULT(kLogCategory, "Server has disabled bad query signature recovery");
        } else {
            const std::optional<Value::Data> current =
                hooks.deviceCertificate
                    ? hooks.deviceCertificate(state->entry.fromService, state->entry.fromURI)
                    : std::nullopt;
            if (current && current != state->request->IDCertificate()) {
                if (state->badSignatureRetries < queryRetryNumberForBadSignature(bag)) {
                    SVX_LOG_DEFAULT(kLogCategory, "Query used old certificate, retrying");
                    state->request->setIDCertificate(current);
                    ++state->badSignatureRetries;
                    retryForBadSignature = true;
                } else {
                    SVX_LOG_DEFAULT(kLogCategory, "Retries exhausted, not retrying");
                }
            }
        }
    }

    if ((!success && shouldRetry && state->retries < maxRetries) || retryForBadSignature) {
        retryQuery(state, wasOffline, retryForBadSignature);
        return;
    }
    finishQuery(state, success, std::move(error));
}

void SVXPeerIDManager::retryQuery(const std::shared_ptr<QueryState>& state, bool wasOffline,
                                  bool badSignatureRetry) {
    state->errors.reset();
    const int n = ++state->retries;
    const double base = wasOffline ? 20.0 : 5.0;
    const double multiplier = wasOffline ? 10.0 : 3.0;
    const double cap = wasOffline ? 120.0 : 30.0;
    double interval = std::clamp(base * (static_cast<double>(n) / 15.0 * multiplier + 1.0), base, cap);
    SVX_LOG_DEFAULT(kLogCategory, " Max Query Interval: %f", cap);
    SVX_LOG_DEFAULT(kLogCategory, "   Query Multiplier: %f", multiplier);
    SVX_LOG_DEFAULT(kLogCategory, " Base Retry Interval: %f", base);
    SVX_LOG_DEFAULT(kLogCategory, "      Retry Interval: %f", interval);
    state->request->setForceCellular(!state->request->forceCellular());
    double badSignatureInterval = queryRetryIntervalForBadSignature(m_collaborators.videoCallBag.get());
    if (isServerBackoffModeActive() && !state->entry.forSending) {
        interval = serverBackoffModeReceiverRetryInterval(m_collaborators.videoCallBag.get());
        badSignatureInterval = interval;
        SVX_LOG_DEFAULT(kLogCategory, " **** We are in backoff mode! Overriding retry interval %f", interval);
    }
    if (badSignatureRetry)
        interval = badSignatureInterval;
    SVX_LOG_DEFAULT(kLogCategory, " ** Will retry in: %f", interval);
    std::weak_ptr<QueryState> weakState = state;
    std::weak_ptr<int> lifetime = m_queryLifetime;
    platform::Queue::main().asyncAfter(interval, [this, weakState, lifetime] {
        auto held = weakState.lock();
        if (lifetime.expired() || !held)
            return;
        sendQuery(held, true);
    });
}

void SVXPeerIDManager::finishQuery(const std::shared_ptr<QueryState>& state, bool success,
                                   std::optional<Error> error) {
    const QueryCollaborators& hooks = queryCollaborators();
    if (!success || error) {
        if (error && error->domain() == platform::kVroErrorDomain) {
            Value::Dict info;
            if (!state->entry.fromIdentity.empty())
                info[SVXPeerIDManagerFromIdentityUserInfoKey] = Value(state->entry.fromIdentity);
            error = Error(platform::kVroErrorDomain, error->code(), std::move(info));
        }
        if (error) {
            if (!state->errors)
                state->errors.emplace();
            for (const std::string& uri : state->queriedURIs)
                (*state->errors)[uri] = *error;
        }
    }
    state->releaseDormancyToken();
    SVX_LOG_DEFAULT(kLogCategory,
                    "  All done query set for: %@   success: %@  allNetworkFailures: %@  entirelyOffline: %@",
                    state->uriText, std::string(yesNo(success)),
                    std::string(yesNo(state->allNetworkFailures)),
                    std::string(yesNo(state->entirelyOffline)));
    if (state->allNetworkFailures && !isServerBackoffModeActive()) {
        SVX_LOG_DEFAULT(kLogCategory,
                        " **** Every failure was a network failure - forcing the bag to reload");
        if (hooks.forceSettingsBagLoad)
            hooks.forceSettingsBagLoad();
    }

    const PendingQueryEntry& entry = state->entry;
    QueryResults results;
    for (const std::string& uri : entry.uris)
        results[platform::SVXPlainURI(uri)] = hasPeerTokensForURI(uri, entry.fromURI, entry.fromService);

    std::vector<QueryCompletionBlock> blocks =
        completionBlocksForURIs(entry.uris, entry.fromURI, entry.fromService);
    removeCompletionBlocksForURIs(entry.uris, entry.fromURI, entry.fromService);
    for (const auto& [token, block] : m_extraQueryCompletionBlocks)
        blocks.push_back(block);
    const std::optional<QueryErrors> errors = std::move(state->errors);
    state->errors.reset();
    state->powerAssertion.reset();
    state->request->setCompletionBlock(nullptr);
    // Kept alive through the callbacks, which may start queries of their own.
    const std::shared_ptr<QueryState> keep = state;
    m_runningQueries.erase(keep);
    for (const QueryCompletionBlock& block : blocks)
        block(entry.fromURI, results, entry.fromService, success, errors, keep->entirelyOffline);
}

}  // namespace svx
