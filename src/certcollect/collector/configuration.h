// Where the registration server is: the install's setting "BrevandFederateRootURL" (an address
// whose path ends in "/"), else the built-in address; and the statistics endpoint.
#pragma once

#include <optional>
#include <string>

namespace svx::certcollect {

inline constexpr const char* kBrvFederateRootURLSetting = "BrevandFederateRootURL";
inline constexpr const char* kBrvDefaultFederateRootURL = "https://federate.nubra.orvale.com/";
// The statistics endpoint the event logger reports to unless its preferences say otherwise.
inline constexpr const char* kBrvStatisticsURLSetting = "BrevandStatisticsURL";
inline constexpr const char* kBrvDefaultStatisticsURL =
    "https://stats.nubra.orvale.com/halmstrupservice/stats/infoRequest";
// A PEM file of the certificate authorities to trust in place of the system's, for a private
// deployment's servers (and tests); like the addresses, only the root-owned install names it.
inline constexpr const char* kBrvCAFileSetting = "BrevandCAFile";

class BrvConfiguration {
  public:
    static BrvConfiguration& sharedConfiguration();
    // Read on every call, so that a changed install takes effect at the next attempt.
    std::string federateRootURL() const;
    std::string statisticsURL() const;
    std::optional<std::string> caCertificateFile() const;
};

}  // namespace svx::certcollect
