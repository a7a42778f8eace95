// The session's signalling: INVITATION, ACCEPT, DECLINE, CANCEL, MESSAGE and END through the
// account's send path, the connection data and key material that ride in INVITATION and ACCEPT,
// and the commands received from the other end.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "daemon/accounts/account.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/service.h"
#include "daemon/delivery/account_destinations.h"
#include "daemon/sessions/session.h"
#include "daemon/sessions/session_payload_values.h"
#include "platform/caller_id.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/device_properties.h"
#include "platform/dictionary_encoding.h"
#include "platform/guid.h"
#include "platform/log.h"
#include "platform/message_conversions.h"
#include "platform/network_availability.h"
#include "platform/peer_uri.h"
#include "platform/redaction.h"
#include "platform/session_message_keys.h"

namespace svx {

namespace {

using platform::Value;
using Data = Value::Data;

constexpr const char* kLogCategory = "SVXDSession";
constexpr const char* kDevicePrefix = "device:";
constexpr std::int64_t kLocalAccountType = 2;
constexpr std::int64_t kSignallingPriority = 300;
// Any interface, with a 10 s time-out for the check and for Wi-Fi.
constexpr std::uint32_t kAvailabilityFlags = 1;
constexpr double kAvailabilityTimeout = 10.0;
constexpr std::int64_t kDeclineReasonNoWifi = 13;

// Set once a tunnel session found the fixed-interface preferences: from then on every session of
// the process counts as having a network.
std::atomic<bool> gHasFixedInterface{false};

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

using SVXDSessionPayload::entry;
using SVXDSessionPayload::flagValue;

std::string sizeText(std::size_t size) {
    return platform::format("<%zu bytes>", size);
}

// A payload as a session line shows it: the client's data and the key material by their length
// only, everything else through the redaction helper.
Value payloadForLog(const Value::Dict& payload) {
    Value::Dict shown = payload;
    for (const char* key : {platform::SVXDSessionMessageKeyMaterial, platform::SVXDSessionMessageContext,
                            platform::SVXDSessionMessageInfo, platform::SVXDSessionMessageBlob}) {
        auto it = shown.find(key);
        if (it == shown.end())
            continue;
        const Data* bytes = it->second.asData();
        it->second = Value(bytes ? sizeText(bytes->size()) : std::string("<not data>"));
    }
    return platform::redactedForLog(shown);
}

Value destinationsForLog(const std::set<std::string>& destinations) {
    return platform::redactedURIsForLog(destinations);
}

Value destinationsForLog(const std::vector<std::string>& destinations) {
    return destinationsForLog(std::set<std::string>(destinations.begin(), destinations.end()));
}

Value optionalData(const std::optional<Data>& data) {
    return data ? Value(*data) : Value();
}

std::optional<Data> dataOf(const Value& value) {
    const Data* bytes = value.asData();
    return bytes ? std::optional(*bytes) : std::nullopt;
}

std::string errorText(const std::optional<platform::Error>& error) {
    return error ? error->description() : std::string("(null)");
}

}  // namespace

// --- building and sending ---

Value::Dict SVXDSession::basePayload(const OptionalData& data, const char* dataKey) const {
    Value::Dict payload{{platform::SVXDSessionMessageVersion, Value(kSVXDSessionProtocolVersion)},
                        {platform::SVXDSessionMessageSessionID, Value(m_uniqueID)},
                        {platform::SVXDSessionMessageParticipantID, Value(m_participantID)}};
    if (data && dataKey)
        payload[dataKey] = Value(*data);
    return payload;
}

void SVXDSession::sendMessage(const Value::Dict& payload, std::int64_t command) {
    sendMessage(payload, m_destinations, command);
}

void SVXDSession::sendMessage(const Value::Dict& payload, const std::set<std::string>& destinations,
                              std::int64_t command) {
    std::set<std::string> paired;
    std::set<std::string> others;
    for (const std::string& destination : destinations)
        (isDefaultPairedDevice(destination) ? paired : others).insert(destination);
    if (!paired.empty())
        sendSinglePathMessage(payload, paired, command);
    if (!others.empty())
        sendSinglePathMessage(payload, others, command);
}

void SVXDSession::sendSinglePathMessage(const Value::Dict& payload, const std::set<std::string>& destinations,
                                        std::int64_t command) {
    const std::shared_ptr<SVXDAccount> account =
        m_collaborators.accountWithUniqueID ? m_collaborators.accountWithUniqueID(m_accountID) : nullptr;
    if (!account) {
        SVX_LOG_ERROR(kLogCategory, "%@ - No account with unique ID %@ found to send a message, bailing...",
                      kLogCategory, m_accountID);
        return;
    }
    const auto& service = account->service();
    const auto registration = account->primaryRegistration();
    std::optional<std::string> handle;
    if (registration && registration->vqdHandle())
        handle = SVXStripJqzIDPrefix(*registration->vqdHandle());
    const std::string fromID = platform::SVXCopyCallerID(std::nullopt, account->aliasStrings(), handle,
                                                         service && service->shouldRegisterUsingVqdHandle(),
                                                         platform::SVXPrefersPhoneNumbersForServiceIdentifier(
                                                             service ? service->identifier() : std::string()))
                                   .value_or(std::string());

    const std::optional<Data> myToken =
        m_collaborators.pushToken ? m_collaborators.pushToken() : std::nullopt;
    SVX_LOG_DEFAULT(kLogCategory, "    My token -> %@", myToken ? "present" : "absent");
    std::vector<std::string> sendTo;
    for (const std::string& destination : destinations) {
        if (myToken && platform::SVXStripPotentialTokenURI(destination) == myToken)
            continue;
        sendTo.push_back(destination);
    }
    if (sendTo.empty()) {
        SVX_LOG_ERROR(kLogCategory, "No destinations to send message to, ignoring...");
        return;
    }
    Value::Array aliases;
    for (const std::string& alias : account->aliasStrings())
        aliases.emplace_back(alias);
    SVX_LOG_DEFAULT(kLogCategory, "sendMessage - using fromID %@ given aliases %@  destinations: %@", fromID,
                    Value(std::move(aliases)), destinationsForLog(sendTo));

    const bool isInvitation = command == kSVXDSessionCommandInvitation;
    const std::string identifier = platform::stringGUID();
    SVXSendParameters parameters;
    parameters.priority = kSignallingPriority;
    parameters.destinations = sendTo;
    parameters.message = payload;
    parameters.command = command;
    parameters.fromID = fromID;
    parameters.accountUniqueID = m_accountID;
    parameters.topic = m_serviceTopic;
    parameters.encryptPayload = true;
    parameters.identifier = identifier;
    parameters.messageUUID = platform::VroUUIDDataFromString(identifier);
    parameters.fireAndForget = true;
    parameters.localDelivery = isDefaultPairedDevice(*destinations.begin());
    if (isInvitation) {
        parameters.timeout = m_inviteTimeout;
        parameters.enforceRemoteTimeouts = true;
    }
    if (!m_collaborators.sendMessage)
        return;
    m_collaborators.sendMessage(
        account, std::move(parameters),
        [this, anchor = std::weak_ptr<Anchor>(m_anchor), isInvitation](const std::vector<std::string>& sent,
                                                                       const std::vector<std::string>&,
                                                                       const SVXRegistrationPropertyMap&) {
            if (!isInvitation)
                return;
            SVX_LOG_DEFAULT(kLogCategory, "Sent message to %@", destinationsForLog(sent));
            // The send path names the devices it reached: the peers of a legacy session from now on.
            whileAlive(anchor, [&](SVXDSession&) {
                if (m_isLegacy)
                    m_destinations = std::set<std::string>(sent.begin(), sent.end());
            });
        },
        [identifier](std::int64_t code, const std::optional<platform::Error>& error, bool lastCall) {
            SVX_LOG_DEFAULT(kLogCategory, "Message %@ got response code %lu error %@ lastCall %@", identifier,
                            static_cast<unsigned long>(code), errorText(error), yesNo(lastCall));
        });
}

bool SVXDSession::randomBytes(std::uint8_t* bytes, std::size_t length) {
    if (platform::secureRandomBytes(bytes, length))
        return true;
    const int error = errno;
    SVX_LOG_ERROR(kLogCategory, "Failed to create key material: %d (%s)", error, std::strerror(error));
    return false;
}

void SVXDSession::makeSendStream() {
    m_SSRCSend = platform::secureRandomUInt32();
    m_seqSendStart = static_cast<std::uint16_t>(platform::secureRandomUInt32());
    m_seqSend = m_seqSendStart;
}

bool SVXDSession::combineKeyMaterialAndSetupEncryption(const std::uint8_t* peerKeyMaterial) {
    {
        std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i < m_keyMaterial.size(); ++i)
            m_keyMaterial[i] ^= peerKeyMaterial[i];
    }
    return setupEncryption(m_SSRCSend, m_seqSendStart);
}

