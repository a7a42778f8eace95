// A connection's header-compression state: the CIDs of both directions, the request count of its
// negotiation and the two compressor contexts, which it owns. All zero and none at creation.
#pragma once

#include <cstdint>

#include "platform/header_compressor.h"

namespace svx {

class SVXHCInfo {
  public:
    // 0 until this side's compression context exists, then 2: the outgoing path compresses from 2.
    std::int32_t state() const { return m_state; }
    void setState(std::int32_t state) { m_state = state; }
    // This side's sending CID, taken from the device's CID set; 0 for none.
    std::uint16_t localCID() const { return m_localCID; }
    void setLocalCID(std::uint16_t cid) { m_localCID = cid; }
    // The CID the peer announced for its sending direction.
    std::uint16_t remoteCID() const { return m_remoteCID; }
    void setRemoteCID(std::uint16_t cid) { m_remoteCID = cid; }
    std::uint16_t reqCount() const { return m_reqCount; }
    void setReqCount(std::uint16_t count) { m_reqCount = count; }
    std::uint32_t lastSentSeq() const { return m_lastSentSeq; }
    void setLastSentSeq(std::uint32_t seq) { m_lastSentSeq = seq; }
    std::uint32_t lastSentAck() const { return m_lastSentAck; }
    void setLastSentAck(std::uint32_t ack) { m_lastSentAck = ack; }

    platform::SVXHCContext* localContext() const { return m_localContext.get(); }
    // Replaces (and frees) any earlier context.
    void setLocalContext(platform::SVXHCContextRef context) { m_localContext = std::move(context); }
    platform::SVXHCContext* remoteContext() const { return m_remoteContext.get(); }
    void setRemoteContext(platform::SVXHCContextRef context) { m_remoteContext = std::move(context); }

    // Frees both contexts.
    void invalidate();

  private:
    std::int32_t m_state = 0;
    std::uint16_t m_localCID = 0;
    std::uint16_t m_remoteCID = 0;
    std::uint16_t m_reqCount = 0;
    std::uint32_t m_lastSentSeq = 0;
    std::uint32_t m_lastSentAck = 0;
    platform::SVXHCContextRef m_localContext;
    platform::SVXHCContextRef m_remoteContext;
};

}  // namespace svx
