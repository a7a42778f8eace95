#include "agents/remoteurl/remote_url_connection_daemon_svx_interface.h"

#include <utility>

#include "agents/remoteurl/remote_agent_url_loader.h"
#include "agents/remoteurl/remote_url_connection_daemon.h"
#include "agents/remoteurl/remote_url_connection_keys.h"
#include "platform/dictionary_encoding.h"
#include "platform/gzip.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/queue.h"

namespace svx::agents {

namespace {

constexpr const char* kLogCategory = "SVXRemoteURLConnectionDaemonSVXInterface";
constexpr std::int64_t kPriorityUrgent = 300;

using platform::Value;

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

std::optional<std::uint64_t> commandOf(const Value::Dict& message) {
    auto found = message.find(SVXRemoteURLConnectionKeyCommand);
    if (found == message.end())
        return std::nullopt;
    const std::optional<std::int64_t> command = found->second.asIntegral();
    if (!command || *command < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(*command);
}

const Value& valueOf(const Value::Dict& message, const char* key) {
    static const Value kNull;
    auto found = message.find(key);
    return found == message.end() ? kNull : found->second;
}

std::string stringOf(const Value::Dict& message, const char* key) {
    const std::string* text = valueOf(message, key).asString();
    return text ? *text : std::string();
}

// Bytes that are empty (or absent) stand for "none".
std::optional<Value::Data> bytesOf(const Value::Dict& message, const char* key) {
    const Value::Data* bytes = valueOf(message, key).asData();
    if (!bytes || bytes->empty())
        return std::nullopt;
    return *bytes;
}

platform::Error agentError(std::int64_t code) {
    return platform::Error(platform::SVXRemoteURLConnectionErrorDomain, code);
}

}  // namespace

SVXRemoteURLConnectionDaemonSVXInterface::SVXRemoteURLConnectionDaemonSVXInterface(
    std::weak_ptr<SVXRemoteURLConnectionDaemon> daemon)
    : m_daemon(std::move(daemon)) {}

std::shared_ptr<SVXRemoteURLConnectionDaemonSVXInterface> SVXRemoteURLConnectionDaemonSVXInterface::create(
    const std::shared_ptr<SVXRemoteURLConnectionDaemon>& daemon) {
    std::shared_ptr<SVXRemoteURLConnectionDaemonSVXInterface> svx(
        new SVXRemoteURLConnectionDaemonSVXInterface(daemon));
    svx->m_service = daemon->collaborators().messagingService;
    svx->m_service->setDelegate(svx);
    return svx;
}

SVXRemoteURLConnectionDaemonSVXInterface::~SVXRemoteURLConnectionDaemonSVXInterface() {
    if (m_service)
        m_service->setDelegate({});
}

bool SVXRemoteURLConnectionDaemonSVXInterface::isNearby() const {
    for (const SVXAgentDevice& device : m_service->devices())
        if (device.isDefaultPairedDevice)
            return device.isNearby;
    return false;
}

std::optional<Value::Data> SVXRemoteURLConnectionDaemonSVXInterface::encodeMessage(
    const Value::Dict& message) {
    const std::optional<Value::Data> encoded = platform::ZqwEncodeDictionary(message);
    if (!encoded)
        return std::nullopt;
    return platform::VroCopyGzippedData(*encoded);
}

std::optional<Value::Dict> SVXRemoteURLConnectionDaemonSVXInterface::decodeMessage(
    std::span<const std::uint8_t> bytes) {
    if (bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b) {
        const std::optional<Value::Data> inflated =
            platform::VroCopyGunzippedData(Value::Data(bytes.begin(), bytes.end()));
        if (!inflated)
            return std::nullopt;
        return platform::ZqwDecodeDictionary(*inflated);
    }
    return platform::ZqwDecodeDictionary(bytes);
}

std::string SVXRemoteURLConnectionDaemonSVXInterface::describeForLog(const Value::Dict& message) {
    const std::optional<std::uint64_t> command = commandOf(message);
    std::string uniqueID = stringOf(message, SVXRemoteURLConnectionKeyUniqueID);
    if (uniqueID.size() > 64)
        uniqueID = uniqueID.substr(0, 64) + "...";
    return "{command: " + (command ? std::to_string(*command) : std::string("none")) +
           ", uniqueID: " + uniqueID + "}";
}

std::string SVXRemoteURLConnectionDaemonSVXInterface::pendingDescription() const {
    std::string text;
    for (const std::string& uniqueID : m_pendingResponseUniqueIDs)
        text += (text.empty() ? "" : ", ") + uniqueID;
    return "{" + text + "}";
}

bool SVXRemoteURLConnectionDaemonSVXInterface::sendSVXMessage(
    const Value::Dict& message, const std::optional<std::string>& loaderUniqueID) {
    const std::optional<Value::Data> data = encodeMessage(message);
    std::optional<std::string> identifier;
    if (data)
        identifier = m_service->sendData(*data, {SVXDefaultPairedDevice}, kPriorityUrgent,
                                         {{SVXSendMessageOptionLocalDeliveryKey, Value(true)},
                                          {SVXSendMessageOptionEnforceRemoteTimeoutsKey, Value(false)}});
    const bool success = identifier.has_value();
    SVX_LOG_INFO(kLogCategory, "Sending message to local account (messageDict %@) success: %@",
                 describeForLog(message), yesNo(success));
    if (loaderUniqueID && success)
        m_messageIdentifierToLoaderID[*identifier] = *loaderUniqueID;
    return success;
}

void SVXRemoteURLConnectionDaemonSVXInterface::incomingData(const Value::Data& data,
                                                            const std::string& fromID,
                                                            const Value::Dict& context) {
    SVX_LOG_DEFAULT(kLogCategory, "incomingData on service %@, account %@ data %@ fromID %@ context %@",
                    m_service->serviceName(), "(local)", static_cast<long long>(data.size()), fromID,
                    static_cast<long long>(context.size()));
    // Loads run on this device's network for whoever asks: only our own paired device may.
    if (!m_service->isTrustedSender(fromID)) {
        SVX_LOG_ERROR(kLogCategory, "Dropping a message from %@: not the paired device", fromID);
        return;
    }
    const std::optional<Value::Dict> message = decodeMessage(data);
    if (!message) {
        SVX_LOG_ERROR(kLogCategory, "Dropping a message from %@ that cannot be decoded", fromID);
        return;
    }
    const std::optional<std::uint64_t> command = commandOf(*message);
    switch (command.value_or(0)) {
        case SVXRemoteURLConnectionCommandLoad:
            handleLoadRequestMessage(*message);
            break;
        case SVXRemoteURLConnectionCommandLoadResponse:
            handleLoadRequestResponseMessage(*message);
            break;
        case SVXRemoteURLConnectionCommandCancel:
            handleCancelMessage(*message);
            break;
        default:
            SVX_LOG_DEFAULT(kLogCategory, "Unknown command %d, ignoring...",
                            static_cast<int>(command.value_or(0)));
    }
}

void SVXRemoteURLConnectionDaemonSVXInterface::handleLoadRequestMessage(const Value::Dict& message) {
    SVX_LOG_DEFAULT(kLogCategory, "Received load request message: %@", describeForLog(message));
    const std::string uniqueID = stringOf(message, SVXRemoteURLConnectionKeyUniqueID);
    std::optional<platform::YrxURLRequest> request;
    if (const Value::Data* bytes = valueOf(message, SVXRemoteURLConnectionKeyRequest).asData())
        request = platform::ZqwDecodeURLRequest(*bytes);
    if (uniqueID.empty() || !request) {
        SVX_LOG_ERROR(kLogCategory, "Dropping a load request without a unique ID or a readable request");
        return;
    }
    const auto flag = [&message](const char* key) { return valueOf(message, key).asBool().value_or(false); };
    const auto number = [&message](const char* key) {
        return valueOf(message, key).asIntegral().value_or(0);
    };
    const bool tryForceCellular = flag(SVXRemoteURLConnectionKeyTryForceCellular);
    bool requireSVXHost = flag(SVXRemoteURLConnectionKeyRequireSVXHost);
    const bool pipelining = flag(SVXRemoteURLConnectionShouldUsePipelining);
    const std::int64_t connections = number(SVXRemoteURLConnectionConcurrentConnections);
    const bool disableKeepAlive = flag(SVXRemoteURLConnectionDisableKeepAlive);
    const std::int64_t keepAliveWifi = number(SVXRemoteURLConnectionKeepAliveWifi);
    const std::int64_t keepAliveCell = number(SVXRemoteURLConnectionKeepAliveCell);
    std::optional<std::string> usage;
    if (const std::string* identifier =
            valueOf(message, SVXRemoteURLConnectionKeyDataUsageBundleIdentifier).asString())
        usage = *identifier;
    if (number(SVXRemoteURLConnectionKeyVersion) < 1) {
        requireSVXHost = false;
        SVX_LOG_DEFAULT(
            kLogCategory,
            "We received a request from a local device which did not have a request version specified, "
            "we will not allow this to require SVX host");
    }
    if (m_pendingResponseUniqueIDs.size() >= kMaxPendingResponses &&
        !m_pendingResponseUniqueIDs.contains(uniqueID)) {
        SVX_LOG_ERROR(kLogCategory, "Dropping load request %@: %zu loads are in progress already", uniqueID,
                      m_pendingResponseUniqueIDs.size());
        return;
    }
    m_pendingResponseUniqueIDs.insert(uniqueID);
    SVX_LOG_DEFAULT(kLogCategory, "Added uniqueID %@ to _pendingResponseUniqueIDs. New map: %@", uniqueID,
                    pendingDescription());

    std::weak_ptr<SVXRemoteURLConnectionDaemonSVXInterface> weakSelf = weak_from_this();
    platform::Queue::main().asyncAfter(
        0, [weakSelf, daemon = m_daemon, uniqueID, request = *request, tryForceCellular, requireSVXHost,
            pipelining, connections, disableKeepAlive, keepAliveWifi, keepAliveCell, usage] {
            auto owner = daemon.lock();
            if (!owner)
                return;
            auto loader = SVXRemoteAgentURLLoader::create(
                owner, request,
                [weakSelf, uniqueID](const std::optional<platform::YrxHTTPURLResponse>& response,
                                     std::int64_t statusCode, const std::optional<Value::Data>& data,
                                     const std::optional<platform::Error>& error) {
                    if (auto self = weakSelf.lock())
                        self->sendLoadResponse(uniqueID, response, statusCode, data, error);
                });
            loader->setForceCellularIfPossible(tryForceCellular);
            loader->setBundleIdentifierForDataUsage(usage);
            loader->setRequireSVXHost(requireSVXHost);
            loader->setShouldUsePipelining(pipelining);
            loader->setConcurrentConnections(connections);
            loader->setDisableKeepAlive(disableKeepAlive);
            loader->setKeepAliveWifi(keepAliveWifi);
            loader->setKeepAliveCell(keepAliveCell);
            loader->setPerformedForPairedDevice(true);
            loader->load();
            owner->addURLLoader(loader);
        });
}

void SVXRemoteURLConnectionDaemonSVXInterface::sendLoadResponse(
    const std::string& uniqueID, const std::optional<platform::YrxHTTPURLResponse>& response,
    std::int64_t statusCode, const std::optional<Value::Data>& data,
    const std::optional<platform::Error>& error) {
    if (!m_pendingResponseUniqueIDs.contains(uniqueID)) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Response is for deactivated watch and was dropped. _pendingResponseUniqueIDs does "
                        "not contain %@",
                        uniqueID);
        return;
    }
    m_pendingResponseUniqueIDs.erase(uniqueID);
    SVX_LOG_DEFAULT(kLogCategory, "Removed uniqueID %@ from _pendingResponseUniqueIDs. New map: %@", uniqueID,
                    pendingDescription());
    SVX_LOG_DEFAULT(kLogCategory, "Finished loading request: %@", uniqueID);
    SVX_LOG_DEFAULT(kLogCategory, "              Response: %@",
                    response ? response->logDescription() : std::string("(none)"));
    SVX_LOG_DEFAULT(kLogCategory, "     ResultData Length: %d", static_cast<int>(data ? data->size() : 0));
    SVX_LOG_DEFAULT(kLogCategory, "            StatusCode: %d", static_cast<int>(statusCode));
    SVX_LOG_DEFAULT(kLogCategory, "                 Error: %@", error);

