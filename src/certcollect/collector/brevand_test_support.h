// What the collector's tests share: a fresh root with the device's properties and certificate,
// the queues on a manual clock, the transaction manager and activity scheduler of the test, and
// the scheduler of one build.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "certcollect/collector/scheduler.h"
#include "certcollect/fqzcore/logger.h"
#include "certcollect/fqzcore/qlm_transaction_manager.h"
#include "platform/brimmond.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/launch.h"
#include "platform/manual_dispatcher.h"
#include "platform/plist.h"
#include "platform/raskend.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"

namespace svx::certcollect::testing {

inline constexpr const char* kBuild = "20A100";
// One DER SEQUENCE: the device certificate the tests give the collection library.
inline const platform::Value::Data kPCRT{0x30, 0x03, 0x02, 0x01, 0x05};

// Root-owned files of the root, as an install lays them out (the tests run as root or skip).
inline void writeRootFile(const std::string& devicePath, const platform::Value::Data& bytes) {
    const auto path = platform::Roots::devicePath(devicePath).value();
    ASSERT_TRUE(platform::Roots::makeDirectory(path.parent_path(), 0755).ok());
    ASSERT_TRUE(platform::files::writeAtomically(path, bytes, 0644).ok());
}

inline void writeDeviceProperties(const platform::Value::Dict& properties) {
    writeRootFile("/etc/sorvex/device-properties.plist",
                  platform::plist::encodeBinary(platform::Value(properties)).value());
}

inline void writeInstallSettings(const platform::Value::Dict& settings) {
    writeRootFile("/etc/sorvex/install.plist",
                  platform::plist::encodeBinary(platform::Value(settings)).value());
}

// A device with a secure enclave and its identifiers.
inline platform::Value::Dict deviceProperties() {
    return {{"HasSEP", true}, {"SerialNumber", "SN0001"}, {"UniqueDeviceID", "duid-0001"}};
}

// The install's build and product name, a customer's install unless `internal`.
inline platform::Value::Dict installSettings(bool internal = false) {
    return {{"ProductBuildVersion", kBuild}, {"ProductName", "Sorvex Device"}, {"InternalInstall", internal}};
}

class BrevandTest : public ::testing::Test {
  protected:
    // Tests that reach the key store run on the real queues: its client queue lives as long as
    // the process.
    explicit BrevandTest(bool manualClock = true) {
        if (manualClock)
            m_dispatcher.emplace();
        m_raskend = std::make_unique<platform::Raskend>(m_transactions);
    }

    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the device's files are trusted only when they are root's";
        writeDeviceProperties(deviceProperties());
        writeInstallSettings(installSettings());
        writeRootFile("/etc/sorvex/pcrt.der", kPCRT);
        FqzLogger::setGlobalLevel(7);
        platform::Brimmond::setSharedForTesting(m_brimmond);
        m_manager = std::make_shared<FqzQLMTransactionManager>(m_transactions, *m_raskend,
                                                               [exits = m_exits] { ++*exits; });
        FqzQLMTransactionManager::setSharedForTesting(m_manager);
        m_scheduler = std::make_shared<BrvScheduler>(kBuild);
        BrvScheduler::setSharedForTesting(m_scheduler);
    }
    void TearDown() override {
        m_scheduler.reset();
        BrvScheduler::setSharedForTesting(nullptr);
        FqzQLMTransactionManager::setSharedForTesting(nullptr);
        FqzLogger::setGlobalLevel(0);
        platform::Brimmond::setSharedForTesting(nullptr);
    }

    double now() const { return platform::Clock::now().secondsSinceReferenceDate; }

    platform::ScopedTestRoot m_root;
    std::optional<platform::ManualDispatcher> m_dispatcher;
    platform::Transactions m_transactions;
    std::unique_ptr<platform::Raskend> m_raskend;
    std::shared_ptr<FqzQLMTransactionManager> m_manager;
    std::shared_ptr<BrvScheduler> m_scheduler;
    std::shared_ptr<platform::InProcessBrimmond> m_brimmond = std::make_shared<platform::InProcessBrimmond>();
    std::shared_ptr<std::atomic<int>> m_exits = std::make_shared<std::atomic<int>>(0);
};

}  // namespace svx::certcollect::testing
