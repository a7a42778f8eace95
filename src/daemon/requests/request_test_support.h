// What the request-handler tests share: a daemon that is constructed but not started, whose
// listener table a test fills with callers directly, and the registry those handlers act on.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/fake_account_environment.h"
#include "daemon/core/daemon.h"
#include "daemon/core/daemon_test_support.h"
#include "platform/notification_center.h"
#include "platform/qlm_connection.h"
#include "platform/qlm_invocation.h"
#include "platform/qlm_local_object.h"

namespace svx::requesttest {

// What a client heard through its listener connection.
struct HeardCallbacks : platform::qlm::InvocationTarget {
    void performInvocation(const platform::qlm::Invocation& invocation) override {
        heard.push_back({invocation.selector(), invocation.arguments()});
    }
    std::vector<std::pair<std::string, std::vector<platform::Value>>> heard;
};

// Base of the handler fixtures. Constructed, not started: validation needs no controller.
class RequestHandlerTest : public ::testing::Test {
  protected:
    // The daemon's service controller loads `services`.
    explicit RequestHandlerTest(std::vector<platform::Value::Dict> services = {})
        : harness(std::move(services)) {}

    // A caller the daemon does not know yet.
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

    // A caller in the listener table with these entitlements, and with `clientPid` and
    // `clientProcessName`.
    platform::qlm::MessageContext addClient(platform::Value::Dict entitlements) {
        return addRow(makeLocalObject(), std::move(entitlements), "listener-");
    }

    // A caller in the listener table whose listener connection is open, so that it hears what
    // the daemon answers (in `heard`, which each call replaces).
    platform::qlm::MessageContext addListeningClient(platform::Value::Dict entitlements) {
        auto pair = platform::qlm::Connection::createPair(platform::Queue::main(), platform::Queue::main());
        EXPECT_TRUE(pair);
        auto localObject = platform::qlm::LocalObject::create(
            pair->second, SVXDaemonProtocol(), SVXDaemonListenerProtocol(), nullptr, platform::Queue::main());
        localObjects.push_back(localObject);
        heard = std::make_shared<HeardCallbacks>();
        endpoints.push_back(
            platform::qlm::ClientEndpoint::create(pair->first, {.requests = SVXDaemonProtocol(),
                                                                .callbacks = SVXDaemonListenerProtocol(),
                                                                .target = heard,
                                                                .targetQueue = &platform::Queue::main(),
                                                                .priorityQueues = {},
                                                                .errorHandler = {}}));
        endpoints.back()->resume();
        return addRow(localObject, std::move(entitlements), "listening-");
    }

    // The row of `localObject`, with `clientPid` and `clientProcessName`.
    platform::qlm::MessageContext addRow(const std::shared_ptr<platform::qlm::LocalObject>& localObject,
                                         platform::Value::Dict entitlements, const std::string& idPrefix) {
        std::lock_guard lock(daemon->listenerLock());
        auto& rows = daemon->listenerRecordsForTesting();
        SVXListenerRecord row;
        row.localObject = localObject;
        row.remoteObject = localObject->remoteObject();
        row.listenerID = idPrefix + std::to_string(rows.size());
        row.entitlements = std::move(entitlements);
        row.pid = clientPid;
        row.processName = clientProcessName;
        rows.push_back(std::move(row));
        return localObject->messageContext();
    }

    // Hands the request to the handler as from `caller`.
    template <class Handler>
    static void handle(Handler& handler, const platform::qlm::MessageContext& caller, const char* selector,
                       std::vector<platform::Value> arguments) {
        auto invocation =
            platform::qlm::Invocation::make(SVXDaemonProtocol(), selector, std::move(arguments));
        ASSERT_TRUE(invocation) << selector << ": " << invocation.error().description();
        handler.handleRequest(invocation.value(), caller);
    }

    // A registry of `allServices` that observes the fixture's notification centre, pairing notices
    // and system monitor, with no device side.
    SVXDAccountController::Collaborators observingRegistry(
        std::function<SVXDService::ServiceList()> allServices) {
        auto c = accounttest::collaborators(&preferences, std::move(allServices));
        c.notificationCenter = &center;
        c.brimmond = &brimmond;
        c.systemMonitor = &monitor;
        return c;
    }

    daemontest::DaemonHarness harness;
    std::shared_ptr<SVXDaemon> daemon = SVXDaemon::create(harness.neighbours, harness.environment());
    pid_t clientPid = 0;
    std::string clientProcessName;
    std::vector<std::shared_ptr<platform::qlm::Connection>> clientEnds;
    std::vector<std::shared_ptr<platform::qlm::LocalObject>> localObjects;
    std::shared_ptr<HeardCallbacks> heard;
    std::vector<std::unique_ptr<platform::qlm::ClientEndpoint>> endpoints;

    platform::InMemoryPreferences preferences;
    platform::NotificationCenter center;
    platform::InProcessBrimmond brimmond;
    platform::SystemMonitor monitor;
};

}  // namespace svx::requesttest
