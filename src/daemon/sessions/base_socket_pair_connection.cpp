#include "daemon/sessions/base_socket_pair_connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "SVXDSession";
}  // namespace

SVXBaseSocketPairConnection::SVXBaseSocketPairConnection(
    platform::qlm::UniqueFd socket, platform::Queue& queue,
    std::weak_ptr<SVXBaseSocketPairConnectionDelegate> delegate)
    : m_socket(std::move(socket)), m_delegate(std::move(delegate)) {
    int type = 0;
    socklen_t length = sizeof(type);
    // A connected socket reads 0 at its end; a datagram socket may carry an empty datagram.
    if (::getsockopt(m_socket.get(), SOL_SOCKET, SO_TYPE, &type, &length) == 0)
        m_isStream = type == SOCK_STREAM || type == SOCK_SEQPACKET;
    if (m_socket.valid())
        m_reader = platform::FdWatcher::create(queue, m_socket.get(), platform::FdWatcher::Event::Readable,
                                               [this] { readAvailable(); });
}

SVXBaseSocketPairConnection::~SVXBaseSocketPairConnection() {
    endSession();
}

void SVXBaseSocketPairConnection::readAvailable() {
    // One buffer for every read: each datagram costs only its own copy.
    m_readBuffer.resize(kMaximumDatagramLength);
    const ssize_t got =
        ::recv(m_socket.get(), m_readBuffer.data(), m_readBuffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        SVX_LOG_ERROR(kLogCategory, "Client socket %d failed to read (%s), closing", m_socket.get(),
                      std::strerror(errno));
        endSession();
        return;
    }
    if (got == 0 && m_isStream) {
        SVX_LOG_DEFAULT(kLogCategory, "Client socket %d closed", m_socket.get());
        endSession();
        return;
    }
    if (static_cast<std::size_t>(got) > m_readBuffer.size()) {
        SVX_LOG_ERROR(kLogCategory, "Dropping a client datagram of %zd bytes", got);
        return;
    }
    if (got == 0)
        return;
    const platform::Value::Data datagram(m_readBuffer.begin(), m_readBuffer.begin() + got);
    // The delegate may end this connection: nothing of it is touched afterwards.
    if (auto delegate = m_delegate.lock())
        delegate->connectionDidReceiveData(*this, datagram);
}

bool SVXBaseSocketPairConnection::sendData(const platform::Value::Data& data) {
    if (!m_socket.valid())
        return false;
    const ssize_t sent = ::send(m_socket.get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(data.size()))
        return true;
    SVX_LOG_ERROR(kLogCategory, "Dropping a datagram of %zu bytes to client socket %d (%s)", data.size(),
                  m_socket.get(), sent < 0 ? std::strerror(errno) : "short write");
    return false;
}

void SVXBaseSocketPairConnection::endSession() {
    if (m_reader) {
        m_reader->cancel();
        m_reader.reset();
    }
    m_socket.reset();
}

}  // namespace svx
