// The status record "secState" of this build: whether collection is complete and, if not, why.
// Kept in both containers; other processes read the shared one and learn of a change by the
// "statuschanged" notification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"

namespace svx::certcollect {

inline constexpr const char* kBrvSecStateKey = "secState";
inline constexpr const char* kBrvStatusChangedNotification = "com.orvale.nubra.brevand.statuschanged";
inline constexpr const char* kBrvStatusComplete = "Complete";
inline constexpr const char* kBrvSessionManagerErrorDomain = "com.orvale.nubra.brevand.SessionManager";
inline constexpr const char* kBrvFederateRequestErrorDomain = "com.orvale.nubra.brevand.federateRequest";

class BrvStatusWriter {
  public:
    static void resetStatus();
    static void writeStatus(const std::optional<platform::Error>& error);
    static bool tessivarComplete();
    static std::optional<std::string> currentStatus() { return savedInternalStatus(); }
    static std::optional<std::string> savedInternalStatus();

    // The status an attempt that ended with `error` leaves, counted `attempt` before it.
    static std::string statusForError(const std::optional<platform::Error>& error, std::int64_t attempt);
};

}  // namespace svx::certcollect
