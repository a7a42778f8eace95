// One report of the kind "stackshot": the stacks of every process and thread, captured live or
// handed in from a spool file, with a header saying when, why and on which device.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crashreport/binary_image_catalog.h"
#include "crashreport/dvk_container.h"
#include "platform/crash_report.h"
#include "platform/value.h"

namespace svx::crashreport {

// Stackshot content flags.
inline constexpr std::uint32_t kStackshotFlagMurrowen = 0x10000;
inline constexpr std::uint32_t kStackshotFlagsDefaultContent = 0x200E;
inline constexpr std::uint32_t kStackshotFlagRetrieveExisting = 0x8000;
// Kept apart from the content flags: neither the constructor nor setFlags lets it into m_flags.
inline constexpr std::uint32_t kStackshotFlagUnlimited = 0x80000000;
// The first four bytes of a buffer in the legacy layout; they decide which decoder runs.
inline constexpr std::uint32_t kLegacyStackshotMagic = 0xBFCABCDE;
inline constexpr std::uint32_t kMurrowenBufferBegin = 0x59A25807;
// As the first exception code, it makes the report keep every process, whatever the tuning says.
inline constexpr std::int64_t kAllProcessesExceptionCode = 0xBAAAAAAD;
// Seconds between two thermal queries of one process.
inline constexpr double kThermalQueryInterval = 30;

// Construct it, give it a capture through acquireStackshot, useStackshotBuffer or
// useStackshotData, then let generateLogAtLevel write it. A new capture replaces the previous one,
// and the setters have to be called before the report is written to have an effect on it.
class StackShotReport : public platform::OrvaleErrorReport {
  public:
    // The process `pid` is kept whatever the tuning says, and the legacy decoder highlights it.
    // Here `process` serves the report's file name and CSV row, not the choice of tasks.
    StackShotReport(std::int32_t pid, std::optional<std::string> process, std::string reason,
                    std::span<const std::int64_t> exceptionCodes, std::uint32_t stackshotFlags);
    // initWithName:reason:exceptionCode:exceptionCodeCount:
    StackShotReport(std::optional<std::string> name, std::string reason,
                    std::span<const std::int64_t> exceptionCodes);
    ~StackShotReport() override;

    void setReason(std::string reason) { m_reason = std::move(reason); }

    // Takes the bytes without copying them: the caller keeps them alive while the report lives.
    void useStackshotBuffer(const std::uint8_t* bytes, std::uint32_t size,
                            const std::optional<platform::Value::Array>& frontmostPids, double atTime,
                            std::uint64_t absoluteTime, std::uint32_t sequence);
    // Borrows the bytes of `data` just as useStackshotBuffer does, so `data` must stay alive and
    // unchanged until the report is done with them. Its size is cut to 32 bits.
    void useStackshotData(const platform::Value::Data& data,
                          const std::optional<platform::Value::Array>& frontmostPids, double atTime,
                          std::uint64_t absoluteTime, std::uint32_t sequence);
    // Reports failure through the notes; ss_trace_length() stays 0 when nothing was captured.
    void acquireStackshot();
    bool hasLegacyMagic() const;
    void queryThermalData();
    std::string exceptionCodesDescription() const;
    static platform::Value::Dict getVMStatistics();

    // The report base's questions.
    std::string problemType() const override;
    std::string reportNamePrefix() const override;
    std::optional<std::string> orvaleCareCSVFieldsWithCount(unsigned count) const override;
    unsigned logLimit() const override { return m_unlimited ? 0 : 100; }
    bool isActionable() const override;
    void generateLogAtLevel(int level, const SectionWriter& block) override;

