// The local-link controller's record of one paired device: its virtual interface with the two
// link-local addresses, the interface's packet socket, its control channel, its connections and
// their tables, the queue of work waiting for the link, and the header-compression CIDs it hands
// out. Used on the transport thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/locallink/controller/dci_outgoing_packet_list.h"
#include "daemon/locallink/controller/generic_connection_id.h"
#include "daemon/locallink/controller/port_map.h"
#include "daemon/locallink/controller/simple_object_table.h"
#include "platform/ostravel.h"
#include "platform/sock_addr_wrapper.h"
#include "platform/value.h"

namespace svx {

class SVXGenericConnection;
class SVXUTunControlChannel;

// A callback of the link-connect queue. Run: (NO, none, none); cancel: (YES, none, none); probe:
// (NO, the identifier, the success flag), where a callback that owns the identifier cancels itself
// and sets the flag.
using SVXLinkConnectBlock = std::function<void(bool cancel, const std::string* identifier, bool* succeeded)>;

class SVXDeviceConnectionInfo {
  public:
    // CIDs 0 to 65,535, of which 0 stays taken and 65,535 is never handed out.
    static constexpr std::uint16_t kNoFreeLocalCID = 0xFFFF;

    // An empty record: CID 0 taken, ports 1024 and 1025 used, the tables made with room for 32, no interface
    // socket (-1), a fresh random instance ID, and the link lost as of now.
    SVXDeviceConnectionInfo();
    ~SVXDeviceConnectionInfo();
    SVXDeviceConnectionInfo(const SVXDeviceConnectionInfo&) = delete;
    SVXDeviceConnectionInfo& operator=(const SVXDeviceConnectionInfo&) = delete;

    const std::string& hzquuid() const { return m_hzquuid; }
    void setHzquuid(std::string hzquuid) { m_hzquuid = std::move(hzquuid); }
    const std::optional<std::string>& deviceUniqueID() const { return m_deviceUniqueID; }
    void setDeviceUniqueID(std::optional<std::string> id) { m_deviceUniqueID = std::move(id); }
    // The peer's link-local address on the interface (port 0), and this device's (with the
    // interface's scope).
    const platform::SVXSockAddrWrapper& remoteSA() const { return m_remoteSA; }
    void setRemoteSA(const platform::SVXSockAddrWrapper& address) { m_remoteSA = address; }
    const platform::SVXSockAddrWrapper& localSA() const { return m_localSA; }
    void setLocalSA(const platform::SVXSockAddrWrapper& address) { m_localSA = address; }

    // Client connections by connection ID.
    std::unordered_map<SVXGenericConnectionID, std::shared_ptr<SVXGenericConnection>>& connectionsByID() {
        return m_connectionsByID;
    }
    const std::shared_ptr<SVXUTunControlChannel>& controlChannel() const { return m_controlChannel; }
    void setControlChannel(std::shared_ptr<SVXUTunControlChannel> channel) {
        m_controlChannel = std::move(channel);
    }
    // A control-channel SYN of the peer, kept until the channel is next started.
    const std::optional<platform::Value::Data>& controlChannelCachedSYN() const {
        return m_controlChannelCachedSYN;
    }
    void setControlChannelCachedSYN(std::optional<platform::Value::Data> syn) {
        m_controlChannelCachedSYN = std::move(syn);
    }
    const std::optional<std::string>& controlChannelVersion() const { return m_controlChannelVersion; }
    void setControlChannelVersion(std::optional<std::string> version) {
        m_controlChannelVersion = std::move(version);
    }
    // GUIDs of the urgent connections.
    std::set<std::string>& highPriorityConnectionSendingSet() { return m_highPriorityConnectionSendingSet; }

    bool suspendTraffic() const { return m_suspendTraffic; }
    void setSuspendTraffic(bool suspend) { m_suspendTraffic = suspend; }
    double suspendTrafficCheckTime() const { return m_suspendTrafficCheckTime; }
    void setSuspendTrafficCheckTime(double time) { m_suspendTrafficCheckTime = time; }
    bool linkManagerConnected() const { return m_linkManagerConnected; }
    void setLinkManagerConnected(bool connected) { m_linkManagerConnected = connected; }
    double linkManagerDisconnectTime() const { return m_linkManagerDisconnectTime; }
    void setLinkManagerDisconnectTime(double time) { m_linkManagerDisconnectTime = time; }

    // The virtual interface, owned: invalidated when the record is.
    const std::shared_ptr<platform::OqnVirtualInterface>& vifRef() const { return m_vifRef; }
    void setVifRef(std::shared_ptr<platform::OqnVirtualInterface> vif) { m_vifRef = std::move(vif); }
    const std::string& vifName() const { return m_vifName; }
    void setVifName(std::string name) { m_vifName = std::move(name); }

