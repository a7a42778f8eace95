#include "agents/credentials/credentials_daemon_svx_interface.h"

#include <algorithm>

#include "agents/credentials/remote_credential_keys.h"
#include "platform/dictionary_encoding.h"
#include "platform/format.h"
#include "platform/guid.h"
#include "platform/gzip.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx::agents {

namespace {

using platform::Value;

constexpr const char* kLogCategory = "SVXCredentialsDaemonSVXInterface";
constexpr const char* kWatchPairingCategory = "WatchPairing";
constexpr const char* kAccountSyncCategory = "AccountSync";
constexpr std::int64_t kUrgentPriority = 300;
// The most a message of the twin may inflate to: its maps are small.
constexpr std::size_t kMaxMessageSize = 4 * 1024 * 1024;
constexpr const char* kPhoneNumberService = "com.orvale.private.zelkin.pavrolin";
constexpr const char* SVXServiceNameQuillo = "com.orvale.private.zelkin.sms";
constexpr const char* kDeviceInfoQueueOneIdentifier = "SVXRemoteCredentialCommandRequestDeviceInfo";

// Device properties of the paired-device manager.
constexpr const char* SVXDevicePropertyIdentifier = "SVXDevicePropertyIdentifier";
constexpr const char* SVXDevicePropertyEncryptionKey = "SVXDevicePropertyEncryptionKey";
constexpr const char* SVXDevicePropertyEncryptionClassAKey = "SVXDevicePropertyEncryptionClassAKey";
constexpr const char* SVXDevicePropertyEncryptionClassCKey = "SVXDevicePropertyEncryptionClassCKey";
constexpr const char* SVXDevicePropertyPrivateDeviceData = "SVXDevicePropertyPrivateDeviceData";
constexpr const char* SVXDevicePropertyName = "SVXDevicePropertyName";
constexpr const char* SVXDevicePropertyHardwareVersion = "SVXDevicePropertyHardwareVersion";

// Response key -> device property, in the order the map is built.
constexpr std::pair<const char*, const char*> kDeviceInfoKeys[] = {
    {SVXRemoteCredentialKeyIdentifier, SVXDevicePropertyIdentifier},
    {SVXRemoteCredentialKeyEncryptionKey, SVXDevicePropertyEncryptionKey},
    {SVXRemoteCredentialKeyEncryptionClassAKey, SVXDevicePropertyEncryptionClassAKey},
    {SVXRemoteCredentialKeyEncryptionClassCKey, SVXDevicePropertyEncryptionClassCKey},
    {SVXRemoteCredentialKeyPrivateDeviceData, SVXDevicePropertyPrivateDeviceData},
    {SVXRemoteCredentialKeyDeviceName, SVXDevicePropertyName},
    {SVXRemoteCredentialKeyHardwareVersion, SVXDevicePropertyHardwareVersion},
};

const char* commandName(std::uint64_t command) {
    switch (command) {
        case 1:
            return "SVXRemoteCredentialCommandFetchPassword";
        case 3:
            return "SVXRemoteCredentialCommandFetchAuthToken";
        case 5:
            return "SVXRemoteCredentialCommandRequestPassword";
        case 7:
            return "SVXRemoteCredentialCommandRequestAuthToken";
        case 9:
            return "SVXRemoteCredentialCommandFetchQVS";
        case 11:
            return "SVXRemoteCredentialCommandRequestDeviceInfo";
        case 13:
            return "SVXRemoteCredentialCommandRequestIDStatus";
        case 15:
            return "SVXRemoteCredentialCommandAccountSyncMessage";
        case 17:
            return "SVXRemoteCredentialCommandFetchRA";
        default:
            return "";
    }
}

const std::string* textOf(const Value::Dict& map, const char* key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second.asString();
}

void copyIf(const Value::Dict& from, const char* fromKey, Value::Dict& to, const char* toKey,
            bool (*accepts)(const Value&)) {
    auto it = from.find(fromKey);
    if (it != from.end() && accepts(it->second))
        to[toKey] = it->second;
}
bool isText(const Value& value) {
    return value.asString() != nullptr;
}
bool isFlag(const Value& value) {
    return value.asBool().has_value() || value.isNumber();
}
bool isArray(const Value& value) {
    return value.asArray() != nullptr;
}
bool isMap(const Value& value) {
    return value.asDict() != nullptr;
}
bool isAny(const Value& value) {
    return !value.isNull();
}

bool flagOf(const Value::Dict& map, const char* key) {
    auto it = map.find(key);
    if (it == map.end())
        return false;
    if (auto flag = it->second.asBool())
        return *flag;
    if (auto number = it->second.asReal())
        return *number != 0;
    return false;
}

std::optional<std::uint64_t> commandOf(const Value::Dict& map) {
    auto it = map.find(SVXRemoteCredentialKeyCommand);
    if (it == map.end() || it->second.asBool())
        return std::nullopt;
    return it->second.asUInt();
}

std::string uniqueIDOf(const Value::Dict& map) {
    const std::string* id = textOf(map, SVXRemoteCredentialKeyUniqueID);
    return id ? *id : std::string();
}

// A password or token response (2, 4, 6, 8): the request ID and the values that are there.
Value::Dict credentialResponse(std::uint64_t command, const std::string& uniqueID,
                               const std::string& requestID, const std::optional<std::string>& user,
                               const std::optional<std::string>& service,
                               const std::optional<std::string>& serviceID,
                               const std::optional<std::string>& selfID,
                               const std::optional<std::string>& secret) {
    Value::Dict response{{SVXRemoteCredentialKeyCommand, Value(static_cast<unsigned long long>(command))},
                         {SVXRemoteCredentialKeyUniqueID, Value(uniqueID)},
                         {SVXRemoteCredentialKeyRequestID, Value(requestID)}};
    auto put = [&](const char* key, const std::optional<std::string>& value) {
        if (value)
            response[key] = Value(*value);
    };
    put(SVXRemoteCredentialKeyUserName, user);
    put(SVXRemoteCredentialKeyService, service);
    put(SVXRemoteCredentialKeyOutServiceID, serviceID);
    put(SVXRemoteCredentialKeyOutSelfID, selfID);
    put(SVXRemoteCredentialKeyPasswordOrToken, secret);
    return response;
}

// The names of a map's keys, for the line that shows a client's request.
std::string keyNames(const Value::Dict& map) {
    std::string names;
    for (const auto& [key, value] : map) {
        if (!names.empty())
            names += ", ";
        names += key;
    }
    return names;
}

}  // namespace

