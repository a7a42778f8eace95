// svx-account-host MODULE CALL.plist: loads one account plug-in module and runs one host call.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/account_store.h"
#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/queue.h"
#include "plugins/accounts/host/account_host.h"
#include "plugins/accounts/host/account_plugin_loader.h"

int main(int argc, char** argv) {
    using namespace svx;
    platform::Log::setSubsystem("com.orvale.svx.account-host");
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MODULE CALL.plist\n", argv[0]);
        return 2;
    }
    auto loaded = SVXAccountPluginLoader::load(argv[1]);
    if (!loaded) {
        SVX_LOG_ERROR("AccountPluginHost", "%@", loaded.error());
        return 1;
    }
    auto bytes = platform::files::readFile(argv[2], 1024 * 1024);
    auto call = bytes ? platform::plist::decode(*bytes) : platform::Result<platform::Value>(bytes.error());
    if (!call || !call->asDict()) {
        SVX_LOG_ERROR("AccountPluginHost", "Cannot read the call %s", argv[2]);
        return 2;
    }
    int status = 0;
    SVXAccountHost host(**loaded, platform::AccountStore::shared(), [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    });
    platform::Queue::main().async([&] {
        host.run(*call->asDict(), [&status](int result) {
            status = result;
            platform::stopMainLoop();
        });
    });
    platform::runMainLoop();
    std::fflush(stdout);
    // The plug-in's queues may still hold its objects: end without running their destructors.
    std::_Exit(status);
}
