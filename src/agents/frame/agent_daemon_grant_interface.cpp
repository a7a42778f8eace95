#include "agents/frame/agent_daemon_grant_interface.h"

#include <filesystem>
#include <utility>
#include <variant>

#include "agents/frame/agent_daemon.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/mobile_network_manager.h"
#include "platform/qlm_entitlement_registry.h"

namespace svx::agents {

namespace qlm = platform::qlm;

namespace {

// What a log line may show of a client's message: bounded whatever the client sent.
constexpr std::size_t kMaxLoggedKeys = 32;
constexpr std::size_t kMaxLoggedKeyLength = 64;

}  // namespace

SVXAgentDaemonGrantInterface::SVXAgentDaemonGrantInterface(SVXAgentGrantSettings settings,
                                                           SVXAgentEnvironment environment,
                                                           platform::Transactions& transactions)
    : m_settings(std::move(settings)),
      m_environment(std::move(environment)),
      m_transactions(transactions),
      m_listenerQueue(platform::Queue::createSerial(m_settings.className, platform::QoS::UserInteractive)) {}

SVXAgentDaemonGrantInterface::~SVXAgentDaemonGrantInterface() {
    if (m_listener)
        m_listener->cancel();
    for (const auto& weakPeer : m_peers)
        if (auto peer = weakPeer.lock())
            peer->cancel();
}

void SVXAgentDaemonGrantInterface::acceptIncomingGrantRequests() {
    if (m_started)
        return;
    m_started = true;
    setupServer();
}

void SVXAgentDaemonGrantInterface::setupServer() {
    SVX_LOG_INFO(m_settings.logCategory, "Accepting Incoming Grant Requests");
    std::weak_ptr<SVXAgentDaemonGrantInterface> weakSelf = weak_from_this();
    auto listener = qlm::Listener::create(m_settings.serviceName, *m_listenerQueue,
                                          [weakSelf](std::shared_ptr<qlm::Connection> peer) {
                                              if (auto self = weakSelf.lock())
                                                  self->acceptPeer(std::move(peer));
                                          });
    if (!listener) {
        SVX_LOG_ERROR(m_settings.logCategory, "%@: Could not create server with name: %@",
                      m_settings.className, m_settings.serviceName);
        m_environment.exitProcess(-1);
        return;
    }
    (*listener)->setInvalidationHandler([weakSelf](const platform::Error& error) {
        auto self = weakSelf.lock();
        if (!self || self->isShuttingDown())
            return;
        SVX_LOG_ERROR(self->m_settings.logCategory, "%@ auth port died: %@", self->m_settings.className,
                      error);
        self->m_environment.exitProcess(-1);
    });
    std::lock_guard lock(m_listenerMutex);
    m_listener = std::move(*listener);
}

void SVXAgentDaemonGrantInterface::denyIncomingGrantRequests() {
    m_shuttingDown.store(true);
    std::shared_ptr<qlm::Listener> listener;
    {
        std::lock_guard lock(m_listenerMutex);
        listener = std::move(m_listener);
    }
    if (listener)
        listener->cancel();
}

void SVXAgentDaemonGrantInterface::acceptPeer(std::shared_ptr<qlm::Connection> peer) {
    std::weak_ptr<SVXAgentDaemonGrantInterface> weakSelf = weak_from_this();
    // The handler keeps the connection until it ends or is cancelled, which release the handler.
    peer->setEventHandler([weakSelf, peer](const qlm::Event& event) {
        if (auto self = weakSelf.lock())
            self->handlePeerEvent(peer, event);
    });
    peer->resume();
    std::lock_guard lock(m_listenerMutex);
    std::erase_if(m_peers, [](const auto& weakPeer) { return weakPeer.expired(); });
    m_peers.push_back(peer);
}

std::string SVXAgentDaemonGrantInterface::processNameOf(const qlm::Connection& peer) {
    return std::filesystem::path(peer.peer().executablePath).filename().string();
}

bool SVXAgentDaemonGrantInterface::peerIsEntitled(const qlm::Connection& peer) const {
    auto& registry = qlm::EntitlementRegistry::sharedInstance();
    for (const std::string& entitlement : m_settings.entitlements)
        if (registry.copyValueForEntitlement(peer.peer(), entitlement).asBool().value_or(false))
            return true;
    return false;
}

std::string SVXAgentDaemonGrantInterface::describeForLog(const qlm::Message& message) {
    std::string text = "{command: ";
    const platform::Value& command = message["command"];
    text += command.asIntegral() ? std::to_string(*command.asIntegral()) : std::string("none");
    text += ", keys: [";
    std::size_t shown = 0;
    for (const auto& [key, value] : message.body()) {
        if (shown == kMaxLoggedKeys) {
            text += ", ...";
            break;
        }
        if (shown++ != 0)
            text += ", ";
        text += key.size() > kMaxLoggedKeyLength ? key.substr(0, kMaxLoggedKeyLength) + "..." : key;
    }
    text += "]}";
    return text;
}

void SVXAgentDaemonGrantInterface::handlePeerEvent(const std::shared_ptr<qlm::Connection>& peer,
                                                   const qlm::Event& event) {
    SVX_LOG_INFO(m_settings.logCategory, "Incoming peer auth grant request");
    const int pid = static_cast<int>(peer->peer().pid);
    if (const auto* error = std::get_if<qlm::ErrorEvent>(&event)) {
        switch (*error) {
            case qlm::ErrorEvent::ConnectionInvalid:
                SVX_LOG_DEFAULT(m_settings.logCategory, "peer(%d) received QLM_ERROR_CONNECTION_INVALID",
                                pid);
                break;
            case qlm::ErrorEvent::ConnectionInterrupted:
                SVX_LOG_DEFAULT(m_settings.logCategory, "peer(%d) received QLM_ERROR_CONNECTION_INTERRUPTED",
                                pid);
                break;
            case qlm::ErrorEvent::TerminationImminent:
                SVX_LOG_DEFAULT(m_settings.logCategory, "peer(%d) received QLM_ERROR_TERMINATION_IMMINENT",
                                pid);
                break;
        }
        return;
    }
    const qlm::Message& message = std::get<qlm::Message>(event);
    // Every message is checked: what the peer held when it connected proves nothing now.
    if (!peerIsEntitled(*peer)) {
        logDenial(*peer);
        peer->cancel();
        return;
    }
    // The listener is gone once grants are denied; a connection accepted before is not served either.
    if (isShuttingDown()) {
        peer->cancel();
        return;
    }
    SVX_LOG_DEFAULT(m_settings.logCategory, "received message from peer(%d): %s", pid,
                    describeForLog(message));
    Work work = prepareRequest(message);

    m_inFlight.fetch_add(1);
    platform::Transactions::Transaction transaction;
    if (m_settings.transactionPerRequest)
        transaction = m_transactions.begin();
    m_environment.networkManager->addFastDormancyDisableToken(m_settings.fastDormancyToken);
    auto reply = std::make_shared<Reply>(shared_from_this(), peer, message, std::move(transaction));
    platform::Queue::main().asyncAfter(0, [work = std::move(work), reply] { work(reply); });
}

void SVXAgentDaemonGrantInterface::requestFinished() {
    if (m_inFlight.fetch_sub(1) - 1 <= 0)
        m_environment.networkManager->removeFastDormancyDisableToken(m_settings.fastDormancyToken);
    didReply();
}

// ----- Reply -----------------------------------------------------------------------------------------

SVXAgentDaemonGrantInterface::Reply::Reply(std::shared_ptr<SVXAgentDaemonGrantInterface> owner,
                                           std::shared_ptr<qlm::Connection> peer, qlm::Message request,
                                           platform::Transactions::Transaction transaction)
    : m_owner(std::move(owner)),
      m_peer(std::move(peer)),
      m_request(std::move(request)),
      m_transaction(std::move(transaction)) {}

SVXAgentDaemonGrantInterface::Reply::~Reply() {
    if (!m_finished) {
        SVX_LOG_ERROR(m_owner->m_settings.logCategory, "A request of peer(%d) ended without a reply",
                      static_cast<int>(m_peer->peer().pid));
        finish();
    }
}

bool SVXAgentDaemonGrantInterface::Reply::wasSent() const {
    std::lock_guard lock(m_mutex);
    return m_finished;
}

void SVXAgentDaemonGrantInterface::Reply::send(platform::Value::Dict body) {
    {
        std::lock_guard lock(m_mutex);
        if (m_finished)
            return;
        m_finished = true;
    }
    if (std::optional<qlm::Message> reply = m_request.createReply()) {
        reply->setBody(std::move(body));
        if (auto sent = m_peer->send(std::move(*reply)); !sent)
            SVX_LOG_ERROR(m_owner->m_settings.logCategory, "Cannot answer peer(%d): %@",
                          static_cast<int>(m_peer->peer().pid), sent.error());
    }
    finish();
}

void SVXAgentDaemonGrantInterface::Reply::finish() {
    m_finished = true;
    m_transaction.end();
    m_owner->requestFinished();
}

}  // namespace svx::agents