double SVXCredentialsDaemonSVXInterface::SVXMaxMessageTimeoutSeconds() {
    return SVXMaxMessageTimeout;
}

std::shared_ptr<SVXCredentialsDaemonSVXInterface> SVXCredentialsDaemonSVXInterface::create(
    std::shared_ptr<SVXAgentMessagingService> service, SVXCredentialsServing serving) {
    std::shared_ptr<SVXCredentialsDaemonSVXInterface> interface(
        new SVXCredentialsDaemonSVXInterface(std::move(service), std::move(serving)));
    if (interface->m_service)
        interface->m_service->setDelegate(interface);
    return interface;
}

SVXCredentialsDaemonSVXInterface::SVXCredentialsDaemonSVXInterface(
    std::shared_ptr<SVXAgentMessagingService> service, SVXCredentialsServing serving)
    : m_service(std::move(service)),
      m_serving(std::move(serving)),
      m_accountSync({
          // Requests and responses of the account sync take the store-or-send step like any other.
          .sendToPairedDevice =
              [this](const Value::Dict& message) {
                  if (storeSVXMessageForLaterDeliveryIfNecessary(message, SVXMaxMessageTimeout, std::nullopt,
                                                                 std::nullopt, {}, false))
                      return true;
                  return sendSVXMessage(message, SVXMaxMessageTimeout, std::nullopt, std::nullopt, false);
              },
          .incomingAccountSyncMessage =
              [this](const Value::Dict& payload) {
                  if (m_serving.incomingAccountSyncMessage)
                      m_serving.incomingAccountSyncMessage(payload);
              },
      }) {}

SVXCredentialsDaemonSVXInterface::~SVXCredentialsDaemonSVXInterface() = default;

std::optional<Value::Data> SVXCredentialsDaemonSVXInterface::encodeMessage(const Value::Dict& message) {
    auto encoded = platform::ZqwEncodeDictionary(message);
    if (!encoded)
        return std::nullopt;
    return platform::VroCopyGzippedData(*encoded);
}

std::optional<Value::Dict> SVXCredentialsDaemonSVXInterface::decodeMessage(
    std::span<const std::uint8_t> bytes) {
    const bool gzipped = bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b;
    if (!gzipped)
        return platform::ZqwDecodeDictionary(bytes);
    auto inflated = platform::VroCopyGunzippedData(Value::Data(bytes.begin(), bytes.end()), kMaxMessageSize);
    if (!inflated)
        return std::nullopt;
    return platform::ZqwDecodeDictionary(*inflated);
}

std::string SVXCredentialsDaemonSVXInterface::describeForLog(const Value::Dict& message) {
    const auto command = commandOf(message);
    return platform::format("<command %llu uniqueID %@>",
                            static_cast<unsigned long long>(command.value_or(0)), uniqueIDOf(message));
}

// ----- client requests -----------------------------------------------------------------------

