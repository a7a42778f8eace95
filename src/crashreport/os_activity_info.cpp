#include "crashreport/os_activity_info.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/crash_report.h"
#include "platform/format.h"
#include "platform/kernel_diagnostics.h"
#include "platform/log.h"

namespace svx::crashreport {

using platform::ActivityTracing;
using platform::Value;

namespace {

constexpr const char* kCategory = "OSActivityInfo";
constexpr auto kDiagnosticWait = std::chrono::seconds(1);

std::uint64_t referenceNow() {
    static const std::uint64_t now = platform::KernelDiagnostics::absoluteTime();
    return now;
}

std::uint64_t elapsedWholeSeconds(std::uint64_t t) {
    const auto tb = platform::KernelDiagnostics::timebase();
    const std::uint64_t delta = referenceNow() > t ? referenceNow() - t : 0;
    return delta * tb.numer / (static_cast<std::uint64_t>(tb.denom) * 1000000000ull);
}

double elapsedSeconds(std::uint64_t t) {
    const auto tb = platform::KernelDiagnostics::timebase();
    const std::uint64_t delta = referenceNow() > t ? referenceNow() - t : 0;
    return static_cast<double>(delta * tb.numer / (static_cast<std::uint64_t>(tb.denom) * 1000ull)) /
           1000000.0;
}

std::string uuidText(const ActivityTracing::UUIDBytes& bytes) {
    return platform::UUID(bytes).string();
}

// The last path component, with its parentheses made brackets.
std::string imageName(const std::optional<std::string>& path) {
    if (!path) {
        return {};
    }
    const std::size_t slash = path->rfind('/');
    std::string name = slash == std::string::npos ? *path : path->substr(slash + 1);
    std::replace(name.begin(), name.end(), '(', '[');
    std::replace(name.begin(), name.end(), ')', ']');
    return name;
}

struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;
    std::unique_ptr<OSActivityInfo> info;
};

}  // namespace

std::optional<std::string> OSActivityInfo::normalised(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    std::string out = *text;
    for (char& c : out) {
        if (c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f') {
            c = ' ';
        }
    }
    return out;
}

std::unique_ptr<OSActivityInfo> OSActivityInfo::create(std::int32_t, std::uint64_t uniqueID,
                                                       std::uint32_t thread, std::uint32_t target) {
    // The handler may answer after the wait gave up: it owns what it fills.
    auto waiter = std::make_shared<Waiter>();
    waiter->info = std::make_unique<OSActivityInfo>();
    const bool requested = ActivityTracing::diagnosticForUniquePid(
        uniqueID, [waiter, thread, target](const ActivityTracing::Diagnostic& diagnostic, int error) {
            std::lock_guard lock(waiter->mutex);
            if (error == 0 && waiter->info) {
                for (const auto& process : diagnostic.processes) {
                    waiter->info->extract(process, thread, target);
                }
            }
            waiter->answered = true;
            waiter->done.notify_all();
        });
    if (!requested) {
        SVX_LOG_ERROR(kCategory, "os_activity_diagnostic_for_pid() failed!");
        return nullptr;
    }
    std::unique_lock lock(waiter->mutex);
    if (!waiter->done.wait_for(lock, kDiagnosticWait, [&] { return waiter->answered; })) {
        waiter->info.reset();
        SVX_LOG_ERROR(kCategory, "os_activity_diagnostic_for_pid() timed out!");
        return nullptr;
    }
    return std::move(waiter->info);
}

void OSActivityInfo::extract(const ActivityTracing::Process& process, std::uint32_t thread,
                             std::uint32_t target) {
    for (const auto& crumb : process.breadcrumbs) {
        addBreadcrumbWithTimeStamp(crumb.timeStamp, crumb.name, crumb.activityID);
    }
    const auto threadID = ActivityTracing::threadIdentifier(thread);
    if (!threadID) {
        return;
    }
    const auto running = ActivityTracing::activityForThread(target, *threadID);
    if (running) {
        for (const auto& activity : process.activities) {
            if (activity.activityID == *running) {
                setCrashedThreadActivity(activity);
                break;
            }
        }
    }
    for (const auto& message : process.messages) {
        if (running && (message.activityID != *running || message.threadID != *threadID)) {
            continue;
        }
        addActivityTraceMessageWithTimeStamp(message.timeStamp, message.imageUUID, message.imagePath,
                                             message.offset, message.text);
    }
}

void OSActivityInfo::addBreadcrumbWithTimeStamp(std::uint64_t timeStamp,
                                                const std::optional<std::string>& name,
                                                std::uint64_t activityID) {
    m_breadcrumbMessages.push_back({timeStamp, normalised(name), activityID});
}

void OSActivityInfo::addActivityTraceMessageWithTimeStamp(
    std::uint64_t timeStamp, const std::optional<ActivityTracing::UUIDBytes>& uuid,
    const std::optional<std::string>& imagePath, std::uint32_t offset,
    const std::optional<std::string>& message) {
    ActivityTraceMessage record;
    record.timeStamp = timeStamp;
    if (uuid) {
        record.imageUUID = uuid;
        record.imageUUIDString = uuidText(*uuid);
    }
    record.imagePath = normalised(imagePath);
    record.offset = offset;
    record.traceMessage = normalised(message);
    m_activityTraceMessages.push_back(std::move(record));
}

