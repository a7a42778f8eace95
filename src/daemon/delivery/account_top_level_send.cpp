#include "daemon/delivery/account_top_level_send.h"

#include <algorithm>
#include <utility>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_send_parameters.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/service.h"
#include "daemon/delivery/account_destinations.h"
#include "daemon/delivery/account_local_send.h"
#include "daemon/delivery/account_remote_send.h"
#include "daemon/registration/control/orvale_registration.h"
#include "platform/address_format.h"
#include "platform/caller_id.h"
#include "platform/clock.h"
#include "platform/dictionary_encoding.h"
#include "platform/format.h"
#include "platform/gzip.h"
#include "platform/log.h"
#include "platform/message_conversions.h"
#include "platform/protobuf.h"
#include "platform/queue.h"
#include "platform/redaction.h"

namespace svx::SVXDAccountSend {

namespace {

using platform::Value;

constexpr const char* kLogCategory = "Delivery";
constexpr std::int64_t kAccountTypeLocal = 2;
constexpr std::int64_t kPriorityUrgent = 300;
constexpr std::int64_t kPriorityDefault = 200;

// What the two twins read from different places: the context and the service argument for the
// class twin, the account and its service for the instance twin.
struct TwinValues {
    bool isClass = false;
    std::string topic;
    std::string serviceIdentifier;
    bool useQuilloCallerID = false;
    bool allowProxyDelivery = false;
    std::int64_t accountType = 0;
    std::optional<std::string> displayName;
    std::vector<std::string> aliases;
    std::optional<std::string> handle;
    bool registersByHandle = false;
    std::string accountDescription;
};

std::optional<std::string> withoutScheme(const std::optional<std::string>& id) {
    if (!id || id->empty())
        return std::nullopt;
    return platform::YrxURIWithoutPrefix(*id);
}

TwinValues twinValues(const SVXDAccountSendMessageContext& context) {
    return TwinValues{.isClass = true,
                      .topic = context.servicePushTopic,
                      .serviceIdentifier = context.serviceIdentifier,
                      .useQuilloCallerID = context.serviceUseQuilloCallerID,
                      .allowProxyDelivery = context.serviceAllowProxyDelivery,
                      .accountType = context.accountType,
                      .displayName = context.accountDisplayName,
                      .aliases = context.aliasStrings,
                      .handle = withoutScheme(context.primaryRegistrationVqdHandle),
                      .registersByHandle = context.serviceIsVqdBased,
                      .accountDescription = context.accountDescription};
}

TwinValues twinValues(const SVXDAccount& account) {
    const auto& service = account.service();
    const auto registration = account.primaryRegistration();
    return TwinValues{.isClass = false,
                      .topic = service ? service->pushTopic() : std::string(),
                      .serviceIdentifier = service ? service->identifier() : std::string(),
                      .useQuilloCallerID = service && service->useQuilloCallerID(),
                      .allowProxyDelivery = service && service->shouldAllowProxyDelivery(),
                      .accountType = account.accountType(),
                      .displayName = account.displayName(),
                      .aliases = account.aliasStrings(),
                      .handle = registration ? withoutScheme(registration->vqdHandle()) : std::nullopt,
                      .registersByHandle = service && service->shouldRegisterUsingVqdHandle(),
                      .accountDescription = account.smallDescription()};
}

platform::Error sendError(std::int64_t code) {
    return platform::Error(SVXSendErrorDomain, code);
}

void complete(const SendCompletionBlock& completion, std::int64_t code,
              const std::optional<platform::Error>& error) {
    if (completion)
        completion(code, error, true);
}

Value stringsValue(const std::vector<std::string>& strings) {
    Value::Array out;
    for (const auto& s : strings)
        out.emplace_back(s);
    return Value(std::move(out));
}

std::vector<std::string> keysOf(const Value::Dict& map) {
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (const auto& [key, value] : map)
        keys.push_back(key);
    return keys;
}

// The sender ID, as the caller-ID rule of the service and the client's own choice decide it.
void chooseCallerID(SVXSendParameters& parameters, const TwinValues& values) {
    if (values.useQuilloCallerID) {
        if (parameters.originalfromID.empty()) {
            const auto displayName = withoutScheme(values.displayName);
            if (values.isClass)
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    "Service would like to use quillo callerID for messages, Attempting to use %@",
                    displayName);
            else
                SVX_LOG_DEFAULT(kLogCategory, "Service would like to use quillo callerID for messages");
            parameters.fromID = platform::SVXCopyCallerID(displayName, values.aliases, values.handle,
                                                          values.registersByHandle, true)
                                    .value_or(std::string());
        } else if (values.isClass) {
            SVX_LOG_DEFAULT(
                kLogCategory,
                "Service would like to use quillo callerID for messages however they specified their "
                "own FromID, so we will attempt to use that");
        } else {
            SVX_LOG_DEFAULT(
                kLogCategory,
                "Service would like to use quillo callerID for messages but provided their own FromID, "
                "attempting to use that instead");
            parameters.fromID = platform::SVXCopyCallerID(parameters.fromID, values.aliases, values.handle,
                                                          values.registersByHandle, true)
                                    .value_or(std::string());
        }
    }
    if (parameters.fromID.empty())
        parameters.fromID =
            platform::SVXCopyCallerID(
                std::nullopt, values.aliases, values.handle, values.registersByHandle,
                platform::SVXPrefersPhoneNumbersForServiceIdentifier(values.serviceIdentifier))
                .value_or(std::string());
}

struct Payload {
    std::optional<Value::Data> data;
    std::optional<SVXProtobuf> protobuf;
    // The gzip that compression made, taken or not.
    std::optional<Value::Data> compressedData;
};

// The resource's path when the message map names a resource transfer. A value that is no
// non-empty path names none: the map then travels as any other message, so nothing is dropped.
const std::string* resourceTransferPath(const Value::Dict& message) {
    const auto url = message.find(SVXMessageResourceTransferURLKey);
    if (url == message.end())
        return nullptr;
    const auto* path = url->second.asString();
    return path && !path->empty() ? path : nullptr;
}

bool isResourceTransfer(const SVXSendParameters& parameters) {
    return parameters.message && resourceTransferPath(*parameters.message);
}

Payload makePayload(SVXSendParameters& parameters) {
    Payload payload{.data = parameters.data, .protobuf = std::nullopt, .compressedData = std::nullopt};
    if (parameters.protobuf)
        payload.protobuf = SVXProtobuf::initWithDictionary(*parameters.protobuf);
    if (parameters.message) {
        const auto& message = *parameters.message;
        if (const auto* path = resourceTransferPath(message)) {
            payload.data.reset();
            parameters.resourcePath = *path;
            const auto metadata = message.find(SVXMessageResourceTransferMetadataKey);
            const auto* metadataMap = metadata != message.end() ? metadata->second.asDict() : nullptr;
            parameters.resourceMetadata =
                metadataMap ? std::optional<Value::Dict>(*metadataMap) : std::nullopt;
            // Paths and metadata keys are routing, not the message's content.
            SVX_LOG_DEFAULT(kLogCategory, "Sending Resource at path %@ with metadata %@",
                            parameters.resourcePath,
                            metadataMap ? stringsValue(keysOf(*metadataMap)) : Value());
        } else {
            payload.data = platform::ZqwEncodeDictionary(message);
        }
    }

    bool compressed = false;
    if (payload.data) {
        const auto length = static_cast<unsigned>(payload.data->size());
        if (parameters.compressPayload) {
            payload.compressedData = platform::VroCopyGzippedData(*payload.data);
            const auto gzLength =
                static_cast<unsigned>(payload.compressedData ? payload.compressedData->size() : 0);
            if (payload.compressedData && payload.compressedData->size() < payload.data->size()) {
                SVX_LOG_DEFAULT(kLogCategory, "Compressed message data from: %u  to: %u", length, gzLength);
                payload.data = *payload.compressedData;
                compressed = true;
            } else {
                SVX_LOG_DEFAULT(kLogCategory, "Use uncompressed message data (original: %u compressed: %u)",
                                length, gzLength);
            }
        }
    } else if (payload.protobuf && parameters.compressPayload) {
        const auto& original = payload.protobuf->data();
        const auto length = static_cast<unsigned>(original.size());
        payload.compressedData = platform::VroCopyGzippedData(original);
        const auto gzLength =
            static_cast<unsigned>(payload.compressedData ? payload.compressedData->size() : 0);
        if (payload.compressedData && payload.compressedData->size() < original.size()) {
            SVX_LOG_DEFAULT(kLogCategory, "Compressed protobuf data from: %u  to: %u", length, gzLength);
            // The protobuf marks its bytes as gzipped, so the uncompressed form is recovered from them
            // where a receiver needs it.
            payload.protobuf->setData(*payload.compressedData);
            payload.protobuf->setIsCompressed(true);
            compressed = true;
        } else {
            SVX_LOG_DEFAULT(kLogCategory, "Use uncompressed protobuf data (original: %u compressed: %u)",
                            length, gzLength);
        }
    }
    parameters.compressed = compressed;
    return payload;
}

const char* priorityName(std::int64_t priority) {
    if (priority == kPriorityUrgent)
        return "URGENT";
    if (priority == kPriorityDefault)
        return "Default";
    return "Sync";
}

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

std::string byteCount(std::size_t size) {
    return platform::format("<%zu bytes>", size);
}

// The send as the log may show it: IDs, command, destinations and byte sizes, never the content.
void logSend(const SVXSendParameters& p, std::uint64_t size, const SendCompletionBlock& completion) {
    const std::optional<std::string> bulked =
        p.bulkedPayload ? std::optional<std::string>(platform::format("<%zu maps>", p.bulkedPayload->size()))
                        : std::nullopt;
    const std::optional<std::string> dataToEncrypt =
        p.dataToEncrypt ? std::optional<std::string>(byteCount(p.dataToEncrypt->size())) : std::nullopt;
    const std::optional<std::string> statusContext =
        p.deliveryStatusContext ? std::optional<std::string>("<set>") : std::nullopt;
    const std::optional<std::string> uuid =
        p.messageUUID ? std::optional<std::string>(platform::VroHexStringFromData(*p.messageUUID))
                      : std::nullopt;
    const Value command = p.command ? Value(*p.command) : Value();
    const double timeout = p.timeout.value_or(0);
    const void* completionPointer = completion ? static_cast<const void*>(&completion) : nullptr;
    if (p.message) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "sendMessage %@  bulkedPayload %@ fromID %@   toDestinations %@   useDictAsTopLevel %@   "
            "dataToEncrypt %@  encryptPayload %@  wantsResponse %@  timeout %f  command %@ "
            "wantsDeliveryStatus %@ deliveryStatusContext %@ messageUUID %@  priority %@ localDelivery "
            "%@  completionBlock %p",
            byteCount(size), bulked, p.fromID, platform::urisForLog(p.destinations),
            yesNo(p.useDictAsTopLevel), dataToEncrypt, yesNo(p.encryptPayload), yesNo(p.wantsResponse),
            timeout, command, yesNo(p.wantsDeliveryStatus), statusContext, uuid, priorityName(p.priority),
            yesNo(p.localDelivery), completionPointer);
    } else {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "sendMessage of size %lu  bulkedPayload %@ fromID %@   toDestinations %@   useDictAsTopLevel "
            "%@   dataToEncrypt %@  encryptPayload %@  wantsResponse %@  timeout %f  command %@ "
            "wantsDeliveryStatus %@ deliveryStatusContext %@ messageUUID %@  priority %@ localDelivery "
            "%@  completionBlock %p",
            static_cast<unsigned long>(size), bulked, p.fromID, platform::urisForLog(p.destinations),
            yesNo(p.useDictAsTopLevel), dataToEncrypt, yesNo(p.encryptPayload), yesNo(p.wantsResponse),
            timeout, command, yesNo(p.wantsDeliveryStatus), statusContext, uuid, priorityName(p.priority),
            yesNo(p.localDelivery), completionPointer);
    }
}

