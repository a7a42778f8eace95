// The named services of the daemon family's two agents and the entitlements that admit a client to
// them: one set of names for the agents and for the client framework that reaches them.
#pragma once

namespace svx::platform {

// The credentials agent's client service, and what a client must hold to use it.
inline constexpr const char* kSVXRemoteCredentialDaemonAuthGrantPortName =
    "com.orvale.svx.remotecredential.auth";
inline constexpr const char* kSVXRemoteCredentialsEntitlement = "com.orvale.private.svx.remotecredentials";

// The remote URL agent's client service; either entitlement admits a client.
inline constexpr const char* kSVXRemoteURLConnectionDaemonAuthGrantPortName =
    "com.orvale.svx.remoteurlconnection.auth";
inline constexpr const char* kSVXRemoteURLConnectionEntitlement =
    "com.orvale.private.svx.remoteurlconnection";
inline constexpr const char* kSVXRemoteURLConnectionLegacyEntitlement =
    "com.orvale.private.yrxcore.yrxremoteurlconnection";

// Posted on the default notification centre (no object) when an agent is told to quit.
inline constexpr const char* YrxAVDaemonShutdownNotification = "YrxAVDaemonShutdownNotification";

}  // namespace svx::platform
