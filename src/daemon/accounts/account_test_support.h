// What the account tests share: services and their lookup, stored records, a registry's
// storage and clients, and the fake environment (fake_account_environment.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/fake_account_environment.h"
#include "daemon/core/service.h"
#include "daemon/core/service_properties.h"
#include "daemon/registration/control/orvale_registration.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/value.h"

namespace svx::accounttest {

// A service on push topic `topic`, with `extra` on top of its identifier and topic.
inline std::shared_ptr<SVXDService> makeServiceWithTopic(const std::string& identifier,
                                                         const std::string& topic,
                                                         platform::Value::Dict extra = {},
                                                         std::weak_ptr<const SVXDServiceLookup> lookup = {}) {
    platform::Value::Dict properties{{SVXServicePropertyIdentifier, platform::Value(identifier)},
                                     {SVXServicePropertyPushTopic, platform::Value(topic)}};
    for (auto& [key, value] : extra)
        properties[key] = value;
    auto service = SVXDService::create(properties, lookup);
    EXPECT_TRUE(service) << identifier;
    return service;
}

// A service on push topic "<identifier>.topic".
inline std::shared_ptr<SVXDService> makeService(const std::string& identifier,
                                                platform::Value::Dict extra = {},
                                                std::weak_ptr<const SVXDServiceLookup> lookup = {}) {
    return makeServiceWithTopic(identifier, identifier + ".topic", std::move(extra), std::move(lookup));
}

// Answers the services' ad-hoc and linked lookups from its list.
class FakeServiceLookup : public SVXDServiceLookup {
  public:
    SVXDService::ServiceList services;
    bool listsAdHocServices = true;  // else no service is found by ad-hoc type

    std::shared_ptr<SVXDService> serviceWithIdentifier(std::string_view id) const override {
        for (const auto& service : services)
            if (service->identifier() == id)
                return service;
        return nullptr;
    }
    SVXDService::ServiceList allServicesWithAdHocServiceType(std::uint32_t type) const override {
        SVXDService::ServiceList out;
        if (!listsAdHocServices)
            return out;
        for (const auto& service : services)
            if (service->adHocServiceType() == type)
                out.push_back(service);
        return out;
    }
};

// Counts the changes each domain receives, so coalesced writes can be told from repeated ones.
class CountingPreferences : public platform::InMemoryPreferences {
  public:
    std::map<std::string, int, std::less<>> writes;
    std::vector<std::string> order;             // the domain of each write, in order
    std::set<std::string, std::less<>> refuse;  // domains whose writes fail

  protected:
    platform::Result<void> change(std::string_view domain, const platform::Value::Dict& toSet,
                                  const std::vector<std::string>& toRemove) override {
        ++writes[std::string(domain)];
        order.emplace_back(domain);
        if (refuse.contains(domain))
            return platform::Error("SVXTestErrorDomain", 1, {});
        return InMemoryPreferences::change(domain, toSet, toRemove);
    }
};

// Records the client callbacks as "added:ID", "removed:ID", "enabled:ID", "disabled:ID".
class RecordingClients : public SVXDAccountControllerClients {
  public:
    std::vector<std::string> events;
    void accountAdded(const SVXDService&, const platform::Value::Dict& info) override {
        events.push_back("added:" + id(info));
    }
    void accountRemoved(const SVXDService&, const platform::Value::Dict& info) override {
        events.push_back("removed:" + id(info));
    }
    void accountEnabled(const SVXDService&, const std::string& uniqueID) override {
        events.push_back("enabled:" + uniqueID);
    }
    void accountDisabled(const SVXDService&, const std::string& uniqueID) override {
        events.push_back("disabled:" + uniqueID);
    }

