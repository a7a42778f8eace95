// The registration pushes of the identity servers (re-register a user ID, reload the server bag,
// an e-mail was confirmed, a profile's handles or devices changed), turned into calls on this
// handler's own listeners. Each owner makes its own handler: several are subscribed to the
// platform push handler at once, and a push reaches the listeners of each of them.
//
// Main queue only: the listener list has no lock; listeners are told from a snapshot, so they may
// add or remove listeners while being told. Listeners are held weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/registration/control/registration_listener_list.h"
#include "daemon/registration/server/registration_push_handler_listener.h"
#include "platform/push_handler.h"
#include "platform/value.h"

namespace svx::platform {
class Preferences;
}

namespace svx {

// The command numbers of the registration pushes (the payload's "c").
enum SVXRegistrationPushCommand : std::int64_t {
    kSVXRegistrationPushCommandReregister = 32,
    kSVXRegistrationPushCommandDevicesUpdated = 34,
    kSVXRegistrationPushCommandEmailConfirmed = 64,
    kSVXRegistrationPushCommandHandlesUpdated = 66,
    kSVXRegistrationPushCommandReloadBag = 90,
};

// The daemon settings key of the registration push topics (a list of strings in the
// "com.orvale.svx" domain); none set: the handler subscribes by command only.
inline constexpr const char* kSVXRegistrationPushTopicsKey = "RegistrationPushTopics";

class SVXRegistrationPushHandler {
  public:
    using CommandRoutine = std::function<void(SVXRegistrationPushHandler&, const platform::Value::Dict&)>;

    // `pushHandler` and `preferences` none: the process's.
    explicit SVXRegistrationPushHandler(platform::PushHandler* pushHandler = nullptr,
                                        platform::Preferences* preferences = nullptr);
    ~SVXRegistrationPushHandler();
    SVXRegistrationPushHandler(const SVXRegistrationPushHandler&) = delete;
    SVXRegistrationPushHandler& operator=(const SVXRegistrationPushHandler&) = delete;

    // The routine of each command number, built once for the process.
    static const std::map<std::int64_t, CommandRoutine>& commandToHandlerBlock();

    // True: accept pushes (subscribes at once); false: ignore them (unsubscribes).
    void setRegistered(bool registered);
    bool registered() const { return m_registeredForPush; }
    bool isListening() const { return m_isListening; }

    // None unless pushes are accepted; else the platform's current push token.
    std::optional<platform::Value::Data> pushToken() const;

    // Each listener once (by identity); removing the last one drops the list.
    void addListener(const std::shared_ptr<SVXRegistrationPushHandlerListener>& listener);
    void removeListener(const SVXRegistrationPushHandlerListener* listener);
    std::vector<std::shared_ptr<SVXRegistrationPushHandlerListener>> copyHandlersForEnumerating() const;
    bool hasListenerList() const { return m_handlers != nullptr; }

    // A push's payload from the platform push handler. Reads the command from "c"; a command not
    // in the table, or no command, is ignored. The payload comes from outside.
    void handleIncomingMessage(const platform::Value& payload);
    // Forwarded to every listener whether or not pushes are accepted.
    void pushTokenChanged(const std::optional<platform::Value::Data>& token);

    // The payload as a log line shows it: whole, with the push token only as present or absent
    // and secret keys redacted.
    static platform::Value payloadForLog(const platform::Value::Dict& payload);

  private:
    class Subscription;

    void acceptIncomingPushes();
    void ignoreIncomingPushes();
    void updateListenerIfNeeded();
    std::vector<std::string> pushTopics() const;
    platform::PushHandler& pushHandler() const;
    // Tells each listener of a snapshot; `operation` names the call in the warning about a
    // listener's exception.
    void notify(std::string_view operation,
                const std::function<void(SVXRegistrationPushHandlerListener&)>& call) const;

    platform::PushHandler* const m_pushHandler;
    platform::Preferences* const m_preferences;
    std::unique_ptr<SVXRegistrationListenerList<SVXRegistrationPushHandlerListener>> m_handlers;
    bool m_registeredForPush = false;
    bool m_isListening = false;
    // What the platform push handler holds (weakly) while this handler is subscribed.
    std::shared_ptr<Subscription> m_subscription;

    friend struct SVXRegistrationPushRoutines;
};

}  // namespace svx
