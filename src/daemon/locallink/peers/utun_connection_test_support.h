// A connection on the manual clock with the collaborators its fallback, time-outs and admission
// ask: a server bag, service definitions, the traffic classes and a budget service the test
// answers, and a real socket pair whose far end a second socket-pair connection reads.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/qld_logging.h"
#include "daemon/core/service.h"
#include "daemon/core/service_properties.h"
#include "daemon/locallink/peers/utun_connection.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/metrics.h"
#include "platform/server_bag.h"

namespace svx::testing_support {

// What the far end of the socket received, in order; what came in a clear OTR wrapper (the
// default paired device's stream with OTR off) as the message it carries.
struct FarEnd : SVXSocketPairConnectionDelegate {
    void connectionDidReceiveDataMessage(SVXSocketPairConnection&,
                                         const std::shared_ptr<SVXSocketPairMessage>& message) override {
        if (message->command() == kSVXSocketPairCommandOTREncrypted && !message->encrypted().value_or(true))
            if (auto inner = SVXSocketPairMessage::messageWithData(
                    message->data().value_or(SVXSocketPairMessage::Data{}))) {
                received.push_back(inner);
                return;
            }
        received.push_back(message);
    }
    // The sequence numbers of what came after the handshake.
    std::vector<std::uint32_t> dataSequenceNumbers() const {
        std::vector<std::uint32_t> all;
        for (const auto& message : received)
            if (message->command() != kSVXSocketPairCommandHandshake)
                all.push_back(message->sequenceNumber().value_or(~0u));
        return all;
    }
    std::vector<std::shared_ptr<SVXSocketPairMessage>> received;
};

class UTunConnectionHarness : public ::testing::Test {
  protected:
    using Local = std::shared_ptr<SVXLocalDeliveryMessage>;
    using Codes = std::vector<std::pair<std::uint32_t, std::int64_t>>;
    struct AdmissionCheck {
        std::vector<std::string> values;
        std::int64_t priority = 0;
        std::string logString;
        std::function<void(bool)> answer;
    };

    ~UTunConnectionHarness() override {
        connection.reset();
        farConnections.clear();
        dispatcher.runUntilIdle();
        transport->cancel();
        dispatcher.runUntilIdle();
    }

    // A connection to the default paired device (no UUID) or, with a UUID, through proximity.
    void make(std::optional<std::string> btUUID = std::nullopt,
              std::string uniqueID = kSVXDefaultPairedDeviceID, std::int32_t priority = 200) {
        SVXUTunConnection::Collaborators c;
        c.priorityQueues = [this]() -> SVXDaemonPriorityQueueController& { return queues; };
        c.transportThread = [this] { return transport; };
        c.openSocketWithOptions = [this](const platform::Value::Dict&, std::shared_ptr<platform::Queue> queue,
                                         SVXUTunConnection::OpenSocketCompletion completion) {
            pendingOpens.emplace_back(std::move(queue), std::move(completion));
        };
        c.qldLogging = [this]() -> SVXQldLogging& {
            if (failLookups)
                throw std::runtime_error("metrics unreachable");
            return metrics;
        };
        c.messagingServerBag = [this] { return bag; };
        c.serviceWithPushTopic = [this](const std::string& topic) -> std::shared_ptr<SVXDService> {
            if (failLookups)
                throw std::runtime_error("service definitions unreadable");
            const auto it = services.find(topic);
            return it == services.end() ? nullptr : it->second;
        };
        c.allowedTrafficClasses = [this] { return allowedClasses; };
        c.forceCheckAvailabilityForValues = [this](std::vector<std::string> values, std::int64_t priority,
                                                   const std::string& logString, platform::Queue& queue,
                                                   std::function<void(bool)> completion) {
            EXPECT_TRUE(queue.isCurrent());
            admissionChecks.push_back({std::move(values), priority, logString, std::move(completion)});
        };
        this->priority = priority;
        connection = std::make_shared<SVXUTunConnection>(
            SVXUTunConnection::identifierForPeer("UTunDelivery", priority), priority, std::move(btUUID),
            std::move(uniqueID), nullptr, nullptr, c);
    }

