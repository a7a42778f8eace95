// The grant decision and the setup information a granted client receives.
#include <string>
#include <vector>

#include "daemon/core/daemon.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/service.h"
#include "daemon/core/service_controller.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/qlm_entitlement_registry.h"
#include "platform/redaction.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "SVXDaemon";
constexpr const char* kSetupCompleteSelector = "setupCompleteWithInfo:";
}  // namespace

bool SVXDaemon::daemonInterface(SVXDaemonGrantInterface&, int pid,
                                const platform::qlm::AuditToken& auditToken, const std::string& portName,
                                const std::shared_ptr<platform::qlm::Connection>& listenerConnection,
                                const platform::Value::Dict& setupInfo, std::optional<platform::Value>&) {
    std::vector<std::string> names(kSVXClientEntitlements.begin(), kSVXClientEntitlements.end());
    // The relay tokens are signed with the device's identity: only a client granted this may ask.
    names.push_back(kSVXTamselRelayEntitlement);
    // The cloud account is the device's own: only the account plug-ins may sign it in or out.
    names.push_back(kSVXNubraAccountEntitlement);
    // Only what the registry grants the client's executable: nothing in the request adds to it.
    platform::Value::Dict entitlements =
        platform::qlm::EntitlementRegistry::sharedInstance().copyValuesForEntitlements(auditToken, names);

    std::weak_ptr<SVXDaemon> weak = weak_from_this();
    const bool granted = setupListenerConnection(
        listenerConnection, portName, pid, setupInfo, entitlements,
        [weak](const platform::Value::Dict& info,
               const std::shared_ptr<platform::qlm::LocalObject>& localObject) {
            auto daemon = weak.lock();
            if (!daemon) {
                return;
            }
            auto sent = daemon->broadcasterForLocalObject(localObject, std::nullopt)
                            .call(kSetupCompleteSelector, {platform::Value(info)});
            if (!sent) {
                SVX_LOG_ERROR(kLogCategory, "Cannot send %s: %@", kSetupCompleteSelector, sent.error());
            }
        });

    SVX_LOG_DEFAULT(kLogCategory, "Granting access %d to listener: %@ pid: %d entitlements: %@",
                    granted ? 1 : 0, portName, pid, platform::Value(entitlements));
    return granted;
}

platform::Value::Dict SVXDaemon::newSetupInfoWithContext(const platform::Value& context) {
    priorityQueueController().assertRunningOnMain();

    if (const auto* map = context.asDict()) {
        if (auto it = map->find("agentRequested"); it != map->end()) {
            if (auto requested = it->second.asDate()) {
                SVX_LOG_DEBUG(
                    kLogCategory, "SVXAgent took %f seconds to launch",
                    platform::Clock::now().secondsSinceReferenceDate - requested->secondsSinceReferenceDate);
            }
        }
    }

    std::vector<std::string> entitledServices;
    {
        std::lock_guard lock(m_listenerLock);
        if (!m_listeners.empty()) {
            const std::size_t newest = m_listeners.size() - 1;
            for (const auto& service : serviceController().allServices()) {
                const std::optional<std::string> identifier = service->identifier();
                if (!clientAtIndex(newest, identifier, kSVXRegistrationEntitlement, false) &&
                    !clientAtIndex(newest, identifier, kSVXMessagingEntitlement, false) &&
                    !clientAtIndex(newest, identifier, kSVXSessionEntitlement, false)) {
                    continue;
                }
                entitledServices.push_back(*identifier);
            }
        }
    }

    // The accounts are asked outside the listener lock: the registry takes its own locks.
    platform::Value::Dict serviceInfo;
    platform::Value::Dict enabledAccountsInfo;
    platform::Value::Dict dependentDevices;
    for (const auto& identifier : entitledServices) {
        auto accounts = m_neighbours.accountsInfoForService(identifier);
        serviceInfo[identifier] = platform::Value(std::move(accounts.setupInfos));
        enabledAccountsInfo[identifier] = platform::Value(std::move(accounts.enabledUniqueIDs));
        for (auto& [uniqueID, devices] : accounts.dependentDevices) {
            dependentDevices[uniqueID] = std::move(devices);
        }
    }

    SVX_LOG_DEFAULT(kLogCategory, "Service info: %@", platform::redactedForLog(serviceInfo));
    SVX_LOG_DEFAULT(kLogCategory, "Enabled accounts info: %@", platform::redactedForLog(enabledAccountsInfo));
    SVX_LOG_DEFAULT(kLogCategory, "Dependent devices info: %@", platform::redactedForLog(dependentDevices));
    platform::Value::Dict result{
        {"serviceInfo", platform::Value(std::move(serviceInfo))},
        {"enabledAccountsInfo", platform::Value(std::move(enabledAccountsInfo))},
        {"dependentDevices", platform::Value(std::move(dependentDevices))},
    };

    const auto deviceIdentifier = m_neighbours.currentDeviceIdentifier();
    SVX_LOG_DEFAULT(kLogCategory, "Device identifier: %@", deviceIdentifier);
    if (deviceIdentifier) {
        result["deviceIdentifier"] = platform::Value(*deviceIdentifier);
    }
    const auto activeDevice = m_neighbours.activePairedDeviceUniqueID();
    SVX_LOG_DEFAULT(kLogCategory, "Active device uniqueID: %@", activeDevice);
    if (activeDevice) {
        result["activeDeviceUniqueID"] = platform::Value(*activeDevice);
    }
    return result;
}

}  // namespace svx