    // Local ports in use; 1024 (the control channel) and 1025 from the start.
    SVXPortMap* portMap() { return &m_portMap; }
    // Connections by port key, (local port << 16) | remote port, and by SRTP SSRC.
    SimpleUInt32ToObjectTable<SVXGenericConnection>* connectionsTableByLocalRemotePortKey() {
        return &m_connectionsTableByLocalRemotePortKey;
    }
    SimpleUInt32ToObjectTable<SVXGenericConnection>* outgoingEncryptionTableBySSRC() {
        return &m_outgoingEncryptionTableBySSRC;
    }
    SimpleUInt32ToObjectTable<SVXGenericConnection>* incomingEncryptionTableBySSRC() {
        return &m_incomingEncryptionTableBySSRC;
    }

    // The saved packets of the last batch read from the interface, urgent and regular.
    SVXDCI_OutgoingPacketList& urgentPackets() { return m_urgentPackets; }
    SVXDCI_OutgoingPacketList& regularPackets() { return m_regularPackets; }

    // The interface's packet socket, owned; -1 when none.
    int utunSocket() const { return m_utunSocket; }
    void setUtunSocket(int fd) { m_utunSocket = fd; }

    // Names this record to the peer in Hello.
    const std::array<std::uint8_t, 16>& selfInstanceID() const { return m_selfInstanceID; }
    // The peer's, from its Hello.
    const std::array<std::uint8_t, 16>& instanceID() const { return m_instanceID; }
    void setInstanceID(const std::uint8_t* bytes16);
    std::uint64_t capabilityFlags() const { return m_capabilityFlags; }
    void setCapabilityFlags(std::uint64_t flags) { m_capabilityFlags = flags; }
    std::uint16_t serviceMinCompatibilityVersion() const { return m_serviceMinCompatibilityVersion; }
    void setServiceMinCompatibilityVersion(std::uint16_t version) {
        m_serviceMinCompatibilityVersion = version;
    }

    // --- local header-compression CIDs ---
    // The lowest free CID, now taken; kNoFreeLocalCID (nothing taken) when all are.
    std::uint16_t nextAvailableLocalCID();
    // CID 0 is kept.
    void clearLocalCID(std::uint16_t cid);
    bool isLocalCIDTaken(std::uint16_t cid) const;

    // --- link-connect queue ---
    // Queues the callback; none is ignored.
    void addBlocksOnLinkConnect(SVXLinkConnectBlock block);
    // Runs every callback in queue order, then empties the queue.
    void performBlocksOnLinkConnect();
    // Cancels every callback in queue order, then empties the queue.
    void cancelBlocksOnLinkConnect();
    // Probes the callbacks in order with the identifier; the first that takes it leaves the queue.
    // Both arguments are required (nothing happens without one).
    void cancelBlockOnLinkConnectWithID(const std::string* identifier, bool* cancelSucceeded);
    std::size_t blocksOnLinkConnectCount() const { return m_blocksOnLinkConnect.size(); }

    // Invalidates the interface and closes the interface socket.
    void invalidate();

    std::string description() const;

  private:
    std::string m_hzquuid;
    std::optional<std::string> m_deviceUniqueID;
    platform::SVXSockAddrWrapper m_remoteSA;
    std::unordered_map<SVXGenericConnectionID, std::shared_ptr<SVXGenericConnection>> m_connectionsByID;
    std::shared_ptr<SVXUTunControlChannel> m_controlChannel;
    std::optional<platform::Value::Data> m_controlChannelCachedSYN;
    std::optional<std::string> m_controlChannelVersion;
    std::set<std::string> m_highPriorityConnectionSendingSet;
    // One bit per CID: bit (n mod 32) of word (n div 32).
    std::array<std::uint32_t, 2048> m_localCIDSet{};
    bool m_suspendTraffic = false;
    double m_suspendTrafficCheckTime = 0;
    bool m_linkManagerConnected = false;
    double m_linkManagerDisconnectTime = 0;
    std::shared_ptr<platform::OqnVirtualInterface> m_vifRef;
    std::string m_vifName;
    platform::SVXSockAddrWrapper m_localSA;
    SVXPortMap m_portMap;
    SimpleUInt32ToObjectTable<SVXGenericConnection> m_connectionsTableByLocalRemotePortKey;
    SimpleUInt32ToObjectTable<SVXGenericConnection> m_outgoingEncryptionTableBySSRC;
    SimpleUInt32ToObjectTable<SVXGenericConnection> m_incomingEncryptionTableBySSRC;
    std::vector<SVXLinkConnectBlock> m_blocksOnLinkConnect;
    SVXDCI_OutgoingPacketList m_urgentPackets;
    SVXDCI_OutgoingPacketList m_regularPackets;
    int m_utunSocket = -1;
    std::array<std::uint8_t, 16> m_selfInstanceID{};
    std::array<std::uint8_t, 16> m_instanceID{};
    std::uint64_t m_capabilityFlags = 0;
    std::uint16_t m_serviceMinCompatibilityVersion = 0;
};

}  // namespace svx