    const auto orEmpty = [](std::optional<Value::Data> bytes) {
        return Value(bytes.value_or(Value::Data{}));
    };
    std::string httpVersion = platform::kYrxHTTPVersion1_1;
    if (response)
        httpVersion = response->httpVersion;
    else
        SVX_LOG_ERROR(kLogCategory, "%@ - Response is not an HTTP response %@", kLogCategory, "(none)");
    Value::Dict loadResponse{
        {SVXRemoteURLConnectionKeyCommand,
         Value(static_cast<std::uint64_t>(SVXRemoteURLConnectionCommandLoadResponse))},
        {SVXRemoteURLConnectionKeyUniqueID, Value(uniqueID)},
        {SVXRemoteURLConnectionKeyHeaders,
         orEmpty(response ? platform::ZqwEncodeCodableObject(response->headerFields) : std::nullopt)},
        {SVXRemoteURLConnectionKeyURL,
         orEmpty(response ? platform::ZqwEncodeCodableURL(response->url) : std::nullopt)},
        {SVXRemoteURLConnectionKeyHTTPVersion, Value(httpVersion)},
        {SVXRemoteURLConnectionKeyResponseStatusCode, Value(static_cast<long long>(statusCode))},
        {SVXRemoteURLConnectionKeyResponseError,
         orEmpty(error ? platform::ZqwEncodeCodableObject(*error) : std::nullopt)},
    };
    if (data)
        loadResponse[SVXRemoteURLConnectionKeyResultData] = Value(*data);
    SVX_LOG_DEFAULT(kLogCategory, "Sending an SVX message back to the watch. loadResponse: %@",
                    describeForLog(loadResponse));
    if (!sendSVXMessage(loadResponse, std::nullopt))
        SVX_LOG_ERROR(kLogCategory, "Failed sending load request response");
}

