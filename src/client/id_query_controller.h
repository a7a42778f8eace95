// The identity statuses of destinations as this device knows them, for a query made on behalf of
// the paired device.
//
// The client side keeps no status cache of its own here: a refresh answers with the statuses it
// was told through updateStatuses() (none until then), and the caller gets them at once.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/value.h"

namespace svx {

class SVXIDQueryController {
  public:
    static SVXIDQueryController& sharedInstance();

    // URI -> status number (0 unknown, 1 valid, 2 invalid) of `destinations` on `service`.
    platform::Value::Dict refreshIDStatusForDestinations(const std::vector<std::string>& destinations,
                                                         const std::string& service,
                                                         const std::string& listenerID);
    // Statuses learned for a service (the daemon's ID query callbacks).
    void updateStatuses(const std::string& service, const platform::Value::Dict& statuses);

  private:
    std::mutex m_mutex;
    platform::Value::Dict m_statuses;  // service -> URI -> status
};

}  // namespace svx
