// Switching the active paired device: everything held for talking to the device being left is
// torn down, the new device is made active, the local link is brought up for it and the clients
// are told. While a switch runs, a flag tells the rest of the daemon to hold back: the admission
// interface ignores resource changes and the send intake refuses local sends to the active device.
//
// The pairing library links only the platform, so what a switch asks of the accounts, the message
// stores, OTR, the local link and the daemon's clients comes as hooks, set by the program.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/aggregate_fields.h"
#include "platform/error.h"
#include "platform/qlm_broadcaster.h"
#include "platform/queue.h"

namespace svx {

class SVXPairingManager;

inline constexpr const char* SVXLocalPairingErrorDomain = "SVXLocalPairingErrorDomain";
// The codes of a failed switch: the pairing manager refused the activation as not supported, the
// device is not paired, the paired-device list could not be saved.
inline constexpr std::int64_t kSVXLocalPairingErrorNotSupported = 1;
inline constexpr std::int64_t kSVXLocalPairingErrorNoSuchDevice = 4;
inline constexpr std::int64_t kSVXLocalPairingErrorVelkorFailure = 5;

// How long the reset step waits for the local-link controller to clear its connection state. A
// controller without a link manager never reports it; past this the switch goes on without it.
inline constexpr double kSVXQuickSwitchConnectionResetTimeout = 10.0;
// The reason the default peer is removed with.
inline constexpr std::int64_t kSVXQuickSwitchPeerRemovalReason = 24;

class SVXQuickSwitchHelper {
  public:
    using CompletionBlock = std::function<void(const std::optional<platform::Error>& error)>;

    struct Collaborators {
        // The account registry: unique IDs of the accounts whose service has that ad-hoc type,
        // and whether an account's service lets messages wait for an inactive device.
        std::function<std::vector<std::string>(std::uint32_t adHocServiceType)> accountsOfAdHocType;
        std::function<bool(const std::string& accountUniqueID)> allowPendingMessagesForInactiveDevice;
        // Every class's message store.
        std::function<void(const std::vector<std::string>& accounts, const std::string& destinationDevice)>
            markAllMessageAsPendingDeleteForAccounts;
        // `deactivatePairedDevices` to every connected client.
        std::function<void()> broadcastDeactivatePairedDevices;
        // OTR: the stored session keys of every token, the cached sessions, the session map.
        std::function<void()> removeSessionKeyForAllTokenFromMainQueue;
        std::function<void()> removeAllCachedSessionsFromMainQueue;
        std::function<void()> resetAllSessions;
        // The local delivery controller.
        std::function<void(const std::string& uniqueID, const std::string& hzquuid)> addUTunPeer;
        std::function<void()> prepareForQuickSwitch;
        std::function<void(const std::string& uniqueID, const std::optional<std::string>& hzquuid,
                           std::int64_t reason)>
            removeUTunPeer;
        // The local-link controller.
        std::function<void(const std::string& hzquuid)> addPairedDevice;
        std::function<void(const std::string& uniqueID, const std::optional<std::string>& hzquuid)>
            tearDownEncryption;
        std::function<void(std::function<void()> completion, platform::Queue& completionQueue)>
            obliterateConnectionInfo;

        template <class Visitor>
        static void forEachHook(const Collaborators& collaborators, Visitor&& visit);
    };

    // The program sets the shared instance's hooks before its first use.
    static void setSharedCollaborators(Collaborators collaborators);
    static Collaborators sharedCollaborators();
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        Collaborators::forEachHook(collaborators, visit);
    }

    SVXQuickSwitchHelper(SVXPairingManager& pairingManager, Collaborators collaborators);
    SVXQuickSwitchHelper(const SVXQuickSwitchHelper&) = delete;
    SVXQuickSwitchHelper& operator=(const SVXQuickSwitchHelper&) = delete;

    // Over the shared pairing manager, made on first use with the shared hooks.
    static SVXQuickSwitchHelper& sharedInstance();

    // True from the start of a switch until its completion has run. Any thread.
    bool isQuickSwitching() const;

    // Main queue. Switches to the device with that Bluetooth UUID; the completion (optional) gets
    // none on success or when the device is already active (letter case ignored), else an error
    // of SVXLocalPairingErrorDomain. The clients hear of the new device through `broadcaster`.
    void initiateQuickSwitchToDeviceWithHzqUUID(const std::string& hzquuid,
                                                platform::qlm::BroadcastProxy broadcaster,
                                                CompletionBlock completionBlock);
    // The teardown alone (before a new device is added); the completion gets none, once, on the
    // main queue, at most kSVXQuickSwitchConnectionResetTimeout after the call.
    void resetCommunicationStateBeforeQuickSwitchWithCompletionBlock(CompletionBlock completionBlock);

  private:
    void setIsQuickSwitching(bool switching);
    void resetCommunicationStateOnMainThread(CompletionBlock completionBlock);
    void finishQuickSwitch(const std::string& hzquuid, const platform::qlm::BroadcastProxy& broadcaster,
                           const CompletionBlock& completionBlock, double startTime);

    SVXPairingManager& m_pairingManager;
    const Collaborators m_collaborators;
    mutable std::mutex m_isQuickSwitchingMutex;
    bool m_isQuickSwitching = false;  // m_isQuickSwitchingMutex
};

inline constexpr auto kSVXQuickSwitchHelperHooks = std::tuple{
    SVX_NAMED_FIELD(SVXQuickSwitchHelper::Collaborators, accountsOfAdHocType),
    SVX_NAMED_FIELD(SVXQuickSwitchHelper::Collaborators, allowPendingMessagesForInactiveDevice),
    SVX_NAMED_FIELD(SVXQuickSwitchHelper::Collaborators, markAllMessageAsPendingDeleteForAccounts),
    SVX_NAMED_FIELD(SVXQuickSwitchHelper::Collaborators, broadcastDeactivatePairedDevices),
    SVX_NAMED_FIELD(SVXQuickSwitchHelper::Collaborators, removeSessionKeyForAllTokenFromMainQueue),
    SVX_NAMED_FIELD(SVXQuickSwitchHelper::Collaborators, removeAllCachedSessionsFromMainQueue),
    SVX_NAMED_FIELD(SVXQuickSwitchHelper::Collaborators, resetAllSessions),
    SVX_NAMED_FIELD(SVXQuickSwitchHelper::Collaborators, addUTunPeer),
    SVX_NAMED_FIELD(SVXQuickSwitchHelper::Collaborators, prepareForQuickSwitch),
    SVX_NAMED_FIELD(SVXQuickSwitchHelper::Collaborators, removeUTunPeer),
    SVX_NAMED_FIELD(SVXQuickSwitchHelper::Collaborators, addPairedDevice),
    SVX_NAMED_FIELD(SVXQuickSwitchHelper::Collaborators, tearDownEncryption),
    SVX_NAMED_FIELD(SVXQuickSwitchHelper::Collaborators, obliterateConnectionInfo),
};
static_assert(platform::aggregateFieldCount<SVXQuickSwitchHelper::Collaborators> ==
                  std::tuple_size_v<decltype(kSVXQuickSwitchHelperHooks)>,
              "every member of SVXQuickSwitchHelper::Collaborators belongs in kSVXQuickSwitchHelperHooks");

template <class Visitor>
void SVXQuickSwitchHelper::Collaborators::forEachHook(const Collaborators& collaborators, Visitor&& visit) {
    platform::visitNamedFields(collaborators, kSVXQuickSwitchHelperHooks, visit);
}

}  // namespace svx
