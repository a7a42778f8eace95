#include "platform/distributed_notification_center.h"

#include <chrono>
#include <future>
#include <mutex>
#include <set>

#include "platform/qlm.h"

namespace svx::platform {

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
    static DistributedNotificationCenter center;
    return center;
}

Result<void> DistributedNotificationCenter::postNotificationName(const std::string& name,
                                                                 const Value::Dict& userInfo,
                                                                 double timeoutSeconds) {
    static const std::shared_ptr<Queue> queue =
        Queue::createSerial("com.orvale.distributed-notifications.post");
    Result<std::shared_ptr<qlm::Connection>> connection =
        qlm::Connection::connect(kDistributedNotificationServiceName, *queue);
    if (!connection) {
        return connection.error();
    }
    (*connection)->setEventHandler([](const qlm::Event&) {});
    (*connection)->resume();
    auto taken = std::make_shared<std::promise<Result<qlm::Message>>>();
    std::future<Result<qlm::Message>> reply = taken->get_future();
    (*connection)
        ->sendWithReply(qlm::Message(Value::Dict{{kDistributedNotificationNameKey, Value(name)},
                                                 {kDistributedNotificationUserInfoKey, Value(userInfo)}}),
                        *queue,
                        [taken](Result<qlm::Message> message) { taken->set_value(std::move(message)); });
    Result<void> result;
    if (reply.wait_for(std::chrono::duration<double>(timeoutSeconds)) != std::future_status::ready) {
        result = Error::withDescription(qlm::kQLMErrorDomain, qlm::kQLMErrorCancelled,
                                        "No observer took the notification in time");
    } else if (Result<qlm::Message> message = reply.get(); !message) {
        result = message.error();
    }
    (*connection)->cancel();
    return result;
}

std::optional<DistributedNotification> DistributedNotificationCenter::decode(const Value::Dict& body) {
    auto name = body.find(kDistributedNotificationNameKey);
    if (name == body.end() || !name->second.asString() || name->second.asString()->empty()) {
        return std::nullopt;
    }
    DistributedNotification notification{*name->second.asString(), {}};
    if (auto info = body.find(kDistributedNotificationUserInfoKey); info != body.end()) {
        if (!info->second.asDict()) {
            return std::nullopt;
        }
        notification.userInfo = *info->second.asDict();
    }
    return notification;
}

Result<std::shared_ptr<qlm::Listener>> DistributedNotificationCenter::observe(Queue& queue, Handler handler) {
    // The listener's connections live until their posters go away.
    struct Observers {
        Handler handler;
        std::mutex lock;
        std::set<std::shared_ptr<qlm::Connection>> connections;
    };
    auto observers = std::make_shared<Observers>();
    observers->handler = std::move(handler);
    return qlm::Listener::create(
        kDistributedNotificationServiceName, queue, [observers](std::shared_ptr<qlm::Connection> connection) {
            std::weak_ptr<qlm::Connection> weak = connection;
            connection->setEventHandler([observers, weak](const qlm::Event& event) {
                auto peer = weak.lock();
                if (!peer) {
                    return;
                }
                const auto* message = std::get_if<qlm::Message>(&event);
                if (!message) {
                    std::lock_guard guard(observers->lock);
                    observers->connections.erase(peer);
                    return;
                }
                if (std::optional<qlm::Message> reply = message->createReply()) {
                    (void)peer->send(std::move(*reply));
                }
                if (std::optional<DistributedNotification> notification = decode(message->body())) {
                    observers->handler(*notification);
                }
            });
            {
                std::lock_guard guard(observers->lock);
                observers->connections.insert(connection);
            }
            connection->resume();
        });
}

}  // namespace svx::platform
