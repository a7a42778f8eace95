#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/qlm.h"
#include "platform/queue.h"

namespace svx::platform::qlm {
namespace {

std::string readAll(int fd) {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// A pipe whose write end travels in a message; the test reads what was written through it.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

void writeThrough(const Message& message, const std::string& key, const std::string& text) {
    UniqueFd fd(message.copyDescriptor(key));
    ASSERT_TRUE(fd.valid()) << key;
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Two connected ends on one manual queue; each end records its events.
class QlmConnectionTest : public ::testing::Test {
  protected:
    struct End {
        std::shared_ptr<Connection> connection;
        std::vector<Event> events;

        std::vector<Message> messages() const {
            std::vector<Message> out;
            for (const Event& e : events) {
                if (const Message* m = std::get_if<Message>(&e)) {
                    out.push_back(*m);
                }
            }
            return out;
        }
        std::size_t count(ErrorEvent kind) const {
            std::size_t n = 0;
            for (const Event& e : events) {
                n += std::holds_alternative<ErrorEvent>(e) && std::get<ErrorEvent>(e) == kind;
            }
            return n;
        }
    };

    void SetUp() override {
        auto pair = Connection::createPair(*queue, *queue);
        ASSERT_TRUE(pair) << pair.error().description();
        a.connection = pair->first;
        b.connection = pair->second;
        start(a);
        start(b);
    }

    static void start(End& end) {
        end.connection->setEventHandler([&end](const Event& e) { end.events.push_back(e); });
        end.connection->resume();
    }

    ManualDispatcher dispatcher;
    std::shared_ptr<Queue> queue = Queue::createSerial("qlm.test");
    End a;
    End b;
};

TEST_F(QlmConnectionTest, DescriptorsArriveWithTheirOwnMessages) {
    // Three messages back to back, so that one read may hold several frames: each descriptor
    // must land in the message and at the key it was sent with.
    Pipe first, second, third;
    Message m1(Value::Dict{{"n", Value(1)}});
    ASSERT_TRUE(m1.setDescriptor("fd", first.write.get()));
    Message m2(Value::Dict{{"n", Value(2)}});
    Message m3(Value::Dict{{"n", Value(3)}, {"text", Value("three")}});
    ASSERT_TRUE(m3.setDescriptor("x", second.write.get()));
    ASSERT_TRUE(m3.setDescriptor("y", third.write.get()));
    first.write.reset();
    second.write.reset();
    third.write.reset();
    ASSERT_TRUE(a.connection->send(std::move(m1)));
    ASSERT_TRUE(a.connection->send(std::move(m2)));
    ASSERT_TRUE(a.connection->send(std::move(m3)));
    dispatcher.runUntilIdle();

    std::vector<Message> got = b.messages();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["n"], Value(1));
    EXPECT_EQ(got[0].descriptorKeys(), std::vector<std::string>{"fd"});
    EXPECT_EQ(got[1].descriptorCount(), 0u);
    EXPECT_EQ(got[2].body(), (Value::Dict{{"n", Value(3)}, {"text", Value("three")}}));  // no markers left
    EXPECT_EQ(got[2].descriptorKeys(), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(got[2].copyDescriptor("absent"), -1);

    writeThrough(got[0], "fd", "one");
    writeThrough(got[2], "x", "two");
    writeThrough(got[2], "y", "three");
    got.clear();
    b.events.clear();  // the last copies of the descriptors: the pipes see end of file
    EXPECT_EQ(readAll(first.read.get()), "one");
    EXPECT_EQ(readAll(second.read.get()), "two");
    EXPECT_EQ(readAll(third.read.get()), "three");
}

TEST_F(QlmConnectionTest, RequestGetsItsReply) {
    std::vector<bool> couldReply;
    b.connection->setEventHandler([&](const Event& e) {
        const Message& request = std::get<Message>(e);
        std::optional<Message> reply = request.createReply();
        couldReply.push_back(reply.has_value());
        if (reply) {
            reply->set("n", Value(*request["n"].asInt() + 1));
            ASSERT_TRUE(b.connection->send(std::move(*reply)));
        }
    });
    std::vector<Result<Message>> replies;
    a.connection->sendWithReply(Message(Value::Dict{{"n", Value(41)}}), *queue,
                                [&](Result<Message> reply) { replies.push_back(std::move(reply)); });
    ASSERT_TRUE(a.connection->send(Message(Value::Dict{{"n", Value(1)}})));  // waits for no reply
    dispatcher.runUntilIdle();

    EXPECT_EQ(couldReply, (std::vector<bool>{true, false}));

    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(replies[0]) << replies[0].error().description();
    EXPECT_EQ((*replies[0])["n"], Value(42));
    EXPECT_TRUE(replies[0]->isReply());
    EXPECT_TRUE(a.events.empty());  // replies go to their handler, not to the event handler
    EXPECT_FALSE(Message().createReply());
    EXPECT_FALSE(replies[0]->createReply());
}

// Replies made while a read's frames are handled leave together once they are done; one made
// right before the handler closes the connection must leave all the same.
TEST_F(QlmConnectionTest, RepliesToABurstArriveAndALastReplyBeforeCancelLeavesToo) {
    b.connection->setEventHandler([&](const Event& e) {
        const Message& request = std::get<Message>(e);
        std::optional<Message> reply = request.createReply();
        ASSERT_TRUE(reply);
        reply->set("n", request["n"]);
        ASSERT_TRUE(b.connection->send(std::move(*reply)));
        if (request["last"] == Value(true)) {
            b.connection->cancel();
        }
    });
    std::vector<std::int64_t> answered;
    std::vector<Error> failed;
    for (int n = 0; n < 5; ++n) {
        Message request(Value::Dict{{"n", Value(n)}, {"last", Value(n == 4)}});
        a.connection->sendWithReply(std::move(request), *queue, [&](Result<Message> reply) {
            if (reply) {
                answered.push_back(*(*reply)["n"].asInt());
            } else {
                failed.push_back(reply.error());
            }
        });
    }
    dispatcher.runUntilIdle();

    EXPECT_EQ(answered, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(a.count(ErrorEvent::ConnectionInvalid), 1u);
}

// A window of requests kept full by the reply handlers (which run on the connection's own queue,
// where the writes of a read's replies wait until those handlers have run): every request leaves
// in order, also when one handler sends more than is held back at once, and a handler that
// cancels mid-window still lets what it sent before go.
TEST_F(QlmConnectionTest, RequestsSentFromReplyHandlersAllLeaveInOrder) {
    const std::string large(64 * 1024, 'x');  // a few of these pass what a held write keeps
    struct Case {
        const char* name;
        int cancelAfter;  // replies, 0: never
        int largeEvery;   // requests, 0: none large
    };
    for (const Case& c : {Case{"small", 0, 0}, Case{"some large", 0, 3}, Case{"cancel mid-window", 7, 0}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::vector<std::int64_t> seen;
        b.connection->setEventHandler([&](const Event& e) {
            const Message* request = std::get_if<Message>(&e);
            if (request == nullptr) {
                return;
            }
            seen.push_back(*(*request)["n"].asInt());
            std::optional<Message> reply = request->createReply();
            ASSERT_TRUE(reply);
            ASSERT_TRUE(b.connection->send(std::move(*reply)));
        });
        constexpr int kWindow = 8;
        constexpr int kTotal = 40;
        int sent = 0;
        int answered = 0;
        std::function<void()> sendNext = [&] {
            Message request(Value::Dict{{"n", Value(sent)}});
            if (c.largeEvery > 0 && sent % c.largeEvery == 0) {
                request.set("pad", Value(large));
            }
            ++sent;
            a.connection->sendWithReply(std::move(request), *queue, [&](Result<Message> reply) {
                if (!reply || !a.connection->isValid()) {  // replies of its read may follow a cancel
                    return;
                }
                ++answered;
                // Two more from one handler now and then, so that a held write carries several.
                for (int i = 0; i < (answered % 5 == 0 ? 2 : 1) && sent < kTotal; ++i) {
                    sendNext();
                }
                if (answered == c.cancelAfter) {
                    a.connection->cancel();
                }
            });
        };
        for (int i = 0; i < kWindow; ++i) {
            sendNext();
        }
        dispatcher.runUntilIdle();

        std::vector<std::int64_t> expected;
        for (int n = 0; n < sent; ++n) {
            expected.push_back(n);
        }
        EXPECT_EQ(seen, expected);
        if (c.cancelAfter == 0) {
            EXPECT_EQ(sent, kTotal);
            EXPECT_EQ(answered, kTotal);
        } else {
            EXPECT_EQ(answered, c.cancelAfter);
            EXPECT_GT(sent, c.cancelAfter);  // what it sent before cancelling left all the same
        }
        a.events.clear();
        b.events.clear();
    }
}

TEST_F(QlmConnectionTest, AwaitedRepliesFailOnceWhenTheConnectionEnds) {
    struct Case {
        const char* name;
        bool peerGoes;  // else this end cancels
        QLMErrorCode expected;
    };
    for (const Case& c : {Case{"peer goes away", true, kQLMErrorConnectionInvalid},
                          Case{"own cancel", false, kQLMErrorCancelled}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::vector<Result<Message>> replies;
        a.connection->sendWithReply(Message(Value::Dict{{"q", Value(true)}}), *queue,
                                    [&](Result<Message> r) { replies.push_back(std::move(r)); });
        dispatcher.runUntilIdle();
        ASSERT_EQ(b.messages().size(), 1u);
        if (c.peerGoes) {
            b.connection.reset();  // dropping the last reference closes the socket
        } else {
            a.connection->cancel();
        }
        dispatcher.runUntilIdle();
        dispatcher.runUntilIdle();

        ASSERT_EQ(replies.size(), 1u);
        ASSERT_FALSE(replies[0]);
        EXPECT_EQ(replies[0].error().domain(), kQLMErrorDomain);
        EXPECT_EQ(replies[0].error().code(), c.expected);
        // The peer's departure is an event; an own cancel is silent.
        EXPECT_EQ(a.count(ErrorEvent::ConnectionInvalid), c.peerGoes ? 1u : 0u);
        EXPECT_FALSE(a.connection->isValid());
        EXPECT_FALSE(a.connection->send(Message(Value::Dict{{"late", Value(1)}})));

        // A request on a dead connection is answered with an error too, once.
        a.connection->sendWithReply(Message(Value::Dict{{"q", Value(true)}}), *queue,
                                    [&](Result<Message> r) { replies.push_back(std::move(r)); });
        dispatcher.runUntilIdle();
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_FALSE(replies[1]);
        a.events.clear();
        b.events.clear();
    }
}

TEST_F(QlmConnectionTest, NothingIsDeliveredBeforeHandlerAndResume) {
    auto pair = Connection::createPair(*queue, *queue);
    ASSERT_TRUE(pair);
    std::shared_ptr<Connection> sender = std::move(pair->first);
    std::shared_ptr<Connection> receiver = std::move(pair->second);
    ASSERT_TRUE(sender->send(Message(Value::Dict{{"k", Value("v")}})));
    std::vector<Event> events;
    receiver->resume();
    dispatcher.runUntilIdle();
    receiver->setEventHandler([&](const Event& e) { events.push_back(e); });
    EXPECT_TRUE(events.empty());
    dispatcher.runUntilIdle();
    ASSERT_EQ(events.size(), 1u);

    // A handler that cancels on the next message sees no more, though two more were read, and
    // not even ConnectionInvalid when the peer then goes.
    receiver->setEventHandler([&](const Event& e) {
        events.push_back(e);
        receiver->cancel();
    });
    ASSERT_TRUE(sender->send(Message(Value::Dict{{"k", Value("w")}})));
    ASSERT_TRUE(sender->send(Message(Value::Dict{{"k", Value("x")}})));
    dispatcher.runUntilIdle();
    sender.reset();
    dispatcher.runUntilIdle();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<Message>(events[1])["k"], Value("w"));
}

TEST_F(QlmConnectionTest, TerminationImminentLeavesTheConnectionUsable) {
    ASSERT_TRUE(a.connection->sendTerminationImminent());
    ASSERT_TRUE(a.connection->send(Message(Value::Dict{{"after", Value(true)}})));
    dispatcher.runUntilIdle();
    ASSERT_EQ(b.events.size(), 2u);
    EXPECT_EQ(b.count(ErrorEvent::TerminationImminent), 1u);
    EXPECT_EQ(b.messages().size(), 1u);
    EXPECT_TRUE(b.connection->isValid());
}

TEST_F(QlmConnectionTest, PeerThatDoesNotReadEndsTheConnectionInsteadOfGrowingTheQueue) {
    auto pair = Connection::createPair(*queue, *queue);
    ASSERT_TRUE(pair);
    End sender{pair->first, {}};
    start(sender);
    std::shared_ptr<Connection> sleeper = pair->second;  // never resumed: reads nothing
    CapturedLog log;

    Value big = Value(Value::Data(kMaxMessageSize - 64, 0x5a));
    std::size_t sent = 0;
    Result<void> result;
    while ((result = sender.connection->send(Message(Value::Dict{{"blob", big}}))) && sent < 100) {
        ++sent;
    }
    ASSERT_FALSE(result);
    EXPECT_GE(sent, kMaxOutgoingBytes / kMaxMessageSize - 1);
    EXPECT_LE(sent, kMaxOutgoingBytes / kMaxMessageSize + 4);  // the socket buffer holds a little
    EXPECT_TRUE(log.contains("outgoing queue"));
    dispatcher.runUntilIdle();
    EXPECT_EQ(sender.count(ErrorEvent::ConnectionInvalid), 1u);
    EXPECT_FALSE(sender.connection->isValid());
}

TEST_F(QlmConnectionTest, MessagesThatCannotTravelAreRefusedAtSend) {
    Message tooMany;
    Pipe pipe;
    for (std::size_t i = 0; i <= kMaxDescriptors; ++i) {
        ASSERT_TRUE(tooMany.setDescriptor("fd" + std::to_string(i), pipe.write.get()));
    }
    struct Case {
        const char* name;
        Message message;
        QLMErrorCode expected;
    } cases[] = {
        {"too large", Message(Value::Dict{{"blob", Value(Value::Data(kMaxMessageSize, 1))}}),
         kQLMErrorMessageTooLarge},
        {"too many descriptors", tooMany, kQLMErrorTooManyDescriptors},
        {"looks like a descriptor",
         Message(Value::Dict{{"k", Value(Value::Dict{{kDescriptorMarkerKey, Value(0)}})}}),
         kQLMErrorInvalidMessage},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<void> result = a.connection->send(c.message);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), c.expected);
    }
    EXPECT_FALSE(Message().setDescriptor("bad", -1));
    dispatcher.runUntilIdle();
    EXPECT_TRUE(b.events.empty());
    EXPECT_TRUE(a.connection->isValid());  // a refused message leaves the connection alone
}

}  // namespace
}  // namespace svx::platform::qlm

namespace svx::platform::qlm {
namespace {

// What a log line may print of a client's message: its keys and the sizes of their values,
// bounded and printable whatever the client sent.
TEST(QlmMessageTest, ASummaryGivesKeysAndSizesButNoValue) {
    Value::Dict body{{"token", Value(Value::Data(40, 0xAB))},
                     {"name", Value("secret-name")},
                     {"list", Value(Value::Array{Value(1), Value(2)})},
                     {"bad\nkey", Value(true)}};
    EXPECT_EQ(Message(body).summary(),
              "{bad?key: bool, list: array(2), name: string(11 bytes), token: data(40 bytes)}");

    Value::Dict many;
    for (int i = 0; i < 100; ++i)
        many.emplace(std::string(200, static_cast<char>('A' + i % 26)) + std::to_string(i), Value(i));
    const std::string summary = Message(many).summary();
    EXPECT_LT(summary.size(), 4000u);
    EXPECT_NE(summary.find("... 68 more"), std::string::npos) << summary;
}

}  // namespace
}  // namespace svx::platform::qlm