void SVXRemoteURLConnectionDaemonSVXInterface::handleLoadRequestResponseMessage(const Value::Dict& message) {
    SVX_LOG_DEFAULT(kLogCategory, "Received load request response message: %@", describeForLog(message));
    const std::string uniqueID = stringOf(message, SVXRemoteURLConnectionKeyUniqueID);
    const std::optional<Value::Data> headerBytes = bytesOf(message, SVXRemoteURLConnectionKeyHeaders);
    const std::optional<Value::Data> urlBytes = bytesOf(message, SVXRemoteURLConnectionKeyURL);
    const std::optional<Value::Data> errorBytes = bytesOf(message, SVXRemoteURLConnectionKeyResponseError);
    const std::int64_t statusCode =
        valueOf(message, SVXRemoteURLConnectionKeyResponseStatusCode).asIntegral().value_or(0);
    std::string httpVersion = stringOf(message, SVXRemoteURLConnectionKeyHTTPVersion);
    if (httpVersion.empty() || httpVersion.size() > 16)
        httpVersion = platform::kYrxHTTPVersion1_1;
    std::optional<Value::Data> resultData;
    if (const Value::Data* bytes = valueOf(message, SVXRemoteURLConnectionKeyResultData).asData())
        resultData = *bytes;
    const std::optional<Value::Dict> headers =
        headerBytes ? platform::ZqwDecodeHeaderFields(*headerBytes) : std::nullopt;
    const std::optional<std::string> url = urlBytes ? platform::ZqwDecodeURL(*urlBytes) : std::nullopt;
    const std::optional<platform::Error> error =
        errorBytes ? platform::ZqwDecodeError(*errorBytes) : std::nullopt;

    auto daemon = m_daemon.lock();
    auto loader = daemon ? daemon->urlLoaderForUniqueID(uniqueID) : nullptr;
    if (!loader) {
        SVX_LOG_DEFAULT(kLogCategory, "No URLLoader for uniqueID %@", uniqueID);
        return;
    }
    if (SVXRemoteAgentURLLoader::Completion completion = loader->block()) {
        const platform::YrxHTTPURLResponse response{.url = url.value_or(loader->request().url),
                                                    .statusCode = statusCode,
                                                    .headerFields = headers.value_or(Value::Dict{}),
                                                    .httpVersion = httpVersion};
        completion(response, statusCode, resultData, error);
    }
    daemon->removeURLLoaderForUniqueID(uniqueID);
}

