#include "daemon/requests/device_properties_request_handler.h"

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
#include "platform/qlm_connection.h"
#include "platform/qlm_invocation.h"
#include "platform/qlm_local_object.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kService = "com.orvale.tesmor";

class DevicePropertiesRequestHandlerTest : public ::testing::Test {
  protected:
    std::shared_ptr<platform::qlm::LocalObject> makeLocalObject() {
        auto pair = platform::qlm::Connection::createPair(platform::Queue::main(), platform::Queue::main());
        EXPECT_TRUE(pair);
        clientEnds.push_back(pair->first);
        auto localObject =
            platform::qlm::LocalObject::create(pair->second, platform::qlm::Protocol(),
                                               platform::qlm::Protocol(), nullptr, platform::Queue::main());
        localObjects.push_back(localObject);
        return localObject;
    }

    // A caller in the listener table with these entitlements.
    platform::qlm::MessageContext addClient(Value::Dict entitlements) {
        auto localObject = makeLocalObject();
        std::lock_guard lock(daemon->listenerLock());
        auto& rows = daemon->listenerRecordsForTesting();
        SVXListenerRecord row;
        row.localObject = localObject;
        row.remoteObject = localObject->remoteObject();
        row.listenerID = "listener-" + std::to_string(rows.size());
        row.entitlements = std::move(entitlements);
        rows.push_back(std::move(row));
        return localObject->messageContext();
    }

    void call(const platform::qlm::MessageContext& caller, std::vector<Value> arguments) {
        auto invocation = platform::qlm::Invocation::make(SVXDaemonProtocol(), kSVXSetLinkUUIDSelector,
                                                          std::move(arguments));
        ASSERT_TRUE(invocation) << invocation.error().description();
        handler.handleRequest(invocation.value(), caller);
        harness.dispatcher.runUntilIdle();
    }

    static SVXDAccountController::Collaborators collaborators(platform::Preferences* preferences,
                                                              std::vector<std::string>* broadcasts) {
        SVXDAccountController::Collaborators c;
        c.preferences = preferences;
        c.allServices = [] {
            return SVXDService::ServiceList{
                SVXDService::create({{SVXServicePropertyIdentifier, Value(kService)},
                                     {SVXServicePropertyPushTopic, Value("topic")}},
                                    {})};
        };
        c.broadcastLinkUUIDChanged = [broadcasts](const std::string&, const std::string& id,
                                                  const std::optional<std::string>& uuid) {
            broadcasts->push_back(id + "=" + uuid.value_or("nil"));
        };
        return c;
    }

    daemontest::DaemonHarness harness;
    std::shared_ptr<SVXDaemon> daemon = SVXDaemon::create(harness.neighbours, harness.environment());
    std::vector<std::shared_ptr<platform::qlm::Connection>> clientEnds;
    std::vector<std::shared_ptr<platform::qlm::LocalObject>> localObjects;
    platform::InMemoryPreferences preferences;
    std::vector<std::string> broadcasts;
    SVXDAccountController registry{collaborators(&preferences, &broadcasts)};
    SVXDevicePropertiesRequestHandler handler{*daemon,
                                              [this]() -> SVXDAccountController& { return registry; }};
};

TEST_F(DevicePropertiesRequestHandlerTest, OnlyCallersEntitledForTheServiceSetALinkUUID) {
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
