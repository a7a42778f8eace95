// The client requests with which an entitled client drives local pairing: add a device that is
// being paired, connect it, mark its set-up complete, switch the active paired device, delete or
// unpair a device, list the pairing and the paired devices, restrict and purge the traffic to the
// paired device, and read this device's and the paired device's info.
//
// Every request runs on the main queue (one that arrives on a priority queue hops there), checks
// its caller first and answers the caller alone, through its listener. The requests that carry a
// request ID answer with localPairingResponseForRequestID:withError: (or its pairedDevices: form);
// their forms without a request ID answer with none. One handler serves both request families.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/aggregate_fields.h"
#include "platform/error.h"
#include "platform/qlm_invocation.h"
#include "platform/qlm_message_context.h"
#include "protocol/daemon_protocol.h"

namespace svx {

class SVXDaemon;
class SVXPairingManager;
class SVXQuickSwitchHelper;

// The codes of SVXLocalPairingErrorDomain these requests make (a switch answers with its own).
inline constexpr std::int64_t kSVXLocalPairingErrorNoRequestID = 1;
inline constexpr std::int64_t kSVXLocalPairingErrorNotEntitled = 3;
inline constexpr std::int64_t kSVXLocalPairingErrorNoHzqUUID = 6;

class SVXPairingRequestHandler : public SVXDaemonRequestHandler,
                                 public std::enable_shared_from_this<SVXPairingRequestHandler> {
  public:
    using OptionalString = std::optional<std::string>;

    // What the requests reach beyond the daemon object. Main queue, all of them.
    struct Collaborators {
        // The pairing manager and the quick switch, asked for on use (so that installing the
        // handler creates neither before the daemon's start-up does).
        std::function<SVXPairingManager&()> pairingManager;
        std::function<SVXQuickSwitchHelper&()> quickSwitchHelper;
        // The local delivery controller: the default paired device's peer, the local set-up
        // notices and the traffic classes the local link lets through.
        std::function<void(const std::string& uniqueID, const std::string& hzquuid)> addUTunPeer;
        std::function<void()> prepareForQuickSwitch;
        std::function<void()> localSetupStarted;
        std::function<void()> localSetupCompleted;
        std::function<void()> defaultPeerUnpairStart;
        std::function<void()> defaultPeerDropDisallowedMessages;
        std::function<void(std::set<std::string> classes)> setAllowedTrafficClasses;
        // The local-link controller.
        std::function<void()> startLocalLinkSetup;
        std::function<void(const std::string& hzquuid)> addPairedDeviceToLocalLink;
        std::function<void(const OptionalString& hzquuid)> connectPairedDevice;
        std::function<void(const OptionalString& hzquuid)> deletePairedDeviceFromLocalLink;
        std::function<void()> obliterateConnectionInfo;
        // The account registry's local and ad-hoc accounts.
        std::function<void()> startLocalSetupOfAccounts;
        std::function<void()> stopLocalSetupOfAccounts;
        // The message handling: the stored messages waiting for the device with that unique ID (all
        // local ones for an empty ID) fail as unpaired; those the allowed traffic classes no longer
        // admit fail as refused by the revision lock.
        std::function<void(const std::string& deviceUniqueID)> failMessagesForUnpairedDevice;
        std::function<void()> processDisallowedMessages;

        template <class Visitor>
        static void forEachHook(const Collaborators& collaborators, Visitor&& visit);
    };
    // The shared pairing manager, quick switch, local delivery and local-link controllers, account
    // registry and message handler.
    static Collaborators sharedCollaborators();
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        Collaborators::forEachHook(collaborators, visit);
    }

    // Make it with make_shared: the add and the switch hold it until they complete. The daemon must
    // outlive it.
    explicit SVXPairingRequestHandler(SVXDaemon& daemon, Collaborators collaborators = sharedCollaborators());

    void handleRequest(const platform::qlm::Invocation& invocation) override;
    void handleRequest(const platform::qlm::Invocation& invocation,
                       const platform::qlm::MessageContext& messageContext);
    // Whether a request of that selector is served here.
    static bool handles(std::string_view selector);

    // The requests, main queue. `hzquuid` is a Bluetooth UUID; the device ID of the two traffic
    // requests is not used.
    void addPairedDeviceWithID(const OptionalString& hzquuid, const OptionalString& requestID,
                               const platform::qlm::MessageContext& messageContext);
    void connectPairedDeviceWithID(const OptionalString& hzquuid, const OptionalString& requestID,
                                   const platform::qlm::MessageContext& messageContext);
    void setupCompletedForPairedDeviceWithID(const OptionalString& hzquuid, const OptionalString& requestID,
                                             const platform::qlm::MessageContext& messageContext);
    void switchActivePairedDeviceWithID(const OptionalString& hzquuid, const OptionalString& requestID,
                                        const platform::qlm::MessageContext& messageContext);
    void deletePairedDeviceWithID(const OptionalString& hzquuid, const OptionalString& requestID,
                                  const platform::qlm::MessageContext& messageContext);
    void unpairStartForDeviceWithID(const OptionalString& hzquuid, const OptionalString& requestID,
                                    const platform::qlm::MessageContext& messageContext);
    void stopLocalPairingForDeviceWithID(const OptionalString& hzquuid, const OptionalString& requestID,
                                         const platform::qlm::MessageContext& messageContext);
    // The messages waiting for the device fail first, while its unique ID is still known (the
    // active device's when no UUID is given); then it is removed.
    void unpairDeviceWithID(const OptionalString& hzquuid, const OptionalString& requestID,
                            const platform::qlm::MessageContext& messageContext);
    void dropAllMessagesWithoutAnyAllowedClassifierForDevice(
        const OptionalString& deviceID, const OptionalString& requestID,
        const platform::qlm::MessageContext& messageContext);
    void setAllowedTrafficClassifiersForDevice(const OptionalString& deviceID,
                                               const std::vector<std::string>& classifiers,
                                               const OptionalString& requestID,
                                               const platform::qlm::MessageContext& messageContext);
    void getPairingDevicesWithRequestID(const OptionalString& requestID,
                                        const platform::qlm::MessageContext& messageContext);
    void getPairedDevicesWithRequestID(const OptionalString& requestID,
                                       const platform::qlm::MessageContext& messageContext);
    // Both answer only a caller holding the local pairing or the encryption keys entitlement: the
    // answers carry this device's keys and the paired device's push token and private data.
    void getLocalDeviceInfoWithMessageContext(const platform::qlm::MessageContext& messageContext);
    void getPairedDeviceInfoWithMessageContext(const platform::qlm::MessageContext& messageContext);

