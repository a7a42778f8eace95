#include "daemon/sessions/invitation_push_handler.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <set>
#include <string_view>
#include <tuple>

#include "platform/clock.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/log_limiter.h"
#include "platform/message_conversions.h"
#include "platform/push_handler.h"
#include "platform/queue.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXInvitationPushHandler";

using platform::Value;
using Listener = SVXInvitationPushHandlerListener;

// The values of one push, read by the kind of their key. Pushes come from the network: a value of
// another kind reads as absent, and a number that cannot be read is noted, not thrown, so that
// the caller keeps the push from the listener it was read for.
class PushValues {
  public:
    explicit PushValues(const Value::Dict& payload) : m_payload(payload) {}

    // Base64 text is decoded (text that is not Base64 reads as absent); bytes pass as they are.
    Listener::OptionalData bytes(std::string_view key) const {
        const Value& value = entry(key);
        if (const Value::Data* data = value.asData())
            return *data;
        if (const std::string* text = value.asString())
            return platform::VroDataFromBase64String(*text);
        return std::nullopt;
    }
    Listener::OptionalString string(std::string_view key) const {
        const std::string* text = entry(key).asString();
        return text ? Listener::OptionalString(*text) : std::nullopt;
    }
    Listener::OptionalDict map(std::string_view key) const {
        const Value::Dict* dict = entry(key).asDict();
        return dict ? Listener::OptionalDict(*dict) : std::nullopt;
    }
    // Passed on as it came, of whatever kind (null when absent).
    const Value& any(std::string_view key) const { return entry(key); }
    // A signed 32-bit number; 0 when absent. A number, a boolean or decimal text that fits is read
    // (a fraction is dropped); anything else is noted as the failure and reads as 0.
    std::int32_t number(std::string_view key) {
        const Value& value = entry(key);
        if (value.isNull())
            return 0;
        if (auto number = readNumber(value))
            return *number;
        if (!m_failure)
            m_failure = platform::format("value under \"%s\" (%s) is not a 32-bit number", std::string(key),
                                         value.kindName());
        return 0;
    }
    const std::optional<std::string>& failure() const { return m_failure; }

    static std::optional<std::int32_t> readNumber(const Value& value) {
        if (auto flag = value.asBool())
            return *flag ? 1 : 0;
        if (auto integer = value.asInt())
            return fitting(*integer);
        if (value.kind() == Value::Kind::Real) {
            const double real = std::trunc(*value.asReal());
            if (std::isfinite(real) && real >= std::numeric_limits<std::int32_t>::min() &&
                real <= std::numeric_limits<std::int32_t>::max())
                return static_cast<std::int32_t>(real);
            return std::nullopt;
        }
        if (const std::string* text = value.asString())
            return fromText(*text);
        return std::nullopt;
    }

  private:
    const Value& entry(std::string_view key) const {
        static const Value null;
        const auto it = m_payload.find(key);
        return it == m_payload.end() ? null : it->second;
    }
    static std::optional<std::int32_t> fitting(std::int64_t integer) {
        if (integer < std::numeric_limits<std::int32_t>::min() ||
            integer > std::numeric_limits<std::int32_t>::max())
            return std::nullopt;
        return static_cast<std::int32_t>(integer);
    }
    // The whole text (spaces around it aside) as a decimal integer with an optional sign.
    static std::optional<std::int32_t> fromText(std::string_view text) {
        const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
        while (!text.empty() && space(text.front()))
            text.remove_prefix(1);
        while (!text.empty() && space(text.back()))
            text.remove_suffix(1);
        if (text.size() > 1 && text.front() == '+' && text[1] != '-')
            text.remove_prefix(1);
        std::int64_t integer = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), integer);
        if (error != std::errc() || end != text.data() + text.size() || text.empty())
            return std::nullopt;
        return fitting(integer);
    }

    const Value::Dict& m_payload;
    std::optional<std::string> m_failure;
};

