#include "daemon/registration/server/registration_push_handler.h"

#include <exception>
#include <utility>

#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_conversions.h"
#include "platform/preferences.h"
#include "platform/queue.h"
#include "platform/redaction.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";
constexpr const char* kSettingsDomain = "com.orvale.svx";

// Payload values come from the server: a value of another kind than expected reads as absent.
std::optional<std::string> stringArgument(const platform::Value::Dict& payload, std::string_view key) {
    const auto it = payload.find(key);
    if (it == payload.end())
        return std::nullopt;
    if (const std::string* text = it->second.asString())
        return *text;
    return std::nullopt;
}

std::optional<platform::Value> numberArgument(const platform::Value::Dict& payload, std::string_view key) {
    const auto it = payload.find(key);
    if (it == payload.end() || !it->second.isNumber())
        return std::nullopt;
    return it->second;
}

// A status of no fixed kind: passed as it came, absent when missing or null.
std::optional<platform::Value> anyArgument(const platform::Value::Dict& payload, std::string_view key) {
    const auto it = payload.find(key);
    if (it == payload.end() || it->second.isNull())
        return std::nullopt;
    return it->second;
}

// The push token of command 34: Base64 text is decoded, bytes pass as they are.
std::optional<platform::Value::Data> tokenArgument(const platform::Value::Dict& payload) {
    const auto it = payload.find("p");
    if (it == payload.end())
        return std::nullopt;
    if (const platform::Value::Data* bytes = it->second.asData())
        return *bytes;
    if (const std::string* text = it->second.asString())
        return platform::VroDataFromBase64String(*text);
    return std::nullopt;
}

}  // namespace

// What the platform push handler holds: it hands the pushes on to the handler that made it. The
// handler unsubscribes it before it goes away, so the back pointer never dangles when called.
class SVXRegistrationPushHandler::Subscription final : public platform::PushHandlerListener {
  public:
    explicit Subscription(SVXRegistrationPushHandler& owner) : m_owner(owner) {}
    void pushHandlerDidReceiveMessage(const std::string& /*topic*/, std::optional<std::int64_t> /*command*/,
                                      const platform::Value& payload) override {
        m_owner.handleIncomingMessage(payload);
    }
    void pushHandlerPushTokenChanged(const std::optional<platform::Value::Data>& token) override {
        m_owner.pushTokenChanged(token);
    }

  private:
    SVXRegistrationPushHandler& m_owner;
};

struct SVXRegistrationPushRoutines {
    // One command's handling: its log line, then each listener of a snapshot; anything failing
    // outside the listener calls ends this push with the command's warning.
    template <class LogLine, class FailureLine, class Call>
    static void run(SVXRegistrationPushHandler& handler, const platform::Value::Dict& payload,
                    LogLine&& logLine, FailureLine&& failureLine, std::string_view operation, Call&& call) {
        try {
            logLine(SVXRegistrationPushHandler::payloadForLog(payload));
            handler.notify(operation, [&](SVXRegistrationPushHandlerListener& listener) { call(listener); });
        } catch (const std::exception& exception) {
            failureLine(std::string(exception.what()));
        } catch (...) {
            failureLine(std::string("unknown exception"));
        }
    }
};

#define SVX_PUSH_LOG_LINE(text) \
    [](const platform::Value& shown) { SVX_LOG_DEFAULT(kLogCategory, text, shown); }
#define SVX_PUSH_FAILURE_LINE(text) \
    [](const std::string& exception) { SVX_LOG_ERROR(kLogCategory, text, exception); }

SVXRegistrationPushHandler::SVXRegistrationPushHandler(platform::PushHandler* pushHandler,
                                                       platform::Preferences* preferences)
    : m_pushHandler(pushHandler), m_preferences(preferences) {}

SVXRegistrationPushHandler::~SVXRegistrationPushHandler() {
    if (m_subscription)
        pushHandler().removeListener(m_subscription.get());
}

