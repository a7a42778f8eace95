#include "media_analysis/zentara_daemon.h"

#include "media_analysis/database_writer.h"
#include "media_analysis/sabbic_backend.h"
#include "platform/log.h"

namespace svx::media_analysis {

namespace {
constexpr const char* kCategory = "zentarad";
}  // namespace

PxqZentaraDaemon::PxqZentaraDaemon(PxqCollaborators collaborators)
    : m_collaborators(std::move(collaborators)),
      m_database(*m_collaborators.database),
      m_fullAnalysis(std::make_unique<PxqFullBackgroundAnalysis>(m_collaborators)) {}

platform::Result<void> PxqZentaraDaemon::start() {
    auto listener = platform::qlm::Listener::createWithQueuePerConnection(
        kPxqZentaraServiceName, platform::Queue::global(platform::QoS::Utility),
        [this](std::shared_ptr<platform::qlm::Connection> connection) {
            if (!shouldAcceptNewConnection(connection)) {
                connection->cancel();
                return;
            }
            // The handler keeps the connection until it ends (its handler is then released).
            connection->setEventHandler(
                [this, connection](const platform::qlm::Event& event) { handle(connection, event); });
            connection->resume();
        });
    if (!listener)
        return listener.error();
    m_listener = std::move(listener.value());
    (void)PxqSabbicBackend::sharedBackend().registerServices();
    m_fullAnalysis->registerActivity();
    return platform::Result<void>();
}

int PxqZentaraDaemon::run(int, char**) {
    if (auto started = start(); !started) {
        SVX_LOG_ERROR(kCategory, "Cannot listen on %s: %@", kPxqZentaraServiceName,
                      started.error().description());
        return 1;
    }
    platform::runMainLoop();
    return 0;
}

bool PxqZentaraDaemon::shouldAcceptNewConnection(
    const std::shared_ptr<platform::qlm::Connection>& connection) {
    const platform::Value value =
        platform::qlm::EntitlementRegistry::sharedInstance().copyValueForEntitlement(
            connection->peer(), kPxqZentaraClientEntitlement);
    return value.kind() == platform::Value::Kind::Bool && value.asBool() == true;
}

void PxqZentaraDaemon::storeAnalysis(const platform::Value::Dict& analysis, const std::string& asset,
                                     const std::function<void()>& reply) {
    const auto assets = m_collaborators.photoLibrary->fetchAssetsWithLocalIdentifiers({asset});
    if (assets.size() == 1)
        (void)m_database.storeAnalysisForAsset(assets[0], analysis);
    reply();
}

void PxqZentaraDaemon::handle(const std::shared_ptr<platform::qlm::Connection>& connection,
                              const platform::qlm::Event& event) {
    const auto* message = std::get_if<platform::qlm::Message>(&event);
    if (!message)
        return;
    const auto reply = [&connection, message] {
        if (auto answer = message->createReply())
            (void)connection->send(std::move(*answer));
    };
    const std::string* selector = (*message)[kPxqSelectorKey].asString();
    const platform::Value::Dict* analysis = (*message)[kPxqAnalysisKey].asDict();
    const std::string* asset = (*message)[kPxqAssetKey].asString();
    if (!selector || *selector != kPxqStoreAnalysisSelector || !analysis || !asset) {
        SVX_LOG_ERROR(kCategory, "Ignoring a malformed request from %@",
                      connection->peer().token.description());
        reply();
        return;
    }
    storeAnalysis(*analysis, *asset, reply);
}

}  // namespace svx::media_analysis
