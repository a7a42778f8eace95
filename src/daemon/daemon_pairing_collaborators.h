// The pairing manager's collaborators in the program: the key manager, the current device and the
// OTR controller and key storage, all in libraries above pairing.
#pragma once

namespace svx {

// Installs the shared manager's collaborators; call before its first use.
void SVXInstallPairingManagerCollaborators();

}  // namespace svx