    // Enables the connection and answers its open with a socket pair; the far end greets back.
    void connect(std::uint64_t capabilityFlags = 0, std::uint16_t serviceMinCompatibilityVersion = 0) {
        onQueue([&] { connection->setEnabled(true); });
        ASSERT_EQ(pendingOpens.size(), 1u);
        auto [queue, completion] = std::move(pendingOpens.front());
        pendingOpens.clear();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        far = std::make_shared<FarEnd>();
        auto farConnection = SVXSocketPairConnection::initWithSocket(fds[1], farQueue, far, 200, transport);
        farConnection->start();
        farConnections.push_back(farConnection);
        const std::array<std::uint8_t, 16> instance{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        queue->sync([&] {
            completion(std::string("1"), capabilityFlags, instance.data(), serviceMinCompatibilityVersion,
                       fds[0], std::nullopt);
        });
        farConnection->sendDataMessage(SVXSocketPairHandshake::initWithVersionNumber(4));
        dispatcher.runUntilIdle();
    }

    void onQueue(const std::function<void()>& work) { queues.queueForPriority(priority).sync(work); }
    void send(const Local& message) {
        onQueue([&] { connection->sendMessage(message); });
    }

    // A message whose completion lands in `completions` and whose fallback in `fallbacks`.
    Local message(const std::string& topic, std::uint32_t messageID, bool withFallback = false) {
        auto m = std::make_shared<SVXLocalDeliveryMessage>();
        m->setTopic(topic);
        m->setCommand(242);
        m->setPriority(priority);
        m->setMessageID(messageID);
        m->setMessageUUID("guid-" + std::to_string(messageID));
        m->setDomainHash(SVXUTunDeliveryController::hashForString(topic));
        m->setPayload(SVXLocalDeliveryMessage::Data(40, 0x5A));
        m->setToDeviceID("device-1");
        m->setToURI("token:aa/tel:+15550001");
        m->setCompletionBlock([this, messageID](std::int64_t code, const std::string&) {
            EXPECT_TRUE(platform::Queue::main().isCurrent());
            completions.emplace_back(messageID, code);
        });
        if (withFallback)
            m->setFallbackBlock(
                [this, messageID](const std::string& destination, const std::string& deviceID) {
                    EXPECT_TRUE(platform::Queue::main().isCurrent());
                    EXPECT_EQ(destination, "token:aa/tel:+15550001");
                    EXPECT_EQ(deviceID, "device-1");
                    fallbacks.push_back(messageID);
                });
        return m;
    }

    // A service of the topic with these traffic classes and budget identifiers.
    void addService(const std::string& topic, std::optional<std::vector<std::string>> trafficClasses,
                    std::vector<std::string> vennicIdentifiers = {}) {
        platform::Value::Dict definition{{SVXServicePropertyIdentifier, platform::Value("id." + topic)},
                                         {SVXServicePropertyPushTopic, platform::Value(topic)}};
        if (trafficClasses)
            definition[SVXServicePropertyAllowedTrafficClasses] =
                platform::Value(platform::Value::Array(trafficClasses->begin(), trafficClasses->end()));
        if (!vennicIdentifiers.empty())
            definition[SVXServicePropertyVennicIdentifiers] =
                platform::Value(platform::Value::Array(vennicIdentifiers.begin(), vennicIdentifiers.end()));
        services[topic] = SVXDService::create(definition);
    }

    std::vector<std::uint32_t> queuedIDs() {
        std::vector<std::uint32_t> ids;
        onQueue([&] {
            if (const auto& queued = connection->queue().messages())
                for (const auto& local : *queued)
                    ids.push_back(local->messageID());
        });
        return ids;
    }
    std::vector<std::uint32_t> inFlightIDs() {
        std::vector<std::uint32_t> ids;
        onQueue([&] {
            for (const auto& sending : connection->sendingMessages())
                ids.push_back(sending->context() ? sending->context()->messageID() : ~0u);
        });
        return ids;
    }

    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    SVXDaemonPriorityQueueController queues;
    std::shared_ptr<platform::RecordingMetricsServerConnection> metricsConnection =
        std::make_shared<platform::RecordingMetricsServerConnection>();
    SVXQldLogging metrics{metricsConnection, nullptr};
    std::shared_ptr<platform::InMemoryServerBag> bag = std::make_shared<platform::InMemoryServerBag>();
    std::map<std::string, std::shared_ptr<SVXDService>> services;
    std::optional<std::set<std::string>> allowedClasses;
    // The service and metrics hooks fail while set.
    bool failLookups = false;
    std::vector<AdmissionCheck> admissionChecks;
    std::shared_ptr<platform::TransportThread> transport = platform::TransportThread::init("test.transport");
    std::shared_ptr<platform::Queue> farQueue = platform::Queue::createSerial("test.far");
    std::vector<std::pair<std::shared_ptr<platform::Queue>, SVXUTunConnection::OpenSocketCompletion>>
        pendingOpens;
    std::shared_ptr<FarEnd> far;
    std::vector<std::shared_ptr<SVXSocketPairConnection>> farConnections;
    Codes completions;
    std::vector<std::uint32_t> fallbacks;
    std::int32_t priority = 200;
    std::shared_ptr<SVXUTunConnection> connection;
};

}  // namespace svx::testing_support
