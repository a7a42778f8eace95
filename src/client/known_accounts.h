// The accounts of the daemon's services as this process has learnt them: from the setup
// information the daemon sends each connection at the grant and from its account-change
// broadcasts, which reach every connection entitled to the service. The process's daemon
// connections feed the shared instance, so that a question about accounts never waits on the
// daemon.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/qlm_invocation.h"
#include "platform/value.h"

namespace svx {

struct SVXAccount {
    std::string uniqueID;
    std::int64_t accountType = -1;  // 0 phone number, 1 Orvale ID, 2 local
    platform::Value::Dict accountInfo;
};

class SVXKnownAccounts {
  public:
    static SVXKnownAccounts& shared();

    // Takes what `callback` says about accounts; the services whose accounts it changed.
    std::vector<std::string> apply(const platform::qlm::Invocation& callback);

    // Whether a connection of this process has had the daemon's setup information.
    bool hasSetupInfo() const;
    // The enabled accounts' unique IDs, in the daemon's order.
    std::vector<std::string> enabledAccounts(const std::string& service) const;
    std::vector<SVXAccount> accounts(const std::string& service) const;

  private:
    struct Service {
        std::vector<std::string> enabled;
        std::vector<SVXAccount> accounts;
    };

    void setupComplete(const platform::Value& info, std::vector<std::string>& changed);
    // The account's service: the one its information names, else the one that holds its ID.
    std::optional<std::string> serviceOf(const platform::Value& info, const std::string& uniqueID) const;
    bool store(const platform::Value& info, const std::optional<std::string>& uniqueIDGiven,
               std::vector<std::string>& changed);
    bool remove(const platform::Value& info, std::vector<std::string>& changed);
    void replaceAll(const std::string& service, const platform::Value::Array& infos,
                    std::vector<std::string>& changed);

    mutable std::mutex m_mutex;
    bool m_hasSetupInfo = false;
    std::map<std::string, Service> m_services;
};

}  // namespace svx
