#include "containers/command_service.h"

#include <cstring>

#include "containers/client/command_protocol.h"
#include "containers/client_connection.h"
#include "containers/code_signing_mapping.h"
#include "containers/core/logging.h"
#include "platform/device_users.h"

namespace svx::containers {

using platform::Value;
namespace qlm = platform::qlm;

const std::array<KqmCommandTableEntry, 27> gKqmCommandTable = {{
    {KqmCommandCreateOrLookup, KqmHandleCreateOrLookup, kKqmEntitlementNone, 1},
    {KqmCommandListContainers, KqmHandleListContainers, kKqmEntitlementAllowed, 1},
    {KqmCommandReplaceContainer, KqmHandleReplaceContainer, kKqmEntitlementAllowed, 1},
    {KqmCommandStageForDelete, KqmHandleStageForDelete, kKqmEntitlementAllowed, 1},
    {KqmCommandEmptyDeathRow, KqmHandleEmptyDeathRow, kKqmEntitlementAllowed, 0},
    {KqmCommandSetInfoValue, KqmHandleSetInfoValue, kKqmEntitlementAllowed, 1},
    {KqmCommandGetInfoValue, KqmHandleGetInfoValue, kKqmEntitlementAllowed, 1},
    {KqmCommandGetMetadata, KqmHandleGetMetadata, kKqmEntitlementAllowed, 1},
    {KqmCommandRecreateStructure, KqmHandleRecreateStructure, kKqmEntitlementAllowed, 1},
    {KqmCommandRegenerateDirectoryUUID, KqmHandleRegenerateDirectoryUUID, kKqmEntitlementAllowed, 1},
    {KqmCommandDeleteContainer, KqmHandleDeleteContainer, kKqmEntitlementAllowed, 1},
    {KqmCommandWipePluginDataContainer, KqmHandleWipePluginDataContainer, kKqmEntitlementWipeContainer, 1},
    {KqmCommandDeleteDataContent, KqmHandleDeleteDataContent, kKqmEntitlementAllowed, 1},
    {KqmCommandGroupContainerPaths, KqmHandleGroupContainerPaths, kKqmEntitlementNone, 1},
    {KqmCommandGroupContainerIdentifiers, KqmHandleGroupContainerIdentifiers, kKqmEntitlementAllowed, 1},
    {KqmCommandSystemContainer, KqmHandleSystemContainer, kKqmEntitlementNone, 1},
    {KqmCommandSystemGroupContainerPaths, KqmHandleSystemGroupContainerPaths, kKqmEntitlementNone, 1},
    {KqmCommandSystemGroupContainer, KqmHandleSystemGroupContainer, kKqmEntitlementNone, 1},
    {KqmCommandSetCodeSigningInfo, KqmHandleSetCodeSigningInfo, kKqmEntitlementAllowed, 1},
    {KqmCommandGetCodeSigningInfo, KqmHandleGetCodeSigningInfo, kKqmEntitlementAllowed, 1},
    {KqmCommandInvalidateCodeSigningInfo, KqmHandleInvalidateCodeSigningInfo, kKqmEntitlementAllowed, 1},
    {KqmCommandSetDataProtection, KqmHandleSetDataProtection, kKqmEntitlementAllowed, 0},
    {KqmCommandRecreateStructureAlias, KqmHandleRecreateStructure, kKqmEntitlementAllowed, 1},
    {KqmCommandDiskUsage, KqmHandleDiskUsage, kKqmEntitlementAllowed, 1},
    {KqmCommandDataMigratorMigration, KqmHandleDataMigratorMigration, kKqmEntitlementDataMigration, 1},
    {KqmCommandRetryTest, KqmHandleRetryTest, kKqmEntitlementAllowed, 1},
    {KqmCommandStageSharedContent, KqmHandleStageSharedContent, kKqmEntitlementStageSharedContent, 1},
}};

platform::Result<std::string> KqmRegistryCallerIdentity::signingIdentifier(const qlm::PeerIdentity& peer) {
    if (auto identifier = qlm::EntitlementRegistry::sharedInstance().signingIdentifierForPeer(peer)) {
        return *identifier;
    }
    return platform::Error::withDescription(
        "KqmCodeSigningErrorDomain", 1,
        "No signing identifier is registered for " +
            (peer.executablePath.empty() ? std::string("the process") : peer.executablePath));
}

std::optional<Value::Dict> KqmRegistryCallerIdentity::entitlements(const qlm::PeerIdentity& peer) {
    Value::Dict held = qlm::EntitlementRegistry::sharedInstance().entitlementsForPeer(peer);
    if (held.empty()) {
        return std::nullopt;
    }
    return held;
}

KqmCommandService::KqmCommandService(KqmContainerEnvironment& environment, KqmCallerIdentity& identity)
    : m_environment(environment), m_identity(identity) {}

void KqmCommandService::acceptConnection(std::shared_ptr<qlm::Connection> connection) {
    // The handler keeps the connection until it ends: ConnectionInvalid and cancel() release it.
    connection->setEventHandler(
        [this, connection](const qlm::Event& event) { KqmProcessQLMEvent(connection, event); });
    connection->resume();
}

void KqmCommandService::KqmProcessQLMEvent(const std::shared_ptr<qlm::Connection>& connection,
                                           const qlm::Event& event) {
    const qlm::ErrorEvent* errorEvent = std::get_if<qlm::ErrorEvent>(&event);
    if (errorEvent && *errorEvent == qlm::ErrorEvent::ConnectionInvalid) {
        return;
    }
    static const qlm::Message kNoMessage;
    const qlm::Message& message = errorEvent ? kNoMessage : std::get<qlm::Message>(event);
    std::uint64_t result = 1;
    const std::uint64_t command = message[KqmContainerManagerQLMMessage::Command].asUInt().value_or(0);
    if (command >= gKqmCommandTable.size()) {
        KQM_LOG_ERROR("Invalid command index: %lld", static_cast<long long>(command));
        connection->cancel();
        return;
    }
    const KqmCommandTableEntry& entry = gKqmCommandTable[command];
    if (entry.number != command) {
        KQM_LOG_ERROR("Invalid command at index %llu", static_cast<unsigned long long>(command));
        connection->cancel();
        return;
    }
    std::unique_ptr<KqmClientConnection> client = checkEntitlementsAndInitClientObject(*connection, entry);
    if (!client) {
        connection->cancel();
        return;
    }
    std::optional<qlm::Message> reply = errorEvent ? std::nullopt : message.createReply();
    if (!reply) {
        KQM_LOG_ERROR("Dictionary does not have reply context");
        connection->cancel();
        return;
    }
    KqmRequest request{message, *reply, connection};
    entry.handler(request, *client, &result);
    if (entry.repliesAtOnce == 1) {
        reply->set(KqmContainerManagerQLMReply::ReplyError, Value(static_cast<unsigned long long>(result)));
        (void)connection->send(*reply);
    }
}

std::unique_ptr<KqmClientConnection> KqmCommandService::checkEntitlementsAndInitClientObject(
    const qlm::Connection& connection, const KqmCommandTableEntry& entry) {
    const qlm::PeerIdentity& peer = connection.peer();
    std::optional<std::string> signingIdentifier;
    if (platform::Result<std::string> read = m_identity.signingIdentifier(peer)) {
        signingIdentifier = *read;
    } else {
        KQM_LOG_ERROR("Failed to copy signing ID for pid %d : %@", peer.pid, read.error());
    }
    const Value signingValue = signingIdentifier ? Value(*signingIdentifier) : Value();
    const bool needsNone = std::strcmp(entry.entitlement, kKqmEntitlementNone) == 0;
    std::optional<Value::Dict> entitlements = m_identity.entitlements(peer);
    if (!entitlements) {
        if (!needsNone) {
            KQM_LOG_ERROR("connection attempt from pid %d (%@) missing required entitlement: %s", peer.pid,
                          signingValue, entry.entitlement);
        }
        return nullptr;
    }
    auto truth = [&](const char* name) {
        auto found = entitlements->find(name);
        return found != entitlements->end() && found->second.asBool().value_or(false);
    };
    const bool allowed = truth(kKqmEntitlementAllowed);
    const bool otherIdLookup = allowed || truth(kKqmEntitlementOtherIdLookup);
    bool granted = false;
    std::optional<Value::Array> wipeList;
    if (std::strcmp(entry.entitlement, kKqmEntitlementWipeContainer) == 0) {
        auto found = entitlements->find(kKqmEntitlementWipeContainer);
        if (found != entitlements->end() && found->second.asArray()) {
            wipeList = *found->second.asArray();
            granted = true;
        } else {
            KQM_LOG_ERROR("No entitled containers to wipe");
            granted = allowed;
        }
    } else {
        granted = needsNone || allowed || truth(entry.entitlement);
    }
    if (!granted) {
        KQM_LOG_ERROR("connection attempt from pid %d (%@) missing required entitlement: %s", peer.pid,
                      signingValue, entry.entitlement);
        return nullptr;
    }
    // The device's user behind the host's; a host user the device does not know acts as nobody.
    const std::uint32_t clientUserId =
        platform::DeviceUsers::shared().deviceUid(peer.uid).value_or(platform::DeviceUsers::kNobodyId);
    auto client = std::make_unique<KqmClientConnection>(m_environment, signingIdentifier, clientUserId,
                                                        otherIdLookup, std::move(wipeList));
    KqmCodeSigningMapping& map = *m_environment.codeSigningMapping;
    if (map.identifierHasCallerRegisteredEntitlements(signingIdentifier) ||
        !map.codeSigningInfoExistForIdentifier(signingIdentifier)) {
        if (std::uint64_t stored = map.processCallerRegisteredEntitlements(*entitlements, signingIdentifier);
            stored != 1) {
            KQM_LOG_ERROR("Error processing entitlements for %@ : %llu", signingValue,
                          static_cast<unsigned long long>(stored));
        }
    }
    return client;
}

}  // namespace svx::containers
