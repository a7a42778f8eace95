// The link manager's text report for internal installs: the links' traffic, the local-delivery
// queues and the per-service traffic, written into a FIFO while a diagnostic reader holds it open
// (every 5 s) and into the log at most every 30 s. Without a reader a call costs one failed open.
//
// The report is built on the transport thread and finished on the main queue. The main queue
// writes through a duplicate of the descriptor made for it, so the transport thread may close
// its own (the reader left) without the main queue ever writing to a closed or reused one.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include "daemon/core/byte_count_format.h"
#include "daemon/core/monotonic_time.h"
#include "daemon/links/link_manager.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "platform/clock.h"
#include "platform/device_properties.h"
#include "platform/file_util.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/qlm_unique_fd.h"
#include "platform/queue.h"
#include "platform/transfer_services.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "LinkManager";
constexpr const char* kReportCategory = "LinkReport";
constexpr const char* kSeparator = "=======================================================\n";

using ULL = unsigned long long;
using LL = long long;

// Tabs that line a name up with the table's columns: none for a name of 48 or more characters.
std::string tabsAfter(const std::string& name) {
    // Signed arithmetic matters here: 7 characters give 48 / 8 = 6 tabs, while 70 give -15 / 8 =
    // -1, which an unsigned count would turn into an enormous string.
    const long count = (56 - static_cast<long>(name.size()) - 1) / 8;
    return count > 0 ? std::string(static_cast<std::size_t>(count), '\t') : std::string();
}

// Bytes over seconds as bits per second, rounded half up.
std::uint64_t bitRate(std::uint64_t bytes, double elapsed) {
    // Written as a negation so that NaN also ends here, along with zero and negative times.
    if (!(elapsed > 0))
        return 0;
    // 1000 bytes in 3 s are 2666.67 bit/s; with the half added, the cast below cuts 2667.17 to
    // 2667.
    const double rate = static_cast<double>(bytes) * 8.0 / elapsed + 0.5;
    // Casting a double that is too large for the integer type is undefined, so the rate is capped
    // before the cast.
    return rate >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(rate);
}

// A missing key and a value that is no unsigned number both read as 0, so an incomplete entry
// still gets its row.
std::uint64_t number(const platform::Value::Dict& entry, const char* key) {
    auto it = entry.find(key);
    return it == entry.end() ? 0 : it->second.asUInt().value_or(0);
}

// One delivery queue's table: per topic the seconds since its last delivery (when known), the
// pending and the processed messages; then the totals.
std::string queueTable(const std::optional<platform::Value::Dict>& statistics, double now) {
    std::string text;
    std::uint64_t count = 0, bytes = 0, delivered = 0, deliveredBytes = 0;
    std::size_t topics = 0;
    for (const auto& [topic, value] : statistics.value_or(platform::Value::Dict{})) {
        const platform::Value::Dict* entry = value.asDict();
        // Entries that are not dictionaries are skipped before the topic count; a table holding
        // nothing else therefore prints "None", not an empty total.
        if (!entry)
            continue;
        ++topics;
        double last = 0;
        if (auto it = entry->find("localDeliveryQueueStatsLastDeliveredTime"); it != entry->end())
            last = it->second.asReal().value_or(0);
        // Zero means "unknown" on either side. The caller passes 0 as now to leave the ages out;
        // otherwise 4.6 s are shown as 5. Both branches fill eight columns before the topic, which
        // keeps the table aligned.
        if (now != 0 && last != 0)
            text += platform::format("%7d %s\t", static_cast<int>((now - last) + 0.5), topic);
        else
            text += platform::format("        %s\t", topic);
        const std::uint64_t c = number(*entry, "localDeliveryQueueStatMessageCount");
        const std::uint64_t b = number(*entry, "localDeliveryQueueStatBytes");
        const std::uint64_t d = number(*entry, "localDeliveryQueueStatDeliveredMessageCount");
        const std::uint64_t db = number(*entry, "localDeliveryQueueStatDeliveredBytes");
        text += tabsAfter(topic);
        text += platform::format("%3llu msgs %sB pending, %5llu msgs %sB processed\n", ULL(c),
                                 SVXFormatByteCount(b), ULL(d), SVXFormatByteCount(db));
        count += c;
        bytes += b;
        delivered += d;
        deliveredBytes += db;
    }
    if (topics == 0)
        return "\tNone\n";
    text += platform::format("\n\tTotal\t\t\t\t\t\t\t%3llu msgs %sB pending, %5llu msgs %sB processed\n",
                             ULL(count), SVXFormatByteCount(bytes), ULL(delivered),
                             SVXFormatByteCount(deliveredBytes));
    return text;
}

