#include "daemon/sessions/session.h"

#include <algorithm>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/core/daemon.h"
#include "daemon/core/service.h"
#include "daemon/delivery/account_destinations.h"
#include "daemon/delivery/account_top_level_send.h"
#include "daemon/locallink/controller/utun_controller.h"
#include "daemon/sessions/session_controller.h"
#include "platform/crypto.h"
#include "platform/guid.h"
#include "platform/log.h"
#include "platform/network_support.h"
#include "platform/peer_uri.h"
#include "platform/preferences.h"
#include "platform/push_handler.h"
#include "platform/qlm_message_context.h"
#include "platform/redaction.h"
#include "platform/text.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXDSession";
constexpr const char* kDevicePrefix = "device:";

// Destinations as a log shows them: a token URI carries the peer's push token, shown by size.
platform::Value destinationsValue(const std::set<std::string>& destinations) {
    return platform::redactedURIsForLog(destinations);
}

}  // namespace

SVXDSession::SVXDSession(std::string accountID, std::set<std::string> destinations,
                         std::int32_t transportType, std::string uniqueID, bool isInitiator,
                         std::int64_t peerProtocolVersion, std::string_view serviceIdentifier,
                         Collaborators collaborators)
    : m_uniqueID(uniqueID.empty() ? platform::stringGUID() : std::move(uniqueID)),
      m_participantID(platform::stringGUID()),
      m_accountID(std::move(accountID)),
      m_destinations(std::move(destinations)),
      m_isInitiator(isInitiator),
      m_peerProtocolVersion(peerProtocolVersion),
      m_collaborators(std::move(collaborators)),
      m_state(kSVXDSessionStateNone) {
    // Every session runs the same way whatever transport was asked for, so the type is not kept.
    (void)transportType;
    const std::shared_ptr<SVXDAccount> account =
        m_collaborators.accountWithUniqueID ? m_collaborators.accountWithUniqueID(m_accountID) : nullptr;
    std::string identifier(serviceIdentifier);
    if (account && account->service()) {
        const auto& service = account->service();
        identifier = service->identifier();
        m_serviceName = service->displayName().value_or(std::string());
        m_serviceDescriptionName = service->serviceName().value_or(std::string());
        m_serviceTopic = service->pushTopic();
    }

    m_serviceIdentifier = identifier;
    if (platform::equalsIgnoringCase(identifier, kSVXDSessionTunnelServiceIdentifier)) {
        m_isLegacy = false;
        // A peer other than the paired device is reached over the global UDP link, which is
        // keyed by the session.
        const bool reachesAnotherDevice = std::any_of(
            m_destinations.begin(), m_destinations.end(),
            [this](const std::string& destination) { return !isDefaultPairedDevice(destination); });
        if (reachesAnotherDevice && m_collaborators.startUDPGlobalLinkForDevice)
            m_collaborators.startUDPGlobalLinkForDevice(m_uniqueID);
        m_connectionTimeout = kSVXDSessionTunnelConnectionTimeout;
        m_endSessionTimeout = kSVXDSessionTunnelEndSessionTimeout;
    } else {
        m_isLegacy = true;
        m_connectionQueue = platform::Queue::createSerial(
            platform::format(kSVXDSessionConnectionQueueNameFormat, m_uniqueID));
        if (m_collaborators.makeConnection)
            m_connection = m_collaborators.makeConnection(m_connectionQueue);
        if (m_connection)
            m_connection->setDelegate(std::weak_ptr<SVXSessionConnectionDelegate>(m_anchor));
        m_connectionTimeout = kSVXDSessionLegacyConnectionTimeout;
        m_endSessionTimeout = kSVXDSessionLegacyEndSessionTimeout;
    }
    m_remoteBlob.reset();
    m_transportType = 0;

    SVX_LOG_DEFAULT(kLogCategory, "Created session (%@) %@ with destinations %@",
                    isInitiator ? "outgoing" : "incoming", m_uniqueID, destinationsValue(m_destinations));
    if (isInitiator) {
        m_state = kSVXDSessionStateCreatedAsInitiator;
    } else {
        setInvitationTimeoutTimer();
        m_state = kSVXDSessionStateCreatedAsReceiver;
    }
    if (m_collaborators.updateCriticalReliabilityState)
        m_collaborators.updateCriticalReliabilityState();
}

SVXDSession::~SVXDSession() {
    {
        // From here on nothing that held the anchor reaches the session.
        std::lock_guard lock(m_anchor->mutex);
        m_anchor->session = nullptr;
    }
    platform::secureZero(m_keyMaterial.data(), m_keyMaterial.size());
    SRTPSessionRelease(m_encryptionState);
    SVX_LOG_DEFAULT(kLogCategory, "Destroyed session %@", m_uniqueID);
    m_state = kSVXDSessionStateEnded;
    m_connectionQueue.reset();
    cleanupSessionConnection();
    // The client's socket pair connection ends with the session.
    cleanupSocketPairConnection();
    // The timers hold only the anchor: they are invalidated here, as nothing fires them for a gone session.
    for (auto* timer : {&m_inviteTimer, &m_connectionTimer, &m_endSessionTimer})
        if (*timer)
            (*timer)->invalidate();
    updateCriticalReliabilityState();
}

