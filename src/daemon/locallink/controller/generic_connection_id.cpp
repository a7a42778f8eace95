/*
 * Builds the shared record behind a connection's ID and defines equality, order and text form on
 * it. The hash is fixed at creation and serves as the first sort key; the texts settle what the
 * hash cannot.
 */
#include "daemon/locallink/controller/generic_connection_id.h"

#include <tuple>

#include "platform/format.h"

namespace svx {

namespace {

std::uint32_t textHash(const std::string& text) {
    return static_cast<std::uint32_t>(std::hash<std::string>{}(text));
}

}  // namespace

SVXGenericConnectionID SVXGenericConnectionID::idWithAccount(std::string account, std::string service,
                                                             std::string name) {
    return SVXGenericConnectionID(std::move(account), std::move(service), std::move(name));
}

SVXGenericConnectionID::SVXGenericConnectionID(std::string account, std::string service, std::string name) {
    // The hash must be made before the moves below give the strings away. XOR ignores position and
    // cancels equal texts: account "a", service "a" and name "n" hash like "n" alone, so equal
    // hashes do not mean equal IDs.
    const std::uint32_t hash = textHash(account) ^ textHash(service) ^ textHash(name);
    m_record =
        std::make_shared<const Record>(Record{std::move(account), std::move(service), std::move(name), hash});
}

bool SVXGenericConnectionID::isEqual(const SVXGenericConnectionID& other) const {
    if (m_record == other.m_record)
        return true;
    return account() == other.account() && service() == other.service() && name() == other.name();
}

bool SVXGenericConnectionID::operator<(const SVXGenericConnectionID& other) const {
    // Equal texts have equal hashes, so this order agrees with isEqual. It is not alphabetical.
    return std::tie(m_record->hash, m_record->account, m_record->service, m_record->name) <
           std::tie(other.m_record->hash, other.m_record->account, other.m_record->service,
                    other.m_record->name);
}

std::string SVXGenericConnectionID::description() const {
    return platform::format("SVXGenericConnectionID[%@,%@,%@] @%p (%lu)", account(), service(), name(),
                            static_cast<const void*>(m_record.get()), static_cast<unsigned long>(hash()));
}

}  // namespace svx
