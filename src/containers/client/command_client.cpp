#include "containers/client/command_client.h"

#include <chrono>
#include <future>

#include "containers/client/command_protocol.h"

namespace svx::containers {

using platform::Result;
using platform::Value;
namespace qlm = platform::qlm;

KqmCommandClient::KqmCommandClient(std::shared_ptr<platform::Queue> queue,
                                   std::shared_ptr<qlm::Connection> connection)
    : m_queue(std::move(queue)), m_connection(std::move(connection)) {}

KqmCommandClient::~KqmCommandClient() {
    m_connection->cancel();
}

Result<std::unique_ptr<KqmCommandClient>> KqmCommandClient::connect() {
    auto queue = platform::Queue::createSerial("com.orvale.kestrind.client");
    Result<std::shared_ptr<qlm::Connection>> connection = qlm::Connection::connect(kKqmServiceName, *queue);
    if (!connection) {
        return connection.error();
    }
    (*connection)->setEventHandler([](const qlm::Event&) {});
    (*connection)->resume();
    return std::unique_ptr<KqmCommandClient>(new KqmCommandClient(std::move(queue), std::move(*connection)));
}

Result<Value::Dict> KqmCommandClient::send(Value::Dict request, double timeoutSeconds) {
    auto answer = std::make_shared<std::promise<Result<qlm::Message>>>();
    std::future<Result<qlm::Message>> reply = answer->get_future();
    m_connection->sendWithReply(
        qlm::Message(std::move(request)), *m_queue,
        [answer](Result<qlm::Message> message) { answer->set_value(std::move(message)); });
    if (reply.wait_for(std::chrono::duration<double>(timeoutSeconds)) != std::future_status::ready) {
        return platform::Error::withDescription(qlm::kQLMErrorDomain, qlm::kQLMErrorCancelled,
                                                "No reply from the container manager in time");
    }
    Result<qlm::Message> message = reply.get();
    if (!message) {
        return message.error();
    }
    return message->body();
}

Result<Value::Dict> KqmPerformCommand(Value::Dict request) {
    constexpr std::int64_t kNoReply = 73;
    Result<std::unique_ptr<KqmCommandClient>> client = KqmCommandClient::connect();
    Result<Value::Dict> reply =
        client ? (*client)->send(std::move(request)) : Result<Value::Dict>(client.error());
    if (!reply) {
        return platform::Error("KqmErrorDomain", kNoReply,
                               Value::Dict{{platform::kErrorUnderlyingErrorKey, reply.error().toValue()}});
    }
    auto code = reply->find("ReplyError");
    const std::uint64_t result = code == reply->end() ? 0 : code->second.asUInt().value_or(0);
    if (result != 1) {
        return platform::Error("KqmErrorDomain", static_cast<std::int64_t>(result));
    }
    return reply;
}

}  // namespace svx::containers
