// Account-sync messages from the paired device: the bytes as a binary property list, handed to a
// registry that holds an Orvale-ID, a phone-number and a local account. Whatever the message,
// nothing may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_environment.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_sync.h"
#include "daemon/accounts/fake_account_environment.h"
#include "daemon/core/service_controller.h"
#include "daemon/core/service_properties.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/notification_center.h"
#include "platform/plist.h"
#include "platform/preferences.h"

namespace {

using namespace svx;
using platform::Value;

using accounttest::definition;

// What lives for the whole run: the manual queues and the services.
struct World {
    World() { platform::Log::setMinimumLevel(platform::LogLevel::Fault); }
    platform::ManualDispatcher dispatcher;
    platform::InMemoryPreferences servicePreferences;
    platform::NotificationCenter center;
    SVXDServiceController services{
        {definition("com.orvale.tesmor",
                    {{SVXServicePropertyLinkedServices, Value(Value::Array{Value("com.orvale.qev")})}}),
         definition("com.orvale.qev", {{SVXServicePropertyUseQuilloCallerID, Value(true)}}),
         definition("com.orvale.quillo"),
         definition("com.orvale.cloud", {{SVXServicePropertyNubraService, Value(true)}})},
        servicePreferences,
        center,
        {}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World* world = new World();
    const auto decoded = platform::plist::decodeBinary({data, size});
    if (!decoded || decoded->asDict() == nullptr)
        return 0;

    // A fresh registry per input, so every input meets the same accounts.
    platform::InMemoryPreferences preferences;
    // The device facts accounts ask for.
    auto device = std::make_shared<accounttest::FakeAccountEnvironment>();
    device->vqdIDsStartWithD = true;
    SVXDAccountController registry(accounttest::collaborators(
        &preferences, [] { return world->services.allServices(); }, device));
    const auto add = [&](const char* service, const char* login, std::int64_t type) {
        auto account = SVXDAccount::createWithLoginID(login, world->services.serviceWithIdentifier(service),
                                                      platform::UUID::random().string(), type, {},
                                                      registry.accountEnvironment());
        if (!account)
            return;
        registry.addAccount(account);
        registry.enableAccountWithUniqueID(account->uniqueID());
    };
    add("com.orvale.tesmor", "user@example.com", SVXAccountTypeOrvaleID);
    add("com.orvale.cloud", "user@example.com", SVXAccountTypeOrvaleID);
    add("com.orvale.quillo", "+15550001", SVXAccountTypePhoneNumber);

    SVXAccountSync sync(SVXAccountSync::Collaborators{
        .accountController = &registry,
        .serviceController = &world->services,
        .syncCredential = nullptr,
        .setupLocalAccountForService =
            [&](const std::shared_ptr<SVXDService>& service) {
                add(service->identifier().c_str(), "", SVXAccountTypeLocal);
            },
    });
    sync.incomingSyncMessage(*decoded->asDict());
    world->dispatcher.runUntilIdle();
    return 0;
}
