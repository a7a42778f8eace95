// The fixture of the two-device scenarios: skips without what they need (root, python3, `ip`),
// makes the two devices, and after each scenario, passed or failed, fails on any fault the
// daemons showed (see TwoDevices::faults) and prints the last lines of both daemons on a failure.
#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "two_devices.h"

namespace svx::testing {

class TwoDevicesTestBase : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why = TwoDevices::skipReason(); !why.empty())
            GTEST_SKIP() << why;
        m_devices = makeDevices();
    }
    // The devices of the scenario: by default joined by a plain cable.
    virtual std::unique_ptr<TwoDevices> makeDevices() { return std::make_unique<TwoDevices>(); }
    void TearDown() override {
        if (!m_devices)
            return;
        EXPECT_EQ(m_devices->faults(), "");
        if (HasFailure())
            ADD_FAILURE() << "where the daemons stopped:\n" << m_devices->logTail();
        m_devices.reset();
    }
    TwoDevices& devices() { return *m_devices; }

    std::unique_ptr<TwoDevices> m_devices;
};

// The push brokers a scenario runs on: one that both devices reach, or one for each device, the
// watch's and the phone's, bridged. A scenario that must hold on both takes them as its parameter.
enum class Brokers { kOne, kBridged };
inline std::string brokersName(Brokers brokers) {
    return brokers == Brokers::kOne ? "OneBroker" : "BridgedBrokers";
}
inline std::unique_ptr<TwoDevices> devicesOn(Brokers brokers) {
    return brokers == Brokers::kOne ? std::make_unique<TwoDevices>()
                                    : std::make_unique<TwoDevices>(TwoDevices::BridgedBrokers{});
}
// A scenario run on each set-up of brokers; `Param` is Brokers or holds it as `brokers`.
template <class Param = Brokers>
class TwoDevicesOnBrokersTest : public TwoDevicesTestBase, public ::testing::WithParamInterface<Param> {
  protected:
    std::unique_ptr<TwoDevices> makeDevices() override { return devicesOn(brokers()); }
    Brokers brokers() const {
        if constexpr (std::is_same_v<Param, Brokers>)
            return this->GetParam();
        else
            return this->GetParam().brokers;
    }
};
inline std::string brokersParamName(const ::testing::TestParamInfo<Brokers>& info) {
    return brokersName(info.param);
}

}  // namespace svx::testing