void SVXCredentialsDaemonSVXInterface::forwardIPCRequestToSVX(const Value::Dict& request,
                                                              Completion completion) {
    auto found = request.find("command");
    const std::optional<std::int64_t> command =
        found == request.end() || found->second.asBool() ? std::nullopt : found->second.asInt();
    const std::int64_t number = command.value_or(0);
    if (number < 1 || number > 17 || number % 2 == 0) {
        SVX_LOG_DEFAULT(kLogCategory, "Could forward command %d to SVX", static_cast<int>(number));
        // Answered without keys, so that the client does not wait for nothing.
        if (completion)
            completion(0, std::nullopt, false);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Forwarding client request %d with keys %s", static_cast<int>(number),
                    keyNames(request));
    Value::Dict message;
    auto copy = [&](const char* clientKey, const char* key, bool (*accepts)(const Value&)) {
        copyIf(request, clientKey, message, key, accepts);
    };
    switch (number) {
        case 5:
            copy("shouldRememberPassword", SVXRemoteCredentialKeyShouldRememberPassword, isFlag);
            [[fallthrough]];
        case 7:
            copy("badPassword", SVXRemoteCredentialKeyBadPassword, isFlag);
            copy("showForgotPassword", SVXRemoteCredentialKeyShowForgotPassword, isFlag);
            [[fallthrough]];
        case 1:
        case 3:
            copy("username", SVXRemoteCredentialKeyUserName, isText);
            copy("service", SVXRemoteCredentialKeyService, isText);
            break;
        case 13:
            copy("IDs", SVXRemoteCredentialKeyIDs, isArray);
            copy("service", SVXRemoteCredentialKeyService, isText);
            copy("lightQuery", SVXRemoteCredentialKeyLightQuery, isFlag);
            copy("allowQuery", SVXRemoteCredentialKeyAllowQuery, isFlag);
            break;
        case 17:
            copy("serviceTypes", SVXRemoteCredentialKeyServiceTypes, isArray);
            break;
        default:
            break;
    }
    if (number == 15) {
        auto sync = request.find("message");
        const Value* payload = sync == request.end() ? nullptr : &sync->second;
        const std::string uniqueID = platform::stringGUID();
        SVX_LOG_DEFAULT(kAccountSyncCategory, "Sending account sync message to paired device");
        m_accountSync.sendAccountSyncMessage(
            payload && payload->asDict() ? *payload->asDict() : Value::Dict{}, uniqueID,
            [completion](bool success) {
                if (!completion)
                    return;
                if (success)
                    completion(16, Value::Dict{{SVXRemoteCredentialKeySuccess, Value(true)}}, true);
                else
                    completion(0, std::nullopt, false);
            });
        return;
    }
    sendRequest(static_cast<std::uint64_t>(number), std::move(message), std::move(completion));
}

void SVXCredentialsDaemonSVXInterface::sendRequest(std::uint64_t command, Value::Dict message,
                                                   Completion completion) {
    const std::string uniqueID = platform::stringGUID();
    message[SVXRemoteCredentialKeyCommand] = Value(static_cast<unsigned long long>(command));
    message[SVXRemoteCredentialKeyUniqueID] = Value(uniqueID);
    if (!uniqueID.empty() && (completion || command == 13))
        addMessageInfo(uniqueID, commandName(command), completion);

    std::weak_ptr<SVXCredentialsDaemonSVXInterface> weak = weak_from_this();
    auto fail = [weak, uniqueID, completion, command] {
        if (command == 11)
            SVX_LOG_ERROR(kWatchPairingCategory, "%s Could not send remote credentials request",
                          "_sendSVXLocalDeviceInfoRequestToSVX:withCompletionBlock:");
        // Answered: the record has done its work.
        if (auto self = weak.lock())
            self->takeBlockForMessageIdentifier(uniqueID);
        if (completion)
            completion(0, std::nullopt, false);
    };
    const bool isPairing = command == 11;
    const std::optional<std::string> queueOne =
        command == 11 ? std::optional<std::string>(kDeviceInfoQueueOneIdentifier) : std::nullopt;
    if (command == 11) {
        SVX_LOG_DEFAULT(kLogCategory, "About to send device info request to SVX");
        SVX_LOG_DEFAULT(kWatchPairingCategory, "Requesting remote device info");
    } else if (command == 13) {
        SVX_LOG_DEFAULT(kLogCategory, "About to ID Query request to SVX");
    }
    if (storeSVXMessageForLaterDeliveryIfNecessary(message, SVXMaxMessageTimeout, queueOne, std::nullopt,
                                                   fail, isPairing))
        return;
    const bool sent = command == 13
                          ? sendSVXMessage(message, kIDQueryTimeout, std::nullopt, uniqueID, false)
                          : sendSVXMessage(message, SVXMaxMessageTimeout, queueOne, std::nullopt, isPairing);
    if (!sent)
        fail();
}

