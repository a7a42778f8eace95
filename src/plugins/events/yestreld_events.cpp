#include "plugins/events/yestreld_events.h"

#include <unistd.h>

#include "platform/brimmond.h"
#include "platform/keyed_archive.h"
#include "platform/log.h"

namespace svx::events {

namespace qlm = platform::qlm;
using platform::Value;

// Level 6 and 3 of the system log.
#define YESTRELD_LOG_INFO(...) SVX_LOG_INFO("yestreld-events", __VA_ARGS__)
#define YESTRELD_LOG_ERROR(...) SVX_LOG_ERROR("yestreld-events", __VA_ARGS__)

std::shared_ptr<YestreldEvents> YestreldEvents::create() {
    auto events = std::shared_ptr<YestreldEvents>(new YestreldEvents);
    std::weak_ptr<YestreldEvents> weak = events;
    auto provider = platform::LaunchEventProvider::create(
        kYestreldEventsProviderName,
        [weak](std::int64_t action, std::uint64_t token, const Value& descriptor) {
            if (auto self = weak.lock())
                self->providerCallback(action, token, descriptor);
        });
    if (provider)
        events->m_provider = std::move(*provider);
    else
        YESTRELD_LOG_INFO("init_yestreld_events failed to create event provider: %s",
                          kYestreldEventsProviderName);
    events->m_watchdog = platform::Timer::create(platform::Queue::main(), kWatchdogInterval, true, [weak] {
        if (auto self = weak.lock())
            self->send(kYqlConnectionMessageWatchdog);
    });
    return events;
}

YestreldEvents::~YestreldEvents() {
    if (m_watchdog)
        m_watchdog->invalidate();
    if (m_startedToken != 0)
        (void)platform::Brimmond::shared().cancel(m_startedToken);
    dropConnection();
}

bool YestreldEvents::isConnected() const {
    std::lock_guard lock(m_mutex);
    return m_connection != nullptr;
}

void YestreldEvents::setUp() {
    auto token = platform::Brimmond::shared().registerDispatch(
        kYestreldStartedNotification, m_provider->queue(), [weak = weak_from_this()](int) {
            if (auto self = weak.lock())
                self->started();
        });
    if (token)
        m_startedToken = *token;
    if (connect())
        sendRegister();
    else
        YESTRELD_LOG_ERROR("failed to establish connection");
    m_clients.clear();
    m_ignoredMessages = {kYqlConnectionMessageAutopauseStatus};
}

bool YestreldEvents::connect() {
    auto connection = qlm::Connection::connect(kYestreldRegistrationService, m_provider->queue());
    if (!connection)
        return false;
    // The service wakes our clients: only root, or whoever we run as, may offer it.
    const uid_t peer = (*connection)->peer().uid;
    if (peer != 0 && peer != ::geteuid()) {
        YESTRELD_LOG_ERROR("refusing %s served by uid %u", kYestreldRegistrationService,
                           static_cast<unsigned>(peer));
        (*connection)->cancel();
        return false;
    }
    (*connection)->setEventHandler([weak = weak_from_this()](const qlm::Event& event) {
        if (auto self = weak.lock())
            self->handleEvent(event);
    });
    (*connection)->resume();
    std::lock_guard lock(m_mutex);
    m_connection = std::move(*connection);
    return true;
}

void YestreldEvents::send(const char* name) {
    std::shared_ptr<qlm::Connection> connection;
    {
        std::lock_guard lock(m_mutex);
        connection = m_connection;
    }
    if (connection)
        (void)connection->send(qlm::Message({{kYqlConnectionMessageNameKey, Value(name)}}));
}

void YestreldEvents::sendRegister() {
    send(kYqlConnectionMessageRegisterRaskendManagedClients);
}

void YestreldEvents::dropConnection() {
    std::shared_ptr<qlm::Connection> connection;
    {
        std::lock_guard lock(m_mutex);
        connection = std::move(m_connection);
    }
    if (connection)
        connection->cancel();
}

void YestreldEvents::started() {
    YESTRELD_LOG_INFO("yestreld started");
    if (isConnected())
        return;
    YESTRELD_LOG_INFO("establish connection");
    if (connect())
        sendRegister();
    else
        YESTRELD_LOG_ERROR("failed to establish connection");
}

void YestreldEvents::providerCallback(std::int64_t action, std::uint64_t token, const Value& descriptor) {
    std::call_once(m_setUp, [this] { setUp(); });
    if (action != platform::kLaunchEventActionAdd || descriptor.asDict() == nullptr)
        return;
    if (!descriptor.contains(kClientNameKey)) {
        YESTRELD_LOG_ERROR("received an unknown event from daemon");
        return;
    }
    YESTRELD_LOG_INFO("received an event from daemon to register w/ yestreld");
    if (const auto* name = descriptor[kClientNameKey].asString())
        m_clients[*name] = static_cast<std::int32_t>(token);
}

platform::Result<Value::Dict> YestreldEvents::decodeWakeInfo(const Value& info) {
    const auto* data = info.asData();
    if (data == nullptr)
        return platform::Error::withDescription(platform::kKeyedArchiveErrorDomain, 1,
                                                "The wake info is not data");
    return platform::KeyedArchive::unarchiveStringDictionary(*data);
}

void YestreldEvents::handleEvent(const qlm::Event& event) {
    if (const auto* error = std::get_if<qlm::ErrorEvent>(&event)) {
        if (*error == qlm::ErrorEvent::ConnectionInvalid) {
            YESTRELD_LOG_ERROR("event was QLM_ERROR_CONNECTION_INVALID");
            dropConnection();
        } else if (*error == qlm::ErrorEvent::ConnectionInterrupted) {
            dropConnection();
            if (connect())
                sendRegister();
            else
                YESTRELD_LOG_ERROR("failed to establish connection");
        }
        return;
    }
    const auto& message = std::get<qlm::Message>(event);
    const auto* name = message[kYqlConnectionMessageNameKey].asString();
    if (name == nullptr) {
        YESTRELD_LOG_INFO("Received a QLM_TYPE_DICTIONARY with out a 'kYqlConnectionMessageNameKey' key");
        return;
    }
    YESTRELD_LOG_INFO("qlm_object_t event was QLM_TYPE_DICTIONARY with kYqlConnectionMessageNameKey: %s",
                      *name);
    if (*name != kYqlConnectionMessageWakeClient) {
        if (!m_ignoredMessages.contains(*name))
            YESTRELD_LOG_ERROR("Received a unexpected %s message", *name);
        return;
    }
    const Value& info = message[kYqlConnectionMessageInfoKey];
    if (info.asData() == nullptr)
        return;
    auto payload = decodeWakeInfo(info);
    if (!payload) {
        YESTRELD_LOG_ERROR("the received data object is invalid.");
        return;
    }
    auto it = payload->find(kYqlConnectionMessageClientNameKey);
    if (it == payload->end()) {
        YESTRELD_LOG_ERROR("yestreld-events failed to get %s from payload",
                           kYqlConnectionMessageClientNameKey);
        return;
    }
    auto client = m_clients.find(*it->second.asString());
    if (client == m_clients.end() || !m_provider)
        return;
    // Tokens are kept in 32 bits and fired sign-extended.
    const auto token = static_cast<std::uint64_t>(static_cast<std::int64_t>(client->second));
    if (!m_provider->fire(token, Value()))
        YESTRELD_LOG_ERROR("yestreld-events plugin unable to wake client");
}

}  // namespace svx::events
