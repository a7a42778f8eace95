#include "daemon/links/bt_link_manager.h"

#include <utility>

#include "daemon/pairing/pairing_manager.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/preferences.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "BTLinkManager";
constexpr std::int64_t kEndpointType = 0;
constexpr std::int64_t kEndpointPriority = 1;

platform::Preferences& preferences() {
    return platform::Preferences::shared();
}

std::uint32_t uint32Entry(const platform::Value::Dict& dict, const char* key) {
    auto it = dict.find(key);
    if (it == dict.end())
        return 0;
    return static_cast<std::uint32_t>(it->second.asIntegral().value_or(0));
}
}  // namespace

const char* SVXBTManagerStateName(std::int64_t state) {
    static constexpr const char* kNames[] = {"Unknown",      "Resetting",  "Unsupported",
                                             "Unauthorized", "PoweredOff", "PoweredOn"};
    return state >= 0 && state < static_cast<std::int64_t>(std::size(kNames)) ? kNames[state]
                                                                              : "UnexpectedState";
}

std::shared_ptr<SVXBTLinkManager> SVXBTLinkManager::initWithDelegate(
    std::weak_ptr<SVXBTLinkManagerDelegate> delegate, const std::optional<std::string>& pairedDevice,
    Collaborators collaborators) {
    SVX_LOG_DEFAULT(kLogCategory, "============= New BTLinkManager %@ starting =============", "(new)");
    std::string identifier;
    if (pairedDevice && !pairedDevice->empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "using %@ UUID from LinkManager", *pairedDevice);
        identifier = *pairedDevice;
        (void)preferences().setValue(kSVXPipePeripheralUUIDKey, platform::Value(identifier),
                                     kSVXBTLinkManagerEndpoint);
    } else {
        const platform::Value stored =
            preferences().copyValue(kSVXPipePeripheralUUIDKey, kSVXBTLinkManagerEndpoint);
        if (const std::string* text = stored.asString())
            identifier = *text;
        SVX_LOG_DEFAULT(kLogCategory, "read pipe peripheral UUID from default: %@",
                        identifier.empty() ? platform::Value() : platform::Value(identifier));
    }
    if (identifier.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "pipe peripheral UUID is nil!  Not setting up BTLinkManager");
        return nullptr;
    }
    return std::shared_ptr<SVXBTLinkManager>(
        new SVXBTLinkManager(std::move(delegate), std::move(identifier), std::move(collaborators)));
}

SVXBTLinkManager::SVXBTLinkManager(std::weak_ptr<SVXBTLinkManagerDelegate> delegate, std::string pairedDevice,
                                   Collaborators collaborators)
    : m_delegate(std::move(delegate)),
      m_collaborators(std::move(collaborators)),
      m_managerQueue(platform::Queue::createSerial("SVXBTLinkManager", platform::QoS::UserInitiated)),
      m_pipePeripheralUUIDString(std::move(pairedDevice)) {}

SVXBTLinkManager::~SVXBTLinkManager() {
    SVX_LOG_DEFAULT(kLogCategory, "============= Old BTLinkManager %@ stopping =============", description());
}

std::string SVXBTLinkManager::description() const {
    return platform::format("<SVXBTLinkManager %p>", static_cast<const void*>(this));
}

std::optional<std::string> SVXBTLinkManager::pairedDevice() const {
    std::lock_guard lock(m_pairedDeviceLock);
    if (m_pipePeripheralUUIDString.empty())
        return std::nullopt;
    return m_pipePeripheralUUIDString;
}

bool SVXBTLinkManager::isPoweredOn() const {
    return m_isPoweredOn.load();
}

void SVXBTLinkManager::onQueue(std::function<void(SVXBTLinkManager&)> work) {
    // The block holds the manager until it has run.
    m_managerQueue->async([self = shared_from_this(), work = std::move(work)] { work(*self); });
}

void SVXBTLinkManager::start() {
    onQueue([](SVXBTLinkManager& self) {
        platform::Halder& halder =
            self.m_collaborators.halder ? *self.m_collaborators.halder : platform::Halder::shared();
        self.m_peripheralManager = halder.createPeripheralManager(self.weak_from_this(), self.m_managerQueue);
        self.m_pipeManager = halder.createScalablePipeManager(self.weak_from_this(), self.m_managerQueue);
    });
}