std::uint32_t SVXDSession::loggingFlags() const {
    return m_isLegacy ? kSVXDSessionLegacyLoggingFlags : kSVXDSessionTunnelLoggingFlags;
}

std::string SVXDSession::clientID() const {
    std::lock_guard lock(m_mutex);
    return m_clientID;
}

void SVXDSession::setClientID(std::string clientID) {
    std::lock_guard lock(m_mutex);
    m_clientID = std::move(clientID);
}

std::string SVXDSession::description() const {
    return platform::format(
        "<%p> - uniqueID: %@   accountID: %@   service: %@   destinations: %@   transportType: %@",
        static_cast<const void*>(this), m_uniqueID, m_accountID, m_serviceDescriptionName,
        destinationsValue(m_destinations), m_transportType == 1 ? "Reliable" : "Unreliable");
}

bool SVXDSession::isDefaultPairedDevice(std::string_view destination) const {
    return m_collaborators.isDefaultPairedDeviceFromID &&
           m_collaborators.isDefaultPairedDeviceFromID(destination, m_accountID, m_serviceName);
}

bool SVXDSession::isValidDestination(std::string_view senderID) const {
    if (platform::equalsIgnoringCase(senderID, SVXDefaultPairedDevice))
        return true;
    if (senderID.starts_with(kDevicePrefix))
        return std::any_of(m_destinations.begin(), m_destinations.end(), [&](const std::string& destination) {
            return platform::equalsIgnoringCase(destination, senderID);
        });
    const std::optional<platform::Value::Data> token = platform::SVXStripPotentialTokenURI(senderID);
    if (!token)
        return false;
    return std::any_of(m_destinations.begin(), m_destinations.end(), [&](const std::string& destination) {
        return platform::SVXStripPotentialTokenURI(destination) == token;
    });
}

std::optional<std::string> SVXDSession::acceptedDeviceUniqueID() const {
    SVX_LOG_DEFAULT(kLogCategory, "Looking for device unique ID in: %@", destinationsValue(m_destinations));
    for (const std::string& destination : m_destinations) {
        const std::optional<platform::Value::Data> token = platform::SVXStripPotentialTokenURI(destination);
        SVX_LOG_DEFAULT(kLogCategory, "  => Push token: %@", token ? "present" : "absent");
        if (!token || !m_collaborators.deviceIDForPushToken)
            continue;
        const std::optional<std::string> deviceID = m_collaborators.deviceIDForPushToken(*token);
        SVX_LOG_DEFAULT(kLogCategory, "    => Found unique ID: %@", deviceID.value_or("(null)"));
        if (deviceID && !deviceID->empty())
            return deviceID;
    }
    SVX_LOG_DEFAULT(kLogCategory, "  => No unique ID found");
    return std::nullopt;
}

std::optional<platform::Value::Data> SVXDSession::acceptedDeviceToken() const {
    SVX_LOG_DEFAULT(kLogCategory, "Looking for device token in: %@", destinationsValue(m_destinations));
    for (const std::string& destination : m_destinations) {
        std::optional<platform::Value::Data> token = platform::SVXStripPotentialTokenURI(destination);
        SVX_LOG_DEFAULT(kLogCategory, "  => Push token: %@", token ? "present" : "absent");
        if (token && !token->empty())
            return token;
    }
    SVX_LOG_DEFAULT(kLogCategory, "  => No token found");
    return std::nullopt;
}