std::string incomingTable(const std::optional<platform::Value::Dict>& queued) {
    std::string text;
    std::uint64_t total = 0;
    std::size_t topics = 0;
    for (const auto& [topic, value] : queued.value_or(platform::Value::Dict{})) {
        // Unlike in queueTable, a value of the wrong type does not drop the topic: it is listed
        // with 0 messages.
        const std::uint64_t count = value.asUInt().value_or(0);
        ++topics;
        total += count;
        text += platform::format("\t%s\t", topic) + tabsAfter(topic) +
                platform::format("%3llu msgs\n", ULL(count));
    }
    if (topics == 0)
        return "\tNone\n";
    return text + platform::format("\n\tTotal\t\t\t\t\t\t\t%3llu msgs\n", ULL(total));
}

// "2026-12-28 01:02:03.000004 UTC  LocalDelivery Connected"
std::string reportHeader(bool present) {
    const double unix = platform::Clock::now().unixTime();
    // Rounding down rather than towards zero keeps the fraction non-negative even before 1970:
    // -0.25 becomes second -1 and 750000 microseconds.
    const double whole = std::floor(unix);
    const auto seconds = static_cast<std::time_t>(whole);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // Cutting off instead of rounding keeps the value at 999999 or less, so it fits the six digits
    // of the format.
    const int micros = static_cast<int>((unix - whole) * 1e6);
    return platform::format("%d-%02d-%02d %02d:%02d:%02d.%06d %s  LocalDelivery %s\n", local.tm_year + 1900,
                            local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                            micros, local.tm_zone ? local.tm_zone : "",
                            present ? "Connected" : "Disconnected");
}