std::optional<std::string> SVXDSession::lastDestination() const {
    if (m_destinations.empty())
        return std::nullopt;
    return *m_destinations.rbegin();
}

void SVXDSession::notifyClients(const char* entitlement, const char* selector, const std::string& fromID,
                                const OptionalData& data) const {
    if (!m_collaborators.notifyClients)
        return;
    m_collaborators.notifyClients(m_serviceTopic, entitlement, selector,
                                  {Value(m_uniqueID), Value(fromID), optionalData(data)});
}

// --- the invitation ---

void SVXDSession::sendInvitationWithOptions(const std::optional<Value::Dict>& options, bool declineOnError) {
    sendInvitation(options, std::nullopt, declineOnError);
}

void SVXDSession::sendInvitationWithData(const OptionalData& data, bool declineOnError) {
    sendInvitation(std::nullopt, data, declineOnError);
}

void SVXDSession::sendInvitation(const std::optional<Value::Dict>& options, const OptionalData& data,
                                 bool declineOnError) {
    if (m_isLegacy && !m_connection) {
        SVX_LOG_ERROR(kLogCategory, "No legacy connection, bailing...");
        return;
    }
    const std::shared_ptr<SVXDAccount> account =
        m_collaborators.accountWithUniqueID ? m_collaborators.accountWithUniqueID(m_accountID) : nullptr;
    const bool isLocalAccount = account && account->accountType() == kLocalAccountType;
    std::set<std::string> kept = m_destinations;
    std::set<std::string> paired;
    std::set<std::string> others;
    for (const std::string& destination : m_destinations) {
        if (isDefaultPairedDevice(destination)) {
            paired.insert(destination);
            continue;
        }
        if (isLocalAccount) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "Using local account, can only send invitation to active device, ignoring %@...",
                            platform::redactedURIForLog(destination));
            kept.erase(destination);
            continue;
        }
        if (account && destination.starts_with(kDevicePrefix)) {
            const auto registration = account->dependentRegistrationMatchingUUID(
                std::string_view(destination).substr(std::strlen(kDevicePrefix)));
            if (registration && flagValue(entry(*registration, SVXDevicePropertyDefaultLocalDevice)) &&
                !flagValue(entry(*registration, SVXDevicePropertyIsActivePairedDevice))) {
                SVX_LOG_DEFAULT(kLogCategory, "Trying to send invite to inactive device, ignoring %@...",
                                destination);
                kept.erase(destination);
                continue;
            }
        }
        others.insert(destination);
    }
    m_destinations = std::move(kept);

    if (!paired.empty()) {
        // No connection data is made towards the paired device: the local link carries the session.
        m_inviteDestinations = paired;
        sendInvitationWithConnectionData(options, data, declineOnError, Data{}, std::nullopt);
        setInvitationTimeoutTimer();
    }
    if (!others.empty()) {
        m_inviteDestinations = others;
        SVX_LOG_DEFAULT(kLogCategory, "sendInvitationWithOptions starting Wifi check");
        const bool hadPairedGroup = !paired.empty();
        platform::YrxNetworkAvailability::create(kAvailabilityFlags, kAvailabilityTimeout,
                                                 kAvailabilityTimeout)
            ->startWithCompletion([this, anchor = std::weak_ptr<Anchor>(m_anchor), hadPairedGroup, options,
                                   data, declineOnError](bool available) {
                whileAlive(anchor, [&](SVXDSession&) {
                    availabilityChecked(available, hadPairedGroup, options, data, declineOnError);
                });
            });
    }
    m_state = kSVXDSessionStateInvitationSent;
    if (m_collaborators.updateCriticalReliabilityState)
        m_collaborators.updateCriticalReliabilityState();
}

