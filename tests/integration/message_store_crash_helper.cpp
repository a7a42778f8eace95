// Stores outgoing messages in the class D message database of the root it inherits, as fast as it
// can, and writes "STORED <GUID>;" to stderr once the store of each one has completed. The crash
// test kills it at random points and checks that every message it was told about survived.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon/delivery/message_store.h"
#include "platform/log.h"
#include "platform/queue.h"

int main(int argc, char** argv) {
    using namespace svx;
    platform::Log::setMinimumLevel(platform::LogLevel::Error);
    const std::string prefix = argc > 1 ? argv[1] : "GUID";
    auto queue = platform::Queue::createSerial("crash-helper");
    SVXDMessageStore store(kSVXDataProtectionClassD);
    SVXSendParameters p;
    p.accountUniqueID = "ACCOUNT";
    p.destinations = {"pseudo:one"};
    p.message = platform::Value::Dict{{"body", platform::Value(std::string(300, 'x'))}};
    p.data = platform::Value::Data(2048, 1);
    // Bounded: the test kills it long before the end.
    for (int i = 0; i < 200000; ++i) {
        const std::string guid = prefix + "-" + std::to_string(i);
        queue->sync([&] {
            store.storeOutgoingMessageWithSendParameters(
                p, guid, false, false, queue, [](const std::string& g, bool stored, bool) {
                    if (stored)
                        std::fprintf(stderr, "STORED %s;\n", g.c_str());
                });
        });
        // Now and then a change and a delete among the stores, as the daemon makes them.
        if (i % 5 == 4) {
            store.markOutgoingMessageWithGUID(guid, true);
            store.deleteOutgoingMessageWithGUID(prefix + "-" + std::to_string(i - 1), std::nullopt);
        }
        if (i % 16 == 0)
            store.databaseSizeInMB();  // keeps the worker's backlog short
    }
    return 0;
}