// Both twins before the split: forced local for a local account, compression off for a plain
// message map, self-token resolution, caller ID, payload, compression and the size limits. None
// when the send ended here (the completion was called).
struct Prepared {
    std::vector<std::string> filtered;
    Payload payload;
};

std::optional<Prepared> prepareSend(
    SVXSendParameters& parameters, const TwinValues& values,
    const std::function<std::vector<std::string>(const std::vector<std::string>&)>& resolveSelfTokens,
    const SendCompletionBlock& completion) {
    if (values.accountType == kAccountTypeLocal) {
        SVX_LOG_DEFAULT(kLogCategory, "Sending via account that's type Local -- forcing local delivery.");
        parameters.localDelivery = true;
    }
    if (parameters.message && !isResourceTransfer(parameters))
        parameters.compressPayload = false;
    Prepared prepared;
    prepared.filtered = resolveSelfTokens(parameters.destinations);
    chooseCallerID(parameters, values);
    prepared.payload = makePayload(parameters);

    const std::uint64_t size = (prepared.payload.data ? prepared.payload.data->size() : 0) +
                               (prepared.payload.protobuf ? prepared.payload.protobuf->data().size() : 0);
    logSend(parameters, size, completion);
    if (!parameters.bypassSizeCheck) {
        if (size > kSVXMaxPayloadSize) {
            SVX_LOG_ERROR(kLogCategory, "Payload length %lu for topic %@ is too big to send.",
                          static_cast<unsigned long>(size), values.topic);
            complete(completion, kSVXSendErrorPayloadTooBig, sendError(kSVXSendErrorPayloadTooBig));
            return std::nullopt;
        }
        if (parameters.priority == kPriorityUrgent && size > kSVXMaxUrgentPayloadSize) {
            SVX_LOG_ERROR(kLogCategory, "Payload length %lu for topic %@ is too big to send as urgent",
                          static_cast<unsigned long>(size), values.topic);
            complete(completion, kSVXSendErrorPayloadTooBig, sendError(kSVXSendErrorPayloadTooBig));
            return std::nullopt;
        }
    }
    return prepared;
}