void OSActivityInfo::setCrashedThreadActivity(const ActivityTracing::Activity& activity) {
    m_crashedThreadActivity = CrashedThreadActivity{
        activity.startTime, normalised(activity.name),      activity.activityID, normalised(activity.reason),
        activity.imageUUID, normalised(activity.imagePath), activity.offset};
}

std::string OSActivityInfo::breadcrumbDescription() {
    std::string text;
    std::stable_sort(m_breadcrumbMessages.begin(), m_breadcrumbMessages.end(),
                     [](const auto& a, const auto& b) { return a.timeStamp > b.timeStamp; });
    for (const auto& crumb : m_breadcrumbMessages) {
        text += platform::format("%-6s %@", std::to_string(elapsedWholeSeconds(crumb.timeStamp)),
                                 crumb.name.value_or(""));
        if (m_crashedThreadActivity && crumb.activityID == m_crashedThreadActivity->activityID) {
            text += platform::format(" (Activity ID: 0x%016llx)\n",
                                     static_cast<unsigned long long>(crumb.activityID));
            m_crashedActivityBreadcrumbName = crumb.name;
        } else {
            text += "\n";
        }
    }
    return text;
}

void OSActivityInfo::buildImageMap(const Value::Array& binaryImages) {
    if (m_binaryInfo) {
        return;
    }
    m_binaryInfo.emplace();
    for (const Value& image : binaryImages) {
        const Value::Data* uuid = image[platform::kOmqBinaryInfoDwarfUUIDKey].asData();
        const auto start = image["StartAddress"].asUInt();
        if (!uuid || uuid->size() != 16 || !start) {
            continue;
        }
        ActivityTracing::UUIDBytes bytes{};
        std::copy(uuid->begin(), uuid->end(), bytes.begin());
        (*m_binaryInfo)[uuidText(bytes)] = *start;
    }
}

std::uint64_t OSActivityInfo::createExternalBinaryWithUUID(const ActivityTracing::UUIDBytes& uuid,
                                                           const std::optional<std::string>& imagePath) {
    const std::uint64_t start = m_externalBinaryStartAddress;
    m_externalBinaryStartAddress += kExternalBinarySpan;
    m_externalBinaryImages.push_back(Value::Dict{
        {platform::kOmqBinaryInfoIdentifierKey, imageName(imagePath)},
        {platform::kOmqBinaryInfoExecutablePathKey, imagePath.value_or("")},
        {platform::kOmqBinaryInfoArchitectureKey, "arm"},
        {platform::kOmqBinaryInfoDwarfUUIDKey, Value::data(uuid.data(), uuid.size())},
        {"StartAddress", Value(static_cast<unsigned long long>(start))},
        {"Size", Value(static_cast<unsigned long long>(kExternalBinarySpan))},
    });
    (*m_binaryInfo)[uuidText(uuid)] = start;
    return start;
}

std::string OSActivityInfo::messageLines() {
    std::stable_sort(m_activityTraceMessages.begin(), m_activityTraceMessages.end(),
                     [](const auto& a, const auto& b) { return a.timeStamp > b.timeStamp; });
    std::string text;
    for (const auto& message : m_activityTraceMessages) {
        std::uint64_t address = 0;
        if (message.imageUUID) {
            auto known = m_binaryInfo->find(*message.imageUUIDString);
            const std::uint64_t start =
                known != m_binaryInfo->end()
                    ? known->second
                    : createExternalBinaryWithUUID(*message.imageUUID, message.imagePath);
            address = start + message.offset;
        }
        text += platform::format("%-12s %-26s\t0x%016llx %.255s\n",
                                 platform::format("%f", elapsedSeconds(message.timeStamp)),
                                 imageName(message.imagePath), static_cast<unsigned long long>(address),
                                 message.traceMessage.value_or(""));
    }
    return text;
}

std::string OSActivityInfo::crashedThreadActivityDescriptionWithBinaryImages(
    const Value::Array& binaryImages) {
    buildImageMap(binaryImages);
    if (!m_crashedThreadActivity) {
        return {};
    }
    const auto& activity = *m_crashedThreadActivity;
    std::string text = platform::format("Activity ID:             0x%016llx\n",
                                        static_cast<unsigned long long>(activity.activityID));
    if (activity.name) {
        text += platform::format("Activity Name:           %@\n", *activity.name);
    }
    if (m_crashedActivityBreadcrumbName) {
        text += platform::format("Activity Breadcrumb:     %@\n", *m_crashedActivityBreadcrumbName);
    }
    text += platform::format(
        "Activity Image Path:     %@\nActivity Image UUID:     %@\nActivity Offset:         0x%08x\n",
        activity.imagePath.value_or(""), activity.imageUUID ? uuidText(*activity.imageUUID) : std::string(),
        activity.offset);
    text += platform::format("Activity Running Time:   %f sec\n", elapsedSeconds(activity.startTime));
    if (activity.reason) {
        text += platform::format("Activity Failure Reason: %@\n", *activity.reason);
    }
    text += "\n";
    if (!m_activityTraceMessages.empty()) {
        text += "Trace Messages (reverse chronological seconds):\n" + messageLines() + "\n";
    }
    return text;
}

std::string OSActivityInfo::globalTraceBufferDescriptionWithBinaryImages(const Value::Array& binaryImages) {
    buildImageMap(binaryImages);
    if (m_activityTraceMessages.empty()) {
        return {};
    }
    return "Global Trace Buffer (reverse chronological seconds):\n" + messageLines() + "\n";
}

}  // namespace svx::crashreport
