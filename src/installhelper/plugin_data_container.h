// An extension's data container, which also records the identifier of the extension's parent
// application.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "installhelper/data_container.h"

namespace svx::installhelper {

class PqiPluginDataContainer : public PqiDataContainer {
  public:
    static std::shared_ptr<PqiPluginDataContainer> pluginDataContainerWithIdentifier(
        const std::string& identifier, bool createIfNeeded, bool* created, platform::Error* error);

    std::optional<std::string> parentBundleID();
    void setParentBundleID(const std::string& parentBundleID);

  private:
    std::optional<std::string> m_parentBundleID;
};

}  // namespace svx::installhelper