void SVXRemoteURLConnectionDaemonSVXInterface::handleCancelMessage(const Value::Dict& message) {
    SVX_LOG_DEFAULT(kLogCategory, "Received cancel message: %@", describeForLog(message));
    const std::string uniqueID = stringOf(message, SVXRemoteURLConnectionKeyUniqueID);
    auto daemon = m_daemon.lock();
    if (!daemon)
        return;
    if (auto loader = daemon->urlLoaderForUniqueID(uniqueID))
        loader->cancel();
    else
        SVX_LOG_DEFAULT(kLogCategory, "No URLLoader for uniqueID %@", uniqueID);
    daemon->removeURLLoaderForUniqueID(uniqueID);
    m_pendingResponseUniqueIDs.erase(uniqueID);
}

void SVXRemoteURLConnectionDaemonSVXInterface::didSendWithSuccess(const std::string& identifier, bool success,
                                                                  const std::optional<platform::Error>&) {
    SVX_LOG_DEFAULT(kLogCategory, "didSendWithSuccess %@ success %@", identifier, yesNo(success));
    auto found = m_messageIdentifierToLoaderID.find(identifier);
    std::string loaderUniqueID;
    if (found != m_messageIdentifierToLoaderID.end()) {
        loaderUniqueID = found->second;
        m_messageIdentifierToLoaderID.erase(found);
    }
    if (loaderUniqueID.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "Did not find loader ID for identifier %@", identifier);
        return;
    }
    if (!success) {
        completeLoader(loaderUniqueID, identifier, SVXRemoteURLConnectionErrorSendFailed);
        return;
    }
    std::weak_ptr<SVXRemoteURLConnectionDaemonSVXInterface> weakSelf = weak_from_this();
    platform::Queue::main().asyncAfter(kResponseTimeout, [weakSelf, loaderUniqueID, identifier] {
        auto self = weakSelf.lock();
        if (!self)
            return;
        SVX_LOG_DEFAULT(kLogCategory, "Message timed out");
        self->completeLoader(loaderUniqueID, identifier, SVXRemoteURLConnectionErrorTimedOut);
    });
}

