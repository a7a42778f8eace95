// Messages to the identity-status query service come from any process on the device: the bytes
// as a binary property list, handed to the service as one message of an entitled peer. Whatever
// the message, nothing may crash, hang or read out of bounds, and the service keeps serving.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "daemon/core/daemon_grant_query_interface.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/service_controller.h"
#include "daemon/core/service_properties.h"
#include "platform/call_monitor.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/mobile_network_manager.h"
#include "platform/notification_center.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/qlm_connection.h"
#include "platform/scoped_test_root.h"
#include "platform/server_bag.h"

namespace {

using namespace svx;
using platform::Value;

// What lives for the whole run. The peer is this process, granted every entitlement the service
// looks at, so each message gets past the checks to its parsing.
struct World {
    World() {
        platform::Log::setMinimumLevel(platform::LogLevel::Fault);
        daemontest::grantThisProgram({{kSVXMessagingEntitlement, Value(true)},
                                      {kSVXIDQueryCacheEntitlement, Value(true)},
                                      {kSVXIDQueryCacheUpdateEntitlement, Value(true)}});
        auto pair = platform::qlm::Connection::createPair(platform::Queue::main(), platform::Queue::main());
        if (pair) {
            serverEnd = pair->first;
            clientEnd = pair->second;
            serverEnd->setEventHandler([](const platform::qlm::Event&) {});
            clientEnd->setEventHandler([](const platform::qlm::Event&) {});
            serverEnd->resume();
            clientEnd->resume();
        }
    }
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    platform::InMemoryPreferences preferences;
    platform::NotificationCenter notifications;
    SVXDServiceController services{{daemontest::serviceDefinition("com.example.service-a"),
                                    daemontest::serviceDefinition("com.example.service-b")},
                                   preferences,
                                   notifications,
                                   {}};
    platform::CallMonitor callMonitor{notifications};
    platform::MobileNetworkManager networkManager;
    daemontest::QuietNeighbours neighbours;
    SVXDaemonGrantQueryInterface interface {
        kSVXDaemonQueryAuthGrantPortName, [](int) {}, {
            .neighbours = &neighbours, .serviceController = &services, .callMonitor = &callMonitor,
            .networkManager = &networkManager, .notificationCenter = &notifications,
            .serverBag = std::make_shared<platform::InMemoryServerBag>()
        }
    };
    std::shared_ptr<platform::qlm::Connection> serverEnd;
    std::shared_ptr<platform::qlm::Connection> clientEnd;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World* world = new World();
    if (!world->serverEnd)
        return 0;
    const auto decoded = platform::plist::decodeBinary({data, size});
    if (!decoded || decoded->asDict() == nullptr)
        return 0;
    world->interface.handlePeerEvent(world->serverEnd,
                                     platform::qlm::Event(platform::qlm::Message(*decoded->asDict())));
    // Replies travel over the pair; a few turns deliver them without waiting for anything.
    for (int turn = 0; turn < 4; ++turn)
        world->dispatcher.runUntilIdle();
    return 0;
}
