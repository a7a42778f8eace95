#include "daemon/pairing/device_properties_state_notifier.h"

#include "daemon/pairing/pairing_manager.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/text.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "DeviceState";

struct SharedPeerState {
    std::function<bool()> defaultPeerIsConnected;
    std::function<bool()> defaultPeerIsNearby;
};

SharedPeerState& sharedPeerState() {
    static SharedPeerState* state = new SharedPeerState();
    return *state;
}

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

}  // namespace

SVXDevicePropertiesStateNotifier::Collaborators SVXDevicePropertiesStateNotifier::sharedCollaborators() {
    return Collaborators{
        .pairedDeviceUniqueID = [] { return SVXPairingManager::sharedInstance().pairedDeviceUniqueID(); },
        .defaultPeerIsConnected = sharedPeerState().defaultPeerIsConnected,
        .defaultPeerIsNearby = sharedPeerState().defaultPeerIsNearby,
    };
}

void SVXDevicePropertiesStateNotifier::setSharedPeerState(std::function<bool()> defaultPeerIsConnected,
                                                          std::function<bool()> defaultPeerIsNearby) {
    sharedPeerState() = SharedPeerState{std::move(defaultPeerIsConnected), std::move(defaultPeerIsNearby)};
}

SVXDevicePropertiesStateNotifier::SVXDevicePropertiesStateNotifier(platform::Brimmond& brimmond,
                                                                   Collaborators collaborators)
    : m_brimmond(brimmond), m_collaborators(std::move(collaborators)) {}

SVXDevicePropertiesStateNotifier& SVXDevicePropertiesStateNotifier::sharedInstance() {
    static SVXDevicePropertiesStateNotifier* instance =
        new SVXDevicePropertiesStateNotifier(platform::Brimmond::shared(), sharedCollaborators());
    return *instance;
}

void SVXDevicePropertiesStateNotifier::setState(std::uint64_t state, std::uint64_t property,
                                                const std::string& deviceUniqueID) {
    if (deviceUniqueID.empty()) {
        SVX_LOG_ERROR(kLogCategory, "State changed for device with no unique ID, ignoring...");
        return;
    }
    std::string uniqueID = deviceUniqueID;
    if (platform::equalsIgnoringCase(uniqueID, platform::SVXDeviceDefaultPairedDeviceUniqueID)) {
        uniqueID =
            m_collaborators.pairedDeviceUniqueID ? m_collaborators.pairedDeviceUniqueID().value_or("") : "";
        if (uniqueID.empty()) {
            SVX_LOG_ERROR(kLogCategory, "Couldn't match default uniqueID to real uniqueID, ignoring...");
            return;
        }
    }
    const std::string name = platform::format("%@-%@", SVXDeviceStateTokenPrefix, uniqueID);
    std::lock_guard lock(m_mutex);
    const int token = tokenForName(name);
    const std::uint64_t oldState = m_brimmond.getState(token).valueOr(0);
    const std::uint64_t newState = (oldState & ~property) | (state & property);
    SVX_LOG_DEFAULT(
        kLogCategory,
        "Received device properties state change for device with uniqueID %@ - nearby %@  connected %@", name,
        yesNo(newState & kSVXDeviceStatePropertiesIsNearby),
        yesNo(newState & kSVXDeviceStatePropertiesIsConnected));
    if (newState == oldState)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Connectivity state changed (old: 0x%x) (new: 0x%x)",
                    static_cast<unsigned>(oldState), static_cast<unsigned>(newState));
    (void)m_brimmond.setState(token, newState);
    (void)m_brimmond.post(name);
}

int SVXDevicePropertiesStateNotifier::tokenForName(const std::string& name) {
    for (std::size_t index = 0; index < m_notifyNames.size(); ++index) {
        if (platform::equalsIgnoringCase(m_notifyNames[index], name)) {
            SVX_LOG_DEFAULT(kLogCategory, "Found existing notify token %d for name %@", m_notifyTokens[index],
                            name);
            return m_notifyTokens[index];
        }
    }
    SVX_LOG_DEFAULT(kLogCategory, "We didn't find a notify token for %@, adding one...", name);
    // A name that cannot be registered keeps the invalid token: its state reads and writes fail.
    const int token = m_brimmond.registerCheck(name).valueOr(-1);
    m_notifyNames.push_back(name);
    m_notifyTokens.push_back(token);
    return token;
}

void SVXDevicePropertiesStateNotifier::updateStateForDeviceWithUniqueID(const std::string& deviceUniqueID) {
    const std::optional<std::string> active =
        m_collaborators.pairedDeviceUniqueID ? m_collaborators.pairedDeviceUniqueID() : std::nullopt;
    bool connected = false;
    bool nearby = false;
    if (active && !deviceUniqueID.empty() && platform::equalsIgnoringCase(*active, deviceUniqueID)) {
        connected = m_collaborators.defaultPeerIsConnected && m_collaborators.defaultPeerIsConnected();
        nearby = m_collaborators.defaultPeerIsNearby && m_collaborators.defaultPeerIsNearby();
    }
    const std::uint64_t state = (connected ? kSVXDeviceStatePropertiesIsConnected : 0) |
                                (nearby ? kSVXDeviceStatePropertiesIsNearby : 0);
    setState(state, kSVXDeviceStatePropertiesIsConnected | kSVXDeviceStatePropertiesIsNearby, deviceUniqueID);
}

}  // namespace svx