bool SVXCredentialsDaemonSVXInterface::storeSVXMessageForLaterDeliveryIfNecessary(
    const Value::Dict& message, double timeout, const std::optional<std::string>& queueOneIdentifier,
    const std::optional<std::string>& forcedIdentifier, std::function<void()> completionBlock,
    bool isPairing) {
    if (m_service && m_service->hasAccounts())
        return false;
    m_queued.push_back({.isPairing = isPairing,
                        .request = message,
                        .timeout = timeout,
                        .queueOneIdentifier = queueOneIdentifier,
                        .forceIdentifier = forcedIdentifier,
                        .completionBlock = std::move(completionBlock)});
    SVX_LOG_DEFAULT(kLogCategory, "Queued message %@ until the service has an account",
                    describeForLog(message));
    return true;
}

bool SVXCredentialsDaemonSVXInterface::sendSVXMessage(const Value::Dict& message, double timeout,
                                                      const std::optional<std::string>& queueOneIdentifier,
                                                      const std::optional<std::string>& forcedIdentifier,
                                                      bool isPairing) {
    std::string destination;
    if (isPairing) {
        destination = SVXDefaultPairedDevice;
    } else if (m_service) {
        for (const SVXAgentDevice& device : m_service->devices()) {
            if (!device.isActive)
                continue;
            destination = device.identifiers.empty() ? device.uniqueID : device.identifiers.front();
            break;
        }
    }
    if (destination.empty() || !m_service) {
        SVX_LOG_DEFAULT(kWatchPairingCategory, "Couldn't find active device to send message");
        return false;
    }
    auto bytes = encodeMessage(message);
    std::optional<std::string> identifier;
    if (bytes) {
        Value::Dict options{{SVXSendMessageOptionTimeoutKey, Value(timeout)},
                            {SVXSendMessageOptionEnforceRemoteTimeoutsKey, Value(false)}};
        if (forcedIdentifier)
            options[SVXSendMessageOptionUUIDKey] = Value(*forcedIdentifier);
        if (queueOneIdentifier)
            options[SVXSendMessageOptionQueueOneIdentifierKey] = Value(*queueOneIdentifier);
        identifier = m_service->sendData(*bytes, {destination}, kUrgentPriority, options);
    }
    // The message's command and unique ID stand for it: its values may be secrets.
    const std::string shownIdentifier = identifier.value_or("(null)");
    const char* error = identifier ? "(null)" : "not sent";
    if (isPairing)
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Sending pairing message to local account (identifier %@)  (error %@)  (messageDict %@) "
            "success: %@",
            shownIdentifier, error, describeForLog(message), identifier ? "YES" : "NO");
    else
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Sending message to local account (identifier %@)  (error %@)  (messageDict %@) success: %@",
            shownIdentifier, error, describeForLog(message), identifier ? "YES" : "NO");
    return identifier.has_value();
}

void SVXCredentialsDaemonSVXInterface::respond(const Value::Dict& response, bool isPairing) {
    if (storeSVXMessageForLaterDeliveryIfNecessary(response, SVXMaxMessageTimeout, std::nullopt, std::nullopt,
                                                   {}, isPairing))
        return;
    sendSVXMessage(response, SVXMaxMessageTimeout, std::nullopt, std::nullopt, isPairing);
}

void SVXCredentialsDaemonSVXInterface::addMessageInfo(const std::string& identifier,
                                                      const std::string& description, Completion block) {
    if (!block)
        SVX_LOG_ERROR(kLogCategory, "Warning, missing %@ in %@", "block", "SVXCredentialsDaemonSVXInterface");
    if (description.empty())
        SVX_LOG_ERROR(kLogCategory, "Warning, missing %@ in %@", "description",
                      "SVXCredentialsDaemonSVXInterface");
    m_pending.push_back({identifier, std::move(block), description});
}

SVXCredentialsDaemonSVXInterface::Completion SVXCredentialsDaemonSVXInterface::takeBlockForMessageIdentifier(
    const std::string& identifier) {
    auto it = std::find_if(m_pending.begin(), m_pending.end(),
                           [&](const Pending& pending) { return pending.identifier == identifier; });
    if (it == m_pending.end())
        return {};
    Completion block = std::move(it->block);
    m_pending.erase(it);
    return block;
}