// One command's decoder: its log line, then each listener of a copy of the list with the values
// read afresh for it. A failure for one listener is logged and the next one goes on; a failure
// outside (while copying or walking the list) drops the push with the line naming `pushName`.
template <class Read, class Operation>
SVXInvitationPushHandler::Decoder decoder(const char* logText, const char* pushName,
                                          const char* operationName, Read read, Operation operation) {
    return [=](SVXInvitationPushHandler& handler, const std::string& topic, const Value::Dict& payload) {
        // Only the command: the payload carries tokens and key-exchange data.
        SVX_LOG_DEFAULT(kLogCategory, "%s", logText);
        const auto exceptionLine = [&](const std::string& exception, const Listener* listener) {
            SVX_LOG_ERROR(kLogCategory, "Exception: %@ in handler: %@ while executing: %@", exception,
                          platform::format("%p", listener), std::string(operationName));
        };
        try {
            for (Listener* listener : handler.copyHandlersForEnumerating()) {
                // One removed meanwhile may be gone already.
                const auto current = handler.copyHandlersForEnumerating();
                if (std::find(current.begin(), current.end(), listener) == current.end())
                    continue;
                try {
                    PushValues values(payload);
                    auto arguments = read(values, topic);
                    if (values.failure()) {
                        exceptionLine(*values.failure(), listener);
                        continue;
                    }
                    std::apply([&](const auto&... argument) { (listener->*operation)(handler, argument...); },
                               arguments);
                } catch (const std::exception& exception) {
                    exceptionLine(exception.what(), listener);
                } catch (...) {
                    exceptionLine("unknown exception", listener);
                }
            }
        } catch (const std::exception& exception) {
            SVX_LOG_ERROR(kLogCategory, "Exception handling %s push: %@", pushName,
                          std::string(exception.what()));
        } catch (...) {
            SVX_LOG_ERROR(kLogCategory, "Exception handling %s push: %@", pushName,
                          std::string("unknown exception"));
        }
    };
}

// The argument lists read their keys left to right, in the order of the operation's arguments.
using Values = PushValues;

}  // namespace

// What the push handler holds: it hands the pushes on to the handler that made it, which
// unsubscribes it before it goes away.
class SVXInvitationPushHandler::Subscription final : public platform::PushHandlerListener {
  public:
    explicit Subscription(SVXInvitationPushHandler& owner) : m_owner(owner) {}
    void pushHandlerDidReceiveMessage(const std::string& topic, std::optional<std::int64_t> /*command*/,
                                      const platform::Value& payload) override {
        m_owner.handlerDidReceiveMessage(payload, topic);
    }
    // Invitation pushes come from the invitation server, which names their sender from what it
    // knows of the device that sent it the message; a push a device published itself could name
    // anyone, so it is dropped.
    void pushHandlerDidReceiveMessageFromID(const std::string& topic, std::optional<std::int64_t> command,
                                            const platform::Value& payload,
                                            const std::optional<std::string>& senderID) override {
        if (!senderID) {
            pushHandlerDidReceiveMessage(topic, command, payload);
            return;
        }
        if (const auto events = m_deviceSentLog.take(platform::Clock::monotonicNow()))
            SVX_LOG_DEFAULT(
                kLogCategory,
                "Dropped %llu invitation push(es) on %@ that a device sent, not the invitation server",
                static_cast<unsigned long long>(*events), topic);
    }

  private:
    SVXInvitationPushHandler& m_owner;
    platform::LogLimiter m_deviceSentLog;
};

