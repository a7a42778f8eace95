#include "daemon/registration/control/orvale_registration.h"

#include "platform/format.h"

namespace svx {

std::string SVXOrvaleRegistration::description() const {
    platform::Value::Array uris(m_fields.uris.begin(), m_fields.uris.end());
    return platform::format("<SVXOrvaleRegistration: %p type: %lld service: %@ status: %lld URIs: %@>", this,
                            static_cast<long long>(m_fields.registrationType), m_fields.serviceIdentifier,
                            static_cast<long long>(m_fields.registrationStatus),
                            platform::Value(std::move(uris)));
}

}  // namespace svx