Value::Dict SVXCredentialsDaemonSVXInterface::replyForResponse(std::uint64_t command,
                                                               const std::optional<Value::Dict>& response,
                                                               bool success) {
    Value::Dict reply;
    if (!success || !response)
        return reply;
    auto take = [&](const char* replyKey, const char* key, bool (*accepts)(const Value&)) {
        copyIf(*response, key, reply, replyKey, accepts);
    };
    switch (command) {
        case 6:
        case 8:
            take("requestID", SVXRemoteCredentialKeyRequestID, isText);
            take("wasCancelled", SVXRemoteCredentialKeyWasCancelled, isFlag);
            take("wasSavedInVelkor", SVXRemoteCredentialKeyWasSavedInVelkor, isFlag);
            take("forgotPasswordClicked", SVXRemoteCredentialKeyForgotPasswordClicked, isFlag);
            [[fallthrough]];
        case 2:
        case 4:
            take("username", SVXRemoteCredentialKeyUserName, isText);
            take("serviceIdentifier", SVXRemoteCredentialKeyService, isText);
            take("outServiceID", SVXRemoteCredentialKeyOutServiceID, isText);
            take("outSelfID", SVXRemoteCredentialKeyOutSelfID, isText);
            take("passwordOrToken", SVXRemoteCredentialKeyPasswordOrToken, isText);
            break;
        case 10:
            take("quillo-account-info", SVXRemoteCredentialKeyQuilloAccountInfo, isArray);
            break;
        case 14:
            take("idStatusUpdates", SVXRemoteCredentialKeyIdStatusUpdates, isMap);
            take("fromURI", SVXRemoteCredentialKeyFromURI, isText);
            [[fallthrough]];
        case 12:
        case 16:
            take("success", SVXRemoteCredentialKeySuccess, isFlag);
            break;
        case 18:
            take("accountMap", SVXRemoteCredentialKeyAccountMap, isMap);
            break;
        default:
            break;
    }
    return reply;
}

// ----- the messaging service's reports -------------------------------------------------------

void SVXCredentialsDaemonSVXInterface::incomingData(const Value::Data& data, const std::string& fromID,
                                                    const Value::Dict& context) {
    SVX_LOG_DEFAULT(kLogCategory, "incomingData on service %@, account %@ data %@ fromID %@ context %@",
                    m_service ? m_service->serviceName() : std::string(), std::string("(null)"),
                    platform::format("<%zu bytes>", data.size()), fromID, Value(context.size()));
    if (!m_service || !m_service->isTrustedSender(fromID)) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Ignoring a message from %@: neither the default paired device nor active", fromID);
        return;
    }
    auto message = decodeMessage(data);
    if (!message) {
        SVX_LOG_DEFAULT(kLogCategory, "Undecodable incoming SVX message of %zu bytes, ignoring...",
                        data.size());
        return;
    }
    dispatch(*message);
}

void SVXCredentialsDaemonSVXInterface::dispatch(const Value::Dict& message) {
    const std::uint64_t command = commandOf(message).value_or(0);
    switch (command) {
        case 1:
        case 3:
            handleFetchMessage(message, command);
            return;
        case 5:
        case 7:
            handleRequestMessage(message, command);
            return;
        case 9:
            handleFetchVistroAndQuilloInfoMessage(message);
            return;
        case 11:
            handleSendSVXLocalDeviceInfoRequest(message);
            return;
        case 12:
            handleSendSVXLocalDeviceInfoResponse(message);
            return;
        case 13:
            handleSendSVXIDLocalIDQuery(message);
            return;
        case 15:
        case 16:
            m_accountSync.incomingMessage(message);
            return;
        case 17:
            handleFetchRAMessage(message);
            return;
        case 2:
        case 4:
        case 6:
        case 8:
        case 10:
        case 18:
            handleResponse(message, command, true);
            return;
        case 14:
            handleResponse(message, command, false);
            return;
        default:
            SVX_LOG_DEFAULT(kLogCategory, "Unknown incoming SVX message with command %d, ignoring...",
                            static_cast<int>(std::min<std::uint64_t>(command, 0x7fffffff)));
            return;
    }
}

void SVXCredentialsDaemonSVXInterface::didSendWithSuccess(const std::string& identifier, bool success,
                                                          const std::optional<platform::Error>&) {
    SVX_LOG_DEFAULT(kLogCategory, "Sent message with identifier %@ success %@", identifier,
                    success ? "YES" : "NO");
    Value::Array waiting;
    for (const auto& pending : m_pending)
        waiting.push_back(Value(pending.identifier + " " + pending.description));
    SVX_LOG_DEFAULT(kWatchPairingCategory,
                    "Sent message with identifier %@ success %@. Messages still in the queue: %@", identifier,
                    success ? "YES" : "NO", Value(waiting));
    if (success)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Failed to send SVX message");
    // Only a request sent under its unique ID (the ID status query) can be found this way.
    if (Completion block = takeBlockForMessageIdentifier(identifier)) {
        SVX_LOG_DEFAULT(kLogCategory, "Found original completion block for this message");
        block(0, std::nullopt, false);
    }
}

