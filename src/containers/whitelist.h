// The well-known system containers (class 12) and system group containers (class 13): their
// directories are named by the list instead of a fresh UUID, and clients may look them up without
// other-identifier rights.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "containers/core/container_class.h"

namespace svx::containers {

class KqmWhitelist {
  public:
    using Mapping = std::map<std::string, std::string, std::less<>>;

    static const KqmWhitelist& sharedWhitelist();
    KqmWhitelist(Mapping systemContainerMapping, Mapping systemGroupContainerMapping);

    const Mapping& systemWhitelist() const { return m_systemWhitelist; }
    void setSystemWhitelist(Mapping mapping) { m_systemWhitelist = std::move(mapping); }
    const Mapping& systemGroupWhitelist() const { return m_systemGroupWhitelist; }
    void setSystemGroupWhitelist(Mapping mapping) { m_systemGroupWhitelist = std::move(mapping); }

    std::optional<std::string> wellknownSystemContainerForId(std::string_view identifier) const;
    bool systemContainerIdIsWellknown(std::string_view identifier) const;
    std::vector<std::string> wellknownSystemContainers() const;
    std::optional<std::string> wellknownSystemGroupContainerForId(std::string_view identifier) const;
    bool systemGroupContainerIdIsWellknown(std::string_view identifier) const;
    std::vector<std::string> wellknownSystemGroupContainers() const;
    bool containerIdIsWellknown(std::string_view identifier, KqmContainerClass containerClass) const;
    std::optional<std::string> wellknownContainerForId(std::string_view identifier,
                                                       KqmContainerClass containerClass) const;

  private:
    Mapping m_systemWhitelist;
    Mapping m_systemGroupWhitelist;
};

}  // namespace svx::containers