// The state both halves' reports share. Set before either half starts; written on the main
// queue only afterwards.
struct CombinedState {
    bool localLastCall = true;
    bool remoteLastCall = true;
    std::int64_t resultCode = 0;
    std::optional<platform::Error> firstError;
    bool settled = false;
};

enum class Half { Local, Remote };

// The caller's completion as the class twin hands it on: called at once on the main queue, moved
// there from any other.
SendCompletionBlock reportingOnMain(SendCompletionBlock completion, const SendCollaborators& collaborators) {
    if (!completion)
        return nullptr;
    auto* mainQueue = collaborators.mainQueue ? collaborators.mainQueue : &platform::Queue::main();
    return [completion = std::move(completion), mainQueue](
               std::int64_t code, const std::optional<platform::Error>& error, bool lastCall) {
        if (mainQueue->isCurrent()) {
            completion(code, error, lastCall);
            return;
        }
        mainQueue->async([completion, code, error, lastCall] { completion(code, error, lastCall); });
    };
}

SendCompletionBlock halfReport(std::shared_ptr<CombinedState> state, SendCompletionBlock completion,
                               Half half, std::string accountDescription) {
    return [state = std::move(state), completion = std::move(completion), half,
            accountDescription = std::move(accountDescription)](
               std::int64_t code, const std::optional<platform::Error>& error, bool lastCall) {
        if (half == Half::Local) {
            SVX_LOG_DEFAULT(
                kLogCategory,
                "Local send completion block with responseCode %ld error %@ lastCall %@ account %@",
                static_cast<long>(code), error, yesNo(lastCall), accountDescription);
            state->localLastCall = lastCall;
        } else {
            SVX_LOG_DEFAULT(kLogCategory,
                            "%@ Remote send completion block with responseCode %ld error %@ lastCall %@",
                            accountDescription, static_cast<long>(code), error, yesNo(lastCall));
            state->remoteLastCall = lastCall;
        }
        // A failing code counts as a failure even without an error record, so that it is never
        // reported as success.
        if ((error || code != 0) && !state->firstError && state->resultCode == 0) {
            state->firstError = error;
            state->resultCode = code;
        }
        // A half that reports again after the send settled calls nothing: the caller hears last
        // call YES once.
        if (!completion || state->settled)
            return;
        const bool last = state->localLastCall && state->remoteLastCall;
        if (half == Half::Local)
            SVX_LOG_DEFAULT(
                kLogCategory,
                "Calling combined completion block responseCode %ld error %@ lastCall %@ account %@",
                static_cast<long>(state->resultCode), state->firstError, yesNo(last), accountDescription);
        else
            SVX_LOG_DEFAULT(
                kLogCategory, "%@ calling combined completion block responseCode %ld error %@ lastCall %@",
                accountDescription, static_cast<long>(state->resultCode), state->firstError, yesNo(last));
        if (last)
            state->settled = true;
        const auto firstError = state->firstError;
        if (last)
            state->firstError.reset();
        completion(state->resultCode, firstError, last);
    };
}

