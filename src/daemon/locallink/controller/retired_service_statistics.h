// The counters of services that have no connection at the moment, process-wide: a connection
// adds its counters under its service when it goes, and the next connection of that service
// starts from them. One lock guards the table; the statistics readers take it too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "daemon/locallink/controller/service_statistics.h"

namespace svx {

class SVXRetiredServiceStatistics {
  public:
    using Table = std::map<std::string, SVXServiceStatistics>;

    // The service's entry, taken out of the table; none when there is none.
    static std::optional<SVXServiceStatistics> takeStatisticsForService(const std::string& service);
    // Adds the counters (modulo 2^64) to the service's entry, made when absent.
    static void addStatisticsForService(const std::string& service, const SVXServiceStatistics& statistics);
    // Runs `work` on the table under the lock; `work` must not call back into this class.
    static void withTable(const std::function<void(Table&)>& work);
};

}  // namespace svx