void SVXBTLinkManager::stop() {
    onQueue([](SVXBTLinkManager& self) {
        SVX_LOG_DEFAULT(kLogCategory, "Unregister endpoint identifier: %@", kSVXBTLinkManagerEndpoint);
        if (self.m_pipeManager) {
            self.m_pipeManager->unregisterEndpoint(kSVXBTLinkManagerEndpoint);
            self.m_pipeManager->setDelegate({});
        }
        self.m_pipeManager.reset();
        if (self.m_peripheralManager)
            self.m_peripheralManager->setDelegate({});
        self.m_peripheralManager.reset();
        self.m_pendingPipes.clear();
        self.m_linkIDToLink.clear();
    });
}

void SVXBTLinkManager::connect() {
    onQueue([](SVXBTLinkManager&) {});
}

void SVXBTLinkManager::removeLink(const std::shared_ptr<SVXBTLink>& link) {
    onQueue([link](SVXBTLinkManager& self) {
        const SVXOptionalString linkID = link ? link->linkID() : std::nullopt;
        SVX_LOG_DEFAULT(kLogCategory, "removing a link %@ with linkID %@", link, linkID);
        if (linkID)
            self.m_linkIDToLink.erase(*linkID);
    });
}

void SVXBTLinkManager::updatePairedDevice(const std::optional<std::string>& pairedDevice) {
    onQueue([pairedDevice](SVXBTLinkManager& self) {
        SVX_LOG_DEFAULT(kLogCategory, "update paired device UUID to %@", pairedDevice);
        self.m_linkIDToLink.clear();
        {
            std::lock_guard lock(self.m_pairedDeviceLock);
            self.m_pipePeripheralUUIDString = pairedDevice.value_or(std::string());
        }
        (void)preferences().setValue(kSVXPipePeripheralUUIDKey,
                                     pairedDevice ? platform::Value(*pairedDevice) : platform::Value(),
                                     kSVXBTLinkManagerEndpoint);
        if (!pairedDevice || pairedDevice->empty() || *pairedDevice == kSVXBTLinkManagerLocalSetupStarted)
            return;
        for (const auto& pipe : self.m_pendingPipes) {
            SVX_LOG_DEFAULT(kLogCategory, "processing pending pipe %@", pipe);
            if (pipeIdentifier(*pipe) == pairedDevice) {
                SVX_LOG_DEFAULT(kLogCategory, "pending pipe %@ matches to paired device", pipe);
                self.createLinkForPipe(pipe, *pairedDevice);
                break;
            }
            SVX_LOG_DEFAULT(kLogCategory, "pending pipe %@ doesn't match to paired device - releasing it",
                            pipe);
        }
        self.m_pendingPipes.clear();
    });
}

void SVXBTLinkManager::obliterateConnectionInfo() {
    onQueue([](SVXBTLinkManager& self) {
        SVX_LOG_DEFAULT(kLogCategory, "obliterateConnectionInfo called");
        self.m_linkIDToLink.clear();
        (void)preferences().setValue(kSVXPipePeripheralUUIDKey, platform::Value(), kSVXBTLinkManagerEndpoint);
        self.m_pendingPipes.clear();
    });
}

void SVXBTLinkManager::setLinkPreferences(const platform::Value::Dict& linkPreferences) {
    onQueue([linkPreferences](SVXBTLinkManager& self) {
        SVX_LOG_DEFAULT(kLogCategory, "setLinkPreferences: %@", platform::Value(linkPreferences));
        const auto paired = self.pairedDevice();
        if (!self.m_pipeManager || !paired)
            return;
        platform::HzqScalablePipeManager::LinkRequirements requirements;
        // The sentinel is no UUID: the platform then gets no peer.
        if (platform::UUID::parse(*paired))
            requirements.peer = *paired;
        requirements.packetsPerSecond = uint32Entry(linkPreferences, "PacketsPerSecond");
        requirements.inputBytesPerSecond = uint32Entry(linkPreferences, "InputBytesPerSecond");
        requirements.outputBytesPerSecond = uint32Entry(linkPreferences, "OutputBytesPerSecond");
        SVX_LOG_DEFAULT(kLogCategory, "setLinkRequirementsForPeer: pps: %d input bps: %d output bps: %d",
                        static_cast<int>(requirements.packetsPerSecond),
                        static_cast<int>(requirements.inputBytesPerSecond),
                        static_cast<int>(requirements.outputBytesPerSecond));
        self.m_pipeManager->setLinkRequirementsForPeer(requirements);
    });
}

