#include "services/mapsnapshot/service_delegate.h"

#include "platform/log.h"
#include "platform/qlm_invocation.h"
#include "services/mapsnapshot/snapshot_service_protocol.h"

namespace svx::mapsnapshot {

namespace {

using platform::qlm::Connection;

constexpr const char* kLogCategory = "SnapshotService";

// The client's reply block: the renderer's two values, as they came, in the reply to its request.
SnapshotService::CompletionHandler replyTo(const std::weak_ptr<Connection>& weak,
                                           const platform::qlm::Message& request) {
    return [weak, reply = request.createReply()](std::optional<platform::SvqMapSnapshot> snapshot,
                                                 std::optional<platform::Error> error) {
        auto connection = weak.lock();
        if (!connection || !reply)
            return;
        platform::qlm::Message message = *reply;
        if (snapshot)
            message.set(kSnapshotReplySnapshotKey, platform::Value(std::move(*snapshot)));
        if (error)
            message.set(kSnapshotReplyErrorKey, error->toValue());
        if (auto sent = connection->send(std::move(message)); !sent)
            SVX_LOG_DEBUG(kLogCategory, "Reply not sent: %@", sent.error().localizedDescription());
    };
}

}  // namespace

ServiceDelegate::ServiceDelegate(SnapshotService::Collaborators collaborators)
    : m_snapshotService(SnapshotService::init(std::move(collaborators))) {}

bool ServiceDelegate::shouldAcceptNewConnection(const std::shared_ptr<Connection>& connection) {
    std::weak_ptr<Connection> weak = connection;
    // The handler keeps the connection open; the connection lets go of it when it ends.
    connection->setEventHandler(
        [connection, weak, service = m_snapshotService](const platform::qlm::Event& event) {
            if (const auto* message = std::get_if<platform::qlm::Message>(&event)) {
                auto invocation = platform::qlm::decodeInvocation(*message, NqkSnapshotServiceProtocol());
                if (!invocation) {
                    SVX_LOG_DEBUG(kLogCategory, "Ignoring a message that is no snapshot request");
                    return;
                }
                const platform::Value::Dict* options = invocation->argument(0).asDict();
                service->requestSnapshotWithOptions(
                    NqkMapSnapshotOptions::fromDictionary(options ? *options : platform::Value::Dict{}),
                    connection, replyTo(weak, *message));
                return;
            }
            const auto errorEvent = std::get<platform::qlm::ErrorEvent>(event);
            if (errorEvent == platform::qlm::ErrorEvent::ConnectionInvalid ||
                errorEvent == platform::qlm::ErrorEvent::ConnectionInterrupted) {
                service->cancelSnapshotForConnection(connection);
            }
        });
    connection->resume();
    return true;
}

}  // namespace svx::mapsnapshot
