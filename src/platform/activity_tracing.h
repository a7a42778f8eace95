// The platform's activity tracing: a process's breadcrumbs, activities and trace messages, and the
// activity a thread runs.
//
// Linux keeps no such records: a diagnostics request fails and no thread runs an activity. Tests
// script the answers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace svx::platform {

class ActivityTracing {
  public:
    using UUIDBytes = std::array<std::uint8_t, 16>;
    struct Breadcrumb {
        std::uint64_t timeStamp = 0;
        std::optional<std::string> name;
        std::uint64_t activityID = 0;
    };
    struct Activity {
        std::uint64_t activityID = 0;
        std::uint64_t startTime = 0;
        std::optional<std::string> name;
        std::optional<std::string> reason;
        std::optional<UUIDBytes> imageUUID;
        std::optional<std::string> imagePath;
        std::uint32_t offset = 0;
    };
    struct Message {
        std::uint64_t timeStamp = 0;
        std::uint64_t activityID = 0;
        std::uint64_t threadID = 0;
        std::optional<UUIDBytes> imageUUID;
        std::optional<std::string> imagePath;
        std::uint32_t offset = 0;
        std::optional<std::string> text;  // formatted
    };
    struct Process {
        std::vector<Breadcrumb> breadcrumbs;
        std::vector<Activity> activities;
        std::vector<Message> messages;
    };
    struct Diagnostic {
        std::vector<Process> processes;
    };
    // Answered once, on a thread of the platform's, with the diagnostic or an error (non-zero).
    using Handler = std::function<void(const Diagnostic& diagnostic, int error)>;
    // Whether the request was made.
    static bool diagnosticForUniquePid(std::uint64_t uniqueID, Handler handler);
    // The 64-bit identifier of a thread (by its port).
    static std::optional<std::uint64_t> threadIdentifier(std::uint32_t thread);
    // The activity `threadID` runs in task `target`; none when it runs none.
    static std::optional<std::uint64_t> activityForThread(std::uint32_t target, std::uint64_t threadID);

    struct Script {
        std::function<bool(std::uint64_t, Handler)> diagnostic;
        std::function<std::optional<std::uint64_t>(std::uint32_t)> threadIdentifier;
        std::function<std::optional<std::uint64_t>(std::uint32_t, std::uint64_t)> activityForThread;
    };
    // Replaces the device-without-it answers; an empty script restores them.
    static void setScriptForTesting(Script script);
};

}  // namespace svx::platform
