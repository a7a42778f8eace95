#include "daemon/requests/link_preference_request_handler.h"

#include "daemon/core/daemon.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/service.h"
#include "daemon/core/service_controller.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

namespace {

using platform::Value;

constexpr const char* kLogCategory = "SVXDaemon";
constexpr const char* kTransportLogCategory = "Transport";
constexpr const char* kOTRTestCallbackSelector = "OTRTestCallback:time:error:";

}  // namespace

SVXLinkPreferenceRequestHandler::Collaborators SVXLinkPreferenceRequestHandler::sharedCollaborators() {
    return {
        .serviceWithPushTopic =
            [](const std::string& topic) {
                return SVXDServiceController::sharedInstance().serviceWithPushTopic(topic);
            },
        .defaultPeerSetPreferInfraWiFi =
            [](bool prefer, const std::vector<std::string>& services) {
                SVXUTunDeliveryController::sharedInstance().defaultPeerSetPreferInfraWiFi(prefer, services);
            },
        .defaultPeerSetLinkPreferences =
            [](const Value::Dict& preferences, const std::string& serviceName) {
                SVXUTunDeliveryController::sharedInstance().defaultPeerSetLinkPreferences(preferences,
                                                                                          serviceName);
            },
        .findDefaultPeerToForceOTRNegotiation =
            [](const std::string& topic, std::int64_t priority, OTRNegotiationCompletion completion) {
                SVXUTunDeliveryController::sharedInstance().findDefaultPeerToForceOTRNegotiation(
                    topic, priority, std::move(completion));
            },
    };
}

SVXLinkPreferenceRequestHandler::SVXLinkPreferenceRequestHandler(SVXDaemon& daemon,
                                                                 Collaborators collaborators)
    : m_daemon(daemon), m_collaborators(std::move(collaborators)) {}

bool SVXLinkPreferenceRequestHandler::handlesSelector(std::string_view selector) {
    return selector == "setPreferInfraWiFi:service:" || selector == "setLinkPreferences:service:" ||
           selector == "startOTRTest:priority:";
}

void SVXLinkPreferenceRequestHandler::handleRequest(const platform::qlm::Invocation& invocation) {
    handleRequest(invocation, invocation.context());
}

void SVXLinkPreferenceRequestHandler::handleRequest(const platform::qlm::Invocation& invocation,
                                                    const platform::qlm::MessageContext& request) {
    const std::string& selector = invocation.selector();
    const std::string* service = invocation.argument(1).asString();
    if (selector == "setPreferInfraWiFi:service:") {
        const auto prefer = invocation.argument(0).asBool();
        if (prefer && service)
            platform::Queue::main().async([this, prefer = *prefer, service = *service, request] {
                setPreferInfraWiFi(prefer, service, request);
            });
    } else if (selector == "setLinkPreferences:service:") {
        const auto* preferences = invocation.argument(0).asDict();
        if (preferences && service)
            platform::Queue::main().async([this, preferences = *preferences, service = *service, request] {
                setLinkPreferences(preferences, service, request);
            });
    } else if (selector == "startOTRTest:priority:") {
        const auto* topic = invocation.argument(0).asString();
        const auto priority = invocation.argument(1).asIntegral();
        if (topic && priority)
            platform::Queue::main().async([this, topic = *topic, priority = *priority, request] {
                startOTRTest(topic, priority, request);
            });
    }
}

void SVXLinkPreferenceRequestHandler::setPreferInfraWiFi(bool prefer, const std::string& service,
                                                         const platform::qlm::MessageContext& request) {
    if (!m_daemon.validateListenerForLocalObject(request.localObject().lock(), kSVXPreferInfraWiFiEntitlement,
                                                 service))
        return;
    m_collaborators.defaultPeerSetPreferInfraWiFi(prefer, {service});
}

void SVXLinkPreferenceRequestHandler::setLinkPreferences(const Value::Dict& preferences,
                                                         const std::string& service,
                                                         const platform::qlm::MessageContext& request) {
    if (!m_daemon.validateListenerForLocalObject(request.localObject().lock(), kSVXLinkPreferencesEntitlement,
                                                 service))
        return;
    m_collaborators.defaultPeerSetLinkPreferences(preferences, service);
}

void SVXLinkPreferenceRequestHandler::startOTRTest(const std::string& topic, std::int64_t priority,
                                                   const platform::qlm::MessageContext& request) {
    // Forcing renegotiations with the paired device is for clients that may message on the topic.
    const auto service = m_collaborators.serviceWithPushTopic(topic);
    if (!service || !m_daemon.validateListenerForLocalObject(request.localObject().lock(),
                                                             kSVXMessagingEntitlement, service->identifier()))
        return;
    SVX_LOG_DEFAULT(kTransportLogCategory, "start OTR test for %@", topic);
    SVX_LOG_DEFAULT(kLogCategory, "start OTR test for %@", topic);
    m_collaborators.findDefaultPeerToForceOTRNegotiation(
        topic, priority,
        [&daemon = m_daemon, request](const std::optional<std::string>& token,
                                      const std::optional<platform::Error>& error, double setupTime) {
            SVX_LOG_DEFAULT(
                kLogCategory,
                "Completed forced OTR negotiation: token is %@, setupTime is %.6f, error==nil is %d",
                token.value_or("(null)"), setupTime, error ? 0 : 1);
            const auto proxy = daemon.broadcasterForLocalObject(request.localObject().lock(), request);
            if (proxy.isNil())
                return;
            if (auto sent = proxy.call(
                    kOTRTestCallbackSelector,
                    {token ? Value(*token) : Value(), Value(setupTime), error ? error->toValue() : Value()});
                !sent)
                SVX_LOG_ERROR(kLogCategory, "Could not send the OTR test result: %@", sent.error());
        });
}

}  // namespace svx