    // The two decoders of the buffer into sections.
    void decodeMurrowenWithBlock(const SectionWriter& block, const platform::Value* tuning,
                                 BinaryImageCatalog& catalog);
    // Null tuning means no restriction on processes. Leaves the catalog filled for the caller, who
    // prints the used images afterwards.
    void decodeTraceWithBlock(const SectionWriter& block, const platform::Value* tuning,
                              BinaryImageCatalog& catalog);
    void addCustomField(const std::optional<std::string>& name, const platform::Value& value,
                        DvkContainerStack& stack);
    // Does nothing here; the legacy decoder calls it for a finished task while its threads and
    // images are still at hand.
    void resampleTruncatedBacktracesForTask(std::int32_t, const platform::Value::Dict&, BinaryImageCatalog&,
                                            const BinaryImageList&) {}

    bool includeSyslog() const { return m_includeSyslog; }
    // Overrides the constructor's choice, which depends on the kind of install.
    void setIncludeSyslog(bool include) { m_includeSyslog = include; }
    std::int32_t jetsamLevel() const { return m_jetsamLevel; }
    // For handed-in buffers nothing queries the level, so the caller sets it here if it is known.
    void setJetsamLevel(std::int32_t level) { m_jetsamLevel = level; }
    std::uint32_t flags() const { return m_flags; }
    // Drops the unlimited bit without touching m_unlimited, so logLimit() stays as the constructor
    // settled it.
    void setFlags(std::uint32_t flags) { m_flags = flags & ~kStackshotFlagUnlimited; }
    bool dead_snapshot() const { return m_dead_snapshot; }
    void setDead_snapshot(bool dead) { m_dead_snapshot = dead; }
    std::uint32_t ss_sequence() const { return m_ss_sequence; }
    void setSs_sequence(std::uint32_t sequence) { m_ss_sequence = sequence; }
    const platform::Value::Array& frontmostPids() const { return m_frontmostPids; }
    std::uint64_t capture_absoluteTime() const { return m_capture_absoluteTime; }
    const std::uint8_t* ss_trace_buffer() const { return m_ss_trace_buffer; }
    std::uint32_t ss_trace_length() const { return m_ss_trace_length; }
    bool unlimited() const { return m_unlimited; }
    std::int32_t pid() const { return m_pid; }
    const platform::Value::Dict& extras() const { return m_extras; }

    // The process-wide tuning map (null when absent) and the time of the last thermal query.
    static const platform::Value& tuning();
    static void resetProcessStateForTesting();

  private:
    bool processKept(std::int32_t pid, const platform::Value* tuning) const;
    bool isFrontmost(std::int32_t pid) const;
    void releaseCapture();

    // The process the report is about: 0 from the shorter constructor, -1 once a buffer has been
    // handed in.
    std::int32_t m_pid;
    std::optional<std::string> m_appName;
    std::string m_reason;
    std::vector<std::int64_t> m_exceptionCodes;
    std::uint32_t m_exceptionCodeCount;
    std::int32_t m_thermalNotificationCurrentLevel = 0;
    // Empty until a thermal query has delivered; the thermalData section is written only when it
    // holds a value.
    std::optional<platform::Value::Array> m_thermalSensorValues;
    // Held as Values because the list goes into the header section as it is.
    platform::Value::Array m_frontmostPids;
    platform::Value::Dict m_extras;
    // A live capture's buffer: m_ss_trace_buffer points into it.
    std::optional<std::vector<std::uint8_t>> m_stackshot_config;
    // Either borrowed from the caller or pointing into m_stackshot_config, so it is never freed
    // through this pointer.
    const std::uint8_t* m_ss_trace_buffer = nullptr;
    std::uint32_t m_ss_trace_length = 0;
    bool m_unlimited = false;
    bool m_includeSyslog = false;
    bool m_dead_snapshot = false;
    // Stays -1 until the setter or a live capture without the murrowen flag fills it.
    std::int32_t m_jetsamLevel = -1;
    std::uint32_t m_flags = 0;
    // 0xFFFFFFFF stands for no sequence number and leaves the suffix out of the report name.
    std::uint32_t m_ss_sequence = 0xFFFFFFFF;
    std::uint64_t m_capture_absoluteTime = 0;
};

}  // namespace svx::crashreport
