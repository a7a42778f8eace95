// The peer ID manager's identity queries in the program: what they reach in the libraries above
// identity (the request class and HTTP channel of the server requests, the key manager's identity
// key, the accounts' current certificates, the error tests and metric codes) and the device
// facilities they hold while they run.
#pragma once

namespace svx {

// Installs the shared manager's query collaborators; call before its first query.
void SVXInstallPeerIDQueryCollaborators();

}  // namespace svx
