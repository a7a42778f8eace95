// The clients of the booted system's programs, run inside it as their users: each command asks one
// program what a user of it would and prints what came back. Exit status 0: served as asked; 2:
// refused (an error reply, or the connection dropped); 1: anything else (no answer in time, a
// wrong answer).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "agents/remoteurl/remote_url_connection_keys.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "device_identity_server.h"
#include "granted_client.h"
#include "media_analysis/zentara_daemon.h"
#include "platform/agent_services.h"
#include "platform/client_data_keys.h"
#include "platform/file_util.h"
#include "platform/guid.h"
#include "platform/message_conversions.h"
#include "platform/message_wire.h"
#include "platform/plist.h"
#include "platform/prassel.h"
#include "platform/qlm.h"
#include "platform/qlm_invocation.h"
#include "platform/queue.h"
#include "platform/server_bag.h"
#include "platform/url_request.h"
#include "platform/value.h"
#include "services/mapsnapshot/snapshot_service_protocol.h"

namespace svx::boottest {
namespace {

using platform::Value;
using platform::qlm::Connection;
using platform::qlm::Message;

constexpr double kTimeout = 30;
constexpr int kServed = 0;
constexpr int kFailed = 1;
constexpr int kRefused = 2;

int say(int status, const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    return status;
}

// Sends `message` to the service `name` and waits at most `seconds` for its reply.
std::optional<platform::Result<Message>> ask(const std::string& name, Message message,
                                             double seconds = kTimeout) {
    auto queue = platform::Queue::createSerial("BootClient");
    auto made = Connection::connect(name, *queue);
    if (!made)
        return platform::Result<Message>(made.error());
    std::shared_ptr<Connection> connection = *made;
    auto replied = std::make_shared<std::promise<platform::Result<Message>>>();
    auto reply = replied->get_future();
    queue->sync([&] {
        connection->setEventHandler([](const platform::qlm::Event&) {});
        connection->resume();
        connection->sendWithReply(std::move(message), *queue, [replied](platform::Result<Message> m) {
            replied->set_value(std::move(m));
        });
    });
    std::optional<platform::Result<Message>> answer;
    if (reply.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready)
        answer = reply.get();
    queue->sync([&] { connection->cancel(); });
    return answer;
}

// The map snapshot service renders a snapshot of the size asked.
int snapshot(const std::vector<std::string>&) {
    auto message = platform::qlm::encodeInvocation(
        mapsnapshot::NqkSnapshotServiceProtocol(), mapsnapshot::kRequestSnapshotSelector,
        {Value(Value::Dict{{"size", Value(Value::Dict{{"width", Value(64)}, {"height", Value(48)}})},
                           {"scale", Value(2)}}),
         Value()});
    if (!message)
        return say(kFailed, "cannot encode: " + message.error().localizedDescription());
    const auto reply = ask(mapsnapshot::kSnapshotServiceName, std::move(*message));
    if (!reply)
        return say(kFailed, "no reply in time");
    if (!*reply)
        return say(kRefused, "refused: " + reply->error().localizedDescription());
    const Value& rendered = (**reply)[mapsnapshot::kSnapshotReplySnapshotKey];
    if (rendered.isNull())
        return say(kFailed, "no snapshot: " + (**reply)[mapsnapshot::kSnapshotReplyErrorKey].description());
    return say(kServed, "snapshot " + rendered["image"].description());
}

// The remote URL agent loads a page of a loopback server of this client's and returns it.
int load(const std::vector<std::string>&) {
    constexpr const char* kBody = "hello from the boot test's loopback server";
    httplib::Server server;
    server.Get("/hello", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(kBody, "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const auto request = platform::ZqwEncodeCodableObject(
        platform::YrxURLRequest{.url = "http://127.0.0.1:" + std::to_string(port) + "/hello"});
    const auto reply = ask(platform::kSVXRemoteURLConnectionDaemonAuthGrantPortName,
                           Message(Value::Dict{{agents::kSVXRemoteURLRequestKey, Value(*request)}}));
    server.stop();
    serving.join();
    if (!reply)
        return say(kFailed, "no reply in time");
    if (!*reply)
        return say(kRefused, "refused: " + reply->error().localizedDescription());
    const Value& status = (**reply)[agents::kSVXRemoteURLStatusCodeKey];
    if (status != Value(200) || (**reply)[agents::kSVXRemoteURLResultDataKey].size() != std::strlen(kBody))
        return say(kFailed, "loaded " + status.description() + ": " + (**reply).description());
    return say(kServed, "loaded 200");
}

// The media analysis daemon stores a client's analysis of an asset and replies once.
int storeAnalysis(const std::vector<std::string>& arguments) {
    const Value::Dict record{{platform::ZentaraVersionKey, Value(platform::ZentaraVersion)},
                             {platform::ZentaraDateModifiedKey, Value(platform::Date{1})},
                             {platform::ZentaraAnalysisTypesKey, Value(4)},
                             {platform::ZentaraResultsKey, Value(Value::Dict{{"QualityResults", Value(9)}})}};
    const auto reply =
        ask(media_analysis::kPxqZentaraServiceName,
            Message(Value::Dict{
                {media_analysis::kPxqSelectorKey, Value(media_analysis::kPxqStoreAnalysisSelector)},
                {media_analysis::kPxqAnalysisKey, Value(record)},
                {media_analysis::kPxqAssetKey, Value(arguments.empty() ? "p1" : arguments[0])}}));
    if (!reply)
        return say(kFailed, "no reply in time");
    if (!*reply)
        return say(kRefused, "refused: " + reply->error().localizedDescription());
    return say(kServed, "stored");
}

// The credentials agent admits a request of an entitled client: with no account yet it waits for
// one and does not answer, where a refused client's connection is cancelled at once.
int credentials(const std::vector<std::string>&) {
    const auto reply =
        ask(platform::kSVXRemoteCredentialDaemonAuthGrantPortName,
            Message(Value::Dict{
                {"command", Value(5)}, {"username", Value("boot-user")}, {"service", Value("s")}}),
            3);
    if (!reply)
        return say(kServed, "admitted, waiting for an account");
    if (!*reply)
        return say(kRefused, "refused: " + reply->error().localizedDescription());
    return say(kServed, "answered: " + (**reply).description());
}

// The identity server stand-in of the booted device: on a fixed loopback port of the container's
// network, so that the bag naming it can be written before it runs.
constexpr int kIdentityServerPort = 8470;
constexpr const char* kLogin = "boot@example.com";
constexpr int kRegistrationServerPort = 8471;
constexpr const char* kMessagingService = "com.orvale.tesmor";

// Writes the server bag naming the identity server stand-in, as whoever provisions the device does
// (root's, readable by every program that reads it).
int writeBag(const std::vector<std::string>&) {
    const auto bytes = platform::plist::encodeXML(
        testing::DeviceIdentityServer(kLogin, kMessagingService, kIdentityServerPort).bag());
    const auto path = platform::Roots::devicePath(platform::kServerBagDevicePath);
    if (!bytes || !path)
        return say(kFailed, "no bag");
    // Directories the bag needs belong to whoever owns the nearest one that is there.
    namespace fs = std::filesystem;
    std::vector<fs::path> missing;
    fs::path existing = path->parent_path();
    for (; !fs::exists(existing); existing = existing.parent_path())
        missing.push_back(existing);
    struct stat st {};
    if (::stat(existing.c_str(), &st) != 0)
        return say(kFailed, "cannot examine " + existing.string());
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), st.st_mode & 07777) != 0 || ::chown(it->c_str(), st.st_uid, st.st_gid) != 0)
            return say(kFailed, "cannot make " + it->string());
    if (!platform::files::writeAtomically(*path, Value::Data(bytes->begin(), bytes->end()), 0644))
        return say(kFailed, "cannot write " + path->string());
    return say(kServed, "bag written to " + path->string());
}

