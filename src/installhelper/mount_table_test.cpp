#include "installhelper/mount_table.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/scoped_test_root.h"

namespace svx::installhelper {
namespace {

// Lines as the kernel writes them, and what becomes of each.
TEST(PqiMountTableTest, LinesParseAndLoopDevicesAreTold) {
    struct Case {
        const char* line;
        bool parses;
        const char* mountPoint;
        const char* source;
        bool loop;
    } cases[] = {
        {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue", true, "/mnt2",
         "/dev/root", false},
        {"120 29 7:3 / /var/factory_mount rw,relatime shared:64 - squashfs /dev/loop3 ro", true,
         "/var/factory_mount", "/dev/loop3", true},
        // No optional fields; a space and a tab in the mount point, escaped.
        {"121 29 7:4 / /mnt/disk\\040image\\011x ro - iso9660 /dev/loop4 ro", true, "/mnt/disk image\tx",
         "/dev/loop4", true},
        // A partition of a loop device has the extended major; its source still names the loop.
        {"122 29 259:1 / /mnt/p ro shared:1 shared:2 - ext4 /dev/loop0p1 rw", true, "/mnt/p", "/dev/loop0p1",
         true},
        {"123 29 8:1 / /mnt/looplike rw - ext4 /dev/loopback rw", true, "/mnt/looplike", "/dev/loopback", false},
        {"124 29 8:1 / /mnt/x rw - ext4 /dev/loop1p rw", true, "/mnt/x", "/dev/loop1p", false},
        {"", false, "", "", false},
        {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 ext3 /dev/root rw", false, "", "", false},
        {"36 35 98:0 /mnt1 /mnt2 rw - ext3", false, "", "", false},
        {"x 35 98:0 / /mnt rw - ext3 /dev/root rw", false, "", "", false},
        {"36 35 98 / /mnt rw - ext3 /dev/root rw", false, "", "", false},
        {"36 35 7:0 / relative rw - ext3 /dev/loop0 rw", false, "", "", false},
        {"36 35 7:0 / /bad\\09 rw - ext3 /dev/loop0 rw", false, "", "", false},
        {"36 35 7:0 / /cut\\04 rw - ext3 /dev/loop0 rw", false, "", "", false},
        {"36 35 7:0 / /big\\777 rw - ext3 /dev/loop0 rw", false, "", "", false},
    };
    for (const Case& c : cases) {
        const auto entries = PqiParseMountInfo(c.line);
        ASSERT_EQ(entries.size(), c.parses ? 1u : 0u) << c.line;
        if (c.parses) {
            EXPECT_EQ(entries[0].mountPoint, c.mountPoint) << c.line;
            EXPECT_EQ(entries[0].source, c.source) << c.line;
            EXPECT_EQ(PqiIsLoopDeviceMount(entries[0]), c.loop) << c.line;
        }
    }
}

// The disk images of a table are its loop mounts below the root, in the table's order; a bad line
// between good ones costs only itself.
TEST(PqiMountTableTest, LoopMountPointsBelowTheRootInTableOrder) {
    platform::ScopedTestRoot root;
    const std::string r = root.path().string();
    const std::filesystem::path table = root.path() / "mountinfo";
    std::ofstream(table) << "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                         << "2 1 7:1 / " << r << "/var/debug_mount ro - squashfs /dev/loop1 ro\n"
                         << "garbage line\n"
                         << "3 1 7:2 / /snap/core/1 ro - squashfs /dev/loop2 ro\n"
                         << "4 1 7:0 / " << r << "/mnt/a ro - iso9660 /dev/loop0 ro\n"
                         << "5 1 8:2 / " << r << "/mnt/b rw - ext4 /dev/sda2 rw\n"
                         << "6 1 7:5 / " << r << "2/elsewhere ro - iso9660 /dev/loop5 ro";
    EXPECT_EQ(PqiLoopDeviceMountPoints(table, root.path()),
              (std::vector<std::string>{r + "/var/debug_mount", r + "/mnt/a"}));
    EXPECT_TRUE(PqiLoopDeviceMountPoints(root.path() / "missing", root.path()).empty());
    // The kernel's own table parses, every line of it.
    std::ifstream kernel("/proc/self/mountinfo");
    std::string line;
    std::size_t lines = 0;
    while (std::getline(kernel, line))
        ++lines;
    std::ifstream again("/proc/self/mountinfo");
    const std::string whole{std::istreambuf_iterator<char>(again), {}};
    EXPECT_GT(lines, 0u);
    EXPECT_EQ(PqiParseMountInfo(whole).size(), lines);
}

}  // namespace
}  // namespace svx::installhelper