void SVXDSession::availabilityChecked(bool available, bool hadPairedGroup,
                                      const std::optional<Value::Dict>& options, const OptionalData& data,
                                      bool declineOnError) {
    if (!m_isLegacy && !gHasFixedInterface) {
        SVX_LOG_DEFAULT(kLogCategory, "Checking for fixed interface defaults...");
        if (m_collaborators.hasFixedInterface && m_collaborators.hasFixedInterface())
            gHasFixedInterface = true;
    }
    if (available || gHasFixedInterface) {
        SVX_LOG_DEFAULT(kLogCategory, "Creating connection data, _isLegacy: %@", yesNo(m_isLegacy));
        ConnectionDataHandler send = [this, anchor = std::weak_ptr<Anchor>(m_anchor), options, data,
                                      declineOnError](const OptionalData& connectionData,
                                                      const std::optional<platform::Error>& error) {
            whileAlive(anchor, [&](SVXDSession&) {
                sendInvitationWithConnectionData(options, data, declineOnError, connectionData, error);
            });
        };
        if (m_isLegacy) {
            if (m_connection)
                m_connection->createConnectionData(false, std::move(send));
        } else if (m_collaborators.createConnectionDataForDevice) {
            m_collaborators.createConnectionDataForDevice(m_uniqueID, m_participantID, std::move(send));
        }
        setInvitationTimeoutTimer();
        return;
    }
    if (!hadPairedGroup) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "%@: sendInvitationWithOptions could not find active Wifi connection, ending session "
                        "with reason %d",
                        kLogCategory, static_cast<int>(kSVXDSessionEndReasonNoNetwork));
        endSessionWithReason(kSVXDSessionEndReasonNoNetwork);
    }
    m_inviteDestinations.clear();
}

