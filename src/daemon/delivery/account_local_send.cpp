#include "daemon/delivery/account_local_send.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/service.h"
#include "daemon/delivery/account_destinations.h"
#include "daemon/delivery/account_remote_send.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "platform/log.h"
#include "platform/message_conversions.h"
#include "platform/queue.h"
#include "platform/redaction.h"
#include "platform/text.h"

namespace svx::SVXDAccountSend {

namespace {

using platform::Value;

constexpr const char* kLogCategory = "Delivery";
// A resource transfer travels as this command; its bytes are the file's, not the payload's.
constexpr std::int64_t kSVXCommandResourceTransfer = 245;
// The metric's link type of a message that went through the push service.
constexpr std::uint64_t kSVXLinkTypePush = 4;
constexpr std::uint32_t kAdHocTypeLocal = 2;
constexpr std::uint32_t kAdHocTypeNoFallback = 5;

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

bool containsIgnoringCase(std::string_view text, std::string_view part) {
    return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

bool lessIgnoringCase(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

// The pending device IDs as a line logged for every message shows them.
Value setValue(const std::set<std::string>& ids) {
    Value::Array out;
    for (const auto& id : ids)
        out.emplace_back(id);
    return platform::namesForLog(Value(std::move(out)));
}

// The message's UUID in its text form; its local-link ID when it has no UUID yet.
std::string messageIDText(const SVXSendParameters& parameters) {
    if (parameters.messageUUID && parameters.messageUUID->size() == 16) {
        platform::UUID::Bytes bytes{};
        std::copy(parameters.messageUUID->begin(), parameters.messageUUID->end(), bytes.begin());
        return platform::UUID(bytes).string();
    }
    return parameters.identifier.value_or("(null)");
}

// What differs between the twins; the routine below is the one both run.
struct LocalSendInputs {
    std::string topic;
    std::uint32_t dataProtectionClass = 0;
    std::string serviceIdentifier;
    std::string accountDescription;
    std::uint32_t minCompatibilityVersion = 0;
    // None: no fallback is ever started, and this is logged instead.
    std::optional<std::string> noFallbackMessage;
    // The account a fallback is sent by; none stops the send at once with (2, error, YES).
    std::function<std::shared_ptr<SVXDAccount>()> fallbackAccount;
};

// Everything one local send's callbacks share; it dies with the last of them.
struct LocalSendState {
    SVXSendParameters parameters;
    std::optional<Value::Data> data;
    std::optional<SVXProtobuf> protobuf;
    SendCollaborators collaborators;
    SendCompletionBlock completion;
    std::string topic;
    std::string metricsTopic;
    std::uint64_t payloadLength = 0;
    std::string accountDescription;
    std::function<std::shared_ptr<SVXDAccount>()> fallbackAccount;

    std::set<std::string> pendingLocal;
    std::set<std::string> pendingFallback;
    bool failed = false;
    std::optional<platform::Error> firstError;
    // The local half reports last call YES once; every later report finds it settled.
    bool reported = false;

    void assertMain(const char* what) const {
        (collaborators.mainQueue ? *collaborators.mainQueue : platform::Queue::main()).assertCurrent(what);
    }

    void report(std::int64_t resultCode, std::optional<platform::Error> error) {
        if (reported)
            return;
        reported = true;
        if (completion)
            completion(resultCode, error, true);
    }

    // Reports once every device has left both sets, when something was pending before.
    void settleIfDone(bool wasPending) {
        if (!wasPending || !pendingLocal.empty() || !pendingFallback.empty())
            return;
        auto error = std::move(firstError);
        firstError.reset();
        report(failed ? 1 : 0, std::move(error));
    }

    bool anythingPending() const { return !pendingLocal.empty() || !pendingFallback.empty(); }
};

void fallbackCompleted(const std::shared_ptr<LocalSendState>& state, const std::string& destination,
                       const std::string& deviceID, std::int64_t resultCode,
                       const std::optional<platform::Error>& error, bool lastCall) {
    SVX_LOG_DEFAULT(kLogCategory,
                    "Fallback send of %@ to %@ %@ completed with responseCode %ld error %@ lastCall %@ - "
                    "current pending sends local %@ fallback %@",
                    messageIDText(state->parameters), platform::redactedURIForLog(destination), deviceID,
                    static_cast<long>(resultCode), error, std::string(yesNo(lastCall)),
                    setValue(state->pendingLocal), setValue(state->pendingFallback));
    if (!lastCall)
        return;
    const bool success = resultCode == 0;
    if (!success) {
        if (!state->firstError) {
            state->failed = true;
            // A failure without a record still reports one, so the caller can tell why.
            state->firstError = error ? *error : platform::Error(SVXSendErrorDomain, resultCode);
        }
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "Overwriting previous local failure with remote success");
        state->failed = false;
        state->firstError.reset();
        if (deviceID == SVXDeviceDefaultPairedDeviceUniqueID && state->collaborators.messageSentForService)
            state->collaborators.messageSentForService(
                state->metricsTopic, true, state->payloadLength, kSVXLinkTypePush,
                static_cast<std::uint64_t>(state->parameters.priority));
    }
    const bool wasPending = state->anythingPending();
    state->pendingFallback.erase(deviceID);
    if (success)
        state->pendingLocal.erase(deviceID);
    state->settleIfDone(wasPending);
}

void fallbackRequested(const std::shared_ptr<LocalSendState>& state, const std::string& destination,
                       const std::string& deviceID) {
    state->assertMain("SVXDAccountSend::sendLocally fallback");
    const std::string shown = platform::redactedURIForLog(destination);
    // A half that has reported starts nothing more: its caller has been told how it ended.
    if (state->reported) {
        SVX_LOG_DEFAULT(kLogCategory, "Fallback won't sent for %@ %@: the local send has already completed",
                        shown, deviceID);
        return;
    }
    const auto account = state->fallbackAccount ? state->fallbackAccount() : nullptr;
    if (!account) {
        SVX_LOG_ERROR(kLogCategory, "No account found for ID: %@", state->parameters.accountUniqueID);
        platform::Log::backtrace(kLogCategory);
        state->report(kSVXSendErrorNoAccount, platform::Error(SVXSendErrorDomain, kSVXSendErrorNoAccount));
        return;
    }

    const bool alreadyFailed = state->firstError.has_value();
    const bool alreadySending = state->pendingFallback.contains(deviceID);
    const bool alreadyComplete = !state->pendingLocal.contains(deviceID);
    if (alreadyFailed || alreadySending || alreadyComplete) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Fallback won't sent for %@ %@  alreadyFailed %@ alreadySending %@ alreadyComplete %@", shown,
            deviceID, std::string(yesNo(alreadyFailed)), std::string(yesNo(alreadySending)),
            std::string(yesNo(alreadyComplete)));
        return;
    }