// The daemon's grant service grants its client the messaging service its entry names.
int grant(const std::vector<std::string>&) {
    testing::GrantedClient granted;
    granted.listenerID = "boot-client-grant";
    granted.services = {Value(kMessagingService)};
    if (!granted.requestGrant(kTimeout))
        return say(kRefused, "no grant");
    const Value info = granted.info;
    granted.queue->sync([&] { granted.client.reset(); });
    const Value::Dict* services = info["serviceInfo"].asDict();
    if (!services || !services->contains(kMessagingService))
        return say(kRefused, "granted nothing: " + info.description());
    return say(kServed, "granted " + info["serviceInfo"].description());
}

// A client of the daemon's grant service sets an account up, which registers with the identity
// server stand-in through the provisioned broker's token, and sends a message from it to a peer the
// server names: the daemon encrypts it to the peer's key and the broker takes it.
int message(const std::vector<std::string>&) {
    testing::DeviceIdentityServer identity(kLogin, kMessagingService, kIdentityServerPort);
    if (!identity.server.bound())
        return say(kFailed, "the identity server cannot listen");
    testing::GrantedClient granted;
    granted.listenerID = "boot-client";
    granted.services = {Value(kMessagingService)};
    if (!granted.requestGrant(kTimeout))
        return say(kRefused, "no grant");
    constexpr const char* kSetupSelector =
        "setupAccountWithLoginID:serviceName:accountType:accountConfig:authToken:password:transactionID:";
    bool called = false;
    granted.queue->sync([&] {
        called = granted.client
                     ->call(kSetupSelector,
                            {Value(kLogin), Value(kMessagingService), Value(1), Value(Value::Dict{}),
                             Value("boot-auth-token"), Value("boot-password"), Value("BOOT-1")})
                     .ok();
    });
    const auto setUp = called ? granted.waitForCallback(
                                    "setupCompleteForAccount:transactionID:setupError:", std::nullopt, 60)
                              : std::nullopt;
    if (!setUp)
        return say(kFailed, "the account was not set up in time");
    if (!setUp->at(2).isNull())
        return say(kFailed, "the set-up failed: " + setUp->at(2).description());
    const std::string* accountID = setUp->at(0).asString();
    const auto registrations = identity.server.seenAt("/register");
    if (!accountID || registrations.empty())
        return say(kFailed, "registered nothing");
    // The device's own identity as the server registered it: its push token and message key.
    const std::string token64 = registrations.back().header(platform::VroMessageWire::kPushTokenHeader);
    const std::string& body = registrations.back().body;
    const auto decoded = platform::plist::decode(Value::Data(body.begin(), body.end()));
    std::optional<Value::Data> key;
    if (decoded)
        for (const Value& service : *(*decoded)["services"].asArray())
            for (const Value& user : *service["users"].asArray())
                if (const Value::Data* found =
                        user["client-data"][platform::SVXIdentityClientInfoName].asData())
                    key = *found;
    const auto token = platform::VroDataFromBase64String(token64);
    if (!key || !token)
        return say(kFailed, "the registration named no key or token");
    std::printf("registered %s with the device's push token\n", kLogin);
    // The peer is another device of the server's, on a token of its own; it holds the key this
    // device registered (the daemon sends nothing to its own device).
    const std::string peer = "mailto:peer@example.com";
    identity.server.replyMapForPath(
        "/query", platform::IdentityServer::queryAnswer(
                      {{peer, Value::Array{platform::IdentityServer::queryIdentity(
                                  Value::Data(32, 0x42), Value::Data{0x5E, 0x55},
                                  {{platform::SVXIdentityClientInfoName, Value(*key)}})}}}));
    const Value services(Value::Array{Value(kMessagingService)});
    constexpr const char* kMarker = "boot-test-message-body";
    granted.queue->sync([&] {
        called = granted.client
                     ->call("setListenerServices:commands:capabilities:",
                            {services, Value(Value::Array{Value(std::int64_t{227})}),
                             Value(std::int64_t{kSVXListenerCapConsumesLaunchOnDemandIncomingMessages})})
                     .ok() &&
                 granted.client->call("registerForNotificationsOnServices:", {services}).ok() &&
                 granted.client
                     ->call("sendMessageWithSendParameters:",
                            {Value(Value::Dict{{"accountUUID", Value(*accountID)},
                                               {"fromID", Value(identity.uri)},
                                               {"destinations", Value(Value::Array{Value(peer)})},
                                               {"priority", Value(300)},
                                               {"identifier", Value(platform::stringGUID())},
                                               {"message", Value(Value::Dict{{"body", Value(kMarker)}})}})})
                     .ok();
    });
    if (!called)
        return say(kFailed, "cannot send");
    constexpr const char* kUpdateSelector =
        "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:context:";
    std::optional<std::int64_t> code;
    granted.waitForEvents(
        [&] {
            granted.queue->sync([&] {
                for (const auto& callback : granted.client->callbacks())
                    if (callback.selector == kUpdateSelector &&
                        callback.arguments.at(5).asBool().value_or(false))
                        code = callback.arguments.at(3).asInt();
            });
            return code.has_value();
        },
        60);
    granted.queue->sync([&] { granted.client.reset(); });
    if (!code)
        return say(kFailed, "no report of the send in time");
    if (*code != 0)
        return say(kFailed, "the send was reported with " + std::to_string(*code));
    return say(kServed, "sent, reported with 0");
}

