#include "installhelper/plugin_data_container.h"

#include "installhelper/logging.h"

namespace svx::installhelper {

using platform::Error;
using platform::Value;

std::shared_ptr<PqiPluginDataContainer> PqiPluginDataContainer::pluginDataContainerWithIdentifier(
    const std::string& identifier, bool createIfNeeded, bool* created, Error* error) {
    return containerWithIdentifier<PqiPluginDataContainer>(identifier, 4, createIfNeeded, created, error);
}

std::optional<std::string> PqiPluginDataContainer::parentBundleID() {
    std::lock_guard guard(lock());
    if (m_parentBundleID) {
        return m_parentBundleID;
    }
    Error failure;
    std::optional<Value> value = container()->infoValueForKey(kPqiParentBundleIDKey, &failure);
    if (value && value->asString()) {
        m_parentBundleID = *value->asString();
        return m_parentBundleID;
    }
    PQI_LOG_ERROR("Failed to get parent bundle ID for plugin data container %@ : %@", description(),
                  value ? Value(*value) : Value(failure.description()));
    return std::nullopt;
}

void PqiPluginDataContainer::setParentBundleID(const std::string& parentBundleID) {
    std::lock_guard guard(lock());
    Error failure;
    if (container()->setInfoValue(Value(parentBundleID), kPqiParentBundleIDKey, &failure)) {
        m_parentBundleID = parentBundleID;
    } else {
        PQI_LOG_ERROR("Failed to save parent bundle ID on plugin data container %@ : %@", description(),
                      failure);
        m_parentBundleID.reset();
    }
}

}  // namespace svx::installhelper