void SVXDSession::sendInvitationWithConnectionData(const std::optional<Value::Dict>& options,
                                                   const OptionalData& data, bool declineOnError,
                                                   const OptionalData& connectionData,
                                                   const std::optional<platform::Error>& error) {
    if (!connectionData || error) {
        SVX_LOG_ERROR(kLogCategory, "Failed to get connection data with error %@, _isLegacy %@",
                      errorText(error), yesNo(m_isLegacy));
        endSessionWithReason(kSVXDSessionEndReasonNoConnectionData);
        m_inviteDestinations.clear();
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Got connection data %@, _isLegacy %@", sizeText(connectionData->size()),
                    yesNo(m_isLegacy));
    Value::Dict payload = basePayload(data, platform::SVXDSessionMessageContext);
    payload[platform::SVXDSessionMessageBlob] = Value(*connectionData);
    payload[platform::SVXDSessionMessageTransportType] = Value(m_transportType);
    payload[platform::SVXDSessionMessageWifiOnly] = Value(true);
    payload[platform::SVXDSessionMessageDeclineOnNetworkError] = Value(declineOnError);
    if (options)
        payload[platform::SVXDSessionMessageInviteOptions] = Value(*options);
    payload[platform::SVXDSessionMessageUseCloudPairedControlChannel] = Value(true);
    if (m_isLegacy) {
        // One key per invitation: the paired group's INVITATION and the others' carry the same key
        // material, SSRC and first sequence number, so the session completes with whichever
        // group accepts.
        if (!m_invitationKeyMade) {
            if (!randomBytes(m_keyMaterial.data(), m_keyMaterial.size())) {
                endSessionWithReason(kSVXDSessionEndReasonMissingEncryptionSetup);
                m_inviteDestinations.clear();
                return;
            }
            makeSendStream();
            m_invitationKeyMade = true;
        }
        payload[platform::SVXDSessionMessageKeyMaterial] =
            Value(Data(m_keyMaterial.begin(), m_keyMaterial.end()));
        payload[platform::SVXDSessionMessageSelfSSRC] = Value(m_SSRCSend);
        payload[platform::SVXDSessionMessageSelfSeqStart] = Value(static_cast<unsigned>(m_seqSendStart));
    }
    SVX_LOG_DEFAULT(kLogCategory, "Sending INVITATION %@ to %@, %@", payloadForLog(payload),
                    destinationsForLog(m_inviteDestinations), m_uniqueID);
    const std::set<std::string> targets = std::move(m_inviteDestinations);
    m_inviteDestinations.clear();
    sendMessage(payload, targets, kSVXDSessionCommandInvitation);
}

// --- answering an invitation ---

bool SVXDSession::answerAllowed(const char* answer) const {
    if (m_state == kSVXDSessionStateCreatedAsReceiver)
        return true;
    // A second accept would make a new key the other end never combines; a late one would bring an
    // ended session back.
    SVX_LOG_DEFAULT(kLogCategory,
                    "Ignoring %s of session %@ in state %d, it is no longer waiting for an answer", answer,
                    m_uniqueID, static_cast<int>(m_state.load()));
    return false;
}

