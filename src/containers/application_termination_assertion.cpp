#include "containers/application_termination_assertion.h"

#include <atomic>
#include <semaphore>

#include "containers/core/logging.h"
#include "platform/application_termination.h"

namespace svx::containers {

namespace {

// The service's reason constant for a reason number; nothing for another number.
const char* SqvApplicationTerminationReasonStringForReason(std::uint8_t reason) {
    switch (reason) {
        case kKqmTerminationReasonInstallation:
            return platform::SqvApplicationTerminationAssertionReasonInstallation;
        case kKqmTerminationReasonCacheDeletion:
            return platform::SqvApplicationTerminationAssertionReasonCacheDeletion;
        case kKqmTerminationReasonCritical:
            return platform::SqvApplicationTerminationAssertionReasonCritical;
        default:
            return nullptr;
    }
}

}  // namespace

KqmApplicationTerminationAssertion::KqmApplicationTerminationAssertion(
    std::shared_ptr<platform::SqvApplicationTerminationAssertion> termAssertion)
    : m_termAssertion(std::move(termAssertion)) {}

KqmApplicationTerminationAssertion::~KqmApplicationTerminationAssertion() {
    invalidate();
}

std::unique_ptr<KqmApplicationTerminationAssertion>
KqmApplicationTerminationAssertion::initWithBundleIdentifier(platform::ApplicationTermination& service,
                                                             const std::string& bundleIdentifier,
                                                             std::uint8_t reason) {
    const char* reasonString = SqvApplicationTerminationReasonStringForReason(reason);
    if (!reasonString) {
        KQM_LOG_ERROR("Failed to get SqvApplicationTerminationAssertion");
        return nullptr;
    }
    // The handler runs on the service's thread: it only writes the flag and then signals, and the
    // flag is read after the wait. Both live as long as the handler may.
    struct Acquisition {
        std::binary_semaphore done{0};
        std::atomic<bool> acquired{true};
    };
    auto acquisition = std::make_shared<Acquisition>();
    std::shared_ptr<platform::SqvApplicationTerminationAssertion> termAssertion = service.initWithBundleID(
        bundleIdentifier, reasonString,
        [acquisition, bundleIdentifier](const std::optional<platform::Error>& error) {
            if (error) {
                KQM_LOG_ERROR_IN("initWithBundleIdentifier",
                                 "Failed to acquire termination assertion for %@ : %@", bundleIdentifier,
                                 *error);
                acquisition->acquired = false;
            }
            acquisition->done.release();
        });
    if (!termAssertion) {
        KQM_LOG_ERROR("Failed to get SqvApplicationTerminationAssertion");
        return nullptr;
    }
    acquisition->done.acquire();
    if (!acquisition->acquired) {
        termAssertion->invalidate();
        return nullptr;
    }
    return std::make_unique<KqmApplicationTerminationAssertion>(std::move(termAssertion));
}

void KqmApplicationTerminationAssertion::invalidate() {
    if (m_termAssertion) {
        m_termAssertion->invalidate();
        m_termAssertion.reset();
    }
}

}  // namespace svx::containers