// The certificate collector's registration server, on a fixed loopback port of the container's
// network: it accepts every registration with a receipt, until the client is killed.
int registrationServer(const std::vector<std::string>&) {
    httplib::Server server;
    server.Post("/ingest/register", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("x-svc-token", "boot-svc-token-5c2e");
        response.set_content(R"({"suinfo":"AQIDBA=="})", "application/json");
    });
    if (!server.bind_to_port("127.0.0.1", kRegistrationServerPort))
        return say(kFailed, "the registration server cannot listen");
    std::fprintf(stderr, "registration server listening\n");
    server.listen_after_bind();
    return kServed;
}

const std::map<std::string, std::function<int(const std::vector<std::string>&)>>& commands() {
    static const std::map<std::string, std::function<int(const std::vector<std::string>&)>> table{
        {"snapshot", snapshot},
        {"load", load},
        {"store-analysis", storeAnalysis},
        {"credentials", credentials},
        {"write-bag", writeBag},
        {"message", message},
        {"grant", grant},
        {"registration-server", registrationServer},
    };
    return table;
}

}  // namespace
}  // namespace svx::boottest

int main(int argc, char** argv) {
    // The installed roots, as the installed programs have them.
    ::setenv("SORVEX_ROOT", SVX_STATE_DIR, 0);
    ::setenv("SORVEX_RUNTIME_DIR", SVX_INSTALLED_RUNTIME_DIR, 0);
    const auto& commands = svx::boottest::commands();
    if (argc < 2 || !commands.contains(argv[1])) {
        std::fprintf(stderr, "usage: boot_client <command> [arguments]\n");
        return 1;
    }
    return commands.at(argv[1])(std::vector<std::string>(argv + 2, argv + argc));
}