SVXDSession::Collaborators SVXDSession::sharedCollaborators() {
    Collaborators c;
    c.accountWithUniqueID = [](std::string_view uniqueID) {
        return SVXDAccountController::sharedInstance().accountWithUniqueID(uniqueID);
    };
    c.isDefaultPairedDeviceFromID = &SVXDAccountController::isDefaultPairedDeviceFromID;
    c.deviceIDForPushToken = [](const platform::Value::Data& token) {
        return SVXDAccountController::sharedInstance().deviceIDForPushToken(token);
    };
    // The device has one push connection, the push handler's: its token is this device's.
    c.pushToken = [] { return platform::PushHandler::sharedInstance().pushToken(); };
    c.sendMessage = [](const std::shared_ptr<SVXDAccount>& account, SVXSendParameters parameters,
                       SVXDAccountSend::SendWillSendBlock willSend,
                       SVXDAccountSend::SendCompletionBlock completion) {
        SVXDAccountSend::sendMessageWithSendParameters(account, std::move(parameters), std::move(willSend),
                                                       std::move(completion));
    };
    c.startUDPGlobalLinkForDevice = [](const std::string& device) {
        SVXUTunController::sharedInstance().startUDPGlobalLinkForDevice(device);
    };
    c.stopUDPGlobalLinkForDevice = [](const std::string& device) {
        SVXUTunController::sharedInstance().stopUDPGlobalLinkForDevice(device);
    };
    // The link manager answers on the transport thread; sessions live on the main queue.
    c.createConnectionDataForDevice = [](const std::string& device, const std::string& localPartyID,
                                         ConnectionDataHandler handler) {
        SVXUTunController::sharedInstance().createConnectionDataForDevice(
            device, localPartyID,
            [handler = std::move(handler)](std::optional<platform::Value::Data> data,
                                           std::optional<platform::Error> error) {
                platform::Queue::main().async(
                    [handler, data = std::move(data), error = std::move(error)] { handler(data, error); });
            });
    };
    c.processRemoteConnectionDataForDevice =
        [](const std::string& device, const OptionalData& remote,
           std::function<void(const std::optional<platform::Error>&)> completion) {
            SVXUTunController::sharedInstance().processRemoteConnectionDataForDevice(
                device, remote, [completion = std::move(completion)](std::optional<platform::Error> error) {
                    platform::Queue::main().async(
                        [completion, error = std::move(error)] { completion(error); });
                });
        };
    c.openSocketWithOptions =
        [](const platform::Value::Dict& options,
           std::function<void(platform::qlm::UniqueFd, const std::optional<platform::Error>&)> completion) {
            SVXUTunController::sharedInstance().openSocketWithOptions(options, platform::Queue::main(),
                                                                      std::move(completion));
        };
    c.closeSocketWithOptions = [](const platform::Value::Dict& options) {
        SVXUTunController::sharedInstance().closeSocketWithOptions(options);
    };
    c.startConnectionForDevice = [](const std::string& device, bool isInitiator,
                                    const std::optional<std::string>& remotePartyID) {
        SVXUTunController::sharedInstance().startConnectionForDevice(device, isInitiator, remotePartyID);
    };
    c.makeConnection = [](std::shared_ptr<platform::Queue> queue) {
        return SVXSessionConnection::create(std::move(queue));
    };
    // Sessions are made while the controller holds its map: its update runs after that work.
    c.updateCriticalReliabilityState = [] {
        platform::Queue::main().async(
            [] { SVXDSessionController::sharedInstance().updateCriticalReliabilityState(); });
    };
    c.notifyClients = [](const std::string& topic, const std::string& entitlement,
                         const std::string& selector, std::vector<platform::Value> arguments) {
        SVXDaemon* daemon = SVXDaemon::sharedInstance();
        // Without a service's topic the broadcaster would pick the clients of every service.
        if (!daemon || topic.empty())
            return;
        platform::qlm::MessageContext context;
        context.setShouldBoost(true);
        const auto broadcaster = daemon->broadcasterForTopic(topic, entitlement, std::nullopt, context);
        if (broadcaster.isNil())
            return;
        (void)broadcaster.call(selector, std::move(arguments));
    };
    // The owner alone: the listener ID's client, when it holds the entitlement for the service.
    c.sendObjectToClient = [](const std::string& clientID, std::string_view entitlement,
                              const std::string& serviceIdentifier, const platform::qlm::Message& message) {
        SVXDaemon* daemon = SVXDaemon::sharedInstance();
        if (!daemon || clientID.empty() || serviceIdentifier.empty())
            return false;
        platform::qlm::MessageContext context;
        context.setShouldBoost(true);
        return daemon->broadcasterForListenerID(clientID, entitlement, serviceIdentifier, context)
                   .sendQLMObject(message) > 0;
    };
    c.isNetworkEnabled = [] { return platform::NetworkSupport::shared().validNetworkEnabled(); };
    c.isNetworkActive = [] { return platform::NetworkSupport::shared().validNetworkActive(); };
    c.isNetworkReachable = [] { return platform::NetworkSupport::shared().validNetworkReachable(); };
    c.submitSessionEnded = [](const SVXQldLogging::SessionEnded& metric) {
        SVXQldLogging::sharedInstance().sessionEndedWithGuid(metric);
    };
    c.hasFixedInterface = [] {
        static const bool fixed = [] {
            auto& preferences = platform::Preferences::shared();
            return !preferences.copyValue(kSVXFixedInterfaceKey, kSVXSessionPreferencesDomain).isNull() &&
                   !preferences.copyValue(kSVXFixedInterfaceDestinationKey, kSVXSessionPreferencesDomain)
                        .isNull();
        }();
        return fixed;
    };
    return c;
}

}  // namespace svx
