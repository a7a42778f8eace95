// The listener's delegate: admits the installation daemon (a boolean true for the service's
// entitlement) and gives each accepted connection a Grandevel of its own that answers its requests.
#pragma once

#include <memory>

#include "installhelper/service/grandevel.h"

namespace svx::platform::qlm {
class Connection;
class EntitlementRegistry;
}  // namespace svx::platform::qlm

namespace svx::installhelper {

class GrandevelDelegate {
  public:
    GrandevelDelegate(platform::qlm::EntitlementRegistry& registry, Grandevel::Collaborators collaborators);

    bool listenerShouldAcceptNewConnection(const std::shared_ptr<platform::qlm::Connection>& newConnection);

  private:
    platform::qlm::EntitlementRegistry& m_registry;
    Grandevel::Collaborators m_collaborators;
};

}  // namespace svx::installhelper
