// Two built daemons, a watch and a phone, each in a network namespace of its own, paired and joined
// by a veth cable that serves as their Wi-Fi, as the two-device scenarios set them up (the
// Bluetooth stand-in pipe is cut once their link has come up, so that everything crosses the cable). Measured
// beside a plain TCP socket between the same two namespaces:
//   - 1 KiB data messages from a client of the watch to a client of the phone (client -> daemon ->
//     link -> daemon -> client): sent back to back, the time per message; one at a time, the
//     median and the 99th percentile of the time from the send to the arrival;
//   - a 50 MB file a client of the watch sends as a resource transfer, from the send to the
//     phone's client hearing of the whole file, beside the file's bytes written through the socket
//     into a file on the other side.
// It needs root (namespaces, the cable); without root every row says "skipped".
// SVX_BENCH_MESSAGES sets the messages of a back-to-back round (500), SVX_BENCH_FILE_MB the file's
// size (50); SVX_BENCH_LOG names a file for both daemons' output.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>

#include "comparison.h"
#include "local_service_client.h"
#include "namespaced_daemons.h"
#include "platform/message_constants.h"
#include "platform/value.h"
#include "two_devices.h"

namespace {

namespace fs = std::filesystem;
using svx::platform::Value;
using svx::testing::NamespacedDaemons;
using svx::testing::ServiceClient;
using svx::testing::TwoDevices;

constexpr auto kWatch = TwoDevices::kWatch;
constexpr auto kPhone = TwoDevices::kPhone;
constexpr std::uint16_t kReferencePort = 47'811;
constexpr std::size_t kMessageBytes = 1024;
constexpr int kLatencySamples = 200;
constexpr double kTimeout = 120;
constexpr const char* kDataSelector = "dataReceived:withGUID:forTopic:toIdentifier:fromID:context:";
constexpr const char* kMessageSelector =
    "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:";
constexpr const char* kNowConnected = "_connectivityChangedForDefaultDevice: NO -> YES";

int fromEnvironment(const char* name, int fallback) {
    const char* value = std::getenv(name);
    const int number = value ? std::atoi(value) : 0;
    return number > 0 ? number : fallback;
}

// Runs `make` on a thread that entered the named network namespace: a socket it makes lives there.
int inNamespace(const std::string& name, const std::function<int()>& make) {
    int made = -1;
    std::thread([&] {
        const int ns = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0)
            made = make();
        if (ns >= 0)
            ::close(ns);
    }).join();
    return made;
}

sockaddr_in referenceAddress() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kReferencePort);
    ::inet_pton(AF_INET, TwoDevices::kAddresses[kPhone], &address.sin_addr);
    return address;
}

bool sendAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        p += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool receiveAll(int fd, char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
}

// The two devices of the two-device scenarios, on the cable alone, a client of the local service on
// each and the reference's connected TCP socket between their namespaces.
class Bench {
  public:
    // Empty, or why the devices did not come up.
    std::string setUp() {
        if (std::string why = TwoDevices::skipReason(); !why.empty())
            return why;
        m_devices = std::make_unique<TwoDevices>();
        if (std::string failed = m_devices->startPaired(); !failed.empty())
            return failed;
        if (std::string failed = m_devices->waitForWiFi(); !failed.empty())
            return failed;
        const std::vector<std::int64_t> commands{242, 227};
        const std::uint32_t capabilities = svx::kSVXListenerCapConsumesLaunchOnDemandIncomingData |
                                           svx::kSVXListenerCapConsumesLaunchOnDemandIncomingMessages |
                                           svx::kSVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates;
        if (!m_receiver.connect(m_devices->root(kPhone), commands, capabilities) ||
            !m_sender.connect(m_devices->root(kWatch), commands, capabilities))
            return "no clients";
        // A first message over the pipe, as the scenarios send theirs before they cut it.
        sendData();
        if (!waitForData(m_arrived + 1))
            return "no message over the pipe";
        std::size_t connections[2];
        for (auto side : {kWatch, kPhone})
            connections[side] = svx::testing::occurrences(daemons().daemon(side).output(), kNowConnected);
        if (!daemons().relay().cut(kTimeout))
            return "the pipe was not cut";
        for (auto side : {kWatch, kPhone})
            if (!daemons().waitForOutput(side, "current link: InfraWiFi") ||
                !daemons().waitForOutput(side, kNowConnected, kTimeout, connections[side] + 1))
                return "the link did not come up over the cable";
        return connectReference();
    }

