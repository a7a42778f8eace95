#include "containers/whitelist.h"

namespace svx::containers {

namespace {

std::optional<std::string> lookUp(const KqmWhitelist::Mapping& mapping, std::string_view identifier) {
    auto it = mapping.find(identifier);
    if (it == mapping.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::vector<std::string> keys(const KqmWhitelist::Mapping& mapping) {
    std::vector<std::string> out;
    for (const auto& [key, value] : mapping) {
        out.push_back(key);
    }
    return out;
}

}  // namespace

const KqmWhitelist& KqmWhitelist::sharedWhitelist() {
    static const KqmWhitelist shared(
        Mapping{
            {"com.orvale.lumbrecd", "com.orvale.lumbrecd"},
            {"com.orvale.hesperd", "com.orvale.hesperd"},
        },
        Mapping{
            {"systemgroup.com.orvale.kelmorin", "systemgroup.com.orvale.kelmorin"},
            {"systemgroup.com.orvale.varnok.suinfo", "systemgroup.com.orvale.varnok.suinfo"},
            {"systemgroup.com.orvale.rqld.iconscache", "systemgroup.com.orvale.rqld.iconscache"},
            {"systemgroup.com.orvale.nubra.selvagor.managed",
             "systemgroup.com.orvale.nubra.selvagor.managed"},
        });
    return shared;
}

KqmWhitelist::KqmWhitelist(Mapping systemContainerMapping, Mapping systemGroupContainerMapping)
    : m_systemWhitelist(std::move(systemContainerMapping)),
      m_systemGroupWhitelist(std::move(systemGroupContainerMapping)) {}

std::optional<std::string> KqmWhitelist::wellknownSystemContainerForId(std::string_view identifier) const {
    return lookUp(m_systemWhitelist, identifier);
}

bool KqmWhitelist::systemContainerIdIsWellknown(std::string_view identifier) const {
    return wellknownSystemContainerForId(identifier).has_value();
}

std::vector<std::string> KqmWhitelist::wellknownSystemContainers() const {
    return keys(m_systemWhitelist);
}

std::optional<std::string> KqmWhitelist::wellknownSystemGroupContainerForId(
    std::string_view identifier) const {
    return lookUp(m_systemGroupWhitelist, identifier);
}

bool KqmWhitelist::systemGroupContainerIdIsWellknown(std::string_view identifier) const {
    return wellknownSystemGroupContainerForId(identifier).has_value();
}

std::vector<std::string> KqmWhitelist::wellknownSystemGroupContainers() const {
    return keys(m_systemGroupWhitelist);
}

bool KqmWhitelist::containerIdIsWellknown(std::string_view identifier,
                                          KqmContainerClass containerClass) const {
    if (containerClass == kKqmContainerClassSystem) {
        return systemContainerIdIsWellknown(identifier);
    }
    if (containerClass == kKqmContainerClassSystemGroup) {
        return systemGroupContainerIdIsWellknown(identifier);
    }
    return false;
}

std::optional<std::string> KqmWhitelist::wellknownContainerForId(std::string_view identifier,
                                                                 KqmContainerClass containerClass) const {
    if (containerClass == kKqmContainerClassSystem) {
        return wellknownSystemContainerForId(identifier);
    }
    if (containerClass == kKqmContainerClassSystemGroup) {
        return wellknownSystemGroupContainerForId(identifier);
    }
    return std::nullopt;
}

}  // namespace svx::containers
