/*
 * Builds a flow's connection object, starts it from what earlier connections of its service
 * counted, and settles what is left when it goes. Counters travel in a circle: the destructor
 * files them under the service name, and the next connection created with an ID of that service
 * takes them over. A connection made from an address pair has no ID and stays out of this. The
 * description built from the state also becomes the error text for a client still waiting.
 */
#include "daemon/locallink/controller/generic_connection.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "daemon/locallink/controller/retired_service_statistics.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/format.h"
#include "platform/guid.h"
#include "platform/interface_socket.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "UTun";

// The position is the bit number, so the order must follow the kSVXGenericConnection flags, from
// 0x01 to 0x80. Each word ends in a space because the words are joined without a separator.
constexpr const char* kFlagWords[] = {"opened ",     "handler-called ", "control-sent ", "control-received ",
                                      "reset-sent ", "reset-received ", "sent-pkt ",     "received-pkt "};

// Looks at the lowest `count` bits; `count` must not exceed the eight words. Flags 0x84 with a
// count of 6 give "control-sent ": bit 2 is set, and bit 7 lies beyond the limit.
std::string flagWords(std::int32_t flags, int count) {
    std::string words;
    for (int bit = 0; bit < count; ++bit)
        if (flags & (1 << bit))
            words += kFlagWords[bit];
    return words;
}

}  // namespace

// The length travels with the deleter because the array pointer does not carry its size; both are
// set together in makeKeyMaterial.
void SVXGenericConnection::KeyMaterialDeleter::operator()(std::uint8_t* bytes) const {
    // Volatile stores: the wipe must not be dropped as dead before the free.
    volatile std::uint8_t* wipe = bytes;
    for (std::int32_t i = 0; i < length; ++i)
        wipe[i] = 0;
    delete[] bytes;
}

SVXGenericConnection::SVXGenericConnection(std::int32_t protocol)
    : m_localConnectionGUID(platform::stringGUID()),
      m_protocol(protocol),
      m_creationTime(platform::Clock::monotonicNow()) {}

std::shared_ptr<SVXGenericConnection> SVXGenericConnection::initWithConnectionID(
    const SVXGenericConnectionID& connectionID, std::int32_t protocol) {
    return initWithConnectionID(connectionID, protocol, 0);
}

std::shared_ptr<SVXGenericConnection> SVXGenericConnection::initWithConnectionID(
    const SVXGenericConnectionID& connectionID, std::int32_t protocol, std::int32_t keyMaterialLength) {
    // The constructor is private, so std::make_shared cannot reach it. If the object cannot be
    // allocated the pointer is null, which the next check turns into a null result.
    std::shared_ptr<SVXGenericConnection> connection(new (std::nothrow) SVXGenericConnection(protocol));
    // A length of 0 or less skips the key material and still yields a connection.
    if (!connection || (keyMaterialLength > 0 && !connection->makeKeyMaterial(keyMaterialLength)))
        return nullptr;
    // The ID is set only once the key material exists: a connection dropped just above has no ID,
    // so its destructor adds nothing to the service's entry. It must be set before the next call,
    // which reads the service from it.
    connection->m_connectionID = connectionID;
    connection->takeRetiredStatistics();
    return connection;
}

std::shared_ptr<SVXGenericConnection> SVXGenericConnection::initWithAddressPair(
    const SVXSockAddrWrapperPair& addressPair, std::int32_t protocol) {
    std::shared_ptr<SVXGenericConnection> connection(new (std::nothrow) SVXGenericConnection(protocol));
    if (connection)
        connection->m_addressPair = addressPair;
    return connection;
}

bool SVXGenericConnection::makeKeyMaterial(std::int32_t length) {
    auto* bytes = new (std::nothrow) std::uint8_t[static_cast<std::size_t>(length)];
    if (!bytes)
        return false;
    m_localKeyMaterial = {bytes, KeyMaterialDeleter{length}};
    m_keyMaterialLength = length;
    if (!platform::secureRandomBytes(bytes, static_cast<std::size_t>(length))) {
        // Key material that is not random would protect nothing: stop rather than go on.
        SVX_LOG_FAULT(kLogCategory, "secure random generator failed for key material");
        std::abort();
    }
    return true;
}