const std::map<std::int64_t, SVXInvitationPushHandler::Decoder>&
SVXInvitationPushHandler::commandToHandlerBlock() {
    static const auto* table = new std::map<std::int64_t, Decoder>{
        {1, decoder(
                "Handling initiate push", "initiate",
                "handler:sessionInitated:topic:myID:peerID:peerDisplayID:peerCN:peerPushToken:peerNATType:"
                "peerBlob:peerNatIP:clientInfo:serviceData:",
                [](Values& v, const std::string& topic) {
                    return std::tuple{v.bytes("s"),  std::cref(topic), v.string("i"), v.string("I"),
                                      v.string("W"), v.string("J"),    v.bytes("P"),  v.number("N"),
                                      v.bytes("B"),  v.bytes("A"),     v.map("x"),    v.bytes("d")};
                },
                &Listener::handlerSessionInitated)},
        {2, decoder(
                "Handling accept push", "accept",
                "handler:sessionAccepted:topic:peerID:peerCN:peerPushToken:peerNATType:peerBlob:peerNatIP:"
                "relayType:relayConnectionID:relayTransactionIDAlloc:relayTokenAllocReq:myRelayIP:"
                "myRelayPort:peerRelayIP:peerRelayPort:clientInfo:serviceData:",
                [](Values& v, const std::string& topic) {
                    return std::tuple{v.bytes("s"),  std::cref(topic), v.string("I"), v.string("J"),
                                      v.bytes("P"),  v.number("N"),    v.bytes("B"),  v.bytes("A"),
                                      v.number("t"), v.bytes("k"),     v.bytes("q"),  v.bytes("r"),
                                      v.bytes("h"),  v.number("o"),    v.bytes("H"),  v.number("O"),
                                      v.map("x"),    v.bytes("d")};
                },
                &Listener::handlerSessionAccepted)},
        {3, decoder(
                "Handling reject push", "reject",
                "handler:sessionRejected:topic:peerID:peerPushToken:reason:clientInfo:serviceData:",
                [](Values& v, const std::string& topic) {
                    return std::tuple{v.bytes("s"),  std::cref(topic), v.string("I"), v.bytes("P"),
                                      v.number("y"), v.map("x"),       v.bytes("d")};
                },
                &Listener::handlerSessionRejected)},
        {4, decoder(
                "Handling cancel push", "cancel",
                "handler:sessionCancelled:topic:peerID:reason:clientInfo:serviceData:",
                [](Values& v, const std::string& topic) {
                    return std::tuple{v.bytes("s"),  std::cref(topic), v.string("I"),
                                      v.number("y"), v.map("x"),       v.bytes("d")};
                },
                &Listener::handlerSessionCancelled)},
        {5, decoder(
                "Handling relay initate push", "relay initate",
                "handler:relayInitiated:topic:peerID:peerPushToken:relayType:relayConnectionID:"
                "relayTransactionIDAlloc:relayTokenAllocReq:myRelayIP:myRelayPort:peerRelayIP:"
                "peerRelayPort:clientInfo:serviceData:",
                [](Values& v, const std::string& topic) {
                    return std::tuple{v.bytes("s"),  std::cref(topic), v.string("I"), v.bytes("P"),
                                      v.number("t"), v.bytes("k"),     v.bytes("q"),  v.bytes("r"),
                                      v.bytes("h"),  v.number("o"),    v.bytes("H"),  v.number("O"),
                                      v.map("x"),    v.bytes("d")};
                },
                &Listener::handlerRelayInitiated)},
        {6, decoder(
                "Handling relay update push", "relay update",
                "handler:relayUpdated:topic:peerID:peerPushToken:relayType:relayConnectionID:"
                "relayTransactionIDChannelBind:relayTokenChannelBind:relayBlob:peerRelayNATIP:"
                "peerRelayNATPort:clientInfo:serviceData:",
                [](Values& v, const std::string& topic) {
                    return std::tuple{v.bytes("s"),  std::cref(topic), v.string("I"), v.bytes("P"),
                                      v.number("t"), v.bytes("k"),     v.bytes("q"),  v.bytes("r"),
                                      v.bytes("L"),  v.bytes("U"),     v.number("V"), v.map("x"),
                                      v.bytes("d")};
                },
                &Listener::handlerRelayUpdated)},
        {7, decoder(
                "Handling relay cancel push", "relay cancel",
                "handler:relayCancelled:topic:peerID:relayType:relayTokenAllocReq:relayConnectionID:"
                "relayTransactionIDAlloc:myRelayIP:myRelayPort:peerRelayIP:peerRelayPort:reason:"
                "clientInfo:serviceData:",
                [](Values& v, const std::string& topic) {
                    return std::tuple{v.bytes("s"),  std::cref(topic), v.string("I"), v.number("t"),
                                      v.bytes("r"),  v.bytes("k"),     v.bytes("q"),  v.bytes("h"),
                                      v.number("o"), v.bytes("H"),     v.number("O"), std::cref(v.any("y")),
                                      v.map("x"),    v.bytes("d")};
                },
                &Listener::handlerRelayCancelled)},
        {8, decoder(
                "Handling send message push", "send messagae",
                "handler:incomingMessage:topic:peerID:reason:clientInfo:serviceData:",
                [](Values& v, const std::string& topic) {
                    return std::tuple{v.bytes("s"),  std::cref(topic), v.string("I"),
                                      v.number("y"), v.map("x"),       v.bytes("d")};
                },
                &Listener::handlerIncomingMessage)},
    };
    return *table;
}

