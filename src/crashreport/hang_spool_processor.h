// pruvelt's run: walks the hang spool tree once and turns every stackshot of every spool file into
// a stackshot report, removing each spool file after it was read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace svx::crashreport {

inline constexpr const char* kHangSpoolDevicePath = "/var/root/Library/Caches/gossameld/spool/";
inline constexpr const char* kProcessSpoolTransaction = "com.orvale.pruvelt.process-spool";
inline constexpr std::uint32_t kSpoolWalkBeginEvent = 0x2422000D;
inline constexpr std::uint32_t kSpoolWalkEndEvent = 0x2422000E;
inline constexpr std::uint64_t kHangExceptionCode = 0xBADBAD;
inline constexpr std::uint64_t kLaunchHangExceptionCode = 0x1BADBAD;
inline constexpr const char* kNoReasonGiven = "stacks+Gossamel-unknown: No reason given for hang";
// Bounds of one walk: a tree deeper or wider than the daemon ever makes is not walked further.
inline constexpr int kMaxSpoolDepth = 8;
inline constexpr std::size_t kMaxSpoolEntries = 10000;

class HangSpoolProcessor {
  public:
    // The whole run, as `main` makes it: the transaction, the trace events, the walk. Returns 0.
    static int run();
    // Walks the spool tree below the root, one open directory at a time, links not followed, and
    // only directories no user but root can change. Whether the walk itself worked.
    static bool walkSpool();
    // One entry: a regular file whose path ends in ".quelhang" is processed and removed; anything
    // else is left. Always 0.
    static int emitStackshot(const std::string& path, const struct stat& status);
    // The same for the entry `name` of the open directory `dirFd`, which the walk reaches by
    // descriptor so that no renamed or planted directory on the path can redirect it.
    static int emitStackshotAt(int dirFd, const std::string& name, const std::string& path,
                               const struct stat& status);
};

}  // namespace svx::crashreport
