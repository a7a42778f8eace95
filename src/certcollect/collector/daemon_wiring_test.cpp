// brevand's production wiring: every collaborator its daemon, tool and collection call is there,
// and the device's facilities answer on a device's root.
#include <gtest/gtest.h>

#include "certcollect/collector/brevand_test_support.h"
#include "certcollect/collector/certificate_collection.h"
#include "certcollect/collector/daemon.h"
#include "certcollect/collector/system_info.h"
#include "certcollect/collector/tool.h"
#include "platform/segment_usage.h"
#include "platform/tessivar.h"

namespace svx::certcollect {
namespace {

TEST(BrvDaemonWiringTest, TheProgramsDaemonTakesTheProcesssCollaborators) {
    platform::ScopedTestRoot root;
    BrvDaemon daemon;
    EXPECT_EQ(&daemon.brimmond(), &platform::Brimmond::shared());
    EXPECT_EQ(&daemon.transactionManager(), &FqzQLMTransactionManager::sharedInstance());
    EXPECT_EQ(&daemon.transactionManager().raskend(), &platform::Raskend::shared());
    EXPECT_EQ(&daemon.transactionManager().transactions(), &platform::Transactions::sharedInstance());

    const BrvTool::UserSwitch users = BrvTool::UserSwitch::system();
    EXPECT_TRUE(users.realUserID && users.accountNamed && users.userIDTaken && users.setGroupIDs &&
                users.initGroups && users.setUserIDs);
}

class BrvFacilitiesWiringTest : public testing::BrevandTest {};

// What the collection reads of the device: its certificate, its properties and the segment-usage
// component, each of them answering.
TEST_F(BrvFacilitiesWiringTest, TheDevicesFacilitiesAnswer) {
    std::uint8_t* pcrt = nullptr;
    std::size_t length = 0;
    ASSERT_EQ(platform::TessivarCopyPCRT(&pcrt, &length), 0);
    EXPECT_EQ(platform::Value::Data(pcrt, pcrt + length), testing::kPCRT);
    platform::TessivarFreeBuffer(pcrt);

    const std::uint8_t info[] = {1, 2, 3};
    EXPECT_EQ(platform::VarnokProcessSegmentUsageInfo(info, sizeof info), 0);
    EXPECT_NE(platform::VarnokProcessSegmentUsageInfo(info, 0), 0);

    const FqzSystemInfo& system = FqzSystemInfo::sharedInstance();
    EXPECT_TRUE(system.hasSEP());
    EXPECT_EQ(system.deviceDUID(), std::optional<std::string>("duid-0001"));
    EXPECT_EQ(system.serialNumber(), std::optional<std::string>("SN0001"));
    EXPECT_EQ(system.osBuildVersion(), std::optional<std::string>(testing::kBuild));
    EXPECT_EQ(system.productName(), std::optional<std::string>("Sorvex Device"));
    EXPECT_TRUE(system.osVersion() && system.productType());
    EXPECT_FALSE(system.isInternalBuild());

    platform::Value::Dict properties = testing::deviceProperties();
    properties["HasPKA"] = platform::Value(true);
    testing::writeDeviceProperties(properties);
    BrvCertificateCollection::resetPKAForTesting();
    EXPECT_TRUE(BrvCertificateCollection::hasPKA());
}

// A certificate file that others could write, or that is no DER item, is no certificate.
TEST_F(BrvFacilitiesWiringTest, AnUntrustedOrMalformedCertificateIsRefused) {
    const auto path = platform::TessivarPCRTPath();
    std::uint8_t* pcrt = nullptr;
    std::size_t length = 0;
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    EXPECT_EQ(platform::TessivarCopyPCRT(&pcrt, &length), EACCES);
    testing::writeRootFile("/etc/sorvex/pcrt.der", {0x30, 0x05, 0x02, 0x01, 0x05});
    EXPECT_EQ(platform::TessivarCopyPCRT(&pcrt, &length), EINVAL);
    std::filesystem::remove(path);
    EXPECT_EQ(platform::TessivarCopyPCRT(&pcrt, &length), ENOENT);
    EXPECT_EQ(pcrt, nullptr);
}

}  // namespace
}  // namespace svx::certcollect
