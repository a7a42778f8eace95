#include "daemon/sessions/session_connection_info.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>

#include "platform/clock.h"
#include "platform/format.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXSessionConnectionInfo";

double timeOfDay() {
    return platform::Clock::now().unixTime();
}

// The subject's common names, in order; none for a certificate that does not parse.
std::optional<platform::Value::Array> commonNames(const platform::Value::Data& der) {
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (!certificate)
        return std::nullopt;
    platform::Value::Array names;
    const X509_NAME* subject = X509_get_subject_name(certificate);
    for (int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); index >= 0;
         index = X509_NAME_get_index_by_NID(subject, NID_commonName, index)) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, value);
        if (length >= 0)
            names.emplace_back(
                std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length)));
        OPENSSL_free(utf8);
    }
    X509_free(certificate);
    return names;
}

}  // namespace

std::optional<std::string> SVXPushIdentityCommonName(platform::PushIdentitySource& source) {
    std::optional<std::string> firstCommonName;
    const auto identity = source.copyIdentity();
    if (identity && identity->certificate) {
        if (auto names = commonNames(*identity->certificate)) {
            SVX_LOG_DEBUG(kLogCategory, "array_ref = %@", platform::Value(*names));
            if (!names->empty())
                firstCommonName = *names->front().asString();
        }
    }
    SVX_LOG_DEBUG(kLogCategory, "firstCommonName = %@",
                  firstCommonName ? platform::Value(*firstCommonName) : platform::Value());
    return firstCommonName;
}

std::optional<std::string> SVXPushIdentityCommonName() {
    return SVXPushIdentityCommonName(platform::PushIdentitySource::shared());
}

std::string SVXSessionConnectionInfo::description() const {
    const std::string object =
        platform::format("<SVXSessionConnectionInfo: %p>", static_cast<const void*>(this));
    return platform::format(
        "%@:state = %d, isFinished = %d, isBeingHandedOff = %d, callID = %d, state = %d, "
        "inviteNeedsDelivery = %d",
        object, m_state, isFinished() ? 1 : 0, m_isBeingHandedOff ? 1 : 0,
        static_cast<std::int32_t>(m_callID), m_state, m_inviteNeedsDelivery ? 1 : 0);
}

void SVXSessionConnectionInfo::addRemotePacketOutage() {
    if (!m_remotePacketOutageTimes)
        m_remotePacketOutageTimes.emplace();
    m_remotePacketOutageTimes->push_back(timeOfDay());
}

std::uint32_t SVXSessionConnectionInfo::numberOfOutagesSinceInterval(double interval) {
    if (!m_remotePacketOutageTimes)
        m_remotePacketOutageTimes.emplace();
    const double now = timeOfDay();
    std::erase_if(*m_remotePacketOutageTimes, [now, interval](double time) { return now - time > interval; });
    return static_cast<std::uint32_t>(m_remotePacketOutageTimes->size());
}

}  // namespace svx
