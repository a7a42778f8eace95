#include "daemon/sessions/base_socket_pair_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;

class Recorder : public SVXBaseSocketPairConnectionDelegate {
  public:
    void connectionDidReceiveData(SVXBaseSocketPairConnection&, const Value::Data& data) override {
        received.push_back(data);
    }
    std::vector<Value::Data> received;
};

// Datagrams pass one by one both ways; the client's close ends a stream connection, and an ended
// connection sends nothing.
TEST(BaseSocketPairConnectionTest, CarriesDatagramsUntilEitherSideEnds) {
    for (int type : {SOCK_DGRAM, SOCK_SEQPACKET, SOCK_STREAM}) {
        SCOPED_TRACE(type);
        platform::ManualDispatcher dispatcher;
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0);
        platform::qlm::UniqueFd client(fds[1]);
        auto recorder = std::make_shared<Recorder>();
        SVXBaseSocketPairConnection connection(platform::qlm::UniqueFd(fds[0]), platform::Queue::main(),
                                               recorder);

        ASSERT_EQ(::send(client.get(), "abc", 3, 0), 3);
        dispatcher.runUntilIdle();
        ASSERT_EQ(::send(client.get(), "de", 2, 0), 2);
        dispatcher.runUntilIdle();
        EXPECT_THAT(recorder->received, ElementsAre(Value::Data{'a', 'b', 'c'}, Value::Data{'d', 'e'}));

        EXPECT_TRUE(connection.sendData({'x', 'y'}));
        char buffer[8];
        EXPECT_EQ(::recv(client.get(), buffer, sizeof(buffer), MSG_DONTWAIT), 2);

        client.reset();
        dispatcher.runUntilIdle();
        // A datagram socket cannot tell a closed peer from silence; the others end.
        EXPECT_EQ(connection.socket() < 0, type == SOCK_STREAM || type == SOCK_SEQPACKET);
        connection.endSession();
        EXPECT_FALSE(connection.sendData({'z'}));
    }
}

}  // namespace
}  // namespace svx
