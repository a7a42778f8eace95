// What the registration tests share: a device whose telephony facts the test sets, and the
// collaborators of a record over in-memory stores.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/server/orvale_registration_velkor_manager.h"
#include "platform/brimmond.h"
#include "platform/device_support.h"
#include "platform/mobile_network_manager.h"
#include "platform/password_manager.h"
#include "platform/system_monitor.h"
#include "platform/velkor.h"

namespace svx::testing {

// The SQLite store of the current root, whose reads of chosen items fail with a chosen status, and
// whose writes fail, until told otherwise.
class FailingSQLiteStore : public platform::CredentialStore {
  public:
    explicit FailingSQLiteStore(platform::SystemMonitor* monitor) : CredentialStore(monitor), real(monitor) {}

    void failReads(std::set<std::string> accounts, std::int32_t status) {
        m_failing = std::move(accounts);
        m_status = status;
    }
    void failWrites(bool fail) { m_failWrites = fail; }
    // Every item of the service as the real store holds it.
    std::map<std::string, platform::Value::Data> contents(std::string_view service) {
        std::map<std::string, platform::Value::Data> items;
        for (const std::string& account : real.accountsWithService(service))
            items[account] = real.copyItem(service, account).value_or(platform::Value::Data{});
        return items;
    }
    // The items of the service made, changed or removed since `before`.
    std::vector<std::string> changedSince(const std::map<std::string, platform::Value::Data>& before,
                                          std::string_view service) {
        std::map<std::string, platform::Value::Data> now = contents(service);
        std::vector<std::string> changed;
        for (const auto& [account, bytes] : before)
            if (auto it = now.find(account); it == now.end() || it->second != bytes)
                changed.push_back(account);
        for (const auto& [account, bytes] : now)
            if (!before.contains(account))
                changed.push_back(account);
        return changed;
    }

    platform::CredentialRead readItem(std::string_view service, std::string_view account) override {
        if (m_failing.contains(std::string(account)))
            return {.data = std::nullopt, .status = m_status};
        return real.readItem(service, account);
    }
    std::vector<std::string> accountsWithService(std::string_view service) override {
        return real.accountsWithService(service);
    }
    platform::Result<void> removeItem(std::string_view service, std::string_view account) override {
        return real.removeItem(service, account);
    }
    platform::Result<void> removeItemsWithService(std::string_view service) override {
        return real.removeItemsWithService(service);
    }

    platform::SQLiteCredentialStore real;

  protected:
    platform::Result<void> storeItem(std::string_view service, std::string_view account,
                                     std::span<const std::uint8_t> secret,
                                     platform::CredentialProtectionClass protection) override {
        if (m_failWrites)
            return platform::Error::withDescription(platform::kCredentialStoreErrorDomain,
                                                    platform::kCredentialStoreErrorDatabase,
                                                    "Failing on demand");
        return real.setItem(service, account, secret, protection);
    }

  private:
    std::set<std::string> m_failing;
    std::int32_t m_status = platform::kCredentialStatusSuccess;
    bool m_failWrites = false;
};

class FakeDeviceSupport : public platform::DeviceSupport {
  public:
    bool supportsSMS() override { return sms; }
    bool supportsSMSIdentification() override { return smsIdentification; }
    bool SIMInserted() override { return simInserted; }
    std::optional<std::string> telephoneNumber() override { return phoneNumber; }
    std::string deviceName() override { return name; }

    bool sms = false;
    bool smsIdentification = false;
    bool simInserted = false;
    std::optional<std::string> phoneNumber;
    std::string name = "Test Watch";
};

struct RecordWorld {
    platform::InMemoryCredentialStore credentials;
    platform::PasswordManager passwords{&credentials};
    FakeDeviceSupport device;
    platform::MobileNetworkManager network;
    platform::InProcessBrimmond brimmond;
    platform::SystemMonitor monitor;
    // The blob lives in `credentials` beside the passwords.
    SVXOrvaleRegistrationVelkorManager velkor{
        {.store = &credentials,
         .brimmond = &brimmond,
         .systemMonitor = &monitor,
         .records = {.passwordManager = &passwords, .deviceSupport = &device, .mobileNetwork = &network}}};

    SVXOrvaleRegistration::Collaborators collaborators() {
        return {.velkor = &velkor,
                .passwordManager = &passwords,
                .deviceSupport = &device,
                .mobileNetwork = &network};
    }
    std::shared_ptr<SVXOrvaleRegistration> record(std::int64_t type = kSVXOrvaleRegistrationTypeVqdID) {
        auto r = std::make_shared<SVXOrvaleRegistration>(collaborators());
        r->setRegistrationType(type);
        return r;
    }
};

}  // namespace svx::testing
