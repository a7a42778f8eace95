/*
 * Carries out a switch of the active paired device as a chain of steps joined by completion
 * blocks. The initiating call raises the switching flag and starts the reset; the reset tears down
 * the old device's state on the main thread and then waits for the local link to clear, or for a
 * timer. Whichever comes first runs finishQuickSwitch, which adds the new peer, activates the
 * device, tells the clients and lowers the flag. The hooks are called without a check for empty,
 * and an empty std::function throws, so all of them must be set beforehand.
 */
#include "daemon/pairing/quick_switch_helper.h"

#include "daemon/pairing/pairing_manager.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/timer.h"

namespace svx {

namespace {

constexpr const char* kLogSubsystem = "Registration";
constexpr const char* kFoundationLogSubsystem = "SVXFoundation";
constexpr const char* kLogCategory = "WatchPairing";

// The default paired device's placeholder unique ID, under which its peer and connection live.

constexpr std::uint32_t kLocalAdHocServiceType = 2;

// __VA_OPT__ emits the comma only when there are arguments, so a bare format string compiles too.
#define SVX_SWITCH_LOG(fmt, ...) \
    SVX_LOG_WITH(kLogSubsystem, kLogCategory, platform::LogLevel::Default, fmt __VA_OPT__(, ) __VA_ARGS__)
#define SVX_SWITCH_FOUNDATION_LOG(fmt, ...)                                          \
    SVX_LOG_WITH(kFoundationLogSubsystem, kLogCategory, platform::LogLevel::Default, \
                 fmt __VA_OPT__(, ) __VA_ARGS__)

// The activation result of the pairing manager as a switch's error code; 0 for none.
std::int64_t errorCodeForActivationResult(SVXPairedDeviceActivationResult result) {
    // A device that is already active counts as success, so the switch goes on to bring its link
    // up. An unknown UUID gives 4 and a failed save 5; whatever has no case of its own becomes 1,
    // not supported.
    switch (result) {
        case SVXPairedDeviceActivationResultSuccess:
        case SVXPairedDeviceActivationResultAlreadyActive:
            return 0;
        case SVXPairedDeviceActivationResultUnknownHzqUUID:
            return kSVXLocalPairingErrorNoSuchDevice;
        case SVXPairedDeviceActivationResultVelkorFailure:
            return kSVXLocalPairingErrorVelkorFailure;
        default:
            return kSVXLocalPairingErrorNotSupported;
    }
}

// A function-local static is built on first use, under the language's own guard, so it is ready
// even for a caller that runs during static initialisation.
std::mutex& sharedCollaboratorsMutex() {
    static std::mutex mutex;
    return mutex;
}

// The caller must hold sharedCollaboratorsMutex for as long as it uses the returned reference.
SVXQuickSwitchHelper::Collaborators& sharedCollaboratorsLocked() {
    static SVXQuickSwitchHelper::Collaborators collaborators;
    return collaborators;
}

// Runs `work` on the main thread: at once when already there.
void onMainThread(std::function<void()> work) {
    // On the main thread the work is done before this call returns; from elsewhere it runs later,
    // so whatever it captures has to live until then.
    if (platform::Queue::main().isCurrent())
        work();
    else
        platform::Queue::main().async(std::move(work));
}

}  // namespace

// Has no effect on a shared instance that already exists, since that one keeps its own const copy
// of the hooks.
void SVXQuickSwitchHelper::setSharedCollaborators(Collaborators collaborators) {
    std::lock_guard lock(sharedCollaboratorsMutex());
    sharedCollaboratorsLocked() = std::move(collaborators);
}

SVXQuickSwitchHelper::Collaborators SVXQuickSwitchHelper::sharedCollaborators() {
    std::lock_guard lock(sharedCollaboratorsMutex());
    return sharedCollaboratorsLocked();
}

// The pairing manager is held by reference and the queued blocks capture `this`, so the manager
// must outlive the helper, and the helper any switch or reset still running.
SVXQuickSwitchHelper::SVXQuickSwitchHelper(SVXPairingManager& pairingManager, Collaborators collaborators)
    : m_pairingManager(pairingManager), m_collaborators(std::move(collaborators)) {}

// The instance is never deleted, which keeps the `this` captured by queued blocks valid until the
// process ends.
SVXQuickSwitchHelper& SVXQuickSwitchHelper::sharedInstance() {
    static SVXQuickSwitchHelper* instance =
        new SVXQuickSwitchHelper(SVXPairingManager::sharedInstance(), sharedCollaborators());
    return *instance;
}

bool SVXQuickSwitchHelper::isQuickSwitching() const {
    std::lock_guard lock(m_isQuickSwitchingMutex);
    return m_isQuickSwitching;
}

void SVXQuickSwitchHelper::setIsQuickSwitching(bool switching) {
    SVX_SWITCH_LOG("isQuickSwitching set to %@", switching ? "YES" : "NO");
    std::lock_guard lock(m_isQuickSwitchingMutex);
    m_isQuickSwitching = switching;
}

void SVXQuickSwitchHelper::initiateQuickSwitchToDeviceWithHzqUUID(const std::string& hzquuid,
                                                                  platform::qlm::BroadcastProxy broadcaster,
                                                                  CompletionBlock completionBlock) {
    // With no active device this is empty and the switch goes ahead. For the active device the
    // completion runs before the call returns, and neither the flag nor the clients are touched.
    const auto active = m_pairingManager.pairedDeviceUUIDString();
    if (active && platform::equalsIgnoringCase(*active, hzquuid)) {
        SVX_SWITCH_LOG("We're already switched to (hzquuid %@), ignoring request to switch...", hzquuid);
        if (completionBlock)
            completionBlock(std::nullopt);
        return;
    }
    SVX_SWITCH_LOG("Initiating QuickSwitch to (hzquuid %@)", hzquuid);
    const double startTime = platform::Clock::now().secondsSinceReferenceDate;
    // Raised before the reset is handed to the main thread, so other threads already see the
    // switch while the teardown is still queued.
    setIsQuickSwitching(true);
    // The UUID and the broadcaster are captured by value because the completion may run long after
    // the caller's arguments are gone. Its error is ignored: the reset reports none.
    resetCommunicationStateBeforeQuickSwitchWithCompletionBlock(
        [this, hzquuid, broadcaster = std::move(broadcaster), completionBlock = std::move(completionBlock),
         startTime](const std::optional<platform::Error>&) {
            finishQuickSwitch(hzquuid, broadcaster, completionBlock, startTime);
        });
}

void SVXQuickSwitchHelper::finishQuickSwitch(const std::string& hzquuid,
                                             const platform::qlm::BroadcastProxy& broadcaster,
                                             const CompletionBlock& completionBlock, double startTime) {
    // The new device takes over the default ID that the reset removed its peer from, so this may
    // only run after the reset.
    m_collaborators.addUTunPeer(platform::kSVXDefaultPairedDeviceID, hzquuid);
    m_collaborators.prepareForQuickSwitch();
    const std::int64_t code =
        errorCodeForActivationResult(m_pairingManager.activatePairedDeviceWithHzqUUID(hzquuid));
    std::optional<platform::Error> error;
    // The reset has already deactivated the old device and nothing here reactivates it: after
    // error 4, say, no device is active. The clients get no broadcast of a new device in this
    // branch.
    if (code != 0) {
        error = platform::Error(SVXLocalPairingErrorDomain, code);
        SVX_SWITCH_LOG("QuickSwitch initiated with error: %@", *error);
    } else {
        SVX_SWITCH_FOUNDATION_LOG("Finishing up switching");
        m_collaborators.addPairedDevice(hzquuid);
        m_pairingManager.ensureCommunicationWithActivePairedDeviceIsPossible();
        // Read after the activation, so it names the new device; without an ID the clients get a
        // null value.
        const auto uniqueID = m_pairingManager.pairedDeviceUniqueID();
        (void)broadcaster.call("didSwitchActivePairedDevice:",
                               {uniqueID ? platform::Value(*uniqueID) : platform::Value()});
    }
    // Runs before the flag is lowered, so the completion still sees isQuickSwitching() return
    // true.
    if (completionBlock)
        completionBlock(error);
    setIsQuickSwitching(false);
    SVX_SWITCH_LOG("QuickSwitch time %f", platform::Clock::now().secondsSinceReferenceDate - startTime);
}

void SVXQuickSwitchHelper::resetCommunicationStateBeforeQuickSwitchWithCompletionBlock(
    CompletionBlock completionBlock) {
    SVX_SWITCH_LOG("Resetting communication before QuickSwitch");
    onMainThread([this, completionBlock = std::move(completionBlock)]() mutable {
        resetCommunicationStateOnMainThread(std::move(completionBlock));
    });
}

void SVXQuickSwitchHelper::resetCommunicationStateOnMainThread(CompletionBlock completionBlock) {
    // Has to be read before deactivatePairedDevices below, after which there is no active device
    // to name.
    const auto leaving = m_pairingManager.pairedDeviceUniqueID();
    if (leaving && !leaving->empty()) {
        std::vector<std::string> accounts;
        // Accounts whose service lets messages wait for an inactive device are left out, so only
        // the others have their messages to the old device marked for deletion.
        for (auto& account : m_collaborators.accountsOfAdHocType(kLocalAdHocServiceType))
            if (!m_collaborators.allowPendingMessagesForInactiveDevice(account))
                accounts.push_back(std::move(account));
        m_collaborators.markAllMessageAsPendingDeleteForAccounts(accounts, *leaving);
    }
    m_pairingManager.deactivatePairedDevices();
    m_collaborators.broadcastDeactivatePairedDevices();
    SVX_SWITCH_LOG("Removing the velkor and in-memory data used for OTR communication.");
    m_collaborators.removeSessionKeyForAllTokenFromMainQueue();
    m_collaborators.removeAllCachedSessionsFromMainQueue();
    SVX_SWITCH_LOG("Resetting all OTR sessions to allow communication with the new active paired device.");
    m_collaborators.resetAllSessions();
    m_collaborators.removeUTunPeer(platform::kSVXDefaultPairedDeviceID, std::nullopt,
                                   kSVXQuickSwitchPeerRemovalReason);
    m_collaborators.tearDownEncryption(platform::kSVXDefaultPairedDeviceID, std::nullopt);

    // The controller may never report the end of clearing (it has no link manager, say): a switch
    // must not hold local sends back for good, so the guard goes on without it and a late report
    // is ignored. Both run on the main queue, which is what keeps `state` unshared.
    struct State {
        CompletionBlock completion;
        std::shared_ptr<platform::Timer> guard;
        bool finished = false;
    };
    auto state = std::make_shared<State>();
    state->completion = std::move(completionBlock);
    // Shared by the controller's report and the timer: the first to arrive sets `finished`, and
    // the other returns at once, so the completion runs once.
    const auto finish = [state] {
        if (state->finished)
            return;
        state->finished = true;
        if (state->guard)
            state->guard->invalidate();
        if (state->completion) {
            SVX_SWITCH_FOUNDATION_LOG("Calling completion block to finish switching");
            // Moved out first, so that what the block captured is released after the call instead
            // of staying in the shared state until a late report lets go of it.
            auto completion = std::move(state->completion);
            completion(std::nullopt);
        }
    };
    // Set up before the clearing is requested, so that finish has a timer to cancel however soon
    // the report comes.
    state->guard = platform::Timer::create(
        platform::Queue::main(), kSVXQuickSwitchConnectionResetTimeout, false,
        [state, finish] {
            // finish makes the same check, but without this one the log would claim a timeout for
            // a reset that had already ended.
            if (state->finished)
                return;
            SVX_SWITCH_LOG("Clearing the local link's connection state did not finish in %f s, going on",
                           kSVXQuickSwitchConnectionResetTimeout);
            finish();
        },
        platform::Timer::Options{.name = "QuickSwitchConnectionReset"});
    m_collaborators.obliterateConnectionInfo(finish, platform::Queue::main());
}

}  // namespace svx
