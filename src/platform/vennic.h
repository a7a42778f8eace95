// The device's resource-budget service: a client opens a session, registers attributes (what it
// asks admission for) and associates them with budgets, asks whether a use is admitted now,
// reports what it used (metering), and is told when resources become available again or when
// earlier admissions are revoked. Callers reach the session class by framework and class name at
// run time, so a process runs the same without the service.
//
// Linux has no such service: the lookup finds no session class. FakeVennicSession and
// FakeVennicAttribute are a service a test scripts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::platform {

// The framework and class the session is reached by.
inline constexpr const char* kVennicFramework = "CoreVennic";
inline constexpr const char* kVennicSessionClass = "VnqSession";

// Keys of an admission check's options.
inline constexpr const char* kVnqAttributeAdmissionPriority = "VnqAttributeAdmissionPriority";
inline constexpr const char* kVnqDeviceKey = "VnqDeviceKey";
inline constexpr const char* kVnqAttributeAdmissionInitialSync = "VnqAttributeAdmissionInitialSync";
inline constexpr const char* kVnqAttributeAdmissionDembriskSync = "VnqAttributeAdmissionDembriskSync";
// Key of an admission answer: for how many seconds the admission holds.
inline constexpr const char* kVnqAttributeAdmissionValidity = "VnqAttributeAdmissionValidity";
// Key of a device's dictionary form: its identifier (absent for this device itself).
inline constexpr const char* kVnqDeviceIdentifierKey = "VnqDeviceIdentifier";

// The error domain of the fake's scripted failures.
inline constexpr const char* kVennicErrorDomain = "VennicErrorDomain";

// A device the session knows: this device (no identifier) or a paired one.
struct VennicDevice {
    std::optional<std::string> identifier;

    // What an admission check's options carry under kVnqDeviceKey.
    Value toValue() const;

    friend bool operator==(const VennicDevice&, const VennicDevice&) = default;
};

struct VennicBudget {
    std::string name;
    std::int64_t type = 0;
};

class VennicAttribute {
  public:
    // The result code (1: admitted; anything else: refused) and the service's answer.
    using AdmissionHandler = std::function<void(long resultCode, const Value::Dict& response)>;
    // What the service tells about the change.
    using NotificationHandler = std::function<void(const Value& info)>;

    virtual ~VennicAttribute() = default;

    virtual Result<void> associateWithBudget(const VennicBudget& budget) = 0;
    // The handlers run on the service's own threads, at any time after they are registered.
    virtual Result<void> registerResourceAvailabilityHandler(NotificationHandler handler) = 0;
    virtual bool supportsAdmissionRevocationHandlers() const = 0;
    virtual Result<void> registerAdmissionRevocationHandler(NotificationHandler handler) = 0;
    // Asks whether the values are admitted now. The handler runs once, on the service's own
    // thread, possibly before this returns.
    virtual void admissionCheckOfValue(const std::vector<std::string>& values, std::int64_t type,
                                       const Value::Dict& options, AdmissionHandler handler) = 0;
    // Reports use: the costs by budget name, at `date`.
    virtual Result<void> meteringUpdateWithValue(const std::optional<Value>& value,
                                                 const Value::Dict& costDictionary, Date onDate,
                                                 std::uint64_t meteringToken) = 0;
};

class VennicSession {
  public:
    using Factory = std::function<std::shared_ptr<VennicSession>(std::int64_t clientIdentifier)>;

    virtual ~VennicSession() = default;

    // The session class of that name in that framework; empty when the framework is not
    // installed or holds no such class (always, on Linux).
    static Factory lookupSessionClass(std::string_view framework, std::string_view className);

    // The attribute of that name and type; nullptr when the service has none.
    virtual std::shared_ptr<VennicAttribute> attribute(std::string_view name, std::int64_t type) = 0;
    virtual Result<VennicBudget> budget(std::string_view name, std::int64_t type) = 0;
    // The devices the service knows, in its order.
    virtual std::vector<VennicDevice> getDevices() = 0;
};

// ----- for tests ---------------------------------------------------------------------------