// ----- advertising -----------------------------------------------------------------------------

void SVXBTLinkManager::advertiseNow() {
    if (!m_peripheralManager || m_peripheralManager->state() != platform::kHzqManagerStatePoweredOn ||
        m_isAdvertising)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "%@ start advertising empty now", description());
    m_peripheralManager->startAdvertising();
    m_isAdvertising = true;
}

void SVXBTLinkManager::stopAdvertising() {
    if (!m_isAdvertising)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "stop advertising");
    if (m_peripheralManager && m_peripheralManager->state() == platform::kHzqManagerStatePoweredOn)
        m_peripheralManager->stopAdvertising();
    m_isAdvertising = false;
}

void SVXBTLinkManager::peripheralManagerDidUpdateState(platform::HzqPeripheralManager& manager) {
    const std::int64_t state = manager.state();
    SVX_LOG_DEFAULT(kLogCategory, "%@ didUpdateState %s", manager.description(),
                    SVXBTManagerStateName(state));
    if (state == platform::kHzqManagerStatePoweredOn)
        advertiseNow();
    else if (state < platform::kHzqManagerStatePoweredOff)
        m_isAdvertising = false;
}

void SVXBTLinkManager::peripheralManagerDidStartAdvertising(platform::HzqPeripheralManager& manager,
                                                            const std::optional<platform::Error>& error) {
    SVX_LOG_DEFAULT(kLogCategory, "%@ didStartAdvertising error %@", manager.description(), error);
    if (error)
        m_isAdvertising = false;
}

// ----- pipes -----------------------------------------------------------------------------------

void SVXBTLinkManager::registerEndpoint(platform::HzqScalablePipeManager& manager) {
    manager.registerEndpoint(kSVXBTLinkManagerEndpoint, kEndpointType, kEndpointPriority);
}

void SVXBTLinkManager::scalablePipeManagerDidUpdateState(platform::HzqScalablePipeManager& manager) {
    const std::int64_t state = manager.state();
    SVX_LOG_DEFAULT(kLogCategory, " => Pipe did update state: %s", SVXBTManagerStateName(state));
    SVX_LOG_DEFAULT(kLogCategory, "%@ didUpdateState %s", manager.description(),
                    SVXBTManagerStateName(state));
    auto delegate = m_delegate.lock();
    if (state == platform::kHzqManagerStatePoweredOn) {
        if (!m_pipeRegistered) {
            SVX_LOG_DEFAULT(kLogCategory, "%@ registering for service %@ as %@", description(),
                            kSVXBTLinkManagerEndpoint, "Client");
            SVX_LOG_DEFAULT(kLogCategory, "Register endpoint identifier: %@  type: %@  priority: Medium",
                            kSVXBTLinkManagerEndpoint, "Client");
            registerEndpoint(manager);
        }
        m_isPoweredOn = true;
        if (delegate)
            delegate->managerDidPowerStateChange(*this, true);
        return;
    }
    // The links go without a callback: the power-off report stands for them.
    m_linkIDToLink.clear();
    m_isPoweredOn = false;
    if (delegate)
        delegate->managerDidPowerStateChange(*this, false);
    if (state < platform::kHzqManagerStatePoweredOff)
        m_pipeRegistered = false;
}

void SVXBTLinkManager::scalablePipeManagerDidRegisterEndpoint(platform::HzqScalablePipeManager& manager,
                                                              const std::string& identifier,
                                                              const std::optional<platform::Error>& error) {
    SVX_LOG_DEFAULT(kLogCategory, " => Pipe did register endpoint: %@  error: %@", identifier, error);
    SVX_LOG_DEFAULT(kLogCategory, "%@ didRegisterEndpoint id %@ err %@", manager.description(), identifier,
                    error);
    m_pipeRegistered = true;
}

void SVXBTLinkManager::scalablePipeManagerDidUnregisterEndpoint(platform::HzqScalablePipeManager& manager,
                                                                const std::string& identifier) {
    SVX_LOG_DEFAULT(kLogCategory, " => Pipe did unregister endpoint: %@", identifier);
    SVX_LOG_DEFAULT(kLogCategory, "%@ didUnregisterEndpoint id %@", manager.description(), identifier);
    if (identifier != kSVXBTLinkManagerEndpoint)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "%@ re-registering for service %@ as %@", description(),
                    kSVXBTLinkManagerEndpoint, "Client");
    SVX_LOG_DEFAULT(kLogCategory, "Re-register endpoint identifier: %@  type: %@  priority: Medium",
                    kSVXBTLinkManagerEndpoint, "Client");
    registerEndpoint(manager);
}

