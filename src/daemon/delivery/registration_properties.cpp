/*
 * Decides whether one push token may receive a message by asking the peer ID manager about every
 * property name in three lists. The interesting names are looked up first and only reported, then
 * the required ones, then the unwanted ones. A verdict against the token never ends the walk, so
 * the caller's map and the log cover all three lists whatever the answer is.
 */
#include "daemon/delivery/registration_properties.h"

#include "daemon/identity/peer_id_manager.h"
#include "platform/log.h"
#include "platform/redaction.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "Delivery";

// A list that was never set (null) and one set to no names count the same here.
bool nonEmpty(const SVXRegistrationProperties::NameList& names) {
    return names && !names->empty();
}

// Appends without looking for duplicates: a name the token has that stands in two lists gets the
// same URI twice.
void note(SVXRegistrationPropertyMap* map, const std::string& name, const std::string& tokenURI) {
    if (map)
        (*map)[name].push_back(tokenURI);
}
}  // namespace

bool SVXRegistrationProperties::hasAnyProperty() const {
    return nonEmpty(m_requireAll) || nonEmpty(m_lackAll) || nonEmpty(m_interesting);
}

bool SVXRegistrationPropertiesAllowToken(const SVXRegistrationProperties* filters, SVXPeerIDManager& peers,
                                         const std::string& uri, const platform::Value::Data& pushToken,
                                         const std::string& tokenURI, const std::string& fromURI,
                                         const std::string& service,
                                         SVXRegistrationPropertyMap* propertyMap) {
    if (!filters)
        return true;
    auto has = [&](const std::string& name) {
        return peers.hasProperty(name, uri, pushToken, fromURI, service);
    };
    // The peer's push token is a secret of its device: the lines show its size only.
    const std::string token = platform::redactedTokenForLog(pushToken);
    if (const auto& interesting = filters->interesting()) {
        for (const auto& name : *interesting) {
            if (has(name))
                note(propertyMap, name, tokenURI);
            else
                SVX_LOG_DEFAULT(kLogCategory, "    ** Token %@ lacks interesting property %@", token, name);
        }
    }
    // Kept in a flag instead of returned at once, so that the remaining names and the unwanted
    // list are still examined.
    bool required = true;
    if (const auto& requireAll = filters->requireAll()) {
        for (const auto& name : *requireAll) {
            if (has(name)) {
                note(propertyMap, name, tokenURI);
            } else {
                SVX_LOG_DEFAULT(kLogCategory, "    ** Token %@ lacks required property %@, skipping", token,
                                name);
                required = false;
            }
        }
    }
    bool unwanted = false;
    if (const auto& lackAll = filters->lackAll()) {
        for (const auto& name : *lackAll) {
            if (has(name)) {
                SVX_LOG_DEFAULT(kLogCategory, "    ** Token %@ has property %@ we do not want, skipping",
                                token, name);
                unwanted = true;
                // An unwanted property is recorded too, so a token's presence in the map does not
                // mean that it passed.
                note(propertyMap, name, tokenURI);
            }
        }
    }
    return required && !unwanted;
}

}  // namespace svx