    const bool forcedLocal = state->parameters.localDelivery;
    if (forcedLocal || deviceID.empty() || destination == SVXDefaultPairedDevice ||
        containsIgnoringCase(destination, kSVXLocalURISentinel)) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring request to fallback for %@ %@ forcedLocal %@", shown,
                        deviceID, std::string(yesNo(forcedLocal)));
        return;
    }

    const auto& service = account->service();
    // The remote send drops a disabled service's messages without a report; the half would wait
    // for it forever, so the device keeps its local failure instead.
    if (isServiceDisabledByBag(state->collaborators.messagingBag.get(),
                               service ? service->identifier() : std::string())) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Ignoring request to fallback for %@ %@: the server bag disables the service", shown,
                        deviceID);
        return;
    }
    const bool allowed =
        !state->collaborators.noteOutgoingFallbackMessage ||
        state->collaborators.noteOutgoingFallbackMessage(service ? service->identifier() : std::string(),
                                                         service ? service->adHocServiceType() : 0);
    if (!allowed) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Ignoring request to fallback for %@ %@ forcedLocal %@ due to budget restrictions.",
                        shown, deviceID, std::string(yesNo(forcedLocal)));
        return;
    }

    SVXSendParameters copy = state->parameters.copy();
    copy.destinations = {destination};
    copy.wantsDeliveryStatus = true;
    // The copy goes out under the local message's UUID (its identifier): the other device may have
    // had, or still get, the local copy, and its duplicate check knows the message by that UUID.
    if (!copy.messageUUID && copy.identifier)
        copy.messageUUID = platform::VroUUIDDataFromString(*copy.identifier);
    // The push service has no middle priority for a device the link gave up on: it goes urgent.
    if (copy.priority == 200)
        copy.priority = 300;
    SVX_LOG_DEFAULT(kLogCategory, "Initiating fallback send for message %@ to %@ %@ from account %@",
                    messageIDText(state->parameters), shown, deviceID, account->smallDescription());
    state->pendingFallback.insert(deviceID);
    sendRemotelyWithSendParameters(
        account, std::move(copy), state->data, state->protobuf, nullptr,
        [state, destination, deviceID](std::int64_t resultCode, const std::optional<platform::Error>& error,
                                       bool lastCall) {
            fallbackCompleted(state, destination, deviceID, resultCode, error, lastCall);
        },
        state->collaborators);
}