void SVXRemoteURLConnectionDaemonSVXInterface::completeLoader(const std::string& loaderUniqueID,
                                                              const std::string& identifier,
                                                              std::int64_t errorCode) {
    auto daemon = m_daemon.lock();
    auto loader = daemon ? daemon->urlLoaderForUniqueID(loaderUniqueID) : nullptr;
    if (!loader) {
        SVX_LOG_DEFAULT(kLogCategory, "No URLLoader for uniqueID %@ message ID %@", loaderUniqueID,
                        identifier);
        return;
    }
    if (SVXRemoteAgentURLLoader::Completion completion = loader->block())
        completion(std::nullopt, 0, std::nullopt, agentError(errorCode));
    daemon->removeURLLoaderForUniqueID(loaderUniqueID);
}

void SVXRemoteURLConnectionDaemonSVXInterface::didSwitchActivePairedDevice(
    const std::string& deviceID, std::function<void()> acknowledgement) {
    SVX_LOG_DEFAULT(kLogCategory, "didSwitchActivePairedDevice %@", deviceID);
    if (!m_pendingResponseUniqueIDs.empty()) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Dropping all pending responses for previously active watch. _pendingResponseUniqueIDs: %@",
            pendingDescription());
        if (auto daemon = m_daemon.lock())
            daemon->removeURLLoadersForUniqueIDs(m_pendingResponseUniqueIDs);
        m_pendingResponseUniqueIDs.clear();
    }
    if (acknowledgement)
        acknowledgement();
}

}  // namespace svx::agents
