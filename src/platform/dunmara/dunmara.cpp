#include "platform/dunmara.h"

#include <utility>

#include "platform/brimmond.h"

namespace svx::platform {

Dunmara& Dunmara::shared() {
    static auto* dunmara = new NoCarrierDunmara();
    return *dunmara;
}

void FakeDunmara::setCarrierBundle(std::optional<Bundle> bundle) {
    std::lock_guard lock(m_mutex);
    m_current = std::move(bundle);
}

void FakeDunmara::resetCachedCarrierSettings() {
    std::lock_guard lock(m_mutex);
    ++m_resets;
    m_cached.reset();
}

bool FakeDunmara::domainBoolForKey(std::string_view domain, std::string_view key, bool defaultValue) {
    std::lock_guard lock(m_mutex);
    ++m_reads;
    if (!m_cached)
        m_cached = m_current;
    const std::optional<Bundle>& bundle = *m_cached;
    if (!bundle)
        return defaultValue;
    auto settings = bundle->find(domain);
    if (settings == bundle->end())
        return defaultValue;
    auto value = settings->second.find(key);
    if (value == settings->second.end())
        return defaultValue;
    return value->second.asBool().value_or(defaultValue);
}

std::size_t FakeDunmara::resetCount() const {
    std::lock_guard lock(m_mutex);
    return m_resets;
}

std::size_t FakeDunmara::readCount() const {
    std::lock_guard lock(m_mutex);
    return m_reads;
}

namespace {
class FakeServerConnection final : public DqtServerConnection {};
}  // namespace

std::shared_ptr<DqtServerConnection> FakeDunmara::serverConnectionCreate() {
    if (m_connectionsFail || !m_alive)
        return nullptr;
    ++m_connectionsMade;
    return std::make_shared<FakeServerConnection>();
}

DqtError FakeDunmara::sendPhoneNumberRegistrationRequest(DqtServerConnection* connection,
                                                         const Value::Dict& request) {
    if (!connection || !m_alive)
        return {kDqtErrorDomainDaemonGone, 0};
    m_sent.push_back(request);
    if (m_sendResults.empty())
        return {};
    const DqtError result = m_sendResults.front();
    m_sendResults.pop_front();
    return result;
}

DqtError FakeDunmara::getSignalStrength(DqtServerConnection* connection, std::int32_t& raw,
                                        std::int32_t& bars, std::int32_t& strength) {
    ++m_signalQueries;
    if (!connection || !m_alive)
        return {kDqtErrorDomainDaemonGone, 0};
    if (!m_signal)
        return {kDqtErrorDomainService, 5};
    raw = -70;
    bars = *m_signal;
    strength = *m_signal;
    return {};
}

NotificationCenter* FakeDunmara::telephonyCenterGetDefault() {
    return m_centerAvailable ? &m_telephonyCenter : nullptr;
}

std::optional<std::string> FakeDunmara::weakLinkSymbol(std::string_view name) {
    if (name == kDqtPhoneNumberRegistrationResponseStatusKeyName && m_hasStatusKey)
        return std::string(kResponseStatusKey);
    if (name == kDqtPhoneNumberRegistrationResponseStatusSuccessName && m_hasSuccessValue)
        return std::string(kResponseStatusSuccessValue);
    return std::nullopt;
}

void FakeDunmara::restartDaemon(Brimmond& notify) {
    m_alive = true;
    (void)notify.post(kDqtDaemonReadyNotification);
}

void FakeDunmara::setWeakLinkedNames(bool statusKey, bool successValue) {
    m_hasStatusKey = statusKey;
    m_hasSuccessValue = successValue;
}

void FakeDunmara::postRequestFinished(bool result, std::optional<double> responseTimeout) {
    Value::Dict info{{kDqtPhoneNumberRegistrationRequestResultKey, Value(result)}};
    if (responseTimeout)
        info[kDqtPhoneNumberRegistrationResponseTimeout] = Value(*responseTimeout);
    post(kDqtPhoneNumberRegistrationRequestFinishedNotification, std::move(info));
}

void FakeDunmara::postResponse(Value number, Value signature, std::optional<Value> status) {
    Value::Dict info{{kDqtPhoneNumberRegistrationNumberKey, std::move(number)},
                     {kDqtPhoneNumberRegistrationSignatureKey, std::move(signature)}};
    if (status)
        info[kResponseStatusKey] = std::move(*status);
    post(kDqtPhoneNumberRegistrationResponseNotification, std::move(info));
}

void FakeDunmara::postPhoneNumberChanged(Value::Dict info) {
    post(kDqtSettingPhoneNumberChangedNotification, std::move(info));
}

void FakeDunmara::postPhoneNumberRegistrationStateChanged(Value::Dict info) {
    post(kDqtPhoneNumberRegistrationStateNotification, std::move(info));
}

void FakeDunmara::post(std::string name, Value::Dict info) {
    m_telephonyCenter.post(std::move(name), nullptr, Value(std::move(info)));
}

}  // namespace svx::platform
