// Shared by the remote-object tests: a test protocol, a target that records the calls it runs,
// and pipes for descriptor arguments.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/qlm_invocation.h"
#include "platform/qlm_local_object.h"
#include "platform/qlm_protocol.h"
#include "platform/queue.h"

namespace svx::platform::qlm::testing {

// One operation per argument kind, plus the shapes the daemon's tables use.
inline const Protocol& testProtocol() {
    static const Protocol protocol = Protocol::make(
        "SVXTestProtocol", {
                               {"ping", {}},
                               {"string:", {{ArgKind::String}}},
                               {"number:", {{ArgKind::Number}}},
                               {"flag:", {{ArgKind::Bool}}},
                               {"data:", {{ArgKind::Data}}},
                               {"date:", {{ArgKind::Date}}},
                               {"array:", {{ArgKind::Array}}},
                               {"dict:", {{ArgKind::Dict}}},
                               {"error:", {{ArgKind::Error}}},
                               {"any:", {{ArgKind::Any}}},
                               {"object:", {{ArgKind::Object}}},
                               {"required:", {{ArgKind::String, false}}},
                               {"openedSocket:forHandlerID:error:",
                                {{ArgKind::Object, false}, {ArgKind::String, false}, {ArgKind::Error}}},
                               {"qlmObject:objectContext:", {{ArgKind::Object}, {ArgKind::Any}}},
                           });
    return protocol;
}

struct RecordedCall {
    std::string selector;
    std::vector<Value> arguments;
    ObjectArguments objects;
    MessageContext context;
    bool onExpectedQueue = false;
};

// Records every call; `expectedQueue` (when set) is checked with isCurrent() as the call runs.
class RecordingTarget : public InvocationTarget {
  public:
    void performInvocation(const Invocation& invocation) override {
        calls.push_back({invocation.selector(), invocation.arguments(), invocation.objects(),
                         invocation.context(), expectedQueue != nullptr && expectedQueue->isCurrent()});
        if (onCall) {
            onCall(invocation);
        }
    }

    std::vector<std::string> selectors() const {
        std::vector<std::string> result;
        for (const RecordedCall& call : calls) {
            result.push_back(call.selector);
        }
        return result;
    }

    std::vector<RecordedCall> calls;
    Queue* expectedQueue = nullptr;
    std::function<void(const Invocation&)> onCall;
};

struct Pipe {
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        readEnd.reset(fds[0]);
        writeEnd = std::make_shared<const UniqueFd>(fds[1]);
    }
    UniqueFd readEnd;
    std::shared_ptr<const UniqueFd> writeEnd;
};

// Whether a byte written through `fd` comes out of the pipe: `fd` is (a duplicate of) its write end.
inline bool reachesPipe(int fd, const Pipe& pipe) {
    const char byte = 'x';
    char received = 0;
    return ::write(fd, &byte, 1) == 1 && ::read(pipe.readEnd.get(), &received, 1) == 1 && received == byte;
}

}  // namespace svx::platform::qlm::testing