void SVXDSession::acceptInvitationWithData(const OptionalData& data) {
    if (!answerAllowed("accept"))
        return;
    m_startConnectingDate = platform::Clock::now();
    const std::optional<std::string> last = lastDestination();
    const bool towardsPairedDevice = last && isDefaultPairedDevice(*last);
    const bool hasRemoteBlob = m_remoteBlob && !m_remoteBlob->empty();
    if (!hasRemoteBlob && !towardsPairedDevice) {
        SVX_LOG_ERROR(kLogCategory, "No remote blob, bailing...");
        endSessionWithReason(kSVXDSessionEndReasonNoRemoteConnectionData);
        return;
    }
    clearAllTimers();
    setConnectionTimeoutTimer();
    m_state = kSVXDSessionStateConnecting;

    if (m_isLegacy) {
        SVX_LOG_DEFAULT(kLogCategory, "acceptInvitationWithData remoteBlob %@",
                        sizeText(m_remoteBlob ? m_remoteBlob->size() : 0));
        if (!m_connection) {
            SVX_LOG_ERROR(kLogCategory, "No legacy connection, bailing...");
            endSessionWithReason(kSVXDSessionEndReasonNoConnectionData);
            return;
        }
        m_connection->receivedRemoteConnectionData(m_remoteBlob.value_or(Data{}));
        m_connection->createConnectionData(
            false, [this, anchor = std::weak_ptr<Anchor>(m_anchor), data](
                       const OptionalData& connectionData, const std::optional<platform::Error>& error) {
                whileAlive(anchor,
                           [&](SVXDSession&) { legacyConnectionDataForAccept(data, connectionData, error); });
            });
        return;
    }
    if (towardsPairedDevice) {
        openSocketToDevice(kSVXDefaultPairedDeviceID);
        sendTunnelAccept(data, Data{});
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "acceptInvitationWithData remoteBlob %@",
                    sizeText(m_remoteBlob ? m_remoteBlob->size() : 0));
    if (!m_localBlob) {
        SVX_LOG_ERROR(kLogCategory, "Failed to get local connection data, bailing...");
        endSessionWithReason(kSVXDSessionEndReasonNoConnectionData);
        return;
    }
    openSocketToDevice(m_uniqueID);
    if (m_collaborators.startConnectionForDevice)
        m_collaborators.startConnectionForDevice(m_uniqueID, false, std::nullopt);
    sendTunnelAccept(data, *m_localBlob);
}

void SVXDSession::sendTunnelAccept(const OptionalData& data, const Data& blob) {
    Value::Dict payload = basePayload(data, platform::SVXDSessionMessageContext);
    payload[platform::SVXDSessionMessageBlob] = Value(blob);
    payload[platform::SVXDSessionMessageUseCloudPairedControlChannel] = Value(true);
    SVX_LOG_DEFAULT(kLogCategory, "Sending ACCEPT %@ to %@, %@", payloadForLog(payload),
                    destinationsForLog(m_destinations), m_uniqueID);
    sendMessage(payload, kSVXDSessionCommandAccept);
}

void SVXDSession::legacyConnectionDataForAccept(const OptionalData& data, const OptionalData& connectionData,
                                                const std::optional<platform::Error>& error) {
    if (!connectionData || error) {
        SVX_LOG_ERROR(kLogCategory, "Failed to get legacy connection data with error %@", errorText(error));
        handleSendrikError(error);
        endSessionWithReason(kSVXDSessionEndReasonNoConnectionData);
        return;
    }
    if (m_connection)
        m_connection->startConnectionAsInitiator(
            false, static_cast<std::uint32_t>(m_peerProtocolVersion),
            [this, anchor = std::weak_ptr<Anchor>(m_anchor)](const platform::Error& startError) {
                // The connection reports from its own queue; the session lives on the main queue.
                platform::Queue::main().async([this, anchor, startError] {
                    whileAlive(anchor, [&](SVXDSession&) { handleSendrikError(startError); });
                });
            });
    Value::Dict payload = basePayload(data, platform::SVXDSessionMessageContext);
    payload[platform::SVXDSessionMessageBlob] = Value(*connectionData);
    KeyMaterial mine{};
    if (!randomBytes(mine.data(), mine.size())) {
        endSessionWithReason(kSVXDSessionEndReasonMissingEncryptionSetup);
        return;
    }
    payload[platform::SVXDSessionMessageKeyMaterial] = Value(Data(mine.begin(), mine.end()));
    makeSendStream();
    payload[platform::SVXDSessionMessageSelfSSRC] = Value(m_SSRCSend);
    payload[platform::SVXDSessionMessageSelfSeqStart] = Value(static_cast<unsigned>(m_seqSendStart));
    const bool ready = combineKeyMaterialAndSetupEncryption(mine.data());
    platform::secureZero(mine.data(), mine.size());
    if (!ready) {
        endSessionWithReason(kSVXDSessionEndReasonMissingEncryptionSetup);
        return;
    }
    m_encryptionInitialized = true;
    SVX_LOG_DEFAULT(kLogCategory, "Sending ACCEPT %@ to %@, %@", payloadForLog(payload),
                    destinationsForLog(m_destinations), m_uniqueID);
    sendMessage(payload, kSVXDSessionCommandAccept);
}

