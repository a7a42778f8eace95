#include "daemon/locallink/controller/service_statistics.h"

#include "platform/format.h"

namespace svx {

std::string SVXServiceStatistics::description() const {
    return platform::format(
        "pS: %llu pR: %llu bS: %llu bR: %llu", static_cast<unsigned long long>(m_packetsSent),
        static_cast<unsigned long long>(m_packetsReceived), static_cast<unsigned long long>(m_bytesSent),
        static_cast<unsigned long long>(m_bytesReceived));
}

}  // namespace svx