void SVXCredentialsDaemonSVXInterface::didSwitchActivePairedDevice(const std::string&,
                                                                   std::function<void()> acknowledgement) {
    m_queued.clear();
    if (acknowledgement)
        acknowledgement();
}

void SVXCredentialsDaemonSVXInterface::activeAccountsChanged(bool hasAccounts) {
    std::vector<QueuedMessage> queued = std::move(m_queued);
    m_queued.clear();
    if (!hasAccounts)
        return;
    for (auto& record : queued) {
        if (!sendSVXMessage(record.request, record.timeout, record.queueOneIdentifier, record.forceIdentifier,
                            record.isPairing) &&
            record.completionBlock)
            record.completionBlock();
    }
}

// ----- serving the twin's requests -----------------------------------------------------------

void SVXCredentialsDaemonSVXInterface::handleFetchMessage(const Value::Dict& message, std::uint64_t command) {
    if (command == 1)
        SVX_LOG_DEFAULT(kLogCategory, "Received fetch password message: %@", describeForLog(message));
    else
        SVX_LOG_DEFAULT(kLogCategory, "Received fetch auth token message: %@", describeForLog(message));
    const std::string uniqueID = uniqueIDOf(message);
    const std::string* username = textOf(message, SVXRemoteCredentialKeyUserName);
    const std::string* service = textOf(message, SVXRemoteCredentialKeyService);
    platform::PasswordManager& manager =
        m_serving.passwordManager ? *m_serving.passwordManager : platform::PasswordManager::shared();
    std::weak_ptr<SVXCredentialsDaemonSVXInterface> weak = weak_from_this();
    // The password manager here names none of its requests: each one asked gets an ID of its own,
    // which the requesting client may keep to tell its requests apart.
    const std::string requestID = platform::stringGUID();
    auto answer = [weak, uniqueID, requestID, command](
                      const std::optional<std::string>& user, const std::optional<std::string>& svc,
                      const std::optional<std::string>& serviceID, const std::optional<std::string>& selfID,
                      const std::optional<std::string>& secret) {
        auto self = weak.lock();
        if (!self)
            return;
        self->respond(
            credentialResponse(command + 1, uniqueID, requestID, user, svc, serviceID, selfID, secret));
    };
    const std::string user = username ? *username : std::string();
    const std::string svc = service ? *service : std::string();
    if (command == 1) {
        manager.fetchPasswordForUsername(
            user, svc, [answer](const platform::PasswordManager::PasswordReply& reply) {
                answer(reply.username, reply.service, std::nullopt, std::nullopt, reply.password);
            });
    } else {
        manager.fetchAuthTokenForUsername(
            user, svc, std::nullopt, [answer](const platform::PasswordManager::TokenReply& reply) {
                answer(reply.username, reply.service, reply.profileID, reply.selfHandle, reply.authToken);
            });
    }
}

void SVXCredentialsDaemonSVXInterface::handleRequestMessage(const Value::Dict& message,
                                                            std::uint64_t command) {
    if (command == 5)
        SVX_LOG_DEFAULT(kLogCategory, "Received request password message: %@", describeForLog(message));
    else
        SVX_LOG_DEFAULT(kLogCategory, "Received request auth token message: %@", describeForLog(message));
    const std::string uniqueID = uniqueIDOf(message);
    const std::string* username = textOf(message, SVXRemoteCredentialKeyUserName);
    const std::string* service = textOf(message, SVXRemoteCredentialKeyService);
    platform::PasswordManager& manager =
        m_serving.passwordManager ? *m_serving.passwordManager : platform::PasswordManager::shared();
    std::weak_ptr<SVXCredentialsDaemonSVXInterface> weak = weak_from_this();
    // The password manager here names none of its requests: each one asked gets an ID of its own,
    // which the requesting client may keep to tell its requests apart.
    const std::string requestID = platform::stringGUID();
    auto answer = [weak, uniqueID, requestID, command](
                      const std::optional<std::string>& user, const std::optional<std::string>& svc,
                      const std::optional<std::string>& serviceID, const std::optional<std::string>& selfID,
                      const std::optional<std::string>& secret, bool cancelled) {
        auto self = weak.lock();
        if (!self)
            return;
        Value::Dict response =
            credentialResponse(command + 1, uniqueID, requestID, user, svc, serviceID, selfID, secret);
        response[SVXRemoteCredentialKeyWasCancelled] = Value(cancelled);
        // This device keeps nothing it was given, and has no forgot-password link to click.
        response[SVXRemoteCredentialKeyWasSavedInVelkor] = Value(false);
        response[SVXRemoteCredentialKeyForgotPasswordClicked] = Value(false);
        self->respond(response);
    };
    const std::string user = username ? *username : std::string();
    const std::string svc = service ? *service : std::string();
    const bool badPassword = flagOf(message, SVXRemoteCredentialKeyBadPassword);
    const bool showForgotPassword = flagOf(message, SVXRemoteCredentialKeyShowForgotPassword);
    if (command == 5) {
        manager.requestPasswordForUsername(user, svc, badPassword, showForgotPassword,
                                           flagOf(message, SVXRemoteCredentialKeyShouldRememberPassword),
                                           [answer](const platform::PasswordManager::PasswordReply& reply) {
                                               answer(reply.username, reply.service, std::nullopt,
                                                      std::nullopt, reply.password, reply.cancelled);
                                           });
    } else {
        manager.requestAuthTokenForUsername(user, svc, badPassword, showForgotPassword,
                                            [answer](const platform::PasswordManager::TokenReply& reply) {
                                                answer(reply.username, reply.service, reply.profileID,
                                                       reply.selfHandle, reply.authToken, reply.cancelled);
                                            });
    }
}

