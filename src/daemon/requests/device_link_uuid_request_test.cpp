
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/accounts/account_controller.h"
#include "daemon/core/daemon.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/service_properties.h"
#include "daemon/requests/account_request_handler.h"
#include "daemon/requests/request_test_support.h"
#include "platform/qlm_connection.h"
#include "platform/qlm_invocation.h"
#include "platform/qlm_local_object.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kService = "com.orvale.tesmor";

class DeviceLinkUUIDRequestTest : public requesttest::RequestHandlerTest {
  protected:
    void call(const platform::qlm::MessageContext& caller, std::vector<Value> arguments) {
        handle(*handler, caller, "setLinkUUID:onDeviceWithUniqueID:forService:", std::move(arguments));
        harness.dispatcher.runUntilIdle();
    }

    static SVXDAccountController::Collaborators collaborators(platform::Preferences* preferences,
                                                              std::vector<std::string>* broadcasts) {
        auto c = accounttest::collaborators(preferences, [] {
            return SVXDService::ServiceList{
                SVXDService::create({{SVXServicePropertyIdentifier, Value(kService)},
                                     {SVXServicePropertyPushTopic, Value("topic")}},
                                    {})};
        });
        c.broadcastLinkUUIDChanged = [broadcasts](const std::string&, const std::string& id,
                                                  const std::optional<std::string>& uuid) {
            broadcasts->push_back(id + "=" + uuid.value_or("nil"));
        };
        return c;
    }

    std::vector<std::string> broadcasts;
    SVXDAccountController registry{collaborators(&preferences, &broadcasts)};
    std::shared_ptr<SVXAccountRequestHandler> handler = std::make_shared<SVXAccountRequestHandler>(
        *daemon, [this]() -> SVXDAccountController& { return registry; });
};

TEST_F(DeviceLinkUUIDRequestTest, OnlyCallersEntitledForTheServiceSetALinkUUID) {
    struct Case {
        const char* name;
        std::optional<Value::Dict> entitlements;  // none: the caller is no listener
        std::vector<Value> arguments;
        std::vector<std::string> broadcasts;
    };
    const Value service(kService);
    const Case cases[] = {
        {"entitled for the service",
         Value::Dict{{kSVXDeviceUUIDEntitlement, Value(Value::Array{service})}},
         {Value("UUID-1"), Value("D1"), service},
         {"D1=UUID-1"}},
        {"clearing",
         Value::Dict{{kSVXDeviceUUIDEntitlement, Value(true)}},
         {Value(), Value("D1"), service},
         {"D1=nil"}},
        {"entitled for another service",
         Value::Dict{{kSVXDeviceUUIDEntitlement, Value(Value::Array{Value("com.orvale.other")})}},
         {Value("UUID-1"), Value("D1"), service},
         {}},
        {"another entitlement",
         Value::Dict{{kSVXLurvaneEntitlement, Value(true)}},
         {Value("UUID-1"), Value("D1"), service},
         {}},
        {"unknown caller", std::nullopt, {Value("UUID-1"), Value("D1"), service}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        broadcasts.clear();
        const platform::qlm::MessageContext caller =
            c.entitlements ? addClient(*c.entitlements) : makeLocalObject()->messageContext();
        call(caller, c.arguments);
        EXPECT_EQ(broadcasts, c.broadcasts);
    }
    EXPECT_EQ(registry.propertiesForDeviceWithUniqueID("D1"), Value::Dict{});
}

}  // namespace
}  // namespace svx