std::optional<std::string> SVXBTLinkManager::pipeIdentifier(const platform::HzqScalablePipe& pipe) {
    if (!pipe.peer())
        return std::nullopt;
    return pipe.peer()->identifier();
}

bool SVXBTLinkManager::createLinkForPipe(const platform::HzqScalablePipePtr& pipe,
                                         const std::string& identifier) {
    auto link = SVXBTLink::initWithPipe(pipe, std::nullopt, identifier, m_collaborators.transportThread,
                                        m_collaborators.linkEnvironment);
    if (!link) {
        SVX_LOG_DEFAULT(kLogCategory, "could not create a BTLink for %@", pipe);
        return false;
    }
    SVX_LOG_DEFAULT(kLogCategory, "BTLink %@ created", link);
    m_linkIDToLink[identifier] = link;
    SVX_LOG_DEFAULT(kLogCategory, "linkDidConnect:%@", link);
    if (auto delegate = m_delegate.lock())
        delegate->managerLinkDidConnect(*this, link);
    return true;
}

void SVXBTLinkManager::logLinks() const {
    std::string links;
    for (const auto& [identifier, link] : m_linkIDToLink)
        links += identifier + " = " + link->description() + "; ";
    SVX_LOG_DEFAULT(kLogCategory, "links = %@", links);
}

void SVXBTLinkManager::scalablePipeManagerPipeDidConnect(platform::HzqScalablePipeManager& manager,
                                                         const platform::HzqScalablePipePtr& pipe) {
    SVX_LOG_DEFAULT(kLogCategory, " => Pipe did connect: %@", pipe);
    SVX_LOG_DEFAULT(kLogCategory, "%@ pipeDidConnect %@", manager.description(), pipe);
    if (!pipe || pipe->name() != kSVXBTLinkManagerEndpoint)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "%@ got a new pipe for service %@", description(),
                    kSVXBTLinkManagerEndpoint);
    const auto identifier = pipeIdentifier(*pipe);
    if (!identifier) {
        SVX_LOG_DEFAULT(kLogCategory, "pipe UUID is nil");
        return;
    }
    const auto paired = pairedDevice();
    if (paired == kSVXBTLinkManagerLocalSetupStarted) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "pipe UUID is not set yet - deferring verification for %@ until addPairedDevice",
                        pipe);
        m_pendingPipes.push_back(pipe);
    } else if (paired == identifier) {
        SVX_LOG_DEFAULT(kLogCategory, "Pipe UUID %@ match", *identifier);
        if (!createLinkForPipe(pipe, *identifier))
            return;  // no link: advertising goes on
    } else {
        SVX_LOG_DEFAULT(kLogCategory,
                        "new UUID %@ doesn't match to existing UUID %@ - ignoring this new pipe", *identifier,
                        paired);
        return;
    }
    stopAdvertising();
    logLinks();
}

void SVXBTLinkManager::scalablePipeManagerPipeDidDisconnect(platform::HzqScalablePipeManager& manager,
                                                            const platform::HzqScalablePipePtr& pipe,
                                                            const std::optional<platform::Error>& error) {
    SVX_LOG_DEFAULT(kLogCategory, " => Pipe did disconnect: %@   error: %@", pipe, error);
    SVX_LOG_DEFAULT(kLogCategory, "%@ pipeDidDisconnect %@ err %@", manager.description(), pipe, error);
    if (!pipe || pipe->name() != kSVXBTLinkManagerEndpoint)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "%@ pipe %@ disconnected for service %@", description(), pipe,
                    kSVXBTLinkManagerEndpoint);
    if (const auto identifier = pipeIdentifier(*pipe)) {
        auto it = m_linkIDToLink.find(*identifier);
        if (it != m_linkIDToLink.end()) {
            auto link = std::move(it->second);
            m_linkIDToLink.erase(it);
            SVX_LOG_DEFAULT(kLogCategory, "linkDidDisconnect: %@", link);
            if (auto delegate = m_delegate.lock())
                delegate->managerLinkDidDisconnect(*this, link);
        }
    }
    advertiseNow();
    logLinks();
}

}  // namespace svx
