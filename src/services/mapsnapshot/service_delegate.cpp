/*
 * Turns what arrives on a client's connection into work for the shared snapshot service, and sends
 * the renderer's result back as the reply. Each message is decoded against the protocol: a good
 * one goes to the service with a reply block, a bad one is answered through the same kind of block
 * with an error. When the connection becomes invalid or is interrupted, the service is told to
 * cancel that client's requests.
 */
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
    // The reply is created now, while the request is at hand, because the block runs long after
    // the message is gone. The block holds the connection weakly, so it does not prolong the
    // connection's life by itself.
    return [weak, reply = request.createReply()](std::optional<platform::SvqMapSnapshot> snapshot,
                                                 std::optional<platform::Error> error) {
        auto connection = weak.lock();
        // With the connection gone, or no reply to fill, the result is dropped without a word.
        if (!connection || !reply)
            return;
        // The captured reply is const inside this block, so a copy is filled in and sent.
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
            // An event is either a message or an error event, so whatever gets past this branch is
            // read as an ErrorEvent below.
            if (const auto* message = std::get_if<platform::qlm::Message>(&event)) {
                auto invocation = platform::qlm::decodeInvocation(*message, NqkSnapshotServiceProtocol());
                if (!invocation) {
                    // A client waiting for an answer gets one: what it sent is no snapshot request.
                    SVX_LOG_DEBUG(kLogCategory, "Refusing a message that is no snapshot request: %@",
                                  invocation.error().localizedDescription());
                    replyTo(weak, *message)(
                        std::nullopt,
                        platform::Error::withDescription(
                            kSnapshotServiceErrorDomain, kSnapshotServiceErrorBadRequest,
                            "No snapshot request: " + invocation.error().localizedDescription()));
                    return;
                }
                // The protocol takes no nil options: argument 0 is a dictionary.
                service->requestSnapshotWithOptions(
                    NqkMapSnapshotOptions::fromDictionary(*invocation->argument(0).asDict()), connection,
                    replyTo(weak, *message));
                return;
            }
            const auto errorEvent = std::get<platform::qlm::ErrorEvent>(event);
            if (errorEvent == platform::qlm::ErrorEvent::ConnectionInvalid ||
                errorEvent == platform::qlm::ErrorEvent::ConnectionInterrupted) {
                // If both events come for one connection, the second finds no entry in the service
                // and does nothing, unless new requests came in between.
                service->cancelSnapshotForConnection(connection);
            }
        });
    // Resumed last, so that the handler is in place before events are delivered.
    connection->resume();
    return true;
}

}  // namespace svx::mapsnapshot