// The will-send of a send with a local half: the local destinations are sent too (each once).
SendWillSendBlock willSendWrapper(SendWillSendBlock willSend, std::vector<std::string> localKeys) {
    if (!willSend)
        return nullptr;
    return [willSend = std::move(willSend), localKeys = std::move(localKeys)](
               const std::vector<std::string>& sent, const std::vector<std::string>& filtered,
               const SVXRegistrationPropertyMap& properties) {
        std::vector<std::string> all;
        for (const auto& list : {std::cref(sent), std::cref(localKeys)})
            for (const auto& destination : list.get())
                if (std::find(all.begin(), all.end(), destination) == all.end())
                    all.push_back(destination);
        willSend(all, filtered, properties);
    };
}

// The proxy send's callbacks: its will-send only logs; its completion is the remote half's report.
SendWillSendBlock proxyWillSend() {
    return [](const std::vector<std::string>&, const std::vector<std::string>&,
              const SVXRegistrationPropertyMap&) { SVX_LOG_DEFAULT(kLogCategory, "Will Send Block"); };
}

SendCompletionBlock proxyCompletion(SendCompletionBlock remoteReport) {
    return [remoteReport = std::move(remoteReport)](
               std::int64_t code, const std::optional<platform::Error>& error, bool lastCall) {
        SVX_LOG_DEFAULT(kLogCategory, "Completiom Send Block of message called, ");
        remoteReport(code, error, lastCall);
    };
}

