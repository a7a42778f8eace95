/*
 * Builds one stackshot report, from a live kernel capture or from bytes the caller hands in, and
 * writes it section by section through a callback. The capture step comes first and fills the
 * buffer, times and frontmost pids; generateLogAtLevel then picks a decoder by the first word of
 * the buffer. The decoder fills an image catalog that is printed after it, and notes gathered on
 * the way are written near the end. The tuning map and the time of the last thermal query belong
 * to the process, not to a report, so one report's query affects the next.
 */
#include "crashreport/stack_shot_report.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/format.h"
#include "platform/kernel_diagnostics.h"
#include "platform/log.h"
#include "platform/power_state.h"

namespace svx::crashreport {

using platform::Value;

namespace {

constexpr std::uint32_t kMemorystatusPriorityList = 1;
constexpr std::uint32_t kMemorystatusLevel = 4;
constexpr std::size_t kPriorityEntrySize = 24;
constexpr std::int32_t kFrontmostPriority = 10;
// A process of this name counts as frontmost whatever its flags and priority are.
constexpr const char* kFrontmostProcessName = "Harrowin";

// State shared by the reports of this process.
struct ProcessState {
    std::mutex mutex;
    bool tuningLoaded = false;
    Value tuning;
    std::optional<double> lastThermalQuery;
};

ProcessState& processState() {
    // Allocated once and not freed, so it can still be used while other statics are being
    // destroyed at exit.
    static auto* state = new ProcessState();
    return *state;
}

// Copies the value out, so any alignment will do. There is no bounds check: the caller makes sure
// that offset plus the size of T lies within the bytes.
template <class T>
T readAt(const std::uint8_t* bytes, std::size_t offset) {
    T value{};
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

}  // namespace

// The unlimited bit is split off into m_unlimited and does not reach the kernel with the content
// flags: 0x8000200E gives m_unlimited true and m_flags 0x200E.
StackShotReport::StackShotReport(std::int32_t pid, std::optional<std::string> process, std::string reason,
                                 std::span<const std::int64_t> exceptionCodes, std::uint32_t stackshotFlags)
    : m_pid(pid),
      m_appName(std::move(process)),
      m_reason(std::move(reason)),
      m_exceptionCodes(exceptionCodes.begin(), exceptionCodes.end()),
      m_exceptionCodeCount(static_cast<std::uint32_t>(exceptionCodes.size())),
      m_unlimited((stackshotFlags & kStackshotFlagUnlimited) != 0),
      m_includeSyslog(isInternalOrCarrierInstall()),
      m_flags(stackshotFlags & ~kStackshotFlagUnlimited) {
    tuning();
}

// With pid 0, processKept always keeps the kernel task, whatever the tuning says, unless a
// handed-in buffer later sets the pid to -1.
StackShotReport::StackShotReport(std::optional<std::string> name, std::string reason,
                                 std::span<const std::int64_t> exceptionCodes)
    : StackShotReport(0, std::move(name), std::move(reason), exceptionCodes, 0) {}

StackShotReport::~StackShotReport() = default;

// Callers use the returned reference after the lock is released. That works because the state
// lives until exit and, after the first load, is written only by the testing reset.
const Value& StackShotReport::tuning() {
    ProcessState& state = processState();
    std::lock_guard lock(state.mutex);
    if (!state.tuningLoaded) {
        // Set before the lookup, so a missing or non-dictionary value is not looked up again and
        // the tuning stays null.
        state.tuningLoaded = true;
        Value value = platform::TvkGetDATaskingValue("stackshot_tuning");
        if (value.asDict()) {
            state.tuning = std::move(value);
        }
    }
    return state.tuning;
}

void StackShotReport::resetProcessStateForTesting() {
    ProcessState& state = processState();
    std::lock_guard lock(state.mutex);
    state.tuningLoaded = false;
    state.tuning = Value();
    state.lastThermalQuery.reset();
}

// The pointer goes together with the vector, as it may point into it and would dangle otherwise.
void StackShotReport::releaseCapture() {
    m_stackshot_config.reset();
    m_ss_trace_buffer = nullptr;
    m_ss_trace_length = 0;
}

void StackShotReport::useStackshotBuffer(const std::uint8_t* bytes, std::uint32_t size,
                                         const std::optional<Value::Array>& frontmostPids, double atTime,
                                         std::uint64_t absoluteTime, std::uint32_t sequence) {
    // Frees an earlier live capture first, so the bytes must not come from this report's own
    // ss_trace_buffer() after acquireStackshot.
    releaseCapture();
    m_ss_trace_buffer = bytes;
    // A null pointer forces the length to 0 whatever size was passed, so the decoders' length test
    // also covers it.
    m_ss_trace_length = bytes ? size : 0;
    m_ss_sequence = sequence;
    // No process of this report's own is singled out in a handed-in buffer; the frontmost list
    // alone decides which are highlighted.
    m_pid = -1;
    m_frontmostPids = frontmostPids.value_or(Value::Array{});
    setCaptureTime(atTime);
    m_capture_absoluteTime = absoluteTime;
    m_dead_snapshot = true;
}

void StackShotReport::useStackshotData(const Value::Data& data,
                                       const std::optional<Value::Array>& frontmostPids, double atTime,
                                       std::uint64_t absoluteTime, std::uint32_t sequence) {
    useStackshotBuffer(data.data(), static_cast<std::uint32_t>(data.size()), frontmostPids, atTime,
                       absoluteTime, sequence);
}

// Gives no result to check: a failed capture or list query becomes a note, and the remaining steps
// still run, so the report can say what went wrong. Notes are cleared first, so a second capture
// does not repeat those of the first.
void StackShotReport::acquireStackshot() {
    notes().clear();
    releaseCapture();
    m_capture_absoluteTime = platform::KernelDiagnostics::absoluteTime();
    setCaptureTime(platform::Clock::now().secondsSinceReferenceDate);

    const Value& tune = tuning();
    const Value& murrowen = tune["murrowen"];
    // Only a value that reads as false keeps the flag off; an absent or non-boolean one leaves it
    // on.
    if (!(murrowen.asBool() && !*murrowen.asBool())) {
        m_flags |= kStackshotFlagMurrowen;
    }
    // The defaults apply when the caller chose no flag besides this one: 0 becomes 0x1200E, while
    // 0x8000 becomes 0x18000 and gets no defaults.
    if ((m_flags & ~kStackshotFlagMurrowen) == 0) {
        m_flags |= kStackshotFlagsDefaultContent;
    }
    auto capture = platform::KernelDiagnostics::captureStackshot(m_flags);
    if (capture.error != 0) {
        notes().push_back(platform::format("Stackshot syscall failed with error %d: %s", capture.error,
                                           std::strerror(capture.error)));
        if (capture.error == 2 && (m_flags & kStackshotFlagRetrieveExisting)) {
            notes().push_back("Stackshot key-combo received while a prior stackshot was still processing.");
        }
    } else {
        // The vector has to be in the member before the pointer is taken, because the report reads
        // from that copy until releaseCapture.
        m_stackshot_config = std::move(capture.buffer);
        m_ss_trace_buffer = m_stackshot_config->data();
        m_ss_trace_length = static_cast<std::uint32_t>(m_stackshot_config->size());
        // The legacy decoder passes this level to its memory section, so it is asked for when the
        // capture was made without the murrowen flag.
        if (!(m_flags & kStackshotFlagMurrowen)) {
            m_jetsamLevel = platform::KernelDiagnostics::memorystatusControl(kMemorystatusLevel, nullptr, 0);
        }
    }

    m_frontmostPids.clear();
    // The first call, without a buffer, returns the size needed; the second fills a list of that
    // size.
    const int size = platform::KernelDiagnostics::memorystatusControl(kMemorystatusPriorityList, nullptr, 0);
    if (size <= 0) {
        notes().push_back(platform::format("No jetsam status list available (size query returned %d)", size));
    } else {
        std::vector<std::uint8_t> list(static_cast<std::size_t>(size));
        const int got = platform::KernelDiagnostics::memorystatusControl(kMemorystatusPriorityList,
                                                                         list.data(), list.size());
        if (got < 25) {
            notes().push_back(platform::format("Failed to get jetsam status list (query returned %d)", got));
        } else {
            // The reported count is capped by what was allocated, and a partial entry at the end
            // is skipped: 60 bytes give the entries at 0 and 24, as one at 48 would end at 72.
            const std::size_t bytes = std::min(static_cast<std::size_t>(got), list.size());
            for (std::size_t at = 0; at + kPriorityEntrySize <= bytes; at += kPriorityEntrySize) {
                const auto pid = readAt<std::int32_t>(list.data(), at);
                const auto priority = readAt<std::int32_t>(list.data(), at + 4);
                const auto userData = readAt<std::uint64_t>(list.data(), at + 8);
                // Three ways to be frontmost: the name, bit 0 of the user data, or bit 8 together
                // with a priority of exactly 10. Bit 8 with priority 9 is not enough.
                if (platform::KernelDiagnostics::processName(pid) == kFrontmostProcessName ||
                    (userData & 1) || ((userData & 0x100) && priority == kFrontmostPriority)) {
                    m_frontmostPids.emplace_back(pid);
                }
            }
        }
    }
    queryThermalData();
}

void StackShotReport::queryThermalData() {
    ProcessState& state = processState();
    const double now = platform::Clock::monotonicNow();
    // The interval must be exceeded, so a query exactly 30 seconds after the last is still
    // skipped. A new report created within that time gets no sensor values and so no thermalData
    // section.
    if (state.lastThermalQuery && !(now - *state.lastThermalQuery > kThermalQueryInterval)) {
        return;
    }
    // Stamped before the query runs, so one that times out also counts and is not repeated at
    // once.
    state.lastThermalQuery = now;
    executeWithTimeout(
        [this] {
            const auto facts = platform::PowerState::read(platform::PowerState::sysfsBase());
            m_thermalNotificationCurrentLevel = facts.thermalPressure ? 1 : 0;
            m_thermalSensorValues = platform::GetThermalState();
        },
        2000);
}

// A buffer under four bytes is not legacy; generateLogAtLevel hands it to the other decoder.
bool StackShotReport::hasLegacyMagic() const {
    return m_ss_trace_buffer && m_ss_trace_length >= 4 &&
           readAt<std::uint32_t>(m_ss_trace_buffer, 0) == kLegacyStackshotMagic;
}

bool StackShotReport::isActionable() const {
    if (m_ss_trace_buffer && m_ss_trace_length) {
        return true;
    }
    // Without bytes the header and notes are still worth writing, except when the aim was to fetch
    // an existing stackshot.
    return !(m_flags & kStackshotFlagRetrieveExisting);
}

std::string StackShotReport::problemType() const {
    return platform::kOmqProblemTypeStackshot;
}

// For the process "foo" and sequence 2 this gives "stacks+foo-2"; without a name, "stacks-2".
std::string StackShotReport::reportNamePrefix() const {
    std::string prefix = m_appName ? platform::format("stacks+%@", *m_appName) : std::string("stacks");
    if (m_ss_sequence != 0xFFFFFFFF) {
        prefix += platform::format("-%u", m_ss_sequence);
    }
    return prefix;
}

std::optional<std::string> StackShotReport::orvaleCareCSVFieldsWithCount(unsigned count) const {
    if (!m_appName) {
        return std::nullopt;
    }
    // Bundles are a device notion: a Linux process belongs to none.
    const std::string bundleIdentifier;
    std::string reason = m_reason;
    // A line break inside the reason would split the row. Count 3, name "foo" and a reason of "a"
    // and "b" on two lines give "3,foo,, a b".
    for (char& c : reason) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return platform::format("%u,%@,%@, %@", count, *m_appName, bundleIdentifier, reason);
}

std::string StackShotReport::exceptionCodesDescription() const {
    std::string text;
    for (std::size_t i = 0; i < m_exceptionCodes.size(); ++i) {
        if (i) {
            text += ", ";
        }
        // Prints the low 32 bits of each code: 1 and 0x100000002 give "0x00000001, 0x00000002".
        text += platform::format("0x%08x", static_cast<std::uint32_t>(m_exceptionCodes[i]));
    }
    return text;
}

Value::Dict StackShotReport::getVMStatistics() {
    auto stats = platform::KernelDiagnostics::vmStatistics();
    if (!stats) {
        return {{"error", "host_statistics64 failed"}};
    }
    return *stats;
}

// Decides whether a task appears in the report. The report's own pid and frontmost ones are kept
// before "allPids" is looked at, and a switch excludes only when it is explicitly false, so null
// tuning keeps every process. With "allPids" false, what remains is the own pid, the frontmost
// ones and pid 0, which has its own switch, "kernel".
bool StackShotReport::processKept(std::int32_t pid, const Value* tuning) const {
    auto tuningSays = [&](const char* key) -> std::optional<bool> {
        if (!tuning || !tuning->asDict() || !tuning->contains(key)) {
            return std::nullopt;
        }
        return (*tuning)[key].asBool();
    };
    if (pid == m_pid) {
        return true;
    }
    if (pid == 0 && tuningSays("kernel") != std::optional<bool>(false)) {
        return true;
    }
    if (isFrontmost(pid)) {
        return true;
    }
    return pid != 0 && tuningSays("allPids") != std::optional<bool>(false);
}

bool StackShotReport::isFrontmost(std::int32_t pid) const {
    for (const Value& front : m_frontmostPids) {
        // An entry that is not an integer gives an empty optional and so matches no pid.
        if (front.asInt() == std::optional<std::int64_t>(pid)) {
            return true;
        }
    }
    return false;
}

// Puts the field into the innermost open container, replacing one of the same name; with no
// container open it goes to m_extras and ends up under "additionalDetails". A missing name or a
// null value is ignored.
void StackShotReport::addCustomField(const std::optional<std::string>& name, const Value& value,
                                     DvkContainerStack& stack) {
    if (!name || value.isNull()) {
        return;
    }
    if (DvkContainer* top = stack.top()) {
        // A top container without a dictionary drops the field; it does not fall through to
        // m_extras.
        if (Value::Dict* data = top->data()) {
            (*data)[*name] = value;
        }
        return;
    }
    m_extras[*name] = value;
}

// The order of the sections matters: the images used are known only after decoding, and the notes
// have to follow the steps that may still add some. The level is ignored.
void StackShotReport::generateLogAtLevel(int, const SectionWriter& block) {
    const Value& processTuning = tuning();
    block(Value::Dict{
        {"incident", incidentID()},
        {"ombrelkKey", deviceID()},
        {"product", hardwareModel()},
        {"build", platform::TvkOSVersion()},
        {"kernel", kernelVersionDescription()},
        {"date", formatReportDate(captureTime())},
        {"absoluteTime", static_cast<unsigned long long>(m_capture_absoluteTime)},
        {"tuning", processTuning.asDict() ? processTuning : Value(Value::Dict{})},
        {"exception", exceptionCodesDescription()},
        {"reason", m_reason},
        {"frontmostPids", m_frontmostPids},
    });
    if (m_thermalSensorValues) {
        block(Value::Dict{{"thermalData", Value::Dict{{"thermalLevel", m_thermalNotificationCurrentLevel},
                                                      {"sensors", *m_thermalSensorValues}}}});
    }

    BinaryImageCatalog catalog;
    // Declared out here because decodingTuning may point to it until the decoder returns. The
    // value 1 is not an explicit false, so processKept lets every pid through.
    const Value everything(Value::Dict{{"kernel", 1}, {"allPids", 1}});
    const Value* decodingTuning = processTuning.asDict() ? &processTuning : nullptr;
    // This code in first place overrides the process-wide tuning for decoding; the header section
    // above still shows the real tuning.
    if (!m_exceptionCodes.empty() && m_exceptionCodes[0] == kAllProcessesExceptionCode) {
        decodingTuning = &everything;
    }
    if (hasLegacyMagic()) {
        decodeTraceWithBlock(block, decodingTuning, catalog);
    } else {
        decodeMurrowenWithBlock(block, decodingTuning, catalog);
    }
    block(Value::Dict{{"binaryImages", catalog.reportUsedImages()}});
    catalog.appendNotesTo(notes());

    const Value& syslogSwitch = processTuning["syslog"];
    // An absent switch means yes, but one that is present and does not read as true means no.
    if (m_includeSyslog && (syslogSwitch.isNull() || syslogSwitch.asBool().value_or(false))) {
        if (auto syslog = getSyslogForPid(0, std::nullopt)) {
            block(Value::Dict{{"syslog", *syslog}, {"3043", 1}});
        } else {
            notes().push_back("Syslog query timed out");
        }
    }
    if (!notes().empty()) {
        Value::Array lines(notes().begin(), notes().end());
        block(Value::Dict{{"notes", lines}});
    }
    if (!m_extras.empty()) {
        block(Value::Dict{{"additionalDetails", m_extras}});
    }
}

}  // namespace svx::crashreport
