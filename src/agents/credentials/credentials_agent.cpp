#include "agents/credentials/credentials_agent.h"

#include <utility>

#include "agents/credentials/credentials_daemon_grant_interface.h"
#include "agents/credentials/remote_credential_keys.h"
#include "agents/frame/agent_wake_service.h"
#include "agents/frame/agent_wiring.h"
#include "client/account_controller.h"
#include "client/id_query_controller.h"
#include "client/incoming_account_sync_message.h"
#include "client/paired_device_manager.h"
#include "platform/agent_services.h"
#include "platform/log.h"
#include "platform/password_manager.h"
#include "platform/process.h"
#include "platform/queue.h"

namespace svx::agents {

namespace {

using platform::Value;

constexpr const char* kProgramName = "Kaskirel";

std::shared_ptr<SVXCredentialsDaemonSVXInterface>& sharedInterface() {
    static auto* const interface = new std::shared_ptr<SVXCredentialsDaemonSVXInterface>();
    return *interface;
}

}  // namespace

std::vector<std::string> SVXCredentialsAgent::Wiring::missingCollaborators() const {
    std::vector<std::string> missing = environment.missingCollaborators();
    auto need = [&missing](bool present, const char* name) {
        if (!present)
            missing.emplace_back(name);
    };
    need(messagingService != nullptr, "messagingService");
    need(serving.passwordManager != nullptr, "passwordManager");
    need(static_cast<bool>(serving.enabledAccountInfos), "enabledAccountInfos");
    need(static_cast<bool>(serving.localDeviceInfo), "localDeviceInfo");
    need(static_cast<bool>(serving.setPairedDeviceInfo), "setPairedDeviceInfo");
    need(static_cast<bool>(serving.refreshIDStatus), "refreshIDStatus");
    need(static_cast<bool>(serving.incomingAccountSyncMessage), "incomingAccountSyncMessage");
    return missing;
}

SVXCredentialsAgent::Wiring SVXCredentialsAgent::productionWiring() {
    SVXCredentialsServing serving;
    serving.passwordManager = &platform::PasswordManager::shared();
    serving.enabledAccountInfos = [](const std::string& service, bool phoneNumberOnly) {
        const SVXAccountController controller = SVXAccountController::initWithService(service);
        std::vector<Value::Dict> infos;
        for (const auto& uniqueID : controller.enabledAccounts()) {
            auto account = controller.accountWithUniqueID(uniqueID);
            if (account && (!phoneNumberOnly || account->accountType == 0))
                infos.push_back(account->accountInfo);
        }
        return infos;
    };
    serving.localDeviceInfo = [](auto completion) {
        SVXPairedDeviceManager::sharedInstance().getLocalDeviceInfoWithCompletionBlock(
            std::move(completion), platform::Queue::main());
    };
    serving.setPairedDeviceInfo = [](const Value::Dict& info) {
        SVXPairedDeviceManager::sharedInstance().setPairedDeviceInfo(info);
    };
    serving.refreshIDStatus = [](const std::vector<std::string>& ids, const std::string& service,
                                 const std::string& listenerID) {
        return SVXIDQueryController::sharedInstance().refreshIDStatusForDestinations(ids, service,
                                                                                     listenerID);
    };
    serving.incomingAccountSyncMessage = [](const Value::Dict& payload) {
        SVXIncomingAccountSyncMessage(payload);
    };
    return Wiring{
        .environment = SVXAgentEnvironment::production(),
        .messagingService = SVXAgentMessagingService::create(SVXRemoteCredentialServiceName),
        .serving = std::move(serving),
        .wakeServiceNames = SVXAgentWakeService::wakeServiceNamesForService(SVXRemoteCredentialServiceName),
    };
}

std::vector<std::string> SVXCredentialsAgent::serviceNames(const Wiring& wiring) {
    std::vector<std::string> names{platform::kSVXRemoteCredentialDaemonAuthGrantPortName};
    names.insert(names.end(), wiring.wakeServiceNames.begin(), wiring.wakeServiceNames.end());
    return names;
}

std::shared_ptr<SVXCredentialsDaemonSVXInterface> SVXCredentialsAgent::messagingInterface() {
    return sharedInterface();
}

std::shared_ptr<SVXCredentialsDaemon> SVXCredentialsAgent::createDaemon(
    Wiring& wiring, platform::Transactions& transactions) {
    auto grants = SVXCredentialsDaemonGrantInterface::create(wiring.environment, transactions,
                                                             [] { return sharedInterface(); });
    auto daemon = SVXCredentialsDaemon::create(
        wiring.environment,
        {.grantInterface = grants, .openMessagingInterface = [&wiring](SVXCredentialsDaemon&) {
             SVX_LOG_DEFAULT("SVXCredentialsDaemon", "Opening up the SVX interface");
             sharedInterface() =
                 SVXCredentialsDaemonSVXInterface::create(wiring.messagingService, wiring.serving);
         }});
    if (daemon)
        SVXCredentialsDaemon::setSharedInstance(daemon);
    return daemon;
}

SVXAgentProgram SVXCredentialsAgent::program() {
    return SVXAgentProgram{
        .name = kProgramName,
        .logSubsystem = "com.orvale.svx.remotecredentials",
        // Read from the service definitions only: nothing here may start a thread before the
        // handed sockets are taken.
        .serviceNames =
            serviceNames(Wiring{.wakeServiceNames = SVXAgentWakeService::wakeServiceNamesForService(
                                    SVXRemoteCredentialServiceName)}),
        .createDaemon = []() -> std::shared_ptr<SVXAgentDaemon> {
            Wiring& wiring = SVXAgentStartProductionWiring<Wiring>(kProgramName, productionWiring);
            return createDaemon(wiring, platform::Transactions::sharedInstance());
        },
        .logException =
            [](const std::string& what) {
                SVX_LOG_ERROR(kProgramName, "YrxAVAgent exception caught on main thread: %@", what);
            },
    };
}

}  // namespace svx::agents
