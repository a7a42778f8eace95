#include "daemon/locallink/controller/device_connection_info.h"

#include <unistd.h>

#include <cstring>

#include "daemon/core/monotonic_time.h"
#include "daemon/locallink/controller/generic_connection.h"
#include "daemon/locallink/controller/utun_control_channel.h"
#include "platform/format.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "UTun";
constexpr int kTableCapacity = 32;
constexpr std::uint32_t kCIDCount = 65536;

template <class Table>
void releaseAll(Table* table) {
    SimpleUInt32ToObjectTable_EnumerateAndRemove(
        table, [](std::uint32_t, auto*, bool*, bool* remove) { *remove = true; });
    SimpleUInt32ToObjectTable_Free(table);
}

}  // namespace

SVXDeviceConnectionInfo::SVXDeviceConnectionInfo()
    : m_linkManagerDisconnectTime(SVXMonotonicTime()), m_selfInstanceID(platform::UUID::random().bytes()) {
    m_localCIDSet[0] = 1;  // CID 0 is reserved for good
    SVXPortMap_Init(&m_portMap);
    SVXPortMap_MarkPortUsed(&m_portMap, 1024);
    SVXPortMap_MarkPortUsed(&m_portMap, 1025);
    SimpleUInt32ToObjectTable_Init(&m_connectionsTableByLocalRemotePortKey, kTableCapacity);
    SimpleUInt32ToObjectTable_Init(&m_outgoingEncryptionTableBySSRC, kTableCapacity);
    SimpleUInt32ToObjectTable_Init(&m_incomingEncryptionTableBySSRC, kTableCapacity);
}

SVXDeviceConnectionInfo::~SVXDeviceConnectionInfo() {
    if (m_vifRef)
        m_vifRef->invalidate();
    releaseAll(&m_connectionsTableByLocalRemotePortKey);
    releaseAll(&m_outgoingEncryptionTableBySSRC);
    releaseAll(&m_incomingEncryptionTableBySSRC);
    if (m_utunSocket != -1)
        ::close(m_utunSocket);
}

void SVXDeviceConnectionInfo::setInstanceID(const std::uint8_t* bytes16) {
    if (bytes16)
        std::memcpy(m_instanceID.data(), bytes16, m_instanceID.size());
}

bool SVXDeviceConnectionInfo::isLocalCIDTaken(std::uint16_t cid) const {
    return (m_localCIDSet[cid / 32] >> (cid % 32)) & 1u;
}

std::uint16_t SVXDeviceConnectionInfo::nextAvailableLocalCID() {
    for (std::uint32_t word = 0; word < m_localCIDSet.size(); ++word) {
        if (m_localCIDSet[word] == 0xFFFFFFFFu)
            continue;
        const auto bit = static_cast<std::uint32_t>(__builtin_ctz(~m_localCIDSet[word]));
        const std::uint32_t cid = word * 32 + bit;
        if (cid >= kCIDCount - 1)
            break;  // 65,535 is the answer for "none", never a CID
        m_localCIDSet[word] |= 1u << bit;
        SVX_LOG_DEBUG(kLogCategory, "Assign localCID(%04x) from CID set", cid);
        return static_cast<std::uint16_t>(cid);
    }
    return kNoFreeLocalCID;
}

void SVXDeviceConnectionInfo::clearLocalCID(std::uint16_t cid) {
    if (cid == 0) {
        SVX_LOG_DEFAULT(kLogCategory, "Attempt to clear reserved CID 0, skip.");
        return;
    }
    SVX_LOG_DEBUG(kLogCategory, "Clear localCID(%04x) from CID set", cid);
    m_localCIDSet[cid / 32] &= ~(1u << (cid % 32));
}

void SVXDeviceConnectionInfo::addBlocksOnLinkConnect(SVXLinkConnectBlock block) {
    if (block)
        m_blocksOnLinkConnect.push_back(std::move(block));
}

void SVXDeviceConnectionInfo::performBlocksOnLinkConnect() {
    // A callback may queue another (a restart that waits again): that one waits for the next
    // connect rather than running now.
    auto blocks = std::move(m_blocksOnLinkConnect);
    m_blocksOnLinkConnect.clear();
    for (auto& block : blocks) {
        SVX_LOG_DEFAULT(kLogCategory, "Link is connected, perform a block.");
        block(false, nullptr, nullptr);
    }
}

void SVXDeviceConnectionInfo::cancelBlocksOnLinkConnect() {
    auto blocks = std::move(m_blocksOnLinkConnect);
    m_blocksOnLinkConnect.clear();
    for (auto& block : blocks)
        block(true, nullptr, nullptr);
}

void SVXDeviceConnectionInfo::cancelBlockOnLinkConnectWithID(const std::string* identifier,
                                                             bool* cancelSucceeded) {
    if (!identifier || !cancelSucceeded) {
        SVX_LOG_DEFAULT(kLogCategory, "Cancelling block by ID needs to pass in ID and success var.");
        return;
    }
    *cancelSucceeded = false;
    for (auto it = m_blocksOnLinkConnect.begin(); it != m_blocksOnLinkConnect.end(); ++it) {
        (*it)(false, identifier, cancelSucceeded);
        if (*cancelSucceeded) {
            m_blocksOnLinkConnect.erase(it);
            SVX_LOG_DEFAULT(kLogCategory, "Cancel block by ID succeeded: %s", *identifier);
            return;
        }
    }
}

void SVXDeviceConnectionInfo::invalidate() {
    if (m_vifRef)
        m_vifRef->invalidate();
    if (m_utunSocket != -1) {
        ::close(m_utunSocket);
        m_utunSocket = -1;
    }
}

std::string SVXDeviceConnectionInfo::description() const {
    std::string connections = "{";
    for (const auto& [id, connection] : m_connectionsByID)
        connections += (connections.size() > 1 ? ", " : "") + id.description() + " = " +
                       (connection ? connection->description() : std::string("(null)"));
    connections += "}";
    return platform::format(
        "<%p>: name[%@] hzquuid[%@] deviceUniqueID[%@] vifRef[%p] sa[%@]\n\tconnectionsByID:%@\n\t[%@]",
        static_cast<const void*>(this), m_vifName, m_hzquuid, m_deviceUniqueID.value_or("(null)"),
        static_cast<const void*>(m_vifRef.get()), m_remoteSA.description(), connections,
        m_controlChannel ? m_controlChannel->description() : std::string("(null)"));
}

}  // namespace svx
