// The daemon's two client protocols, declared once: the requests a client calls on the daemon and
// the callbacks the daemon calls back on a client. Both sides use the same tables (the daemon
// decodes requests and encodes callbacks with them, a client the other way round), so a call one
// side would refuse never reaches the other.
//
// Requests fall into families by their position in the request protocol; each family is handled
// by one subsystem, which plugs an SVXDaemonRequestHandler into the daemon for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/qlm_invocation.h"
#include "platform/qlm_protocol.h"

namespace svx {

// The named service clients connect to, and the keys of the grant request (the first message on
// a connection) and its reply.
inline constexpr const char* kSVXDaemonAuthGrantPortName = "com.orvale.svx.daemon.auth";
inline constexpr const char* kSVXGrantSetupRequestKey = "setup-request";
inline constexpr const char* kSVXGrantPortNameKey = "portName";
inline constexpr const char* kSVXGrantSetupInfoKey = "setupInfo";
inline constexpr const char* kSVXGrantResponseKey = "response";

inline constexpr const char* kSVXDaemonProtocolName = "SVXDaemonProtocol";
inline constexpr const char* kSVXDaemonListenerProtocolName = "SVXDaemonListenerProtocol";

// What a client calls on the daemon (116 operations, in declaration order).
const platform::qlm::Protocol& SVXDaemonProtocol();
// What the daemon calls back on a client (80 operations, in declaration order).
const platform::qlm::Protocol& SVXDaemonListenerProtocol();

// The request families, by position in SVXDaemonProtocol (counted from 1).
enum class SVXDaemonRequestFamily : std::uint8_t {
    Accounts,             // 1-33: accounts, aliases, registration, cloud-account sign-in and out
    LocalSetup,           // 34-43: local set-up, paired devices, device info
    DeliveryStats,        // 44
    InitialLocalSync,     // 45-46
    PairedDevicesByID,    // 47-60: traffic classes and classifiers, paired devices by ID
    DeviceSync,           // 61-66: dembrisk sync, sub-services, paired device info, account sync, keys
    Sending,              // 67-77: sending, cancelling, server messages, link preferences, acks
    ListenConfiguration,  // 78-82: listen configuration, notification services, objects, sockets
    DeviceIdentifiers,    // 83
    Sessions,             // 84-100
    Proximity,            // 101-110
    SpamReport,           // 111
    RelayTokens,          // 112-116
};
inline constexpr std::size_t kSVXDaemonRequestFamilyCount = 13;

// "Accounts", "DeliveryStats", … (for log lines).
const char* SVXDaemonRequestFamilyName(SVXDaemonRequestFamily family);

// The family of the request at `position` (from 1); none outside 1-116.
std::optional<SVXDaemonRequestFamily> SVXDaemonRequestFamilyAtPosition(std::size_t position);
// The family of a request selector as declared ("getDeliveryStats"); none for a selector the
// request protocol does not declare.
std::optional<SVXDaemonRequestFamily> SVXDaemonRequestFamilyForSelector(std::string_view selector);

// Declared requests that the daemon does not handle: they arrive like any other and do nothing.
inline constexpr const char* kSVXDaemonUnhandledAuthenticationChangedSelector =
    "authenticationChangedForAccount:";
inline constexpr const char* kSVXDaemonUnhandledSendPersistedFileSelector =
    "sendPersistedFile:userInfo:toDestinations:usingAccountWithUniqueID:identifier:";
// False for the two above and for selectors the request protocol does not declare.
bool SVXDaemonRequestHasHandler(std::string_view selector);

// The work of one request family. handleRequest runs on the queue the request was queued to, with
// the request's message context in invocation.context() (naming the caller's local object); it
// does its own caller and entitlement checks.
class SVXDaemonRequestHandler {
  public:
    virtual ~SVXDaemonRequestHandler() = default;
    virtual void handleRequest(const platform::qlm::Invocation& invocation) = 0;
};

}  // namespace svx