void deviceCompleted(const std::shared_ptr<LocalSendState>& state, std::int64_t resultCode,
                     const std::optional<std::string>& deviceID) {
    state->assertMain("SVXDAccountSend::sendLocally completion");
    const bool success = resultCode == kSVXUTunDeliveryResultDelivered;
    SVX_LOG_DEFAULT(
        kLogCategory,
        "SVXUTunDeliveryController sendMessage %@ deviceID %@ succeeded? %@ response %ld topic: %@ - "
        "current pending sends local %@ fallback %@ account %@",
        messageIDText(state->parameters), deviceID, std::string(yesNo(success)),
        static_cast<long>(resultCode), state->topic, setValue(state->pendingLocal),
        setValue(state->pendingFallback), state->accountDescription);
    if (success) {
        SVX_LOG_DEFAULT(kLogCategory, "Overwriting previous remote failure with local success");
        state->failed = false;
        state->firstError.reset();
    } else if (!state->firstError) {
        state->failed = true;
        state->firstError = platform::Error(SVXSendErrorDomain, resultCode);
    }
    // A report for no device says the link reached none: that settles the half even when the map
    // named no device, so the caller is never left waiting.
    const bool wasPending = state->anythingPending() || !deviceID;
    if (deviceID) {
        state->pendingLocal.erase(*deviceID);
        if (success)
            state->pendingFallback.erase(*deviceID);
    } else {
        // The link reached none of the devices: every one still waiting for it has failed.
        state->pendingLocal.clear();
    }
    state->settleIfDone(wasPending);
}

