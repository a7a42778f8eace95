#include "daemon/links/link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/links/bt_link.h"
#include "daemon/links/link_manager.h"
#include "daemon/links/quarnet_link.h"
#include "daemon/links/udp_global_link.h"
#include "daemon/links/udp_link.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

TEST(SVXLinkLabels, StatesResultsAndTypesPrintTheirLabels) {
    struct Case {
        const char* (*label)(std::uint32_t);
        std::uint32_t value;
        const char* expected;
    };
    const Case cases[] = {
        {SVXLinkStateLabel, 0, "Not Ready"},
        {SVXLinkStateLabel, 4, "Connected"},
        {SVXLinkStateLabel, 6, " Discnted"},
        {SVXLinkStateLabel, 7, "UnexpectedState"},
        {SVXLinkSendResultLabel, 0, "Success"},
        {SVXLinkSendResultLabel, 10, "WrongDevice"},
        {SVXLinkSendResultLabel, 13, "SuccessWait"},
        {SVXLinkSendResultLabel, 14, "TryAgain"},
        {SVXLinkSendResultLabel, 15, "UnexpectedSendResult"},
        {SVXLinkTypeText, 0, "None"},
        {SVXLinkTypeText, 1, "Tarrow"},
        {SVXLinkTypeText, 2, "InfraWifi"},
        {SVXLinkTypeText, 3, "Unknown"},
        {SVXLinkTypeText, 4, "UnexpectedType"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c.label(c.value), c.expected) << c.value;
    // Every state label is nine characters wide, so report columns line up.
    for (std::uint32_t state = 0; state <= 6; ++state)
        EXPECT_EQ(std::string(SVXLinkStateLabel(state)).size(), 9u) << state;
}

// A link of a kind the manager does not file.
class OtherLink final : public SVXLink {
  public:
    SVXLinkSendResult sendPacketBuffer(platform::SVXLinkPacketBuffer* packet, const SVXOptionalString&,
                                       const SVXOptionalString&) override {
        platform::SVXLinkPacketBufferReleaseUnlessCallerOwned(packet);
        return kSVXLinkSendResultNotSupported;
    }
    std::optional<std::string> generateLinkReport(double, bool) override { return std::nullopt; }
    platform::Value::Dict copyLinkStatsDict() override { return {}; }
    std::string hzquuid() const override { return "peer"; }
    void setHzquuid(const std::string&) override {}
    SVXOptionalString deviceUniqueID() const override { return std::nullopt; }
    void setDeviceUniqueID(const SVXOptionalString&) override {}
    std::string linkTypeString() const override { return "UDPRelay"; }
    SVXLinkState state() const override { return kSVXLinkStateNotReady; }
    std::uint32_t headerOverhead() const override { return 0; }
    std::shared_ptr<SVXLinkDelegate> delegate() const override { return nullptr; }
    void setDelegate(std::weak_ptr<SVXLinkDelegate>) override {}
};

TEST(SVXLinkKeys, EachLinkClassHasItsKeyAndItsTypeAndOverhead) {
    platform::ManualDispatcher dispatcher;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto pipe = std::make_shared<platform::HzqScalablePipe>(
        "com.orvale.svx", std::make_shared<platform::HzqPeer>("peer"), fds[0]);
    auto thread = platform::TransportThread::init("test.transport");
    auto bt = SVXBTLink::initWithPipe(pipe, std::nullopt, "peer", thread);
    ASSERT_TRUE(bt);
    auto udp = std::make_shared<SVXUDPLink>(std::nullopt, kSVXDefaultPairedDeviceID);
    auto udp6 = std::make_shared<SVXUDPLink>(std::nullopt, kSVXDefaultPairedDeviceID);
    udp->newSocketWithIPVersion(0, false);
    udp6->newSocketWithIPVersion(1, false);
    auto unopened = std::make_shared<SVXUDPLink>(std::nullopt, kSVXDefaultPairedDeviceID);

    struct Case {
        SVXLinkPtr link;
        const char* key;
        const char* type;
        std::uint32_t overhead;
    };
    const Case cases[] = {
        {bt, kSVXLinkBTKey, "Tarrow", 2},
        {udp, kSVXLinkLocalUDPKey, "InfraWiFi", 28},
        {udp6, kSVXLinkLocalUDPKey, "InfraWiFi", 48},
        // No address family: "cannot say".
        {unopened, kSVXLinkLocalUDPKey, "InfraWiFi", 255},
        {SVXUDPGlobalLink::create(std::nullopt, kSVXDefaultPairedDeviceID, nullptr), kSVXLinkGlobalUDPKey,
         "UDPGlobal", 255},
        {SVXQuarnetLink::create(std::nullopt, kSVXDefaultPairedDeviceID, nullptr), kSVXLinkGlobalUDPKey,
         "Quarnet", 255},
        {std::make_shared<OtherLink>(), kSVXLinkNoneKey, "UDPRelay", 0},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(SVXLinkManager::linkKeyForLink(*c.link), c.key) << c.type;
        EXPECT_EQ(c.link->linkTypeString(), c.type);
        EXPECT_EQ(c.link->headerOverhead(), c.overhead) << c.type;
    }
    // The pipe link always names the default paired device, whatever it was created for.
    EXPECT_EQ(bt->hzquuid(), kSVXDefaultPairedDeviceID);
    EXPECT_EQ(bt->state(), kSVXLinkStateConnecting);
    bt.reset();
    close(fds[1]);
}

}  // namespace
}  // namespace svx