    // The set's members sorted ignoring letter case.
    static std::vector<std::string> sortedArrayFromHzqUUIDSet(const std::set<std::string>& hzquuids);

  private:
    bool validateListenerForLocalPairingWithMessageContext(
        const platform::qlm::MessageContext& messageContext, std::optional<platform::Error>* error);
    // The caller of the info queries.
    bool validateListenerForDeviceInfo(const platform::qlm::MessageContext& messageContext);
    void respondToRequestID(const OptionalString& requestID,
                            const platform::qlm::MessageContext& messageContext,
                            const std::optional<platform::Error>& error);
    void respondToRequestID(const OptionalString& requestID,
                            const platform::qlm::MessageContext& messageContext,
                            const std::optional<platform::Error>& error,
                            const std::optional<std::vector<std::string>>& pairedDevices);
    // The work of the add once the communication with the active device is reset.
    void continueAddingPairedDevice(const std::string& hzquuid, const OptionalString& requestID,
                                    const platform::qlm::MessageContext& messageContext,
                                    const std::optional<platform::Error>& error);
    // The listing requests: the log names, and the list when the caller is entitled.
    void respondWithDeviceList(const char* name, const OptionalString& requestID,
                               const platform::qlm::MessageContext& messageContext,
                               const std::function<std::set<std::string>()>& hzquuids);
    // The shared part of the eight requests that name a device: the request's line, then the
    // entitlement; true when the caller may go on. A refused caller has been answered.
    bool beginDeviceRequest(const char* name, const OptionalString& hzquuid, const OptionalString& requestID,
                            const platform::qlm::MessageContext& messageContext);

    SVXDaemon& m_daemon;
    const Collaborators m_collaborators;
};

inline constexpr auto kSVXPairingRequestHandlerHooks = std::tuple{
    SVX_NAMED_FIELD(SVXPairingRequestHandler::Collaborators, pairingManager),
    SVX_NAMED_FIELD(SVXPairingRequestHandler::Collaborators, quickSwitchHelper),
    SVX_NAMED_FIELD(SVXPairingRequestHandler::Collaborators, addUTunPeer),
    SVX_NAMED_FIELD(SVXPairingRequestHandler::Collaborators, prepareForQuickSwitch),
    SVX_NAMED_FIELD(SVXPairingRequestHandler::Collaborators, localSetupStarted),
    SVX_NAMED_FIELD(SVXPairingRequestHandler::Collaborators, localSetupCompleted),
    SVX_NAMED_FIELD(SVXPairingRequestHandler::Collaborators, defaultPeerUnpairStart),
    SVX_NAMED_FIELD(SVXPairingRequestHandler::Collaborators, defaultPeerDropDisallowedMessages),
    SVX_NAMED_FIELD(SVXPairingRequestHandler::Collaborators, setAllowedTrafficClasses),
    SVX_NAMED_FIELD(SVXPairingRequestHandler::Collaborators, startLocalLinkSetup),
    SVX_NAMED_FIELD(SVXPairingRequestHandler::Collaborators, addPairedDeviceToLocalLink),
    SVX_NAMED_FIELD(SVXPairingRequestHandler::Collaborators, connectPairedDevice),
    SVX_NAMED_FIELD(SVXPairingRequestHandler::Collaborators, deletePairedDeviceFromLocalLink),
    SVX_NAMED_FIELD(SVXPairingRequestHandler::Collaborators, obliterateConnectionInfo),
    SVX_NAMED_FIELD(SVXPairingRequestHandler::Collaborators, startLocalSetupOfAccounts),
    SVX_NAMED_FIELD(SVXPairingRequestHandler::Collaborators, stopLocalSetupOfAccounts),
    SVX_NAMED_FIELD(SVXPairingRequestHandler::Collaborators, failMessagesForUnpairedDevice),
    SVX_NAMED_FIELD(SVXPairingRequestHandler::Collaborators, processDisallowedMessages),
};
static_assert(
    platform::aggregateFieldCount<SVXPairingRequestHandler::Collaborators> ==
        std::tuple_size_v<decltype(kSVXPairingRequestHandlerHooks)>,
    "every member of SVXPairingRequestHandler::Collaborators belongs in kSVXPairingRequestHandlerHooks");

template <class Visitor>
void SVXPairingRequestHandler::Collaborators::forEachHook(const Collaborators& collaborators,
                                                          Visitor&& visit) {
    platform::visitNamedFields(collaborators, kSVXPairingRequestHandlerHooks, visit);
}

}  // namespace svx
