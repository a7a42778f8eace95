#include "platform/network_interface_registry.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/plist.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text << "\n";
}

// A sysfs of our own: one USB interface with its driver, and an entry without a usable index.
struct FakeSysfs {
    explicit FakeSysfs(const fs::path& base) : net(base / "class/net") {
        ::setenv("SORVEX_SYSFS_DIR", base.c_str(), 1);
        addInterface("en2", 7);
        fs::create_directories(base / "bus/usb/drivers/cdc_ether");
        fs::create_directory_symlink(base / "bus/usb/drivers/cdc_ether", net / "en2/device/driver");
        writeText(net / "broken/ifindex", "seven");
    }
    ~FakeSysfs() { ::unsetenv("SORVEX_SYSFS_DIR"); }
    void addInterface(const std::string& name, int index) {
        writeText(net / name / "ifindex", std::to_string(index));
        writeText(net / name / "type", "1");
        writeText(net / name / "address", "02:00:00:00:00:07");
        fs::create_directories(net / name / "device");
    }
    fs::path net;
};

TEST(NetworkInterfaceRegistryTest, InterfacesAreYieldedOnceWithTheirDriverAsController) {
    ScopedTestRoot root;
    FakeSysfs sysfs(root.path() / "sys");
    if (::geteuid() == 0) {
        const fs::path settings = NetworkInterfaceRegistry::controllerSettingsPath();
        fs::create_directories(settings.parent_path());
        const auto bytes =
            plist::encodeBinary(
                Value(Value::Dict{
                    {"cdc_ether", Value(Value::Dict{{kNetworkInterfaceFlagsKey, Value(0x20000000)}})},
                    {"rndis_host", Value("not flags")}}))
                .value();
        std::ofstream(settings, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        fs::permissions(settings, fs::perms(0644));
    }
    auto registry = NetworkInterfaceRegistry::create(false);
    ASSERT_TRUE(registry);
    EXPECT_EQ((*registry)->fd(), -1);
    const auto first = (*registry)->next();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0]->conformsTo(kNetworkInterfaceClass));
    EXPECT_EQ(first[0]->property(kNetworkInterfaceBSDNameKey), Value("en2"));
    EXPECT_EQ(first[0]->property(kNetworkInterfaceTypeKey), Value("Ethernet"));
    EXPECT_EQ(first[0]->property(kNetworkInterfaceAddressKey), Value("02:00:00:00:00:07"));
    ASSERT_TRUE(first[0]->parent());
    EXPECT_EQ(first[0]->parent()->className(), "cdc_ether");
    if (::geteuid() == 0) {
        EXPECT_EQ(first[0]->parent()->property(kNetworkInterfaceFlagsKey), Value(0x20000000));
    }

    EXPECT_TRUE((*registry)->next().empty());
    // One that appears later; its device has no driver and the kernel knows no such interface.
    sysfs.addInterface("svxabsent9", 9);
    const auto later = (*registry)->next();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0]->property(kNetworkInterfaceBSDNameKey), Value("svxabsent9"));
    EXPECT_FALSE(later[0]->parent());
}

}  // namespace
}  // namespace svx::platform