void SVXCredentialsDaemonSVXInterface::handleFetchVistroAndQuilloInfoMessage(const Value::Dict& message) {
    SVX_LOG_DEFAULT(kLogCategory, "Received fetch Quillo info message: %@", describeForLog(message));
    SVX_LOG_DEFAULT(kLogCategory, "Fetching All Accounts that support AccountSync: %@",
                    std::string(SVXServiceNameQuillo));
    Value::Array infos;
    if (m_serving.enabledAccountInfos)
        for (auto& info : m_serving.enabledAccountInfos(SVXServiceNameQuillo, false))
            infos.push_back(Value(std::move(info)));
    SVX_LOG_DEFAULT(kLogCategory, "Sending Quillo account info %@",
                    platform::format("(%zu entries)", infos.size()));
    respond({{SVXRemoteCredentialKeyCommand, Value(10ULL)},
             {SVXRemoteCredentialKeyUniqueID, Value(uniqueIDOf(message))},
             {SVXRemoteCredentialKeyQuilloAccountInfo, Value(std::move(infos))}});
}

void SVXCredentialsDaemonSVXInterface::handleSendSVXLocalDeviceInfoRequest(const Value::Dict& message) {
    SVX_LOG_DEFAULT(kWatchPairingCategory, "Asked to provide my device info to remote device");
    if (!m_serving.localDeviceInfo)
        return;
    std::weak_ptr<SVXCredentialsDaemonSVXInterface> weak = weak_from_this();
    m_serving.localDeviceInfo([weak, uniqueID = uniqueIDOf(message)](const std::optional<Value::Dict>& info) {
        auto self = weak.lock();
        if (!self || !info)
            return;
        Value::Dict response{{SVXRemoteCredentialKeyCommand, Value(12ULL)},
                             {SVXRemoteCredentialKeyUniqueID, Value(uniqueID)},
                             {SVXRemoteCredentialKeySuccess, Value(true)}};
        for (const auto& [key, property] : kDeviceInfoKeys)
            copyIf(*info, property, response, key, isAny);
        SVX_LOG_DEFAULT(kWatchPairingCategory, "Sending my device info: %@", describeForLog(response));
        self->respond(response, true);
    });
}

void SVXCredentialsDaemonSVXInterface::handleSendSVXLocalDeviceInfoResponse(const Value::Dict& message) {
    SVX_LOG_DEFAULT(kWatchPairingCategory, "Received remote device info: %@", describeForLog(message));
    // Only the answer to this device's own pending request: anything else would let the twin set
    // this device's pairing keys at will.
    const std::string uniqueID = uniqueIDOf(message);
    auto it = std::find_if(m_pending.begin(), m_pending.end(), [&](const Pending& pending) {
        return !uniqueID.empty() && pending.identifier == uniqueID && pending.description == commandName(11);
    });
    if (it == m_pending.end()) {
        SVX_LOG_DEFAULT(kLogCategory, "No device info request waits for %@, ignoring response...", uniqueID);
        return;
    }
    Value::Dict properties;
    for (const auto& [key, property] : kDeviceInfoKeys) {
        auto value = message.find(key);
        if (value == message.end())
            break;
        properties[property] = value->second;
    }
    if (m_serving.setPairedDeviceInfo)
        m_serving.setPairedDeviceInfo(properties);
    handleResponse(message, 12, false);
}