    ~Bench() {
        for (int fd : {m_referenceIn, m_referenceOut})
            if (fd >= 0)
                ::close(fd);
        if (m_devices) {
            // Where the time goes shows in the daemons' log timestamps.
            if (const char* log = std::getenv("SVX_BENCH_LOG"); log && *log)
                std::ofstream(log) << daemons().output();
            m_receiver.disconnect();
            m_sender.disconnect();
            (void)m_devices->stop();
        }
    }

    // Back to back: the seconds per message from the first send to the last arrival.
    std::optional<double> messagesBackToBack() {
        const int count = fromEnvironment("SVX_BENCH_MESSAGES", 500);
        const std::size_t wanted = m_arrived + static_cast<std::size_t>(count);
        const double start = svxbench::now();
        for (int i = 0; i < count; ++i)
            sendData();
        if (!waitForData(wanted))
            return std::nullopt;
        return (svxbench::now() - start) / count;
    }

    // One at a time: the seconds from each send to its arrival.
    std::optional<std::vector<double>> messageLatencies() {
        std::vector<double> samples;
        for (int i = 0; i < kLatencySamples; ++i) {
            const double start = svxbench::now();
            sendData();
            if (!waitForData(m_arrived + 1))
                return std::nullopt;
            samples.push_back(svxbench::now() - start);
        }
        return samples;
    }

    std::optional<double> referenceBackToBack() {
        const int count = fromEnvironment("SVX_BENCH_MESSAGES", 500);
        std::vector<char> message(kMessageBytes, 'm');
        std::vector<char> all(message.size() * static_cast<std::size_t>(count));
        const double start = svxbench::now();
        std::thread reader([&] { (void)receiveAll(m_referenceIn, all.data(), all.size()); });
        bool ok = true;
        for (int i = 0; i < count && ok; ++i)
            ok = sendAll(m_referenceOut, message.data(), message.size());
        reader.join();
        return ok ? std::optional((svxbench::now() - start) / count) : std::nullopt;
    }

    std::optional<std::vector<double>> referenceLatencies() {
        std::vector<char> message(kMessageBytes, 'm');
        std::vector<char> got(kMessageBytes);
        std::vector<double> samples;
        for (int i = 0; i < kLatencySamples; ++i) {
            const double start = svxbench::now();
            if (!sendAll(m_referenceOut, message.data(), message.size()) ||
                !receiveAll(m_referenceIn, got.data(), got.size()))
                return std::nullopt;
            samples.push_back(svxbench::now() - start);
        }
        return samples;
    }