using LocalHalf = std::function<void(SVXSendParameters, const Value::Dict& localMap, SendCompletionBlock)>;
// The remote half's copy of the parameters (destinations: the remote list), the will-send
// wrapper and the remote report.
using RemoteHalf = std::function<void(SVXSendParameters, SendWillSendBlock, SendCompletionBlock)>;

// Both twins after the split: the resolution checks, the combined state, both halves and the
// will-send.
void runHalves(const SVXSendParameters& parameters, const std::vector<std::string>& filtered,
               const Value::Dict& localMap, const std::vector<std::string>& remote, const TwinValues& values,
               const SendWillSendBlock& willSend, const SendCompletionBlock& completion,
               const LocalHalf& localHalf, const RemoteHalf& remoteHalf) {
    bool failed = false;
    if (parameters.localDelivery && !remote.empty() && !values.allowProxyDelivery) {
        SVX_LOG_ERROR(
            kLogCategory,
            "Account %@ was asked to send to %@ with forced local delivery but there are unaddressible "
            "remote destinations %@ - failing message.",
            values.accountDescription, platform::redactedURIsForLog(filtered),
            platform::redactedURIsForLog(remote));
        failed = true;
    }
    if (localMap.empty() && remote.empty()) {
        SVX_LOG_ERROR(
            kLogCategory,
            "Account %@ was asked to send to %@ but we were unable to resolve any actual destinations - "
            "failing message.",
            values.accountDescription, platform::redactedURIsForLog(filtered));
        failed = true;
    }
    if (failed) {
        complete(completion, kSVXSendErrorNoDestination, sendError(kSVXSendErrorNoDestination));
        return;
    }

    auto state = std::make_shared<CombinedState>();
    state->localLastCall = localMap.empty();
    state->remoteLastCall = remote.empty();
    const auto localKeys = keysOf(localMap);

    if (!localMap.empty()) {
        auto copy = parameters.copy();
        // Our destinations are strings: the device entries go as their device IDs; the entries
        // themselves travel in the local map.
        copy.destinations.clear();
        for (const auto& [key, entry] : localMap)
            if (const auto* deviceID = entry[kSVXLocalDestinationDeviceIDKey].asString())
                copy.destinations.push_back(*deviceID);
        localHalf(std::move(copy), localMap,
                  halfReport(state, completion, Half::Local, values.accountDescription));
    }
    auto wrapper = localMap.empty() ? willSend : willSendWrapper(willSend, localKeys);
    if (!remote.empty()) {
        auto copy = parameters.copy();
        copy.destinations = remote;
        remoteHalf(std::move(copy), std::move(wrapper),
                   halfReport(state, completion, Half::Remote, values.accountDescription));
    } else if (!localMap.empty() && willSend) {
        willSend(localKeys, {}, {});
    }
}

