#include "platform/remote_credential.h"

#include <utility>

#include "platform/agent_services.h"
#include "platform/log.h"
#include "platform/qlm.h"
#include "platform/queue.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "RemoteCredential";

// Sends one request and hands its reply (none when there is none) to `done` on the main queue.
void ask(Value::Dict request, std::function<void(const std::optional<Value::Dict>& reply)> done) {
    // A queue per request, kept by the reply handler: it outlives the connection.
    std::shared_ptr<Queue> queue = Queue::createSerial("com.orvale.svx.remote-credential");
    auto connection = qlm::Connection::connect(kSVXRemoteCredentialDaemonAuthGrantPortName, *queue);
    if (!connection) {
        SVX_LOG_DEFAULT(kLogCategory, "Cannot reach the credentials agent: %@", connection.error());
        Queue::main().async([done = std::move(done)] { done(std::nullopt); });
        return;
    }
    std::shared_ptr<qlm::Connection> link = std::move(connection.value());
    link->setEventHandler([](const qlm::Event&) {});
    link->resume();
    link->sendWithReply(qlm::Message(std::move(request)), Queue::main(),
                        [link, queue, done = std::move(done)](Result<qlm::Message> reply) {
                            link->cancel();
                            if (!reply) {
                                SVX_LOG_DEFAULT(kLogCategory, "The credentials agent did not answer: %@",
                                                reply.error());
                                done(std::nullopt);
                                return;
                            }
                            done(reply->body());
                        });
}

bool successOf(const Value::Dict& reply) {
    auto it = reply.find("success");
    return it != reply.end() && it->second.asBool() == true;
}

// Asks the credentials agent, one connection per request to its client service, the request as the
// agent's client dictionary and its one reply read back. The agent is socket-activated: connecting
// starts it. No agent (no socket) fails the request as nobody to ask would.
class AgentRemoteCredential final : public RemoteCredential {
  public:
    void fetchRemoteAccountsOfServiceTypes(const std::vector<std::string>& pushTopics,
                                           RemoteAccountsCompletion completion) override {
        Value::Array topics;
        for (const auto& topic : pushTopics)
            topics.push_back(Value(topic));
        ask({{"command", Value(17)}, {"serviceTypes", Value(std::move(topics))}},
            [completion = std::move(completion)](const std::optional<Value::Dict>& reply) {
                const Value::Dict* map = reply ? Value(*reply)["accountMap"].asDict() : nullptr;
                // No answer: the fetch does not complete.
                if (map && completion)
                    completion(*map);
            });
    }
    void sendAccountSyncMessage(const Value::Dict& message, const std::string& messageID,
                                SendCompletion completion) override {
        ask({{"command", Value(15)}, {"message", Value(message)}},
            [completion = std::move(completion), messageID](const std::optional<Value::Dict>& reply) {
                if (completion)
                    completion(reply && successOf(*reply), messageID);
            });
    }
    void requestIDStatusForURIs(const std::vector<std::string>& uris, const std::string& service,
                                bool lightQuery, bool allowQuery, IDStatusCompletion completion) override {
        Value::Array ids;
        for (const auto& uri : uris)
            ids.push_back(Value(uri));
        ask({{"command", Value(13)},
             {"IDs", Value(std::move(ids))},
             {"service", Value(service)},
             {"lightQuery", Value(lightQuery)},
             {"allowQuery", Value(allowQuery)}},
            [completion = std::move(completion), service](const std::optional<Value::Dict>& reply) {
                if (!completion)
                    return;
                const Value answer = reply ? Value(*reply) : Value();
                const Value::Dict* updates = answer["idStatusUpdates"].asDict();
                const std::string* fromURI = answer["fromURI"].asString();
                const bool success = reply && successOf(*reply);
                completion(updates ? *updates : Value::Dict{}, fromURI ? *fromURI : std::string(), service,
                           success,
                           success ? std::nullopt
                                   : std::optional<Error>(
                                         Error(kRemoteCredentialErrorDomain, kRemoteCredentialErrorNoAgent)));
            });
    }
    void sendSVXLocalDeviceInfoRequest(LocalDeviceInfoCompletion completion) override {
        ask({{"command", Value(11)}},
            [completion = std::move(completion)](const std::optional<Value::Dict>& reply) {
                if (!completion)
                    return;
                if (reply)
                    completion(std::nullopt);
                else
                    completion(Error(kRemoteCredentialErrorDomain, kRemoteCredentialErrorNoAgent));
            });
    }
};

std::function<std::shared_ptr<RemoteCredential>()>& factory() {
    static std::function<std::shared_ptr<RemoteCredential>()> installed;
    return installed;
}

}  // namespace

std::shared_ptr<RemoteCredential> RemoteCredential::create() {
    if (const auto& make = factory())
        return make();
    return std::make_shared<AgentRemoteCredential>();
}

void RemoteCredential::setFactory(std::function<std::shared_ptr<RemoteCredential>()> make) {
    factory() = std::move(make);
}

}  // namespace svx::platform