const std::map<std::int64_t, SVXRegistrationPushHandler::CommandRoutine>&
SVXRegistrationPushHandler::commandToHandlerBlock() {
    using Routines = SVXRegistrationPushRoutines;
    using Listener = SVXRegistrationPushHandlerListener;
    static const auto* table = new std::map<std::int64_t, CommandRoutine>{
        {kSVXRegistrationPushCommandReregister,
         [](SVXRegistrationPushHandler& handler, const platform::Value::Dict& payload) {
             const auto userID = stringArgument(payload, "i");
             const auto style = numberArgument(payload, "o");
             const auto service = stringArgument(payload, "e");
             Routines::run(handler, payload, SVX_PUSH_LOG_LINE("_handleReregisterPush: %@"),
                           SVX_PUSH_FAILURE_LINE("Exception handling accept push: %@"),
                           "handler:reregisterUserID:style:service:", [&](Listener& listener) {
                               listener.handlerReregisterUserID(handler, userID, style, service);
                           });
         }},
        {kSVXRegistrationPushCommandReloadBag,
         [](SVXRegistrationPushHandler& handler, const platform::Value::Dict& payload) {
             const auto service = stringArgument(payload, "s");
             Routines::run(handler, payload, SVX_PUSH_LOG_LINE("_handleReloadBagPush: %@"),
                           SVX_PUSH_FAILURE_LINE("Exception reload bag push: %@"), "handler:reloadBag:",
                           [&](Listener& listener) { listener.handlerReloadBag(handler, service); });
         }},
        {kSVXRegistrationPushCommandEmailConfirmed,
         [](SVXRegistrationPushHandler& handler, const platform::Value::Dict& payload) {
             const auto profileID = stringArgument(payload, "i");
             const auto email = stringArgument(payload, "e");
             const auto status = anyArgument(payload, "v");
             Routines::run(handler, payload, SVX_PUSH_LOG_LINE("_handleEmailConfirmedPush: %@"),
                           SVX_PUSH_FAILURE_LINE("Exception handling confirm email push: %@"),
                           "handler:profile:emailConfirmed:status:", [&](Listener& listener) {
                               listener.handlerProfileEmailConfirmed(handler, profileID, email, status);
                           });
         }},
        {kSVXRegistrationPushCommandHandlesUpdated,
         [](SVXRegistrationPushHandler& handler, const platform::Value::Dict& payload) {
             const auto profileID = stringArgument(payload, "i");
             const auto status = anyArgument(payload, "s");
             Routines::run(handler, payload, SVX_PUSH_LOG_LINE("_handleProfileHandlesUpdatedPush: %@"),
                           SVX_PUSH_FAILURE_LINE("Exception handling handles update push: %@"),
                           "handler:profileHandlesUpdated:status:", [&](Listener& listener) {
                               listener.handlerProfileHandlesUpdated(handler, profileID, status);
                           });
         }},
        {kSVXRegistrationPushCommandDevicesUpdated,
         [](SVXRegistrationPushHandler& handler, const platform::Value::Dict& payload) {
             const auto profileID = stringArgument(payload, "i");
             const auto token = tokenArgument(payload);
             const auto service = stringArgument(payload, "s");
             Routines::run(handler, payload, SVX_PUSH_LOG_LINE("_handleDevicesUpdatedPush: %@"),
                           SVX_PUSH_FAILURE_LINE("Exception handling device update push: %@"),
                           "handler:profile:deviceUpdated:service:", [&](Listener& listener) {
                               listener.handlerProfileDeviceUpdated(handler, profileID, token, service);
                           });
         }},
    };
    return *table;
}

#undef SVX_PUSH_LOG_LINE
#undef SVX_PUSH_FAILURE_LINE

platform::Value SVXRegistrationPushHandler::payloadForLog(const platform::Value::Dict& payload) {
    platform::Value::Dict shown = payload;
    if (const auto it = shown.find("p"); it != shown.end())
        it->second = platform::Value(it->second.isNull() ? "<absent>" : "<present>");
    return platform::redactedForLog(shown);
}

void SVXRegistrationPushHandler::setRegistered(bool registered) {
    if (registered)
        acceptIncomingPushes();
    else
        ignoreIncomingPushes();
}

void SVXRegistrationPushHandler::acceptIncomingPushes() {
    if (m_registeredForPush)
        return;
    m_registeredForPush = true;
    SVX_LOG_DEFAULT(kLogCategory, "SVXRegistrationPushHandler - Accepting incoming pushes");
    updateListenerIfNeeded();
}

