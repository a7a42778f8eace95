// Feeds hostile bytes to the reading of the registration blob, as the credential store hands them
// back: the first byte picks the item (its low bit: the older single-record layout or the current
// one), the rest is the item's content. Loading must not crash, must keep what it did not take in
// whole aside, and the blob it writes back must read as a map of the current version.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "daemon/registration/server/orvale_registration_velkor_manager.h"
#include "platform/brimmond.h"
#include "platform/manual_dispatcher.h"
#include "platform/plist.h"
#include "platform/system_monitor.h"
#include "platform/velkor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace svx;
    if (size == 0)
        return 0;
    const unsigned version = (data[0] & 1) ? 0 : SVXVelkorBlobCurrentVersion;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);

    platform::ManualDispatcher dispatcher;
    platform::InMemoryCredentialStore store;
    platform::InProcessBrimmond brimmond;
    platform::SystemMonitor monitor;
    if (!store.setItem(SVXOrvaleRegistrationVelkorManager::velkorServiceForVersion(version),
                       SVXOrvaleRegistrationVelkorManager::velkorAccountForVersion(version), bytes))
        return 0;
    {
        SVXOrvaleRegistrationVelkorManager manager(
            {.store = &store, .brimmond = &brimmond, .systemMonitor = &monitor});
        for (const auto& registration : manager.registrations())
            (void)registration->description();
        std::optional<std::string> mainID;
        (void)manager.smsSignatureAndMainID(&mainID);
        manager.saveToVelkor();
        dispatcher.advance(SVXOrvaleRegistrationVelkorManager::kSaveDelay);
        if (!manager.isLoaded()) {
            std::fprintf(stderr, "registration_blob_fuzz: a readable item left the manager unloaded\n");
            std::abort();
        }
    }
    const std::string service =
        SVXOrvaleRegistrationVelkorManager::velkorServiceForVersion(SVXVelkorBlobCurrentVersion);
    const auto written = store.copyItem(
        service, SVXOrvaleRegistrationVelkorManager::velkorAccountForVersion(SVXVelkorBlobCurrentVersion));
    if (!written) {
        std::fprintf(stderr, "registration_blob_fuzz: nothing was written back\n");
        std::abort();
    }
    const auto decoded = platform::plist::decode(*written);
    if (!decoded || !decoded->asDict() ||
        (*decoded)["version"].asUInt() != std::optional<std::uint64_t>(SVXVelkorBlobCurrentVersion)) {
        std::fprintf(stderr, "registration_blob_fuzz: the written blob does not read back\n");
        std::abort();
    }
    return 0;
}
