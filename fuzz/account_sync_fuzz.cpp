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

// The device facts accounts ask for.
class PlainDevice : public SVXDAccountEnvironment {
  public:
    std::shared_ptr<SVXDAccount> accountWithUniqueID(std::string_view) const override { return nullptr; }
    bool isEnabledAccount(std::string_view) const override { return false; }
    std::vector<std::shared_ptr<const SVXOrvaleRegistration>> trackedRegistrations() const override {
        return {};
    }
    std::optional<std::string> telephoneNumber() const override { return std::nullopt; }
    bool supportsSMSIdentification() const override { return false; }
    bool isVqdID(std::string_view alias) const override { return alias.starts_with("D:"); }
    std::string stripFormattingFromAddress(std::string_view address) const override {
        return std::string(address);
    }
    std::string canonicalAlias(std::string_view alias) const override { return std::string(alias); }
    std::string environmentDescription() const override { return "fuzz"; }
    bool isLocalSetupEnabled() const override { return false; }
    void setAppFlag(std::string_view, bool) override {}
    void attachAccount(SVXDAccount&) override {}
    void detachAccount(SVXDAccount&) override {}
};

Value::Dict definition(const std::string& identifier, Value::Dict extra = {}) {
    Value::Dict d{{SVXServicePropertyIdentifier, Value(identifier)},
                  {SVXServicePropertyPushTopic, Value(identifier)},
                  {SVXServicePropertyServiceName, Value(identifier)}};
    for (auto& [key, value] : extra)
        d[key] = value;
    return d;
}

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
    SVXDAccountController::Collaborators collaborators;
    collaborators.preferences = &preferences;
    collaborators.allServices = [] { return world->services.allServices(); };
    collaborators.deviceEnvironment = std::make_shared<PlainDevice>();
    SVXDAccountController registry(std::move(collaborators));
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