void SVXDSession::declineInvitationWithData(const OptionalData& data) {
    if (!answerAllowed("decline"))
        return;
    clearAllTimers();
    const Value::Dict payload = basePayload(data, platform::SVXDSessionMessageContext);
    SVX_LOG_DEFAULT(kLogCategory, "Sending DECLINE %@ to %@, %@", payloadForLog(payload),
                    destinationsForLog(m_destinations), m_uniqueID);
    sendMessage(payload, kSVXDSessionCommandDecline);
    endSessionWithReason(kSVXDSessionEndReasonDeclined);
}

void SVXDSession::cancelInvitationWithData(const OptionalData& data) {
    sendCancelInvitationToDestinations(std::nullopt, data);
    endSessionWithReason(kSVXDSessionEndReasonCancelled);
}

void SVXDSession::sendCancelInvitationToDestinations(const std::optional<std::set<std::string>>& destinations,
                                                     const OptionalData& data) {
    if (!m_isInitiator) {
        SVX_LOG_ERROR(kLogCategory, "We are the receiver, we can only DECLINE the invite, not CANCEL");
        declineInvitationWithData(data);
        return;
    }
    clearAllTimers();
    const Value::Dict payload = basePayload(data, platform::SVXDSessionMessageContext);
    const std::set<std::string> targets =
        destinations && !destinations->empty() ? *destinations : m_destinations;
    SVX_LOG_DEFAULT(kLogCategory, "Sending CANCEL %@ to %@, %@", payloadForLog(payload),
                    destinationsForLog(targets), m_uniqueID);
    sendMessage(payload, targets, kSVXDSessionCommandCancel);
}

void SVXDSession::sendSessionMessage(const OptionalData& message) {
    const Value::Dict payload = basePayload(message, platform::SVXDSessionMessageInfo);
    SVX_LOG_DEFAULT(kLogCategory, "Sending MESSAGE %@ to %@, %@", payloadForLog(payload),
                    destinationsForLog(m_destinations), m_uniqueID);
    sendMessage(payload, kSVXDSessionCommandMessage);
}

// --- received commands ---

bool SVXDSession::acceptsSender(const char* command, const std::optional<std::string>& fromID) const {
    if (fromID && isValidDestination(*fromID))
        return true;
    // DECLINE and CANCEL come from an invited peer only; the paired device may also speak for
    // the session otherwise.
    const bool strict = std::string_view(command) == "DECLINE" || std::string_view(command) == "CANCEL";
    if (fromID && !strict && isDefaultPairedDevice(*fromID))
        return true;
    SVX_LOG_DEFAULT(kLogCategory, "Ignoring %s from %@, %@, not in destinations: %@",
                    std::string_view(command) == "DECLINE" ? "Decline" : command,
                    fromID ? Value(platform::redactedURIForLog(*fromID)) : Value(), m_uniqueID,
                    destinationsForLog(m_destinations));
    return false;
}