    // The file from the send to the phone's client hearing of it whole.
    std::optional<double> fileTransfer() {
        const fs::path file =
            m_devices->root(kWatch) / "outgoing" / ("BENCH-FILE-" + std::to_string(++m_sends));
        fs::create_directories(file.parent_path());
        fs::copy_file(source(), file);
        const std::string identifier = "BENCH-FILE-" + std::to_string(m_sends);
        const double start = svxbench::now();
        m_sender.call(
            "sendMessageWithSendParameters:",
            {Value(Value::Dict{
                {"accountUUID", Value(m_sender.accountID)},
                {"destinations", Value(Value::Array{Value("SVXDefaultPairedDevice")})},
                {"priority", Value(200)},
                {"identifier", Value(identifier)},
                {"message",
                 Value(Value::Dict{{svx::platform::SVXMessageResourceTransferURLKey, Value(file.string())},
                                   {svx::platform::SVXMessageResourceTransferMetadataKey,
                                    Value(Value::Dict{{"name", Value(identifier)}})}})}})});
        std::optional<std::string> arrived;
        Value context;
        const bool ok = m_receiver.granted.waitUntil(
            [&](const svx::daemontest::TestClient& client) {
                while (!arrived && m_scanned < client.callbacks().size()) {
                    const auto& callback = client.callbacks()[m_scanned++];
                    if (const std::string* url =
                            callback.selector == kMessageSelector && callback.arguments.size() == 7
                                ? callback.arguments[2][svx::platform::SVXMessageResourceTransferURLKey]
                                      .asString()
                                : nullptr) {
                        arrived = *url;
                        context = callback.arguments[6];
                    }
                }
                return arrived.has_value();
            },
            kTimeout);
        const double elapsed = svxbench::now() - start;
        if (!ok)
            giveUp("file " + identifier);
        // Taken, as a client does: the sender's daemon lets its copy of the file go.
        if (arrived)
            m_receiver.call(
                "acknowledgeMessageWithStorageGUID:realGUID:forAccountWithUniqueID:broadcastTime:"
                "messageSize:priority:broadcastID:",
                {context["SVXMessageContextStorageGuid"],
                 context["SVXMessageContextOutgoingResponseIdentifier"], Value(m_receiver.accountID),
                 context["SVXMessageContextBroadcastTime"], Value(0), Value(200),
                 context["SVXMessageContextBroadcastID"]});
        std::error_code ignored;
        if (arrived && fs::file_size(*arrived, ignored) != fs::file_size(source())) {
            std::fprintf(stderr, "the file arrived as %s with %ju bytes\n", arrived->c_str(),
                         static_cast<std::uintmax_t>(fs::file_size(*arrived, ignored)));
            return std::nullopt;
        }
        if (arrived)
            fs::remove(*arrived, ignored);
        fs::remove(file, ignored);
        return ok ? std::optional(elapsed) : std::nullopt;
    }

