// The kernel's table of this process's mounts (/proc/self/mountinfo), read for the mounts of disk
// images: on Linux, file systems whose source is a loop device.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace svx::installhelper {

struct PqiMountEntry {
    unsigned major = 0;
    unsigned minor = 0;
    std::string mountPoint;  // unescaped
    std::string fileSystemType;
    std::string source;  // unescaped
};

// The entries of a mountinfo text, in its order; a line that does not parse is skipped.
std::vector<PqiMountEntry> PqiParseMountInfo(std::string_view text);

// Whether the entry is a file system on a loop device (major 7, or a source "/dev/loopN" or one of
// its partitions "/dev/loopNpM").
bool PqiIsLoopDeviceMount(const PqiMountEntry& entry);

// The mount points of loop devices in the table at `mountInfo`, in its order, of those at or below
// `below`; none when it cannot be read.
std::vector<std::string> PqiLoopDeviceMountPoints(const std::filesystem::path& mountInfo,
                                                  const std::filesystem::path& below);

}  // namespace svx::installhelper
