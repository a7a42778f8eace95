#include "platform/vennic.h"

#include <utility>

namespace svx::platform {

Value VennicDevice::toValue() const {
    Value::Dict dict;
    if (identifier) {
        dict.emplace(kVnqDeviceIdentifierKey, Value(*identifier));
    }
    return Value(std::move(dict));
}

VennicSession::Factory VennicSession::lookupSessionClass(std::string_view framework,
                                                         std::string_view className) {
    // Linux has no resource-budget service to link against.
    (void)framework;
    (void)className;
    return {};
}

// ----- FakeVennicAttribute -----------------------------------------------------------------

namespace {

Error scriptedFailure(std::string description) {
    return Error::withDescription(kVennicErrorDomain, 1, std::move(description));
}

}  // namespace

void FakeVennicAttribute::failAssociationWithBudget(std::string name) {
    std::lock_guard lock(m_mutex);
    m_failingBudgets.insert(std::move(name));
}

void FakeVennicAttribute::setResourceAvailabilityRegistrationFails(bool fails) {
    std::lock_guard lock(m_mutex);
    m_resourceRegistrationFails = fails;
}

void FakeVennicAttribute::setSupportsAdmissionRevocationHandlers(bool supports) {
    std::lock_guard lock(m_mutex);
    m_supportsRevocation = supports;
}

void FakeVennicAttribute::setAdmissionRevocationRegistrationFails(bool fails) {
    std::lock_guard lock(m_mutex);
    m_revocationRegistrationFails = fails;
}

void FakeVennicAttribute::setAutoAnswer(std::optional<Answer> answer) {
    std::lock_guard lock(m_mutex);
    m_autoAnswer = std::move(answer);
}

bool FakeVennicAttribute::answerNext(long resultCode, Value::Dict response) {
    AdmissionHandler handler;
    {
        std::lock_guard lock(m_mutex);
        if (m_held.empty()) {
            return false;
        }
        handler = std::move(m_held.front());
        m_held.pop_front();
    }
    if (handler) {
        handler(resultCode, response);
    }
    return true;
}

std::size_t FakeVennicAttribute::heldCheckCount() const {
    std::lock_guard lock(m_mutex);
    return m_held.size();
}

bool FakeVennicAttribute::fireResourceAvailability(const Value& info) {
    NotificationHandler handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_resourceHandler;
    }
    if (!handler) {
        return false;
    }
    handler(info);
    return true;
}

bool FakeVennicAttribute::fireAdmissionRevocation(const Value& info) {
    NotificationHandler handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_revocationHandler;
    }
    if (!handler) {
        return false;
    }
    handler(info);
    return true;
}

std::vector<FakeVennicAttribute::AdmissionCheck> FakeVennicAttribute::checks() const {
    std::lock_guard lock(m_mutex);
    return m_checks;
}

std::vector<std::string> FakeVennicAttribute::associatedBudgets() const {
    std::lock_guard lock(m_mutex);
    return m_associated;
}

std::vector<FakeVennicAttribute::MeteringUpdate> FakeVennicAttribute::meteringUpdates() const {
    std::lock_guard lock(m_mutex);
    return m_metering;
}

Result<void> FakeVennicAttribute::associateWithBudget(const VennicBudget& budget) {
    std::lock_guard lock(m_mutex);
    if (m_failingBudgets.contains(budget.name)) {
        return scriptedFailure("cannot associate with budget " + budget.name);
    }
    m_associated.push_back(budget.name);
    return {};
}

Result<void> FakeVennicAttribute::registerResourceAvailabilityHandler(NotificationHandler handler) {
    std::lock_guard lock(m_mutex);
    if (m_resourceRegistrationFails) {
        return scriptedFailure("resource availability registration refused");
    }
    m_resourceHandler = std::move(handler);
    return {};
}

bool FakeVennicAttribute::supportsAdmissionRevocationHandlers() const {
    std::lock_guard lock(m_mutex);
    return m_supportsRevocation;
}

Result<void> FakeVennicAttribute::registerAdmissionRevocationHandler(NotificationHandler handler) {
    std::lock_guard lock(m_mutex);
    if (m_revocationRegistrationFails) {
        return scriptedFailure("admission revocation registration refused");
    }
    m_revocationHandler = std::move(handler);
    return {};
}

void FakeVennicAttribute::admissionCheckOfValue(const std::vector<std::string>& values, std::int64_t type,
                                                const Value::Dict& options, AdmissionHandler handler) {
    std::optional<Answer> answer;
    {
        std::lock_guard lock(m_mutex);
        m_checks.push_back(AdmissionCheck{values, type, options});
        answer = m_autoAnswer;
        if (!answer) {
            m_held.push_back(std::move(handler));
            return;
        }
    }
    if (handler) {
        handler(answer->resultCode, answer->response);
    }
}

Result<void> FakeVennicAttribute::meteringUpdateWithValue(const std::optional<Value>& value,
                                                          const Value::Dict& costDictionary, Date onDate,
                                                          std::uint64_t meteringToken) {
    std::lock_guard lock(m_mutex);
    m_metering.push_back(MeteringUpdate{value, costDictionary, onDate, meteringToken});
    return {};
}

// ----- FakeVennicSession -------------------------------------------------------------------

void FakeVennicSession::setAttributeAvailable(bool available) {
    std::lock_guard lock(m_mutex);
    m_attributeAvailable = available;
}

void FakeVennicSession::setBudgetMissing(std::string name) {
    std::lock_guard lock(m_mutex);
    m_missingBudgets.insert(std::move(name));
}

void FakeVennicSession::setDevices(std::vector<VennicDevice> devices) {
    std::lock_guard lock(m_mutex);
    m_devices = std::move(devices);
}

std::vector<std::pair<std::string, std::int64_t>> FakeVennicSession::attributeRequests() const {
    std::lock_guard lock(m_mutex);
    return m_attributeRequests;
}

std::vector<std::pair<std::string, std::int64_t>> FakeVennicSession::budgetRequests() const {
    std::lock_guard lock(m_mutex);
    return m_budgetRequests;
}

std::shared_ptr<VennicAttribute> FakeVennicSession::attribute(std::string_view name, std::int64_t type) {
    std::lock_guard lock(m_mutex);
    m_attributeRequests.emplace_back(std::string(name), type);
    if (!m_attributeAvailable) {
        return nullptr;
    }
    return m_attribute;
}

Result<VennicBudget> FakeVennicSession::budget(std::string_view name, std::int64_t type) {
    std::lock_guard lock(m_mutex);
    m_budgetRequests.emplace_back(std::string(name), type);
    if (m_missingBudgets.contains(name)) {
        return scriptedFailure("no budget " + std::string(name));
    }
    return VennicBudget{std::string(name), type};
}

std::vector<VennicDevice> FakeVennicSession::getDevices() {
    std::lock_guard lock(m_mutex);
    return m_devices;
}

}  // namespace svx::platform
