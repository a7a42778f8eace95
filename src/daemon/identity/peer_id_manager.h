// The peer ID manager: the identities (keys and tokens) of the peers we send to.
#pragma once

namespace svx {

class SVXPeerIDManager {
  public:
    SVXPeerIDManager() = default;
    SVXPeerIDManager(const SVXPeerIDManager&) = delete;
    SVXPeerIDManager& operator=(const SVXPeerIDManager&) = delete;

    static SVXPeerIDManager& sharedInstance();

    // Forgets every cached peer and personal identity.
    void clearCache();
};

}  // namespace svx