    // The file read and written through the socket into a file beside the phone's own.
    std::optional<double> referenceFileTransfer() {
        const fs::path target = m_devices->root(kPhone) / "reference-file";
        const std::uintmax_t size = fs::file_size(source());
        const double start = svxbench::now();
        bool received = false;
        std::thread reader([&] {
            std::vector<char> buffer(64 * 1024);
            const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            std::uintmax_t left = size;
            while (out >= 0 && left > 0) {
                const ssize_t got =
                    ::recv(m_referenceIn, buffer.data(), std::min<std::uintmax_t>(left, buffer.size()), 0);
                if (got <= 0 || ::write(out, buffer.data(), static_cast<std::size_t>(got)) != got)
                    break;
                left -= static_cast<std::uintmax_t>(got);
            }
            received = left == 0 && out >= 0 && ::close(out) == 0;
        });
        const int in = ::open(source().c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<char> buffer(64 * 1024);
        bool ok = in >= 0;
        for (ssize_t got; ok && (got = ::read(in, buffer.data(), buffer.size())) > 0;)
            ok = sendAll(m_referenceOut, buffer.data(), static_cast<std::size_t>(got));
        if (in >= 0)
            ::close(in);
        reader.join();
        const double elapsed = svxbench::now() - start;
        std::error_code ignored;
        fs::remove(target, ignored);
        return ok && received ? std::optional(elapsed) : std::nullopt;
    }

  private:
    // A round that waited in vain says for what, with both daemons' last lines.
    void giveUp(const std::string& what) {
        std::fprintf(stderr, "two devices: %s did not arrive within %.0f s\n%s", what.c_str(), kTimeout,
                     m_devices->logTail(60).c_str());
    }

    void sendData() {
        static const Value::Data payload(kMessageBytes, 'm');
        svx::testing::sendToPairedDevice(m_sender, "BENCH-" + std::to_string(++m_sends), payload);
    }

    // Waits until `wanted` data messages arrived at the phone's client in all, which acknowledges
    // each as it comes, as a client that has taken it does.
    bool waitForData(std::size_t wanted) {
        while (m_arrived < wanted) {
            std::vector<std::vector<Value>> arrivals;
            if (!m_receiver.granted.waitUntil(
                    [&](const svx::daemontest::TestClient& client) {
                        for (; m_scanned < client.callbacks().size(); ++m_scanned)
                            if (client.callbacks()[m_scanned].selector == kDataSelector)
                                arrivals.push_back(client.callbacks()[m_scanned].arguments);
                        return !arrivals.empty();
                    },
                    kTimeout)) {
                giveUp("data message " + std::to_string(m_arrived + 1) + " (BENCH-" +
                       std::to_string(m_sends) + " the last sent)");
                return false;
            }
            m_arrived += arrivals.size();
            for (const auto& arrived : arrivals)
                svx::testing::acknowledgeData(m_receiver, arrived);
        }
        return true;
    }

    // The file both sides send, made once.
    const fs::path& source() {
        if (m_source.empty()) {
            m_source = m_devices->root(kWatch).parent_path() / "bench-file";
            std::string content(static_cast<std::size_t>(fromEnvironment("SVX_BENCH_FILE_MB", 50)) << 20,
                                '\0');
            std::mt19937 random(58);
            std::generate(content.begin(), content.end(), [&] { return static_cast<char>(random()); });
            std::ofstream(m_source, std::ios::binary) << content;
        }
        return m_source;
    }

    // A listener in the phone's namespace, a connection to it from the watch's.
    std::string connectReference() {
        const int listener = inNamespace(m_devices->namespaceName(kPhone), [] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            const sockaddr_in address = referenceAddress();
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(fd, 1) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        });
        m_referenceOut = inNamespace(m_devices->namespaceName(kWatch), [] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in address = referenceAddress();
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        });
        if (listener >= 0 && m_referenceOut >= 0)
            m_referenceIn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (listener >= 0)
            ::close(listener);
        // Small messages go out as they are written, as the daemons' own do.
        const int on = 1;
        for (int fd : {m_referenceIn, m_referenceOut})
            if (fd >= 0)
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return m_referenceIn >= 0 ? "" : "no reference socket";
    }

    NamespacedDaemons& daemons() { return m_devices->daemons(); }

    std::unique_ptr<TwoDevices> m_devices;
    ServiceClient m_receiver;
    ServiceClient m_sender;
    int m_referenceIn = -1;
    int m_referenceOut = -1;
    int m_sends = 0;
    std::size_t m_scanned = 0;  // the receiver's callbacks looked at so far
    std::size_t m_arrived = 0;  // the data messages among them
    fs::path m_source;
};

svxbench::Round latency(std::function<std::optional<std::vector<double>>()> samples, double fraction) {
    return [samples = std::move(samples), fraction]() -> std::optional<double> {
        const auto taken = samples();
        return taken ? std::optional(percentile(*taken, fraction)) : std::nullopt;
    };
}

}  // namespace

int main() {
    Bench devices;
    const std::string failed = devices.setUp();
    if (!failed.empty())
        std::fprintf(stderr, "two devices: %s\n", failed.c_str());
    const auto whenUp = [&](svxbench::Round round) -> svxbench::Round {
        if (!failed.empty())
            return [] { return std::optional<double>(); };
        return round;
    };
    const std::string socket = "TCP socket between the namespaces";
    svxbench::run({"1 KiB messages between two devices, back to back (per message)", socket,
                   whenUp([&] { return devices.messagesBackToBack(); }),
                   whenUp([&] { return devices.referenceBackToBack(); })});
    svxbench::run({"1 KiB message between two devices, median latency", socket,
                   whenUp(latency([&] { return devices.messageLatencies(); }, 0.5)),
                   whenUp(latency([&] { return devices.referenceLatencies(); }, 0.5))});
    svxbench::run({"1 KiB message between two devices, 99th percentile latency", socket,
                   whenUp(latency([&] { return devices.messageLatencies(); }, 0.99)),
                   whenUp(latency([&] { return devices.referenceLatencies(); }, 0.99))});
    const std::string file =
        "file of " + std::to_string(fromEnvironment("SVX_BENCH_FILE_MB", 50)) + " MB between two devices";
    svxbench::run({file, socket, whenUp([&] { return devices.fileTransfer(); }),
                   whenUp([&] { return devices.referenceFileTransfer(); })});
}