void sendMessageWithSendParametersOnMainThread(const std::shared_ptr<SVXDAccount>& account,
                                               SVXSendParameters parameters,
                                               std::vector<std::string> filtered, const Payload& payload,
                                               const TwinValues& values, SendWillSendBlock willSendBlock,
                                               SendCompletionBlock completionBlock,
                                               const SendCollaborators& collaborators) {
    const auto& service = account->service();
    if (service && service->wantsLocalReflectedSend() &&
        parameters.command != kSVXCommandWithoutReflectedSend &&
        shouldIncludeDefaultDeviceAsDestinationForMessageForFromID(*account, parameters.fromID))
        addReflectedDestination(filtered, parameters.command, true, true);
    Value::Dict localMap;
    std::vector<std::string> remote;
    splitDestinations(*account, filtered, &localMap, &remote, collaborators.accountOnServiceWithType);

    const auto data = payload.data;
    const auto protobuf = payload.protobuf;
    runHalves(
        parameters, filtered, localMap, remote, values, willSendBlock, completionBlock,
        [&](SVXSendParameters copy, const Value::Dict& map, SendCompletionBlock report) {
            sendLocallyWithSendParameters(account, std::move(copy), map, data, protobuf, std::move(report),
                                          collaborators);
        },
        [&](SVXSendParameters copy, SendWillSendBlock wrapper, SendCompletionBlock report) {
            if (shouldProxyRemoteDestinations(proxyInputs(*account), collaborators.localAccountLoginID)) {
                auto proxy = proxySendParameters(copy);
                sendMessageWithSendParameters(account, std::move(proxy), proxyWillSend(),
                                              proxyCompletion(std::move(report)), collaborators);
                return;
            }
            sendRemotelyWithSendParameters(account, std::move(copy), data, protobuf, std::move(wrapper),
                                           std::move(report), collaborators);
        });
}

}  // namespace

void sendMessageWithSendParameters(SVXSendParameters parameters, const std::shared_ptr<SVXDService>& service,
                                   std::shared_ptr<const SVXDAccountSendMessageContext> threadContext,
                                   SendWillSendBlock willSendBlock, SendCompletionBlock completionBlock,
                                   const SendCollaborators& collaborators) {
    // Every report runs on the main queue, also one the send makes here on the priority queue.
    completionBlock = reportingOnMain(std::move(completionBlock), collaborators);
    if (!threadContext) {
        complete(completionBlock, kSVXSendErrorNoAccount, sendError(kSVXSendErrorNoAccount));
        return;
    }
    const auto& context = *threadContext;
    addReflectedDestination(parameters.destinations, parameters.command, context.serviceWantsReflectedSend,
                            context.shouldIncludeDefaultDevice);
    const auto values = twinValues(context);
    auto prepared = prepareSend(
        parameters, values,
        [&](const std::vector<std::string>& destinations) {
            return resolveSelfTokenDestinations(destinations, context);
        },
        completionBlock);
    if (!prepared)
        return;

    Value::Dict localMap;
    std::vector<std::string> remote;
    splitDestinations(prepared->filtered, &localMap, &remote, context);

    auto data = std::move(prepared->payload.data);
    auto protobuf = std::move(prepared->payload.protobuf);
    runHalves(
        parameters, prepared->filtered, localMap, remote, values, willSendBlock, completionBlock,
        [&](SVXSendParameters copy, const Value::Dict& map, SendCompletionBlock report) {
            sendLocallyWithSendParameters(std::move(copy), service, map, data, protobuf, threadContext,
                                          std::move(report), collaborators);
        },
        [&](SVXSendParameters copy, SendWillSendBlock wrapper, SendCompletionBlock report) {
            auto* mainQueue = collaborators.mainQueue ? collaborators.mainQueue : &platform::Queue::main();
            mainQueue->async([copy = std::move(copy), wrapper = std::move(wrapper),
                              report = std::move(report), service, threadContext, data, protobuf,
                              collaborators]() mutable {
                if (shouldProxyRemoteDestinations(proxyInputs(*threadContext),
                                                  collaborators.localAccountLoginID)) {
                    auto proxy = proxySendParameters(copy);
                    sendMessageWithSendParameters(std::move(proxy), service, threadContext, proxyWillSend(),
                                                  proxyCompletion(std::move(report)), collaborators);
                    return;
                }
                auto account = collaborators.accountWithUniqueID
                                   ? collaborators.accountWithUniqueID(copy.accountUniqueID)
                                   : nullptr;
                if (!account) {
                    SVX_LOG_ERROR(kLogCategory, "No account found for ID: %@", copy.accountUniqueID);
                    platform::Log::backtrace(kLogCategory);
                    // Through the remote report, so that a local half still running settles the
                    // send once.
                    report(kSVXSendErrorNoAccount, sendError(kSVXSendErrorNoAccount), true);
                    return;
                }
                sendRemotelyWithSendParameters(account, std::move(copy), data, protobuf, std::move(wrapper),
                                               std::move(report), collaborators);
            });
        });
}

