// The fixture of the two-device scenarios: skips without what they need (root, python3, `ip`),
// makes the two devices, and after each scenario, passed or failed, fails on any fault the
// daemons showed (see TwoDevices::faults) and prints the last lines of both daemons on a failure.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "two_devices.h"

namespace svx::testing {

class TwoDevicesTestBase : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why = TwoDevices::skipReason(); !why.empty())
            GTEST_SKIP() << why;
        m_devices = std::make_unique<TwoDevices>();
    }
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

}  // namespace svx::testing
