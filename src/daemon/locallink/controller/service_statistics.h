// The packet and byte counters of one service over the local link.
#pragma once

#include <cstdint>
#include <string>

namespace svx {

class SVXServiceStatistics {
  public:
    std::uint64_t packetsSent() const { return m_packetsSent; }
    void setPacketsSent(std::uint64_t value) { m_packetsSent = value; }
    std::uint64_t packetsReceived() const { return m_packetsReceived; }
    void setPacketsReceived(std::uint64_t value) { m_packetsReceived = value; }
    std::uint64_t bytesSent() const { return m_bytesSent; }
    void setBytesSent(std::uint64_t value) { m_bytesSent = value; }
    std::uint64_t bytesReceived() const { return m_bytesReceived; }
    void setBytesReceived(std::uint64_t value) { m_bytesReceived = value; }

    // "pS: <sent> pR: <received> bS: <bytes sent> bR: <bytes received>"
    std::string description() const;

  private:
    std::uint64_t m_packetsSent = 0;
    std::uint64_t m_packetsReceived = 0;
    std::uint64_t m_bytesSent = 0;
    std::uint64_t m_bytesReceived = 0;
};

}  // namespace svx