void SVXDSession::receivedAcceptMessage(const Value::Dict& payload,
                                        const std::optional<std::string>& fromID) {
    if (!acceptsSender("ACCEPT", fromID))
        return;
    const std::string& sender = *fromID;
    m_startConnectingDate = platform::Clock::now();
    if (m_state >= kSVXDSessionStateConnecting) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Ignoring incoming accept from %@, session is not waiting for an invite response anymore",
            platform::redactedURIForLog(sender));
        return;
    }
    const bool fromPairedDevice = isDefaultPairedDevice(sender);
    const std::optional<Data> blob = dataOf(entry(payload, platform::SVXDSessionMessageBlob));
    if ((!blob || blob->empty()) && !fromPairedDevice) {
        SVX_LOG_ERROR(kLogCategory, "No remote blob, bailing...");
        endSessionWithReason(kSVXDSessionEndReasonNoRemoteConnectionData);
        return;
    }
    const std::string* participant = entry(payload, platform::SVXDSessionMessageParticipantID).asString();
    if (!participant || participant->empty()) {
        SVX_LOG_ERROR(kLogCategory, "No participantID, bailing...");
        endSessionWithReason(kSVXDSessionEndReasonBadAccept);
        return;
    }
    const std::optional<std::int64_t> version =
        entry(payload, platform::SVXDSessionMessageVersion).asIntegral();
    if (!version) {
        SVX_LOG_ERROR(kLogCategory, "No message version, bailing...");
        endSessionWithReason(kSVXDSessionEndReasonBadAccept);
        return;
    }
    m_peerProtocolVersion = static_cast<std::uint32_t>(*version);
    SVX_LOG_DEFAULT(kLogCategory, "Setting peer protocol version to %d",
                    static_cast<int>(m_peerProtocolVersion));
    const Value& cloudPaired = entry(payload, platform::SVXDSessionMessageUseCloudPairedControlChannel);
    m_remoteUseCloudPairedControlChannel = cloudPaired.isNull() ? std::nullopt : std::optional(cloudPaired);

    if (m_isLegacy) {
        const Data* peerKey = entry(payload, platform::SVXDSessionMessageKeyMaterial).asData();
        const auto ssrc = entry(payload, platform::SVXDSessionMessageSelfSSRC).asIntegral();
        const auto sequence = entry(payload, platform::SVXDSessionMessageSelfSeqStart).asIntegral();
        // Key material of any other length counts as missing: exactly 60 bytes are combined.
        if (!peerKey || peerKey->size() != kSVXDSessionKeyMaterialLength || !ssrc || !sequence) {
            SVX_LOG_ERROR(kLogCategory, "Missing encryption setup info, bailing...");
            endSessionWithReason(kSVXDSessionEndReasonMissingEncryptionSetup);
            return;
        }
        m_SSRCRecv = static_cast<std::uint32_t>(*ssrc);
        m_seqRecvStart = static_cast<std::uint16_t>(*sequence);
        if (!combineKeyMaterialAndSetupEncryption(peerKey->data())) {
            m_encryptionInitialized = false;
            endSessionWithReason(kSVXDSessionEndReasonMissingEncryptionSetup);
            return;
        }
        m_encryptionInitialized = true;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Received ACCEPT %@ from %@, %@", payloadForLog(payload),
                    platform::redactedURIForLog(sender), m_uniqueID);
    clearAllTimers();
    m_state = kSVXDSessionStateConnecting;

    const std::optional<Data> acceptToken = platform::SVXStripPotentialTokenURI(sender);
    SVX_LOG_DEFAULT(kLogCategory, "Accept token -> %@", acceptToken ? "present" : "absent");
    std::set<std::string> toCancel;
    for (const std::string& destination : m_destinations) {
        if (fromPairedDevice && isDefaultPairedDevice(destination))
            continue;
        const std::optional<Data> token = platform::SVXStripPotentialTokenURI(destination);
        if (token && token == acceptToken)
            continue;
        SVX_LOG_DEFAULT(kLogCategory, "Adding %@ to set to cancel", platform::redactedURIForLog(destination));
        toCancel.insert(destination);
    }
    if (!toCancel.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "Canceling invitations to %@", destinationsForLog(toCancel));
        sendCancelInvitationToDestinations(toCancel, std::nullopt);
    }
    if (fromPairedDevice && m_collaborators.stopUDPGlobalLinkForDevice)
        m_collaborators.stopUDPGlobalLinkForDevice(m_uniqueID);
    m_destinations = {sender};
    m_remoteBlob = blob;
    setConnectionTimeoutTimer();

    if (m_isLegacy) {
        SVX_LOG_DEFAULT(kLogCategory, "Starting legacy connection with remote blob");
        if (m_connection) {
            m_connection->receivedRemoteConnectionData(blob.value_or(Data{}));
            m_connection->startConnectionAsInitiator(
                true, static_cast<std::uint32_t>(m_peerProtocolVersion),
                [this, anchor = std::weak_ptr<Anchor>(m_anchor)](const platform::Error& startError) {
                    platform::Queue::main().async([this, anchor, startError] {
                        whileAlive(anchor, [&](SVXDSession&) { handleSendrikError(startError); });
                    });
                });
        }
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "Starting connection with remote blob");
        if (fromPairedDevice) {
            openSocketToDevice(kSVXDefaultPairedDeviceID);
        } else {
            openSocketToDevice(m_uniqueID);
            if (m_collaborators.startConnectionForDevice)
                m_collaborators.startConnectionForDevice(m_uniqueID, true, *participant);
        }
    }
    notifyClients(kSVXSessionEntitlement, "sessionAcceptReceived:fromID:withData:", sender,
                  dataOf(entry(payload, platform::SVXDSessionMessageContext)));
    if (m_collaborators.updateCriticalReliabilityState)
        m_collaborators.updateCriticalReliabilityState();
}