SVXInvitationPushHandler::SVXInvitationPushHandler(std::vector<std::string> topics,
                                                   platform::PushHandler* pushHandler)
    : m_topics(std::move(topics)),
      m_pushHandler(pushHandler),
      m_subscription(std::make_shared<Subscription>(*this)) {}

SVXInvitationPushHandler::~SVXInvitationPushHandler() {
    pushHandler().removeListener(m_subscription.get());
}

platform::PushHandler& SVXInvitationPushHandler::pushHandler() const {
    return m_pushHandler ? *m_pushHandler : platform::PushHandler::sharedInstance();
}

void SVXInvitationPushHandler::addListener(SVXInvitationPushHandlerListener* listener) {
    if (!listener)
        return;
    if (!m_handlers)
        m_handlers.emplace();
    if (std::find(m_handlers->begin(), m_handlers->end(), listener) == m_handlers->end())
        m_handlers->push_back(listener);
}

void SVXInvitationPushHandler::removeListener(const SVXInvitationPushHandlerListener* listener) {
    if (!m_handlers)
        return;
    std::erase(*m_handlers, listener);
    if (m_handlers->empty())
        m_handlers.reset();
}

std::vector<SVXInvitationPushHandlerListener*> SVXInvitationPushHandler::copyHandlersForEnumerating() const {
    return m_handlers ? *m_handlers : std::vector<SVXInvitationPushHandlerListener*>{};
}

void SVXInvitationPushHandler::setRegistered(bool registered) {
    if (registered == m_registered)
        return;
    m_registered = registered;
    if (registered) {
        SVX_LOG_DEFAULT(kLogCategory, "Accepting incoming pushes");
        updateListening();
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "No longer accepting incoming pushes");
    pushHandler().removeListener(m_subscription.get());
    m_listening = false;
}

void SVXInvitationPushHandler::updateListening() {
    if (!m_registered)
        return;
    std::set<std::string> topics(m_topics.begin(), m_topics.end());
    // Without topics nothing is subscribed: setting the topics of a listener the push handler
    // does not hold changes nothing.
    if (m_listening || topics.empty()) {
        pushHandler().setTopics(std::move(topics), m_subscription.get());
        return;
    }
    std::set<std::int64_t> commands;
    for (const auto& [command, decode] : commandToHandlerBlock())
        commands.insert(command);
    m_listening = pushHandler().addListener(m_subscription, std::move(topics), std::move(commands),
                                            platform::Queue::main());
}

std::optional<platform::Value::Data> SVXInvitationPushHandler::pushToken() const {
    if (!m_registered)
        return std::nullopt;
    return m_pushTokenSource ? m_pushTokenSource() : pushHandler().pushToken();
}

void SVXInvitationPushHandler::handlerDidReceiveMessage(const platform::Value& message,
                                                        const std::string& forTopic) {
    const Value::Dict* payload = message.asDict();
    if (!payload)
        return;
    const auto it = payload->find("c");
    if (it == payload->end())
        return;
    const auto command = PushValues::readNumber(it->second);
    if (!command)
        return;
    const auto& table = commandToHandlerBlock();
    const auto decode = table.find(*command);
    if (decode == table.end())
        return;
    decode->second(*this, forTopic, *payload);
}

}  // namespace svx
