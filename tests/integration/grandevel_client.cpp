// The installation daemon's side of Grandevel for the process tests: a program of its own, run as
// the user the test chooses, that sends one request and prints its reply.
//
//   grandevel_client <selector> <arguments>
//
// <arguments> is an XML property list holding the array of the request's arguments (without the
// completion). The reply goes to standard output as an XML property list; exit status 0 when a
// reply came, 3 when the connection ended without one (the service refused it), 2 on bad usage.
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "installhelper/service/grandevel_protocol.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/qlm.h"
#include "platform/qlm_invocation.h"

int main(int argc, char** argv) {
    using namespace svx;
    using platform::Value;
    namespace qlm = platform::qlm;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <selector> <arguments>\n", argv[0]);
        return 2;
    }
    platform::Log::setMinimumLevel(platform::LogLevel::Error);
    const std::string text = argv[2];
    auto decoded = platform::plist::decodeXML(text);
    if (!decoded || !decoded->asArray()) {
        std::fprintf(stderr, "the arguments are no property list array\n");
        return 2;
    }
    std::vector<Value> arguments = *decoded->asArray();
    arguments.push_back(Value());  // the completion
    auto message = qlm::encodeInvocation(installhelper::GrandevelProtocol(), argv[1], std::move(arguments));
    if (!message) {
        std::fprintf(stderr, "%s\n", message.error().description().c_str());
        return 2;
    }
    auto queue = platform::Queue::createSerial("GrandevelClient");
    auto connection = qlm::Connection::connect(installhelper::kGrandevelServiceName, *queue);
    if (!connection) {
        std::fprintf(stderr, "%s\n", connection.error().description().c_str());
        return 3;
    }
    std::promise<platform::Result<qlm::Message>> replied;
    auto reply = replied.get_future();
    queue->sync([&] {
        (*connection)->setEventHandler([](const qlm::Event&) {});
        (*connection)->resume();
        (*connection)
            ->sendWithReply(std::move(*message), *queue, [&replied](platform::Result<qlm::Message> m) {
                replied.set_value(std::move(m));
            });
    });
    if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "no reply in time\n");
        return 3;
    }
    auto result = reply.get();
    queue->sync([&] { (*connection)->cancel(); });
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().description().c_str());
        return 3;
    }
    Value::Dict fields;
    for (const char* key : {installhelper::kGrandevelReplyErrorKey, installhelper::kGrandevelReplyURLKey,
                            installhelper::kGrandevelReplyResultKey}) {
        if (const Value& value = (*result)[key]; !value.isNull()) {
            fields.emplace(key, value);
        }
    }
    auto encoded = platform::plist::encodeXML(Value(fields));
    if (!encoded) {
        return 2;
    }
    std::fwrite(encoded->data(), 1, encoded->size(), stdout);
    return 0;
}
