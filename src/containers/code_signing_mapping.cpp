#include "containers/code_signing_mapping.h"

#include "containers/core/errors.h"

namespace svx::containers {

KqmCodeSigningMapping& KqmCodeSigningMapping::sharedInstance() {
    static KqmCodeSigningMapping* mapping = new KqmCodeSigningMapping;  // lives until exit
    return *mapping;
}

bool KqmCodeSigningMapping::identifierHasSystemContainer(const std::string&) {
    return false;
}

bool KqmCodeSigningMapping::identifierHasCallerRegisteredEntitlements(
    const std::optional<std::string>& identifier) {
    std::lock_guard lock(m_mutex);
    return identifier && m_callerEntitlements.contains(*identifier);
}

bool KqmCodeSigningMapping::codeSigningInfoExistForIdentifier(const std::optional<std::string>& identifier) {
    return identifierHasCallerRegisteredEntitlements(identifier);
}

std::uint64_t KqmCodeSigningMapping::processCallerRegisteredEntitlements(
    const platform::Value::Dict& entitlements, const std::optional<std::string>& identifier) {
    if (!identifier || identifier->empty()) {
        return kKqmErrorCodeSigningWithoutIdentifier;
    }
    std::lock_guard lock(m_mutex);
    m_callerEntitlements.insert_or_assign(*identifier, entitlements);
    return kKqmSuccess;
}

std::vector<std::string> KqmCodeSigningMapping::systemGroupIdentifiersForIdentifier(const std::string&) {
    return {};
}

std::vector<std::string> KqmCodeSigningMapping::groupIdentifiersForIdentifier(const std::string&) {
    return {};
}

// Only caller-registered entitlements are kept, and they are no installer's information to
// invalidate; the children of a bundle are not known yet.
platform::Result<void> KqmCodeSigningMapping::invalidateCodeSigningInfoForIdentifierAndItsChildren(
    const std::string&) {
    return {};
}

void KqmCodeSigningMapping::removeCodeSigningDictionariesForIdentifierAndItsChildren(
    const std::string& identifier) {
    std::lock_guard lock(m_mutex);
    m_callerEntitlements.erase(identifier);
}

}  // namespace svx::containers
