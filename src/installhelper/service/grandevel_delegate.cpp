#include "installhelper/service/grandevel_delegate.h"

#include <utility>

#include "installhelper/logging.h"
#include "installhelper/service/grandevel_protocol.h"
#include "platform/qlm_connection.h"
#include "platform/qlm_entitlement_registry.h"

namespace svx::installhelper {

namespace qlm = platform::qlm;
using platform::Error;
using platform::Value;

namespace {

void sendReply(const std::weak_ptr<qlm::Connection>& weak, const qlm::Message& request,
               const std::optional<Error>& error, const char* key = nullptr,
               std::optional<Value> value = {}) {
    auto connection = weak.lock();
    auto reply = request.createReply();
    if (!connection || !reply) {
        return;
    }
    if (error) {
        reply->set(kGrandevelReplyErrorKey, error->toValue());
    }
    if (key && value) {
        reply->set(key, std::move(*value));
    }
    if (auto sent = connection->send(std::move(*reply)); !sent) {
        PQI_LOG_DEBUG("Reply not sent: %@", sent.error().description());
    }
}

void serve(Grandevel& service, const std::weak_ptr<qlm::Connection>& weak, const qlm::Message& message) {
    auto request = GrandevelRequest::fromMessage(message);
    if (!request) {
        PQI_LOG_ERROR("Ignoring a message that is no request of %@", std::string(kGrandevelServiceName));
        return;
    }
    auto replyError = [&](std::optional<Error> error) { sendReply(weak, message, error); };
    using Kind = GrandevelRequest::Kind;
    switch (request->kind) {
        case Kind::MigrateMobileContent:
            service.migrateMobileContentWithCompletion(replyError);
            break;
        case Kind::MigrateSystemAppData:
            service.migrateSystemAppDataWithCompletion(replyError);
            break;
        case Kind::WipeStagingRoot:
            service.wipeStagingRootWithCompletion(replyError);
            break;
        case Kind::InstallCarrierBundle:
            service.installCarrierBundleAtURL(request->url, replyError);
            break;
        case Kind::StageItem:
            service.stageItemAtURL(
                request->url, [&](std::optional<std::filesystem::path> url, std::optional<Error> error) {
                    sendReply(weak, message, error, kGrandevelReplyURLKey,
                              url ? std::optional<Value>(Value(url->string())) : std::nullopt);
                });
            break;
        case Kind::CreateSafeHarbor:
            service.createSafeHarborWithIdentifier(request->identifier, request->containerType, request->url,
                                                   replyError);
            break;
        case Kind::CreateAppSnapshot:
            service.createAppSnapshotWithBundleID(
                request->identifier, *request->url, request->onlyV1, request->placeholderOnly,
                [&](std::optional<Value::Dict> result, std::optional<Error> error) {
                    sendReply(weak, message, error, kGrandevelReplyResultKey,
                              result ? std::optional<Value>(Value(std::move(*result))) : std::nullopt);
                });
            break;
    }
}

}  // namespace

GrandevelDelegate::GrandevelDelegate(qlm::EntitlementRegistry& registry,
                                     Grandevel::Collaborators collaborators)
    : m_registry(registry), m_collaborators(std::move(collaborators)) {}

bool GrandevelDelegate::listenerShouldAcceptNewConnection(
    const std::shared_ptr<qlm::Connection>& newConnection) {
    const Value allowed = m_registry.copyValueForEntitlement(newConnection->peer(), kGrandevelEntitlement);
    // Only a boolean true admits: a number, a string or false is no grant.
    if (allowed.kind() != Value::Kind::Bool || allowed.asBool() != true) {
        PQI_LOG_ERROR("connection attempt from pid %d missing entitlement: %@",
                      static_cast<int>(newConnection->peer().pid), std::string(kGrandevelEntitlement));
        newConnection->cancel();
        return false;
    }
    auto service = std::make_shared<Grandevel>(m_collaborators);
    service->setQlmConnection(newConnection);
    std::weak_ptr<qlm::Connection> weak = newConnection;
    // The handler keeps the connection open and holds the service, the service only a weak
    // reference to its connection; the connection lets go of the handler when it ends.
    newConnection->setEventHandler([newConnection, service, weak](const qlm::Event& event) {
        if (const auto* message = std::get_if<qlm::Message>(&event)) {
            serve(*service, weak, *message);
        }
        // Interruption and invalidation need nothing.
    });
    newConnection->resume();
    return true;
}

}  // namespace svx::installhelper
