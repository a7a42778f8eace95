// Keeps an application from running while the daemon changes its data container behind it: a
// synchronous wrapper over the lifecycle service's asynchronous termination assertion.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace svx::platform {
class ApplicationTermination;
class SqvApplicationTerminationAssertion;
}  // namespace svx::platform

namespace svx::containers {

// Reasons given at creation.
inline constexpr std::uint8_t kKqmTerminationReasonInstallation = 0;
inline constexpr std::uint8_t kKqmTerminationReasonCacheDeletion = 1;
inline constexpr std::uint8_t kKqmTerminationReasonCritical = 255;

class KqmApplicationTerminationAssertion {
  public:
    // The object holding the assertion, or nothing when it could not be acquired. Blocks until the
    // service has answered.
    static std::unique_ptr<KqmApplicationTerminationAssertion> initWithBundleIdentifier(
        platform::ApplicationTermination& service, const std::string& bundleIdentifier, std::uint8_t reason);

    // Gives the assertion up; on an object that holds nothing it does nothing. A held assertion is
    // also given up when the object goes, so that none outlives its holder.
    void invalidate();
    ~KqmApplicationTerminationAssertion();

    explicit KqmApplicationTerminationAssertion(
        std::shared_ptr<platform::SqvApplicationTerminationAssertion> termAssertion);
    KqmApplicationTerminationAssertion(const KqmApplicationTerminationAssertion&) = delete;
    KqmApplicationTerminationAssertion& operator=(const KqmApplicationTerminationAssertion&) = delete;

  private:
    std::shared_ptr<platform::SqvApplicationTerminationAssertion> m_termAssertion;
};

}  // namespace svx::containers
