// The activity diagnostics of one process and thread as report text: the breadcrumbs, the thread's
// activity with its trace messages, or the process's whole trace buffer when the thread runs none.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/activity_tracing.h"
#include "platform/value.h"

namespace svx::crashreport {

struct BreadcrumbMessage {
    std::uint64_t timeStamp = 0;
    std::optional<std::string> name;
    std::uint64_t activityID = 0;
};

struct ActivityTraceMessage {
    std::uint64_t timeStamp = 0;
    std::optional<std::string> imageUUIDString;  // upper case
    std::optional<platform::ActivityTracing::UUIDBytes> imageUUID;
    std::optional<std::string> imagePath;
    std::uint32_t offset = 0;
    std::optional<std::string> traceMessage;
};

struct CrashedThreadActivity {
    std::uint64_t startTime = 0;
    std::optional<std::string> name;
    std::uint64_t activityID = 0;
    std::optional<std::string> reason;
    std::optional<platform::ActivityTracing::UUIDBytes> imageUUID;
    std::optional<std::string> imagePath;
    std::uint32_t offset = 0;
};

inline constexpr std::uint64_t kExternalBinaryFirstStart = 0xFFFF000000000000;
inline constexpr std::uint64_t kExternalBinarySpan = 0x100000000;

class OSActivityInfo {
  public:
    // The diagnostics of `uniqueID`, waited for at most a second; nothing on a time-out or failure.
    static std::unique_ptr<OSActivityInfo> create(std::int32_t pid, std::uint64_t uniqueID,
                                                  std::uint32_t thread, std::uint32_t target);
    OSActivityInfo() = default;

    void addBreadcrumbWithTimeStamp(std::uint64_t timeStamp, const std::optional<std::string>& name,
                                    std::uint64_t activityID);
    void addActivityTraceMessageWithTimeStamp(std::uint64_t timeStamp,
                                              const std::optional<platform::ActivityTracing::UUIDBytes>& uuid,
                                              const std::optional<std::string>& imagePath,
                                              std::uint32_t offset,
                                              const std::optional<std::string>& message);
    void setCrashedThreadActivity(const platform::ActivityTracing::Activity& activity);

    bool hasBreadcrumbs() const { return !m_breadcrumbMessages.empty(); }
    bool hasCrashedThreadActivity() const { return m_crashedThreadActivity.has_value(); }
    bool hasGlobalTraceBuffer() const { return !m_crashedThreadActivity && !m_activityTraceMessages.empty(); }
    const platform::Value::Array& externalBinaryImages() const { return m_externalBinaryImages; }

    std::string breadcrumbDescription();
    std::string crashedThreadActivityDescriptionWithBinaryImages(const platform::Value::Array& binaryImages);
    std::string globalTraceBufferDescriptionWithBinaryImages(const platform::Value::Array& binaryImages);

    // Whitespace and line breaks as single spaces.
    static std::optional<std::string> normalised(const std::optional<std::string>& text);

  private:
    void extract(const platform::ActivityTracing::Process& process, std::uint32_t thread,
                 std::uint32_t target);
    void buildImageMap(const platform::Value::Array& binaryImages);
    std::string messageLines();
    std::uint64_t createExternalBinaryWithUUID(const platform::ActivityTracing::UUIDBytes& uuid,
                                               const std::optional<std::string>& imagePath);

    std::vector<BreadcrumbMessage> m_breadcrumbMessages;
    std::vector<ActivityTraceMessage> m_activityTraceMessages;
    std::optional<CrashedThreadActivity> m_crashedThreadActivity;
    std::optional<std::string> m_crashedActivityBreadcrumbName;
    std::optional<std::map<std::string, std::uint64_t>> m_binaryInfo;
    platform::Value::Array m_externalBinaryImages;
    std::uint64_t m_externalBinaryStartAddress = kExternalBinaryFirstStart;
};

}  // namespace svx::crashreport