void sendMessageWithSendParameters(const std::shared_ptr<SVXDAccount>& account, SVXSendParameters parameters,
                                   SendWillSendBlock willSendBlock, SendCompletionBlock completionBlock,
                                   const SendCollaborators& collaborators) {
    SVXDaemonPriorityQueueController::sharedInstance().assertRunningOnMain();
    if (!account) {
        SVX_LOG_ERROR(kLogCategory, "No account found for ID: %@", parameters.accountUniqueID);
        complete(completionBlock, kSVXSendErrorNoAccount, sendError(kSVXSendErrorNoAccount));
        return;
    }
    if (!account->isRegistrationActive()) {
        SVX_LOG_ERROR(kLogCategory, "Registration is not active on account %@, ignoring...",
                      account->smallDescription());
        complete(completionBlock, kSVXSendResultRegistrationInactive, std::nullopt);
        return;
    }
    const auto values = twinValues(*account);
    auto prepared = prepareSend(
        parameters, values,
        [&](const std::vector<std::string>& destinations) {
            return resolveSelfTokenDestinations(*account, destinations);
        },
        completionBlock);
    if (!prepared)
        return;
    sendMessageWithSendParametersOnMainThread(account, std::move(parameters), std::move(prepared->filtered),
                                              prepared->payload, values, std::move(willSendBlock),
                                              std::move(completionBlock), collaborators);
}

void sendMessage(const std::shared_ptr<SVXDAccount>& account,
                 const std::optional<platform::Value::Dict>& message,
                 const std::optional<platform::Value::Array>& bulkedPayload, const std::string& fromID,
                 const std::vector<std::string>& destinations, bool useDictAsTopLevel,
                 const std::optional<platform::Value::Data>& dataToEncrypt, bool encryptPayload,
                 bool wantsResponse, const std::optional<platform::Date>& expirationDate,
                 std::optional<std::int64_t> command, bool wantsDeliveryStatus,
                 const std::optional<platform::Value>& deliveryStatusContext,
                 const std::optional<platform::Value::Data>& messageUUID, std::int64_t priority,
                 bool localDelivery, SendWillSendBlock willSendBlock, SendCompletionBlock completionBlock,
                 const SendCollaborators& collaborators) {
    if (!account) {
        SVX_LOG_ERROR(kLogCategory, "No account found for ID: %@", std::string("(null)"));
        complete(completionBlock, kSVXSendErrorNoAccount, sendError(kSVXSendErrorNoAccount));
        return;
    }
    if (!account->isRegistrationActive()) {
        SVX_LOG_ERROR(kLogCategory, "Registration is not active on account %@, ignoring...",
                      account->smallDescription());
        complete(completionBlock, kSVXSendResultRegistrationInactive, std::nullopt);
        return;
    }
    SVXSendParameters parameters = SVXDAccountSendParametersForMessage(
        *account, message, bulkedPayload, fromID, destinations, useDictAsTopLevel, dataToEncrypt,
        encryptPayload, wantsResponse, expirationDate, command, wantsDeliveryStatus, deliveryStatusContext,
        messageUUID, priority, localDelivery);
    sendMessageWithSendParameters(account, std::move(parameters), std::move(willSendBlock),
                                  std::move(completionBlock), collaborators);
}

}  // namespace svx::SVXDAccountSend
