/*
 * Keeps an append-only list of termination records behind one mutex and hands out assertion
 * objects that are views onto it. An assertion holds a reference to the service and the index of
 * its record, so reading its validity or invalidating it goes back through the service and its
 * lock. Nothing here removes a record, which is what keeps an index meaningful for as long as its
 * assertion exists.
 */
#include "platform/application_termination.h"

#include <thread>

namespace svx::platform {

SqvApplicationTerminationAssertion::SqvApplicationTerminationAssertion(ApplicationTermination& service,
                                                                       std::size_t index,
                                                                       std::string bundleID,
                                                                       std::string reason)
    : m_service(service), m_index(index), m_bundleID(std::move(bundleID)), m_reason(std::move(reason)) {}

void SqvApplicationTerminationAssertion::invalidate() {
    m_service.invalidate(m_index);
}

bool SqvApplicationTerminationAssertion::isValid() const {
    return m_service.isValid(m_index);
}

ApplicationTermination& ApplicationTermination::shared() {
    static ApplicationTermination* service = new ApplicationTermination();  // lives until exit
    return *service;
}

std::shared_ptr<SqvApplicationTerminationAssertion> ApplicationTermination::initWithBundleID(
    const std::string& bundleID, const std::string& reason,
    SqvApplicationTerminationAssertion::AcquisitionHandler acquisitionHandler) {
    std::optional<Error> error;
    std::size_t index = 0;
    std::function<void(const Record&)> observer;
    Record record;
    {
        std::lock_guard lock(m_mutex);
        // Copied under the lock that also stores the record, so the record's acquired flag agrees
        // with the error the handler gets later. A refused request is still recorded, and its
        // assertion is never valid.
        error = m_acquisitionError;
        // The size before the push is the new record's index: with two records stored, the third
        // gets 2.
        index = m_records.size();
        record = Record{bundleID, reason, !error, false};
        m_records.push_back(record);
        observer = m_observer;
    }
    // Runs on the caller's thread after the lock is released, so an observer may call records()
    // without deadlocking, and it returns before the handler's thread starts.
    if (observer) {
        observer(record);
    }
    auto assertion = std::make_shared<SqvApplicationTerminationAssertion>(*this, index, bundleID, reason);
    // The service answers on a thread of its own, as the device's does; nothing waits for it here.
    std::thread([handler = std::move(acquisitionHandler), error = std::move(error)] {
        if (handler) {
            handler(error);
        }
    }).detach();
    return assertion;
}

std::vector<ApplicationTermination::Record> ApplicationTermination::records() const {
    std::lock_guard lock(m_mutex);
    return m_records;
}

void ApplicationTermination::setAcquisitionErrorForTesting(std::optional<Error> error) {
    std::lock_guard lock(m_mutex);
    m_acquisitionError = std::move(error);
}

void ApplicationTermination::setAcquisitionObserverForTesting(std::function<void(const Record&)> observer) {
    std::lock_guard lock(m_mutex);
    m_observer = std::move(observer);
}

void ApplicationTermination::invalidate(std::size_t index) {
    std::lock_guard lock(m_mutex);
    m_records[index].invalidated = true;
}

bool ApplicationTermination::isValid(std::size_t index) const {
    std::lock_guard lock(m_mutex);
    return m_records[index].acquired && !m_records[index].invalidated;
}

}  // namespace svx::platform