  private:
    static std::string id(const platform::Value::Dict& info) {
        auto it = info.find(kSVXServiceDefaultsUniqueIDKey);
        return it != info.end() && it->second.asString() ? *it->second.asString() : "?";
    }
};

// A stored account record of that type; an empty login and a zero status are left out.
inline platform::Value::Dict accountRecord(const std::string& login, long long type, long long status = 0,
                                           platform::Value::Dict extra = {}) {
    platform::Value::Dict dict{{kSVXServiceDefaultsAccountTypeKey, platform::Value(type)}};
    if (!login.empty())
        dict[kSVXServiceDefaultsLoginAsKey] = platform::Value(login);
    if (status != 0)
        dict[kSVXServiceDefaultsRegistrationInfoKey] = platform::Value(
            platform::Value::Dict{{kSVXServiceDefaultsRegistrationInfoStatusKey, platform::Value(status)}});
    for (auto& [key, value] : extra)
        dict[key] = value;
    return dict;
}

// The registration status a stored account record carries (0 when absent).
inline std::int64_t storedStatus(const platform::Value::Dict& record) {
    auto it = record.find(kSVXServiceDefaultsRegistrationInfoKey);
    if (it == record.end())
        return 0;
    return it->second[kSVXServiceDefaultsRegistrationInfoStatusKey].asInt().value_or(0);
}

// An entry of a record's alias list.
inline platform::Value aliasEntry(const std::string& alias,
                                  long long status = kSVXServiceDefaultsAliasStatusValidated) {
    return platform::Value(
        platform::Value::Dict{{kSVXServiceDefaultsAliasKey, platform::Value(alias)},
                              {kSVXServiceDefaultsAliasStatusKey, platform::Value(status)}});
}

// Stores the service's records (unique ID -> record) and its enabled unique IDs, as a registry
// finds them when it loads.
inline void storeAccounts(platform::Preferences& preferences, const SVXDService& service,
                          platform::Value::Dict accounts, platform::Value::Array enabled) {
    ASSERT_TRUE(
        preferences.setMultiple({{kSVXServiceDefaultsAccounts, platform::Value(std::move(accounts))},
                                 {kSVXServiceDefaultsEnabledAccounts, platform::Value(std::move(enabled))}},
                                {}, service.preferencesDomain()));
}

// Brings an activated account's record to `recordStatus` and publishes it with `error`, as the
// registration's own outcome would: activation rebuilds the record and publishes what it says, so a
// stored registration status does not survive it. A registered record gets a registration
// certificate and `uris` (the URIs the server granted). Returns false when the account has no
// record (not activated, or a kind that has none).
inline bool giveRecordStatus(SVXDAccount& account, SVXDRegistrationStatus recordStatus,
                             std::int64_t error = -1, std::vector<std::string> uris = {}) {
    std::shared_ptr<SVXOrvaleRegistration> record = account.registration();
    if (!record)
        return false;
    record->setRegistrationStatus(recordStatus);
    if (recordStatus == kSVXDRegistrationStatusRegistered) {
        // A registered Orvale ID record that registers nothing is published as not registered:
        // an account without aliases registers its login.
        if (record->registrationType() == kSVXOrvaleRegistrationTypeVqdID && account.aliases().empty() &&
            account.loginID() && !account.loginID()->empty())
            account.addAliases({*account.loginID()});
        record->setRegistrationCert(platform::Value::Data{0x52, 0x43});
        if (uris.empty())
            for (const auto& alias : account.aliases())
                uris.push_back(alias);
        record->setUris(std::move(uris));
    }
    account.setRegistration(record);
    account.updateRegistrationStatusWithError(error, std::nullopt);
    return true;
}

// The record status that stands for an account status as a stored config keeps it; none for the
// statuses no record stands for (0 unknown and the local ones).
inline std::optional<SVXDRegistrationStatus> recordStatusForStoredStatus(long long status) {
    static const std::map<long long, SVXDRegistrationStatus> table{
        {-1, kSVXDRegistrationStatusFailed},         {1, kSVXDRegistrationStatusUnregistered},
        {2, kSVXDRegistrationStatusAuthenticating},  {3, kSVXDRegistrationStatusAuthenticated},
        {4, kSVXDRegistrationStatusHTTPRegistering}, {5, kSVXDRegistrationStatusRegistered}};
    auto it = table.find(status);
    if (it == table.end())
        return std::nullopt;
    return it->second;
}

// The record that the registration blob keeps for the service's accounts of `type` (phone number
// or Orvale ID), with `mainID` (the number, or the login) and of the record status that stands for
// `storedStatus`: activation finds it and publishes its status, and a phone number becomes the
// account's login.
template <class RecordWorld>
inline void storeRecord(RecordWorld& world, const SVXDService& service, std::int64_t type,
                        long long storedStatus, const std::string& mainID) {
    auto status = recordStatusForStoredStatus(storedStatus);
    if (!status)
        return;
    auto stored = world.record(type);
    stored->setServiceType(service.identifier());
    stored->setRegistrationStatus(*status);
    stored->setMainID(mainID);
    if (*status == kSVXDRegistrationStatusRegistered) {
        stored->setRegistrationCert(platform::Value::Data{0x52, 0x43});
        stored->setUris(std::vector<std::string>{
            (type == kSVXOrvaleRegistrationTypePhoneNumber ? "tel:" : "mailto:") + mainID});
    }
    ASSERT_TRUE(world.velkor.addRegistration(stored));
}

template <class RecordWorld>
inline void storePhoneRecord(RecordWorld& world, const SVXDService& service, long long storedStatus,
                             const std::string& number = "+15550100") {
    storeRecord(world, service, kSVXOrvaleRegistrationTypePhoneNumber, storedStatus, number);
}

// A registered record for an activated account (see giveRecordStatus).
inline bool giveRegisteredRecord(SVXDAccount& account, std::vector<std::string> uris = {}) {
    return giveRecordStatus(account, kSVXDRegistrationStatusRegistered, -1, std::move(uris));
}

// Whether the log shows a register request reaching the account: the request's first line names
// it. (Where the request goes from there depends on the device: set-up, push token, first lock.)
inline bool askedToRegister(const platform::CapturedLog& log, std::string_view uniqueID) {
    return log.contains("Client requested re-register: " + std::string(uniqueID) + " (");
}

inline std::vector<std::string> ids(const SVXDAccountController::AccountList& list) {
    std::vector<std::string> out;
    for (const auto& account : list)
        out.push_back(account->uniqueID());
    return out;
}

}  // namespace svx::accounttest