void SVXCredentialsDaemonSVXInterface::handleSendSVXIDLocalIDQuery(const Value::Dict& message) {
    SVX_LOG_DEFAULT(kLogCategory, "Received IDs V2 Query Request message: %@", describeForLog(message));
    std::vector<std::string> ids;
    auto found = message.find(SVXRemoteCredentialKeyIDs);
    if (found != message.end() && found->second.asArray())
        for (const Value& id : *found->second.asArray())
            if (const std::string* text = id.asString())
                ids.push_back(*text);
    const std::string* service = textOf(message, SVXRemoteCredentialKeyService);
    SVX_LOG_DEFAULT(kLogCategory, "RUNNING REMOTE ID QUERY V2 WITH IDs: %@",
                    platform::format("(%zu IDs)", ids.size()));
    Value::Dict results =
        m_serving.refreshIDStatus
            ? m_serving.refreshIDStatus(ids, service ? *service : std::string(), kQueryListenerID)
            : Value::Dict{};
    SVX_LOG_DEFAULT(kLogCategory, "Remote ID Status V2 Query has completed with the following results: %@",
                    platform::format("(%zu entries)", results.size()));
    Value::Dict response{{SVXRemoteCredentialKeyCommand, Value(14ULL)},
                         {SVXRemoteCredentialKeyUniqueID, Value(uniqueIDOf(message))},
                         {SVXRemoteCredentialKeyIdStatusUpdates, Value(std::move(results))},
                         {SVXRemoteCredentialKeySuccess, Value(true)}};
    if (service)
        response[SVXRemoteCredentialKeyService] = Value(*service);
    respond(response);
    SVX_LOG_DEFAULT(kLogCategory, "Remote IDs Query V2 - Sending results over SVX");
}

void SVXCredentialsDaemonSVXInterface::handleFetchRAMessage(const Value::Dict& message) {
    SVX_LOG_DEFAULT(kLogCategory, "Received fetch Remote Accounts Message: %@", describeForLog(message));
    std::vector<std::string> services;
    auto found = message.find("serviceTypes");
    if (found != message.end() && found->second.asArray())
        for (const Value& name : *found->second.asArray())
            if (const std::string* text = name.asString())
                services.push_back(*text);
    SVX_LOG_DEFAULT(kLogCategory, "Fetching All Accounts Passed In: %@",
                    platform::format("(%zu services)", services.size()));
    Value::Dict accountMap;
    for (const auto& service : services) {
        Value::Array infos;
        if (m_serving.enabledAccountInfos)
            for (auto& info : m_serving.enabledAccountInfos(service, service == kPhoneNumberService))
                infos.push_back(Value(std::move(info)));
        accountMap[service] = Value(std::move(infos));
    }
    SVX_LOG_DEFAULT(kWatchPairingCategory,
                    "FetchRA - Sending my device AccountInfo For services requested: %@",
                    platform::format("(%zu services)", accountMap.size()));
    respond({{SVXRemoteCredentialKeyCommand, Value(18ULL)},
             {SVXRemoteCredentialKeyUniqueID, Value(uniqueIDOf(message))},
             {SVXRemoteCredentialKeyAccountMap, Value(std::move(accountMap))}});
}

void SVXCredentialsDaemonSVXInterface::handleResponse(const Value::Dict& message, std::uint64_t command,
                                                      bool needsUniqueID) {
    switch (command) {
        case 2:
            SVX_LOG_DEFAULT(kLogCategory, "Received fetch password response message: %@",
                            describeForLog(message));
            break;
        case 4:
            SVX_LOG_DEFAULT(kLogCategory, "Received fetch auth token response message: %@",
                            describeForLog(message));
            break;
        case 6:
            SVX_LOG_DEFAULT(kLogCategory, "Received request password response message: %@",
                            describeForLog(message));
            break;
        case 8:
            SVX_LOG_DEFAULT(kLogCategory, "Received request auth token response message: %@",
                            describeForLog(message));
            break;
        case 10:
            SVX_LOG_DEFAULT(kLogCategory, "Received fetch Vistro and Quillo info response message: %@",
                            describeForLog(message));
            break;
        case 14:
            SVX_LOG_DEFAULT(kLogCategory, "Received ID Query response message V2 : %@",
                            describeForLog(message));
            break;
        case 18:
            SVX_LOG_DEFAULT(kLogCategory, "Received fetch remote account response message: %@",
                            describeForLog(message));
            break;
        default:
            break;
    }
    const std::string uniqueID = uniqueIDOf(message);
    if (uniqueID.empty()) {
        if (needsUniqueID)
            SVX_LOG_DEFAULT(kLogCategory, "No unique ID in message, ignoring response...");
        return;
    }
    if (Completion block = takeBlockForMessageIdentifier(uniqueID))
        block(command, message, true);
}

}  // namespace svx::agents
