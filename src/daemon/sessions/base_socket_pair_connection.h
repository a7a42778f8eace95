// A datagram connection over one end of a socket pair that a client handed the daemon: every
// datagram read from the socket goes to the delegate, every datagram given to sendData() is
// written as one datagram. Unlike the framed local-link connection it adds nothing to what it
// carries.
//
// It reads on the queue it is made with (the main queue for a session) and calls its delegate
// there; sendData() and endSession() belong on that queue too. A full socket drops the datagram
// (the peer's media stream does not wait), a closed or failed socket ends the connection.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/fd_watcher.h"
#include "platform/qlm_unique_fd.h"
#include "platform/queue.h"
#include "platform/value.h"

namespace svx {

class SVXBaseSocketPairConnection;

class SVXBaseSocketPairConnectionDelegate {
  public:
    virtual ~SVXBaseSocketPairConnectionDelegate() = default;
    virtual void connectionDidReceiveData(SVXBaseSocketPairConnection& connection,
                                          const platform::Value::Data& data) = 0;
};

class SVXBaseSocketPairConnection {
  public:
    // The largest datagram taken from the client; a longer one is cut by the kernel and dropped.
    static constexpr std::size_t kMaximumDatagramLength = 65536;

    // Takes the socket over; the delegate is held weakly.
    SVXBaseSocketPairConnection(platform::qlm::UniqueFd socket, platform::Queue& queue,
                                std::weak_ptr<SVXBaseSocketPairConnectionDelegate> delegate);
    ~SVXBaseSocketPairConnection();
    SVXBaseSocketPairConnection(const SVXBaseSocketPairConnection&) = delete;
    SVXBaseSocketPairConnection& operator=(const SVXBaseSocketPairConnection&) = delete;

    // Writes one datagram; false when it could not be written (dropped, logged).
    bool sendData(const platform::Value::Data& data);
    // Stops reading and closes the socket; later sends fail.
    void endSession();
    // The descriptor, -1 once ended.
    int socket() const { return m_socket.get(); }

  private:
    void readAvailable();

    platform::qlm::UniqueFd m_socket;
    bool m_isStream = false;
    std::weak_ptr<SVXBaseSocketPairConnectionDelegate> m_delegate;
    std::shared_ptr<platform::FdWatcher> m_reader;
    platform::Value::Data m_readBuffer;
};

}  // namespace svx
