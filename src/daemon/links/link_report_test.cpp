// Each link's rows of the link report: its type column, state label, traffic since the last
// report with the bit rate over the interval, and the totals.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/links/btle_link.h"
#include "daemon/links/quarnet_link.h"
#include "daemon/links/udp_global_link.h"
#include "daemon/links/udp_link.h"
#include "platform/manual_dispatcher.h"
#include "platform/scoped_test_root.h"
#include "platform/transport_thread.h"

namespace svx {
namespace {

const std::string kPeer = "11111111-2222-3333-4444-555555555555";

class Sender : public SVXHxqPacketSendingProtocol {
  public:
    SVXLinkSendResult sendData(const std::uint8_t*, std::size_t, const platform::UUID&) override {
        return kSVXLinkSendResultSuccess;
    }
};

// A started Bluetooth LE link that sent 3 packets of 500 bytes and received 2 of 1000 bytes.
SVXLinkPtr busyBTLELink(const std::shared_ptr<Sender>& sender) {
    auto link = SVXBTLELink::initWithHxqLinkManager(sender, kPeer);
    link->start();
    for (int i = 0; i < 3; ++i) {
        auto* buffer = platform::SVXLinkPacketBufferCreateWithStart(16);
        std::fill(buffer->data, buffer->data + 500, 0x01);
        buffer->length = 500;
        EXPECT_EQ(link->sendPacketBuffer(buffer, std::nullopt, std::nullopt), kSVXLinkSendResultSuccess);
        link->setHasSpaceAvailable(true);
    }
    for (int i = 0; i < 2; ++i)
        link->didReceiveData(platform::Value::Data(1000, 0x01));
    return link;
}

TEST(LinkReportTest, EachLinkWritesItsOwnRows) {
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    // The links take their creation time as the time of their last report: not 0.
    dispatcher.advance(100);
    auto thread = platform::TransportThread::init("test.reports");
    auto sender = std::make_shared<Sender>();

    struct Case {
        const char* name;
        std::function<SVXLinkPtr()> make;
        bool isCurrentLink;
        std::string rows;
    };
    const std::string quiet =
        "Tx      0 pkts     0 B     0 bps          0 pkts     0 B\n"
        "                        Rx      0 pkts     0 B     0 bps          0 pkts     0 B\n";
    const Case cases[] = {
        {"Bluetooth LE", [&] { return busyBTLELink(sender); }, true,
         "* BTLE      (Connected) Tx      3 pkts  1500 B  6000 bps          3 pkts  1500 B\n"
         "                        Rx      2 pkts  2000 B  8000 bps          2 pkts  2000 B\n"},
        {"local UDP", [&]() -> SVXLinkPtr { return std::make_shared<SVXUDPLink>("D", kPeer, thread); }, false,
         "  InfraWiFi (Not Ready) " + quiet},
        {"global UDP", [&]() -> SVXLinkPtr { return SVXUDPGlobalLink::create("D", kPeer, thread); }, false,
         "  Global    (Not Ready) " + quiet},
        {"quick relay", [&]() -> SVXLinkPtr { return SVXQuarnetLink::create("D", kPeer, thread); }, true,
         "* TvlLink    (Not Ready) " + quiet},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SVXLinkPtr link;
        std::optional<std::string> report, next;
        thread->addSyncBlock([&] {
            link = c.make();
            report = link->generateLinkReport(102, c.isCurrentLink);
            // The next report counts from this one.
            next = link->generateLinkReport(104, false);
        });
        ASSERT_TRUE(report);
        EXPECT_EQ(*report, c.rows);
        ASSERT_TRUE(next);
        EXPECT_NE(next->find(" Tx      0 pkts     0 B     0 bps  "), std::string::npos) << *next;
        thread->addSyncBlock([&] {
            if (link->respondsToInvalidate())
                link->invalidate();
            link.reset();
        });
        dispatcher.runUntilIdle();
    }
    thread->cancel();
}

}  // namespace
}  // namespace svx
