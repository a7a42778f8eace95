// The keys of the remote URL agent's messages: those a local client sends to its client service and
// gets back, and those of its command protocol with its twin on the paired device (the same values
// on both devices).
#pragma once

#include <cstdint>

namespace svx::agents {

// ----- client service -----
inline constexpr const char* kSVXRemoteURLRequestKey = "request";
inline constexpr const char* kSVXRemoteURLTryForceCellularKey = "tryForceCellular";
inline constexpr const char* kSVXRemoteURLRequireSVXHostKey = "requireSVXHost";
inline constexpr const char* kSVXRemoteURLShouldUsePipeliningKey = "shouldUsePipelining";
inline constexpr const char* kSVXRemoteURLConcurrentConnectionsKey = "concurrentConnections";
inline constexpr const char* kSVXRemoteURLDisableKeepAliveKey = "disableKeepAlive";
inline constexpr const char* kSVXRemoteURLKeepAliveWifiKey = "keepAliveWifi";
inline constexpr const char* kSVXRemoteURLKeepAliveCellKey = "keepAliveCell";
inline constexpr const char* kSVXRemoteURLDataUsageBundleIdentifierKey = "dataUsageBundleIdentifier";
inline constexpr const char* kSVXRemoteURLResultDataKey = "resultData";
inline constexpr const char* kSVXRemoteURLResponseKey = "response";
inline constexpr const char* kSVXRemoteURLErrorKey = "error";
inline constexpr const char* kSVXRemoteURLStatusCodeKey = "statusCode";

// ----- paired-device protocol -----
inline constexpr const char* SVXRemoteURLConnectionKeyCommand = "c";
inline constexpr const char* SVXRemoteURLConnectionKeyUniqueID = "uid";
inline constexpr const char* SVXRemoteURLConnectionKeyRequest = "req";
inline constexpr const char* SVXRemoteURLConnectionKeyTryForceCellular = "cell";
inline constexpr const char* SVXRemoteURLConnectionKeyRequireSVXHost = "svxHost";
inline constexpr const char* SVXRemoteURLConnectionKeyDataUsageBundleIdentifier = "usage";
inline constexpr const char* SVXRemoteURLConnectionShouldUsePipelining = "pipe";
inline constexpr const char* SVXRemoteURLConnectionConcurrentConnections = "conns";
inline constexpr const char* SVXRemoteURLConnectionDisableKeepAlive = "noKA";
inline constexpr const char* SVXRemoteURLConnectionKeepAliveWifi = "kaWifi";
inline constexpr const char* SVXRemoteURLConnectionKeepAliveCell = "kaCell";
inline constexpr const char* SVXRemoteURLConnectionKeyVersion = "v";
inline constexpr const char* SVXRemoteURLConnectionKeyHeaders = "hdrs";
inline constexpr const char* SVXRemoteURLConnectionKeyURL = "url";
inline constexpr const char* SVXRemoteURLConnectionKeyHTTPVersion = "httpV";
inline constexpr const char* SVXRemoteURLConnectionKeyResponseStatusCode = "status";
inline constexpr const char* SVXRemoteURLConnectionKeyResultData = "data";
inline constexpr const char* SVXRemoteURLConnectionKeyResponseError = "err";

enum SVXRemoteURLConnectionCommand : std::uint64_t {
    SVXRemoteURLConnectionCommandLoad = 1,
    SVXRemoteURLConnectionCommandLoadResponse = 2,
    SVXRemoteURLConnectionCommandCancel = 3,
};
// The version of the load message this agent sends.
inline constexpr std::int64_t SVXRemoteURLConnectionVersion = 1;

// Errors handed to a client whose load went to the paired device: it could not be sent (1), or no
// response came within 20 s of the send (2).
enum : std::int64_t {
    SVXRemoteURLConnectionErrorSendFailed = 1,
    SVXRemoteURLConnectionErrorTimedOut = 2,
};

// The messaging service of the two agents.
inline constexpr const char* kSVXRemoteURLConnectionServiceName =
    "com.orvale.private.zelkin.svxremoteurlconnection";

}  // namespace svx::agents