// False when the reader went away (or the FIFO is full). A write to a FIFO without reader raises
// SIGPIPE: it is held back for this thread and taken, so it neither ends the process nor reaches
// another handler.
bool writeAll(int fd, const std::string& text) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    // The signal has to be blocked before the first write. It then stays pending on this thread,
    // where it can be taken back below.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigset_t pending;
    sigpending(&pending);
    // Notes a SIGPIPE that was pending before the first write. That one is not this function's, so
    // it must not be consumed further down.
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    std::size_t done = 0;
    bool written = true;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A full FIFO ends here too, because the descriptor is non-blocking: the rest of the text
        // is given up instead of being waited for, and what was already written stays in the FIFO.
        if (n <= 0) {
            written = false;
            if (n < 0 && errno == EPIPE && !alreadyPending) {
                const timespec zero{};
                // The zero timeout makes this a poll: it takes the pending signal or returns at
                // once, and repeats only when another signal interrupted it.
                while (sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Must come after the pending signal was taken; restoring the mask earlier could deliver it.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

// With O_NONBLOCK, opening a FIFO that has no reader fails at once with ENXIO instead of blocking
// the transport thread until one comes. The flag also keeps later writes from blocking.
int openForWriting(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}
}  // namespace

// Makes the FIFO, named after the process id, and tries a first open. Each early return before
// m_reporterFile is set leaves reporting off, since generateLinkReport gives up on an empty path.
void SVXLinkManager::startReporter() {
    m_reporterFd = -1;
    if (!m_isInternalInstall)
        return;
    const std::filesystem::path directory = platform::YrxTemporaryDirectory();
    if (directory.empty() || !platform::files::makeDirectory(directory, 0700, 0700)) {
        SVX_LOG_DEFAULT(kLogCategory, "_startReporter cannot locate temporary directory");
        return;
    }
    DIR* listing = ::opendir(directory.c_str());
    if (!listing) {
        SVX_LOG_DEFAULT(kLogCategory, "_startReporter cannot open %s", directory.string());
        return;
    }
    const std::string prefix = kSVXLinkReportFifoPrefix;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        // The match is by prefix alone, so a leftover that carries this very process id goes as
        // well. That matters because mkfifo fails on a path that exists.
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string old = (directory / name).string();
        SVX_LOG_DEFAULT(kLogCategory, "removing old fifo file %s", old);
        ::unlink(old.c_str());
    }
    ::closedir(listing);
    const std::string path = (directory / (prefix + std::to_string(::getpid()))).string();
    if (path.size() >= 1025 || ::mkfifo(path.c_str(), 0644) != 0)
        return;
    // The permission is exact, whatever the process's file-creation mask.
    ::chmod(path.c_str(), 0644);
    // Stored before the open is tried: having no reader yet is the usual case, and
    // generateLinkReport needs the path to try again later.
    m_reporterFile = path;
    m_reporterFd = openForWriting(path);
    if (m_reporterFd < 0) {
        if (errno != ENXIO)
            SVX_LOG_DEFAULT(kLogCategory, "cannot open reporting FIFO file %s, errno=%d", path, errno);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "opened FIFO file %s for writing", path);
}

// Can be called repeatedly, as the timer and the descriptor are both reset to their empty states.
// The FIFO itself stays on disk and is removed by a later startReporter.
void SVXLinkManager::closeReporter() {
    if (m_reporterTimer) {
        m_reporterTimer->invalidate();
        m_reporterTimer.reset();
    }
    if (m_reporterFd >= 0) {
        ::close(m_reporterFd);
        m_reporterFd = -1;
    }
}

// Builds the rows from the union of the services reported now and those in the snapshot, sorted by
// name, then brings the snapshot up to date. Each call therefore starts a new period for the
// differences.
std::string SVXLinkManager::perServiceTable(const std::optional<ServiceTrafficMap>& services) {
    std::set<std::string> names;
    if (services)
        for (const auto& [name, traffic] : *services)
            names.insert(name);
    if (m_serviceSnapshot)
        for (const auto& [name, traffic] : *m_serviceSnapshot)
            names.insert(name);
    std::string text;
    for (const auto& name : names) {
        const ServiceTraffic* cur = nullptr;
        const ServiceTraffic* prev = nullptr;
        if (services)
            if (auto it = services->find(name); it != services->end())
                cur = &it->second;
        if (m_serviceSnapshot)
            if (auto it = m_serviceSnapshot->find(name); it != m_serviceSnapshot->end())
                prev = &it->second;
        // Each name came from at least one of the two maps, so prev is set whenever cur is not. A
        // service that went then compares with itself: its differences are 0 and its last totals
        // remain. A new one is compared with zeros.
        const ServiceTraffic now = cur ? *cur : *prev;
        const ServiceTraffic before = prev ? *prev : ServiceTraffic{};
        auto row = [](const char* direction, std::uint64_t packets, std::uint64_t oldPackets,
                      std::uint64_t bytes, std::uint64_t oldBytes) {
            // The unsigned difference is read as signed, so a counter that went back from 8 to 5
            // shows -3 instead of a huge number.
            const auto packetDelta = static_cast<LL>(packets - oldPackets);
            const auto byteDelta = static_cast<LL>(bytes - oldBytes);
            return platform::format("\t%s\t%5lld pkts %5lld KB  %5llu pkts %5llu KB\n", direction,
                                    packetDelta, byteDelta >> 10, ULL(packets), ULL(bytes / 1024));
        };
        text += platform::format("\t%s\t", name) + tabsAfter(name);
        text += row("Tx", now.packetsSent, before.packetsSent, now.bytesSent, before.bytesSent);
        // Eight tabs span the same width as the name column of the Tx row, which puts Rx right
        // under Tx.
        text += std::string(8, '\t');
        text +=
            row("Rx", now.packetsReceived, before.packetsReceived, now.bytesReceived, before.bytesReceived);
    }
    // Later calls merge into the snapshot rather than replace it. Replacing would drop the
    // services missing from this call, and their rows with them.
    if (!m_serviceSnapshot)
        m_serviceSnapshot = services.value_or(ServiceTrafficMap{});
    else if (services)
        for (const auto& [name, traffic] : *services)
            (*m_serviceSnapshot)[name] = traffic;
    return text;
}

// Runs on the transport thread and delivers through the FIFO and the log; the returned value is
// empty on every path. The time must come from the same clock as the controller's delivery times,
// SVXMonotonicTime.
std::optional<std::string> SVXLinkManager::generateLinkReport(double time, bool forceReport) {
    const double elapsed = time - m_previousReportTime;
    if (!forceReport && elapsed < kSVXLinkReportLogInterval)
        return std::nullopt;
    // The first call that gets this far only sets the starting point, since there is no earlier
    // period to compare with.
    if (m_previousReportTime == 0) {
        m_previousReportTime = time;
        return std::nullopt;
    }
    // A demonstration install that is not an internal one has no FIFO and no report.
    if (m_reporterFile.empty())
        return std::nullopt;
    // Each due call tries the FIFO again. Returning without a reader leaves the previous time and
    // counters alone, so the first report after a reader arrives covers the whole wait.
    if (m_reporterFd < 0) {
        m_reporterFd = openForWriting(m_reporterFile);
        if (m_reporterFd < 0) {
            if (errno != ENXIO)
                SVX_LOG_DEFAULT(kLogCategory, "cannot open reporting FIFO file %s, errno=%d", m_reporterFile,
                                errno);
            return std::nullopt;
        }
        SVX_LOG_DEFAULT(kLogCategory, "opened FIFO file %s for writing", m_reporterFile);
        if (m_reporterTimer)
            m_reporterTimer->invalidate();
        platform::Timer::Options options;
        options.leeway = 0.1;
        options.name = "SVXLinkManager report";
        // The timer fires on the main queue and hops to the transport thread, which owns the
        // counters and links. Its weak reference keeps a running timer from holding the manager
        // alive.
        m_reporterTimer = platform::Timer::create(
            platform::Queue::main(), kSVXLinkReportTimerInterval, true,
            [weak = weak_from_this()] {
                if (auto self = weak.lock())
                    self->onTransportThread([](SVXLinkManager& manager) {
                        (void)manager.generateLinkReport(SVXMonotonicTime(), true);
                    });
            },
            options);
    }
    // The separator goes out first and doubles as the check that the reader is still there. After
    // a failure the report is still built, so one that is due reaches the log without the FIFO.
    if (m_reporterFd >= 0 && !writeAll(m_reporterFd, kSeparator)) {
        ::close(m_reporterFd);
        m_reporterFd = -1;
        SVX_LOG_DEFAULT(kLogCategory, "closed FIFO file %s", m_reporterFile);
        if (m_reporterTimer) {
            m_reporterTimer->invalidate();
            m_reporterTimer.reset();
        }
    }
    const Counters& total = m_counters;
    const Counters& previous = m_previousCounters;
    const std::uint64_t bytesSent = total.bytesSent - previous.bytesSent;
    const std::uint64_t bytesReceived = total.bytesReceived - previous.bytesReceived;
    const std::uint64_t packetsSent = total.packetsSent - previous.packetsSent;
    const std::uint64_t packetsReceived = total.packetsReceived - previous.packetsReceived;
    const std::uint64_t packetsDropped = total.packetsDropped - previous.packetsDropped;

    std::string links = platform::format(
        "                            Since last report (for %.1fs)\tCumulative total\n", elapsed);
    for (const auto& [hzquuid, table] : m_hzquuidToLinks) {
        const SVXLinkPtr current = currentLinkForDevice(hzquuid);
        for (const auto& [linkKey, link] : table)
            if (auto block = link->generateLinkReport(time, link == current))
                links += *block;
    }
    links += platform::format(
        "  Combined              Tx %6llu pkts %@B %@bps     %6llu pkts %@B\n"
        "                        Rx %6llu pkts %@B %@bps     %6llu pkts %@B\n"
        "                   Dropped %6llu pkts                       %6llu pkts",
        ULL(packetsSent), SVXFormatByteCount(bytesSent),
        SVXFormatByteCountDecimal(bitRate(bytesSent, elapsed)), ULL(total.packetsSent),
        SVXFormatByteCount(total.bytesSent), ULL(packetsReceived), SVXFormatByteCount(bytesReceived),
        SVXFormatByteCountDecimal(bitRate(bytesReceived, elapsed)), ULL(total.packetsReceived),
        SVXFormatByteCount(total.bytesReceived), ULL(packetsDropped), ULL(total.packetsDropped));
    links += "\n\nStreaming Usage Statistics:\n";
    links += perServiceTable(m_collaborators.perServiceDataTransferred
                                 ? m_collaborators.perServiceDataTransferred()
                                 : std::nullopt);

    // The main queue's own descriptor: this thread may close its one before the text is written.
    std::shared_ptr<platform::qlm::UniqueFd> writer;
    // The copy shares the open file and its non-blocking mode but has its own number. If
    // duplicating fails, writer stays null and only the log can get the report.
    if (m_reporterFd >= 0) {
        const int copy = ::fcntl(m_reporterFd, F_DUPFD_CLOEXEC, 0);
        if (copy >= 0)
            writer = std::make_shared<platform::qlm::UniqueFd>(copy);
    }
    // Captured as a plain pointer, so the delivery controller has to outlive the block queued
    // below.
    SVXUTunDeliveryController* controller = &deliveryController();
    platform::Queue::main().async([controller, links = std::move(links), elapsed, writer] {
        const double now = SVXMonotonicTime();
        std::string text = reportHeader(controller->isPresent());
        text +=
            "Sync priority messages queued:\n" + queueTable(controller->syncPriorityMessageStatistics(), now);
        text += "\nDefault priority messages queued:\n" +
                queueTable(controller->defaultPriorityMessageStatistics(), now);
        text += "\nUrgent priority messages queued:\n" +
                queueTable(controller->urgentPriorityMessageStatistics(), now);
        // The 0 for the current time leaves out the age column for messages still being sent.
        text += "\nMessages being sent:\n" + queueTable(controller->sendingMessageStatistics(), 0);
        text += "\nIncoming messages not claimed yet:\n" +
                incomingTable(controller->queuedIncomingMessageDictionary());
        text += links;
        // A timer-driven report covers about 5 s and is not logged; one that covers 30 s or more
        // is.
        if (elapsed >= kSVXLinkReportLogInterval) {
            std::size_t start = 0;
            for (;;) {
                const std::size_t end = text.find('\n', start);
                SVX_LOG_DEFAULT(
                    kReportCategory, "%s",
                    text.substr(start, end == std::string::npos ? std::string::npos : end - start));
                if (end == std::string::npos)
                    break;
                start = end + 1;
            }
        }
        if (writer)
            (void)writeAll(writer->get(), text + "\n");
    });

    // Both starting points move together and only after a report was built. The service snapshot
    // moved in perServiceTable, so all differences cover the same period.
    m_previousCounters = m_counters;
    m_previousReportTime = time;
    return std::nullopt;
}

}  // namespace svx