void SVXRegistrationPushHandler::ignoreIncomingPushes() {
    if (!m_registeredForPush)
        return;
    m_registeredForPush = false;
    SVX_LOG_DEFAULT(kLogCategory, "SVXRegistrationPushHandler - No longer accepting incoming pushes");
    if (m_subscription) {
        pushHandler().removeListener(m_subscription.get());
        m_subscription.reset();
    }
    m_isListening = false;
}

void SVXRegistrationPushHandler::updateListenerIfNeeded() {
    if (!m_registeredForPush || m_isListening)
        return;
    std::set<std::int64_t> commands;
    for (const auto& [command, routine] : commandToHandlerBlock())
        commands.insert(command);
    const std::vector<std::string> topics = pushTopics();
    if (!m_subscription)
        m_subscription = std::make_shared<Subscription>(*this);
    pushHandler().addListener(m_subscription, std::set<std::string>(topics.begin(), topics.end()),
                              std::move(commands), platform::Queue::main());
    m_isListening = true;
}

std::vector<std::string> SVXRegistrationPushHandler::pushTopics() const {
    platform::Preferences& preferences = m_preferences ? *m_preferences : platform::Preferences::shared();
    std::vector<std::string> topics;
    const platform::Value list = preferences.copyValue(kSVXRegistrationPushTopicsKey, kSettingsDomain);
    if (const platform::Value::Array* entries = list.asArray()) {
        for (const platform::Value& entry : *entries)
            if (const std::string* topic = entry.asString(); topic && !topic->empty())
                topics.push_back(*topic);
    }
    return topics;
}

platform::PushHandler& SVXRegistrationPushHandler::pushHandler() const {
    return m_pushHandler ? *m_pushHandler : platform::PushHandler::sharedInstance();
}

std::optional<platform::Value::Data> SVXRegistrationPushHandler::pushToken() const {
    if (!m_registeredForPush)
        return std::nullopt;
    return pushHandler().pushToken();
}

void SVXRegistrationPushHandler::addListener(
    const std::shared_ptr<SVXRegistrationPushHandlerListener>& listener) {
    if (!listener)
        return;
    if (!m_handlers)
        m_handlers = std::make_unique<SVXRegistrationListenerList<SVXRegistrationPushHandlerListener>>();
    m_handlers->add(listener);
}

void SVXRegistrationPushHandler::removeListener(const SVXRegistrationPushHandlerListener* listener) {
    if (!m_handlers)
        return;
    m_handlers->remove(listener);
    if (m_handlers->snapshot().empty())
        m_handlers.reset();
}

std::vector<std::shared_ptr<SVXRegistrationPushHandlerListener>>
SVXRegistrationPushHandler::copyHandlersForEnumerating() const {
    return m_handlers ? m_handlers->snapshot()
                      : std::vector<std::shared_ptr<SVXRegistrationPushHandlerListener>>{};
}

void SVXRegistrationPushHandler::notify(
    std::string_view operation, const std::function<void(SVXRegistrationPushHandlerListener&)>& call) const {
    // A snapshot: a listener may add or remove listeners (even drop the list) meanwhile.
    for (const auto& listener : copyHandlersForEnumerating()) {
        try {
            call(*listener);
        } catch (const std::exception& exception) {
            SVX_LOG_ERROR(kLogCategory, "Exception: %@ in handler: %@ while executing: %@",
                          std::string(exception.what()), platform::format("%p", listener.get()),
                          std::string(operation));
        } catch (...) {
            SVX_LOG_ERROR(kLogCategory, "Exception: %@ in handler: %@ while executing: %@",
                          std::string("unknown exception"), platform::format("%p", listener.get()),
                          std::string(operation));
        }
    }
}

void SVXRegistrationPushHandler::handleIncomingMessage(const platform::Value& payload) {
    const platform::Value::Dict* dict = payload.asDict();
    if (!dict)
        return;
    const std::optional<std::int64_t> command = payload["c"].asInt();
    if (!command)
        return;
    const auto& table = commandToHandlerBlock();
    const auto it = table.find(*command);
    if (it == table.end())
        return;
    it->second(*this, *dict);
}

void SVXRegistrationPushHandler::pushTokenChanged(const std::optional<platform::Value::Data>& token) {
    notify("handler:pushTokenChanged:", [&](SVXRegistrationPushHandlerListener& listener) {
        listener.handlerPushTokenChanged(*this, token);
    });
}

}  // namespace svx
