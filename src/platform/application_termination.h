// The application-lifecycle service's termination assertion: while one is held, the service ends
// the application and keeps it from starting. Linux runs no application inside a container, so
// there is nothing to end: the service records each assertion (what it names, why, whether it was
// given up) and answers its acquisition once, from a thread of its own, with the error a test set
// or without one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace svx::platform {

// The service's reasons for an assertion.
inline constexpr const char* SqvApplicationTerminationAssertionReasonInstallation = "Installation";
inline constexpr const char* SqvApplicationTerminationAssertionReasonCacheDeletion = "CacheDeletion";
inline constexpr const char* SqvApplicationTerminationAssertionReasonCritical = "Critical";

class ApplicationTermination;

class SqvApplicationTerminationAssertion {
  public:
    // Called once, on a thread of the service's, with nothing or the reason it was not acquired.
    using AcquisitionHandler = std::function<void(const std::optional<Error>& error)>;

    // Gives the assertion up; later calls do nothing.
    void invalidate();
    bool isValid() const;
    const std::string& bundleID() const { return m_bundleID; }
    const std::string& reason() const { return m_reason; }

    SqvApplicationTerminationAssertion(ApplicationTermination& service, std::size_t index,
                                       std::string bundleID, std::string reason);

  private:
    ApplicationTermination& m_service;
    std::size_t m_index;
    std::string m_bundleID;
    std::string m_reason;
};

class ApplicationTermination {
  public:
    // One assertion as the service saw it.
    struct Record {
        std::string bundleID;
        std::string reason;
        bool acquired = false;
        bool invalidated = false;
    };

    ApplicationTermination() = default;
    ApplicationTermination(const ApplicationTermination&) = delete;
    ApplicationTermination& operator=(const ApplicationTermination&) = delete;
    // The process's instance, never destroyed.
    static ApplicationTermination& shared();

    // initWithBundleID:reason:acquisitionHandler:. The handler runs after this returns, once.
    std::shared_ptr<SqvApplicationTerminationAssertion> initWithBundleID(
        const std::string& bundleID, const std::string& reason,
        SqvApplicationTerminationAssertion::AcquisitionHandler acquisitionHandler);

    // Every assertion made so far, in order.
    std::vector<Record> records() const;
    // The error the following acquisitions answer with (nothing: they succeed).
    void setAcquisitionErrorForTesting(std::optional<Error> error);
    // Called with each new assertion's record before its acquisition is answered.
    void setAcquisitionObserverForTesting(std::function<void(const Record&)> observer);

  private:
    friend class SqvApplicationTerminationAssertion;
    void invalidate(std::size_t index);
    bool isValid(std::size_t index) const;

    mutable std::mutex m_mutex;
    std::vector<Record> m_records;
    std::optional<Error> m_acquisitionError;
    std::function<void(const Record&)> m_observer;
};

}  // namespace svx::platform