void SVXDSession::receivedDeclineMessage(const Value::Dict& payload,
                                         const std::optional<std::string>& fromID) {
    SVX_LOG_DEFAULT(kLogCategory, "Received DECLINE %@ from %@, %@", payloadForLog(payload),
                    fromID ? Value(platform::redactedURIForLog(*fromID)) : Value(), m_uniqueID);
    if (!acceptsSender("DECLINE", fromID))
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Invite was declined, notifying everyone I invited: %@",
                    destinationsForLog(m_destinations));
    sendCancelInvitationToDestinations(std::nullopt, std::nullopt);
    clearAllTimers();
    m_destinations = {*fromID};
    const std::optional<Data> context = dataOf(entry(payload, platform::SVXDSessionMessageContext));
    std::uint32_t reason = kSVXDSessionEndReasonDeclined;
    if (context) {
        if (const auto decoded = platform::ZqwDecodeDictionary(*context);
            decoded && entry(*decoded, "declinereason").asIntegral() == kDeclineReasonNoWifi)
            reason = kSVXDSessionEndReasonPeerHasNoWifi;
    }
    notifyClients(kSVXSessionEntitlement, "sessionDeclineReceived:fromID:withData:", *fromID, context);
    endSessionWithReason(reason);
}

void SVXDSession::receivedCancelMessage(const Value::Dict& payload,
                                        const std::optional<std::string>& fromID) {
    SVX_LOG_DEFAULT(kLogCategory, "Received CANCEL %@ from %@, %@", payloadForLog(payload),
                    fromID ? Value(platform::redactedURIForLog(*fromID)) : Value(), m_uniqueID);
    if (!acceptsSender("CANCEL", fromID))
        return;
    clearAllTimers();
    m_destinations = {*fromID};
    // The client hears of it a moment later, with the end.
    platform::Queue::main().asyncAfter(
        1.0, [this, anchor = std::weak_ptr<Anchor>(m_anchor), sender = *fromID,
              context = dataOf(entry(payload, platform::SVXDSessionMessageContext))] {
            whileAlive(anchor, [&](SVXDSession&) {
                notifyClients(kSVXSessionEntitlement, "sessionCancelReceived:fromID:withData:", sender,
                              context);
                endSessionWithReason(kSVXDSessionEndReasonCancelled);
            });
        });
}

void SVXDSession::receivedSessionMessage(const Value::Dict& payload,
                                         const std::optional<std::string>& fromID) {
    SVX_LOG_DEFAULT(kLogCategory, "Received MESSAGE %@ from %@, %@", payloadForLog(payload),
                    fromID ? Value(platform::redactedURIForLog(*fromID)) : Value(), m_uniqueID);
    if (!acceptsSender("MESSAGE", fromID))
        return;
    notifyClients(kSVXSessionPrivateEntitlement, "sessionMessageReceived:fromID:withData:", *fromID,
                  dataOf(entry(payload, platform::SVXDSessionMessageInfo)));
}

void SVXDSession::receivedEndMessage(const Value::Dict& payload, const std::optional<std::string>& fromID) {
    SVX_LOG_DEFAULT(kLogCategory, "Received END %@ from %@, %@", payloadForLog(payload),
                    fromID ? Value(platform::redactedURIForLog(*fromID)) : Value(), m_uniqueID);
    if (!acceptsSender("END", fromID))
        return;
    notifyClients(kSVXSessionPrivateEntitlement, "sessionEndReceived:fromID:withData:", *fromID,
                  dataOf(entry(payload, platform::SVXDSessionMessageContext)));
    endSessionWithReason(kSVXDSessionEndReasonPeerEnded);
}

}  // namespace svx
