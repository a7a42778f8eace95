// Changes of a data container's protection class (command 21): the request is checked against the
// class its info records and the rules for outside developers' applications, then run as a change
// operation that may wait for an unlock while the application is kept from running; the new class
// is recorded in the container's info after a complete success.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "containers/core/container_class.h"

namespace svx::platform {
class ApplicationTermination;
class Queue;
}  // namespace svx::platform

namespace svx::containers {

class KqmClientConnection;
struct KqmContainerEnvironment;

class KqmDataProtectionManager {
  public:
    using Completion = std::function<void(std::uint64_t result)>;

    // The daemon's: its own connection, the lifecycle service, and gLockStateQueue for retries.
    static KqmDataProtectionManager& defaultManager();
    KqmDataProtectionManager(KqmContainerEnvironment& environment,
                             std::function<KqmClientConnection&()> ownConnection,
                             platform::ApplicationTermination& applicationTermination,
                             std::function<std::shared_ptr<platform::Queue>()> lockStateQueue);

    // Returns at once; the completion gets 1 or an error code, now or later on the lock-state
    // queue.
    void setDataProtectionOnDataContainerForUser(std::uint32_t userId,
                                                 const std::optional<std::string>& identifier,
                                                 KqmContainerClass containerClass,
                                                 std::int32_t dataProtectionClass,
                                                 bool isSecondOrThirdPartyApp, bool retryIfLocked,
                                                 Completion completion);

    platform::ApplicationTermination& applicationTermination() const { return m_applicationTermination; }

  private:
    KqmContainerEnvironment& m_environment;
    std::function<KqmClientConnection&()> m_ownConnection;
    platform::ApplicationTermination& m_applicationTermination;
    std::function<std::shared_ptr<platform::Queue>()> m_lockStateQueue;
};

}  // namespace svx::containers