void sendLocally(SVXSendParameters parameters, const LocalSendInputs& in,
                 const platform::Value::Dict& uriToLocalDestination, const std::optional<Value::Data>& data,
                 const std::optional<SVXProtobuf>& protobuf, SendCompletionBlock completionBlock,
                 const SendCollaborators& collaborators) {
    auto state = std::make_shared<LocalSendState>();

    std::uint64_t length = 0;
    if (parameters.dataToEncrypt)
        length += parameters.dataToEncrypt->size();
    if (data)
        length += data->size();
    if (protobuf)
        length += protobuf->data().size();
    const bool isResource = parameters.resourcePath.has_value();
    if (isResource) {
        length = 0;
        parameters.command = kSVXCommandResourceTransfer;
    }

    std::string metricsTopic = in.topic;
    if (parameters.vennicIdentifiersOverride && !parameters.vennicIdentifiersOverride->empty()) {
        auto overrides = *parameters.vennicIdentifiersOverride;
        std::sort(overrides.begin(), overrides.end(), lessIgnoringCase);
        metricsTopic = platform::format("%@-%@", in.topic, overrides.front());
    }

    SVX_LOG_DEFAULT(
        kLogCategory,
        "Sending message ID (%@) with data length %lu (resource: %@)  [Topic: %@  Local Device IDs: %@]",
        messageIDText(parameters), static_cast<unsigned long>(length), std::string(yesNo(isResource)),
        in.topic, platform::destinationsForLog(uriToLocalDestination, kSVXLocalDestinationDeviceIDKey));

    for (const auto& [destination, entry] : uriToLocalDestination)
        if (const auto* deviceID = entry[kSVXLocalDestinationDeviceIDKey].asString();
            deviceID && !deviceID->empty())
            state->pendingLocal.insert(*deviceID);

    state->parameters = parameters;
    state->data = data;
    state->protobuf = protobuf;
    state->collaborators = collaborators;
    state->completion = std::move(completionBlock);
    state->topic = in.topic;
    state->metricsTopic = metricsTopic;
    state->payloadLength = length;
    state->accountDescription = in.accountDescription;
    state->fallbackAccount = in.fallbackAccount;

    SVXUTunSendDataRequest::FallbackBlock fallbackBlock;
    if (in.noFallbackMessage)
        SVX_LOG_DEFAULT(kLogCategory, "%@", *in.noFallbackMessage);
    else
        fallbackBlock = [state](const std::string& destination, const std::string& deviceID) {
            fallbackRequested(state, destination, deviceID);
        };

    std::optional<Value::Data> sentData = data;
    if (parameters.dataToEncrypt) {
        if (data)
            SVX_LOG_ERROR(kLogCategory, "Attempt to send both DataToEncrypt and Data, dropping data");
        sentData = parameters.dataToEncrypt;
    }

    SVXUTunSendDataRequest request{
        .data = std::move(sentData),
        .service = in.serviceIdentifier,
        .protobuf =
            protobuf ? std::optional<Value::Dict>(protobuf->dictionaryRepresentation()) : std::nullopt,
        .resourcePath = parameters.resourcePath,
        .resourceMetadata = parameters.resourceMetadata,
        .priority = parameters.priority,
        .dataProtectionClass = in.dataProtectionClass,
        .nonWaking = parameters.nonWaking,
        .requireBluetooth = parameters.requireBluetooth,
        .queueOneIdentifier = parameters.queueOneIdentifier,
        .expirationDate = parameters.expirationDate,
        .enforceRemoteTimeouts = parameters.enforceRemoteTimeouts,
        .expectsPeerResponse = parameters.expectsPeerResponse,
        .wantsAppAck = parameters.wantsAppAck,
        .compressPayload = parameters.compressPayload,
        .compressed = parameters.compressed,
        .peerResponseIdentifier = parameters.peerResponseIdentifier,
        .messageID = parameters.identifier,
        .topic = in.topic,
        .qldTopic = metricsTopic,
        .command = parameters.command,
        .fromID = parameters.fromID,
        .uriToDeviceID = uriToLocalDestination,
        .bypassVennic = parameters.bypassVennic,
        .vennicIdentifiersOverride = parameters.vennicIdentifiersOverride,
        .fallbackBlock = std::move(fallbackBlock),
        .completionBlock =
            [state](std::int64_t resultCode, const std::optional<std::string>& deviceID) {
                deviceCompleted(state, resultCode, deviceID);
            },
    };
    request.minCompatibilityVersion = in.minCompatibilityVersion;
    auto* controller = collaborators.localDeliveryController;
    if (!controller) {
        // Without the local link no device can be reached: the half settles as failed.
        SVX_LOG_ERROR(kLogCategory, "No local delivery controller to send message %@",
                      messageIDText(parameters));
        state->failed = true;
        // Reports run on the main queue, as the link's would.
        auto* mainQueue = collaborators.mainQueue ? collaborators.mainQueue : &platform::Queue::main();
        mainQueue->async([state] {
            state->report(kSVXUTunDeliveryResultFailed,
                          platform::Error(SVXSendErrorDomain, kSVXUTunDeliveryResultFailed));
        });
        return;
    }
    controller->sendData(std::move(request));
}

}  // namespace

