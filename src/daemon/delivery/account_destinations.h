// How an account's send decides where each destination goes: over the local link to one of the
// user's own devices, or through the push service. Every step exists twice: the instance twin runs
// on the main queue and reads the account, the class twin runs on the message's priority queue and
// reads only a send message context. Both share one routine per step, so they cannot drift apart.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/delivery/account_send_message_context.h"
#include "platform/device_properties.h"
#include "platform/send_parameters.h"
#include "platform/value.h"

namespace svx {

class SVXDAccount;
class SVXDService;

// The destination that stands for the default paired device, whatever its identity.
inline constexpr const char* SVXDefaultPairedDevice = "SVXDefaultPairedDevice";
// A token URI whose URI contains this (letter case ignored) stands for the paired device.
using platform::kSVXLocalURISentinel;
inline constexpr const char* kSVXSelfTokenPrefix = "self-token:";
// Keys of a local destination entry.
inline constexpr const char* kSVXLocalDestinationDeviceIDKey = "device-id";
inline constexpr const char* kSVXLocalDestinationBtIDKey = "bt-id";
// The command of a proxied send, and the one a reflected send never applies to.
inline constexpr std::int64_t kSVXCommandProxiedOutgoingMessage = 228;
inline constexpr std::int64_t kSVXCommandWithoutReflectedSend = 130;
// The switch that keeps every send off the local link.
inline constexpr const char* kSVXDisableLocalDeliveryKey = "DisableLocalDelivery";
inline constexpr const char* kSVXPreferencesDomain = "com.orvale.svx";

namespace SVXDAccountSend {

// The token URI of a device record: its push token with the sender ID chosen from its identities'
// URIs; none without a push token or a URI.
std::optional<std::string> tokenURIForDeviceRecord(const platform::Value::Dict& record,
                                                   std::string_view serviceIdentifier);

// --- self-token resolution (a destination for which it yields nothing is dropped) ---
using HasDependentRegistration =
    std::function<bool(std::string_view uri, const platform::Value::Data& token)>;
std::optional<std::string> resolveSelfTokenDestination(
    std::string_view destination, const HasDependentRegistration& hasDependentRegistration,
    const std::optional<std::string>& vqdHandle, const std::vector<std::string>& uris);
// Both twins over a list, in order, dropping what does not resolve.
std::vector<std::string> resolveSelfTokenDestinations(const SVXDAccount& account,
                                                      const std::vector<std::string>& destinations);
std::vector<std::string> resolveSelfTokenDestinations(const std::vector<std::string>& destinations,
                                                      const SVXDAccountSendMessageContext& threadContext);

// --- reflected send ---
// Appends SVXDefaultPairedDevice when the command is not 130, the service wants a reflected send
// and the default paired device is to be included; says whether it did.
bool addReflectedDestination(std::vector<std::string>& destinations, std::optional<std::int64_t> command,
                             bool serviceWantsReflectedSend, bool shouldIncludeDefaultDevice);

// Main queue only (asserted). Whether the default paired device is to be added to a send from
// `fromID`: paired, proxy delivery allowed, and either the only account of the service or no
// account's default paired device has an identity equivalent to the sender.
bool shouldIncludeDefaultDeviceAsDestinationForMessageForFromID(
    const SVXDService& service, std::string_view fromID, bool isPaired,
    const std::vector<std::shared_ptr<SVXDAccount>>& accountsOnService);
// The same with the shared pairing manager and account controller.
bool shouldIncludeDefaultDeviceAsDestinationForMessageForFromID(const SVXDAccount& account,
                                                                std::string_view fromID);

// --- split ---
// Either output may be null (not wanted); neither: nothing is done. The local map goes from the
// destination as resolved to {"device-id", "bt-id"}; the remote list keeps the order met.
// Instance twin: main queue, reads the account (`accountOnServiceWithType` finds the Orvale ID
// account for the second lookup).
void splitDestinations(const SVXDAccount& account, const std::vector<std::string>& destinations,
                       platform::Value::Dict* localDestinations, std::vector<std::string>* remoteDestinations,
                       const AccountOnServiceWithType& accountOnServiceWithType = sharedAccountLookup());
// Class twin: priority queue, reads only the context.
void splitDestinations(const std::vector<std::string>& destinations, platform::Value::Dict* localDestinations,
                       std::vector<std::string>* remoteDestinations,
                       const SVXDAccountSendMessageContext& threadContext);
// Each twin reads "DisableLocalDelivery" once for the life of the process; tests start over.
void resetLocalDeliverySwitchForTesting();

// --- proxy rule ---
// The login ID of the local (type 2) account of the service named, or none.
using LocalAccountLoginID = std::function<std::optional<std::string>(std::string_view serviceIdentifier)>;
LocalAccountLoginID sharedLocalAccountLoginID();
struct ProxyInputs {
    std::int64_t accountType = 0;
    std::optional<std::string> accountDisplayName;
    bool serviceAllowProxyDelivery = false;
    bool serviceUseQuilloCallerID = false;
    std::string serviceIdentifier;
    std::vector<std::string> aliasStrings;
};
ProxyInputs proxyInputs(const SVXDAccount& account);
ProxyInputs proxyInputs(const SVXDAccountSendMessageContext& threadContext);
bool shouldForceProxy(const ProxyInputs& inputs, const LocalAccountLoginID& localAccountLoginID);
// Whether the remote half of the send goes to the paired device instead.
bool shouldProxyRemoteDestinations(const ProxyInputs& inputs, const LocalAccountLoginID& localAccountLoginID);
// Marks `parameters` as a proxied outgoing message and gives the send that carries it whole to the
// default paired device (command 228, priority 300); its callbacks only log and pass the outcome on
// to the original completion.
SVXSendParameters proxySendParameters(SVXSendParameters& parameters);

}  // namespace SVXDAccountSend

}  // namespace svx
