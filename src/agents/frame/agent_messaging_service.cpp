#include "agents/frame/agent_messaging_service.h"

#include <algorithm>

namespace svx::agents {

bool SVXAgentMessagingService::isTrustedSender(const std::string& fromID) const {
    if (fromID.empty())
        return false;
    for (const SVXAgentDevice& device : devices()) {
        if (!device.isDefaultPairedDevice && !device.isActive)
            continue;
        if (device.uniqueID == fromID || std::find(device.identifiers.begin(), device.identifiers.end(),
                                                   fromID) != device.identifiers.end())
            return true;
    }
    return false;
}

}  // namespace svx::agents
