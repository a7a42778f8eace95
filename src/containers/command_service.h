// The command service on "com.orvale.kestrind": for every message of a connection, identify the
// caller, check the command's entitlement, make the caller's client connection, run the command's
// handler and send its reply. A message that cannot be dispatched cancels its connection.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "containers/command_handlers.h"
#include "platform/error.h"
#include "platform/qlm.h"
#include "platform/value.h"

namespace svx::containers {

struct KqmContainerEnvironment;

struct KqmCommandTableEntry {
    std::uint64_t number;
    KqmCommandHandler handler;
    const char* entitlement;
    std::uint64_t repliesAtOnce;
};

extern const std::array<KqmCommandTableEntry, 27> gKqmCommandTable;

// Who a peer is: its code-signing identifier and the whole set of its entitlements.
class KqmCallerIdentity {
  public:
    virtual ~KqmCallerIdentity() = default;
    virtual platform::Result<std::string> signingIdentifier(const platform::qlm::PeerIdentity& peer) = 0;
    // Nothing when the peer holds no entitlement at all.
    virtual std::optional<platform::Value::Dict> entitlements(const platform::qlm::PeerIdentity& peer) = 0;
};

// The device's: both come from the entitlement registry.
class KqmRegistryCallerIdentity final : public KqmCallerIdentity {
  public:
    platform::Result<std::string> signingIdentifier(const platform::qlm::PeerIdentity& peer) override;
    std::optional<platform::Value::Dict> entitlements(const platform::qlm::PeerIdentity& peer) override;
};

class KqmCommandService {
  public:
    KqmCommandService(KqmContainerEnvironment& environment, KqmCallerIdentity& identity);

    // The listener's event handler: installs KqmProcessQLMEvent on a new connection and resumes it.
    void acceptConnection(std::shared_ptr<platform::qlm::Connection> connection);
    void KqmProcessQLMEvent(const std::shared_ptr<platform::qlm::Connection>& connection,
                            const platform::qlm::Event& event);

  private:
    std::unique_ptr<KqmClientConnection> checkEntitlementsAndInitClientObject(
        const platform::qlm::Connection& connection, const KqmCommandTableEntry& entry);

    KqmContainerEnvironment& m_environment;
    KqmCallerIdentity& m_identity;
};

}  // namespace svx::containers