void SVXGenericConnection::takeRetiredStatistics() {
    const auto retired = SVXRetiredServiceStatistics::takeStatisticsForService(m_connectionID->service());
    if (!retired)
        return;
    // Assigning instead of adding loses nothing, since the counters are still zero at this point
    // of creation.
    m_packetsSent = retired->packetsSent();
    m_packetsReceived = retired->packetsReceived();
    m_bytesSent = retired->bytesSent();
    m_bytesReceived = retired->bytesReceived();
}

SVXGenericConnection::~SVXGenericConnection() {
    if (m_connectionID) {
        SVXServiceStatistics statistics;
        statistics.setPacketsSent(m_packetsSent);
        statistics.setPacketsReceived(m_packetsReceived);
        statistics.setBytesSent(m_bytesSent);
        statistics.setBytesReceived(m_bytesReceived);
        SVXRetiredServiceStatistics::addStatisticsForService(m_connectionID->service(), statistics);
    }
    if (m_localKeyMaterial) {
        m_localKeyMaterial.reset();
        SRTPSessionRelease(m_encryptionState);
    }
    if (m_openSocketCompletionHandler) {
        // The description is built here, while the sockets are open and the members alive. The
        // block runs later on the client's queue, so it carries its own error and the moved
        // handler and does not refer to this object.
        const auto error =
            platform::Error::withDescription(kSVXUTunErrorDomain, kSVXUTunErrorConnectionCleanup,
                                             platform::format("Cleanup: %@", description()));
        completionQueue().async([handler = std::move(m_openSocketCompletionHandler), error] {
            handler(std::nullopt, 0, nullptr, 0, -1, error);
        });
    }
    for (int fd : {m_sd, m_sdCopy, m_sdOriginal})
        platform::InterfaceSocket::close(fd);
    m_compressionInfo.invalidate();
}

platform::Queue& SVXGenericConnection::completionQueue() const {
    return m_completionQueue ? *m_completionQueue : platform::Queue::main();
}

std::string SVXGenericConnection::flagsString() const {
    // Six bits leave out the two packet flags. With none set the result is "( )".
    return platform::format("( %s)", flagWords(m_stateFlags, 6));
}

std::string SVXGenericConnection::description() const {
    std::string words = flagWords(m_stateFlags, 8);
    if (m_encryptionEnabled)
        words += "encryption-enabled ";
    std::string tcpInfo;
    // The copy is preferred when both are held; the original descriptor is not consulted.
    const int socket = m_sdCopy != -1 ? m_sdCopy : m_sd;
    if (m_protocol == 6 && socket != -1) {
        // Linux does not report the socket's own next send and receive sequence numbers: they
        // show as 0, beside the connection's.
        const auto state = platform::InterfaceSocket::tcpState(socket);
        tcpInfo = platform::format(
            " TCP info (%u) tcpi_snd_nxt:%08x tcpi_rcv_nxt:%08x (connection: in:%08x out:%08x)",
            static_cast<unsigned>(state.value_or(0)), 0u, 0u, m_expectedNextIncomingSequenceNumber,
            m_expectedNextOutgoingSequenceNumber);
    }
    const SVXHCInfo& hc = m_compressionInfo;
    return platform::format(
        "SVXGenericConnection<%p> id[%@] pair[%@] localGUID[%s] remoteGUID[%s] client[%s] protocol[%d] "
        "sd[%d] "
        "sdCopy[%d] sdOriginal[%d] connectError[%@] compressionState[%d] localCID[%04x] localContext[%p] "
        "remoteCID[%04x] remoteContext[%p] flags[%s] created[%.6f]%s",
        static_cast<const void*>(this), m_connectionID, m_addressPair, m_localConnectionGUID,
        m_remoteConnectionGUID, m_clientID, m_protocol, m_sd, m_sdCopy, m_sdOriginal, m_connectError,
        m_compressionState, hc.localCID(), static_cast<const void*>(hc.localContext()), hc.remoteCID(),
        static_cast<const void*>(hc.remoteContext()), words, m_creationTime, tcpInfo);
}

}  // namespace svx