void sendLocallyWithSendParameters(const std::shared_ptr<SVXDAccount>& account, SVXSendParameters parameters,
                                   const platform::Value::Dict& uriToLocalDestination,
                                   const std::optional<platform::Value::Data>& data,
                                   const std::optional<SVXProtobuf>& protobuf,
                                   SendCompletionBlock completionBlock,
                                   const SendCollaborators& collaborators) {
    (collaborators.mainQueue ? *collaborators.mainQueue : platform::Queue::main())
        .assertCurrent("SVXDAccountSend::sendLocallyWithSendParameters");
    const std::shared_ptr<SVXDService> service = account ? account->service() : nullptr;
    LocalSendInputs in{
        .topic = service ? service->pushTopic() : std::string(),
        .dataProtectionClass = service ? service->dataProtectionClass() : 0,
        .serviceIdentifier = service ? service->identifier() : std::string(),
        .accountDescription = account ? account->smallDescription() : std::string(),
        .minCompatibilityVersion = service ? service->minCompatibilityVersion() : 0,
        .noFallbackMessage = std::nullopt,
        .fallbackAccount = [account] { return account; },
    };
    if (parameters.localDelivery)
        in.noFallbackMessage = platform::format("Ignoring request to fallback forcedLocal YES message %@",
                                                messageIDText(parameters));
    sendLocally(std::move(parameters), in, uriToLocalDestination, data, protobuf, std::move(completionBlock),
                collaborators);
}

void sendLocallyWithSendParameters(SVXSendParameters parameters, const std::shared_ptr<SVXDService>& service,
                                   const platform::Value::Dict& uriToLocalDestination,
                                   const std::optional<platform::Value::Data>& data,
                                   const std::optional<SVXProtobuf>& protobuf,
                                   std::shared_ptr<const SVXDAccountSendMessageContext> threadContext,
                                   SendCompletionBlock completionBlock,
                                   const SendCollaborators& collaborators) {
    const SVXDAccountSendMessageContext empty;
    const auto& context = threadContext ? *threadContext : empty;
    const std::uint64_t adHocType = context.serviceAdHocType;
    const auto accountWithUniqueID = collaborators.accountWithUniqueID;
    const std::string accountUniqueID = parameters.accountUniqueID;
    LocalSendInputs in{
        .topic = context.subService && !context.subService->empty() ? *context.subService
                                                                    : context.servicePushTopic,
        .dataProtectionClass = context.dataProtectionClass,
        .serviceIdentifier = service ? service->identifier() : context.serviceIdentifier,
        .accountDescription = context.accountDescription,
        .minCompatibilityVersion = service ? service->minCompatibilityVersion() : 0,
        .noFallbackMessage = std::nullopt,
        .fallbackAccount = [accountWithUniqueID, accountUniqueID]() -> std::shared_ptr<SVXDAccount> {
            return accountWithUniqueID ? accountWithUniqueID(accountUniqueID) : nullptr;
        },
    };
    if (parameters.localDelivery || adHocType == kAdHocTypeLocal || adHocType == kAdHocTypeNoFallback)
        in.noFallbackMessage = platform::format(
            "Ignoring request to fallback forcedLocal %@  localType %@ message %@",
            std::string(yesNo(parameters.localDelivery)), adHocType, messageIDText(parameters));
    sendLocally(std::move(parameters), in, uriToLocalDestination, data, protobuf, std::move(completionBlock),
                collaborators);
}

}  // namespace svx::SVXDAccountSend
