// The signed 32-bit status codes of the media analysis daemon: 0 success, a positive SQLite result
// code passed through, or one of the daemon's own negative codes.
#pragma once

#include <cstdint>

namespace svx::media_analysis {

using PxqStatus = std::int32_t;

inline constexpr PxqStatus kPxqSuccess = 0;
inline constexpr PxqStatus kPxqUnreadableData = -18;
inline constexpr PxqStatus kPxqReadFailure = -19;
inline constexpr PxqStatus kPxqTransactionFailure = -20;
inline constexpr PxqStatus kPxqCannotOpen = -23;
inline constexpr PxqStatus kPxqTimeBudgetSpent = -27;
inline constexpr PxqStatus kPxqIOError = -36;
inline constexpr PxqStatus kPxqBadParameter = -50;
inline constexpr PxqStatus kPxqOutOfMemory = -108;
inline constexpr PxqStatus kPxqCancelled = -128;

// The codes on which every analysis loop stops at once.
inline constexpr bool isFatalStatus(PxqStatus status) {
    return status == kPxqOutOfMemory || status == kPxqIOError || status == kPxqCannotOpen;
}

}  // namespace svx::media_analysis