// An attribute whose answers, failures and notifications the test scripts. Handlers are always
// called without the fake's lock held, so they may call back into it.
class FakeVennicAttribute final : public VennicAttribute {
  public:
    struct AdmissionCheck {
        std::vector<std::string> values;
        std::int64_t type = 0;
        Value::Dict options;
    };
    struct MeteringUpdate {
        std::optional<Value> value;
        Value::Dict costDictionary;
        Date date;
        std::uint64_t meteringToken = 0;
    };
    struct Answer {
        long resultCode = 1;
        Value::Dict response;
    };

    // Association with a budget of that name fails.
    void failAssociationWithBudget(std::string name);
    void setResourceAvailabilityRegistrationFails(bool fails);
    void setSupportsAdmissionRevocationHandlers(bool supports);
    void setAdmissionRevocationRegistrationFails(bool fails);
    // With an answer, every later check is answered at once, before admissionCheckOfValue
    // returns; without (the initial state), checks are held until the test answers them.
    void setAutoAnswer(std::optional<Answer> answer);
    // Answers the oldest held check; false when none is held.
    bool answerNext(long resultCode, Value::Dict response = {});
    std::size_t heldCheckCount() const;

    // Calls the registered handler as the service would; false when none is registered.
    bool fireResourceAvailability(const Value& info);
    bool fireAdmissionRevocation(const Value& info);

    std::vector<AdmissionCheck> checks() const;
    std::vector<std::string> associatedBudgets() const;
    std::vector<MeteringUpdate> meteringUpdates() const;

    Result<void> associateWithBudget(const VennicBudget& budget) override;
    Result<void> registerResourceAvailabilityHandler(NotificationHandler handler) override;
    bool supportsAdmissionRevocationHandlers() const override;
    Result<void> registerAdmissionRevocationHandler(NotificationHandler handler) override;
    void admissionCheckOfValue(const std::vector<std::string>& values, std::int64_t type,
                               const Value::Dict& options, AdmissionHandler handler) override;
    Result<void> meteringUpdateWithValue(const std::optional<Value>& value, const Value::Dict& costDictionary,
                                         Date onDate, std::uint64_t meteringToken) override;

  private:
    mutable std::mutex m_mutex;
    std::set<std::string, std::less<>> m_failingBudgets;
    bool m_resourceRegistrationFails = false;
    bool m_supportsRevocation = true;
    bool m_revocationRegistrationFails = false;
    std::optional<Answer> m_autoAnswer;
    std::deque<AdmissionHandler> m_held;
    NotificationHandler m_resourceHandler;
    NotificationHandler m_revocationHandler;
    std::vector<AdmissionCheck> m_checks;
    std::vector<std::string> m_associated;
    std::vector<MeteringUpdate> m_metering;
};

// A session with one fake attribute, the devices the test sets and every budget known unless
// the test names it missing.
class FakeVennicSession final : public VennicSession {
  public:
    FakeVennicSession() : m_attribute(std::make_shared<FakeVennicAttribute>()) {}

    const std::shared_ptr<FakeVennicAttribute>& fakeAttribute() const { return m_attribute; }
    // false: the session has no attribute to give.
    void setAttributeAvailable(bool available);
    void setBudgetMissing(std::string name);
    void setDevices(std::vector<VennicDevice> devices);

    // The (name, type) of every attribute and budget asked for, in order.
    std::vector<std::pair<std::string, std::int64_t>> attributeRequests() const;
    std::vector<std::pair<std::string, std::int64_t>> budgetRequests() const;

    std::shared_ptr<VennicAttribute> attribute(std::string_view name, std::int64_t type) override;
    Result<VennicBudget> budget(std::string_view name, std::int64_t type) override;
    std::vector<VennicDevice> getDevices() override;

  private:
    const std::shared_ptr<FakeVennicAttribute> m_attribute;
    mutable std::mutex m_mutex;
    bool m_attributeAvailable = true;
    std::set<std::string, std::less<>> m_missingBudgets;
    std::vector<VennicDevice> m_devices;
    std::vector<std::pair<std::string, std::int64_t>> m_attributeRequests;
    std::vector<std::pair<std::string, std::int64_t>> m_budgetRequests;
};

}  // namespace svx::platform
