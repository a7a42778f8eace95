// What the owner of a link hears from it. Every call runs on the transport thread.
#pragma once

#include <optional>
#include <string>

#include "platform/link_packet_buffer.h"

namespace svx {

// Who reports a link event: a link, or the link manager, which passes itself when it forwards the
// events of its links to its own delegate.
class SVXLinkEventSource {
  public:
    virtual ~SVXLinkEventSource() = default;
};

using SVXOptionalString = std::optional<std::string>;

class SVXLinkDelegate {
  public:
    virtual ~SVXLinkDelegate() = default;

    // The link is usable (connected) for that device key.
    virtual void linkDidConnectForDeviceUniqueID(SVXLinkEventSource& link,
                                                 const SVXOptionalString& deviceUniqueID,
                                                 const std::string& hzquuid) = 0;
    // The link is no longer usable for that device key.
    virtual void linkDidDisconnectForDeviceUniqueID(SVXLinkEventSource& link,
                                                    const SVXOptionalString& deviceUniqueID,
                                                    const std::string& hzquuid) = 0;
    // One received packet. The buffer stays the link's: copy what is kept before returning. The
    // answer says whether the packet was understood.
    virtual bool linkDidReceivePacket(SVXLinkEventSource& link, platform::SVXLinkPacketBuffer& packet,
                                      const SVXOptionalString& fromDeviceUniqueID,
                                      const std::string& hzquuid) = 0;
    // Optional: the peer host fell asleep or woke up. respondsToHostAwake() says whether a link
    // should call it at all.
    virtual bool respondsToHostAwake() const { return false; }
    virtual void linkHostAwakeDidChange(SVXLinkEventSource&, bool, const SVXOptionalString&,
                                        const std::string&) {}
    // Optional: YES, the link takes packets again after a result of 1 or 13; NO, it does not.
    virtual void linkHasSpaceAvailable(SVXLinkEventSource&, bool, const SVXOptionalString&,
                                       const std::string&) {}
};

}  // namespace svx
