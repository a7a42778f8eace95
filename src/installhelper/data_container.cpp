#include "installhelper/data_container.h"

#include "installhelper/errors.h"
#include "installhelper/executable_bundle.h"
#include "installhelper/logging.h"

namespace svx::installhelper {

using platform::Error;
using platform::Value;

KqmContainerClass PqiDataContainer::dataContentClassForBundle(PqiExecutableBundle& bundle, Error* error) {
    const KqmContainerClass contentClass = bundle.dataContainerContentClass();
    if (contentClass == 0) {
        Error failure =
            PQI_ERROR(4, nullptr, nullptr, "Can't get data container for bundle %@", bundle.description());
        if (error) {
            *error = std::move(failure);
        }
    }
    return contentClass;
}

std::string PqiDataContainer::bundleIdentifier(PqiExecutableBundle& bundle) {
    return bundle.identifier();
}

std::int32_t PqiDataContainer::contentProtectionClass() {
    std::lock_guard guard(m_lock);
    if (m_contentProtectionClass == 0) {
        std::optional<Value> value = container()->infoValueForKey(kPqiContentProtectionClassKey, nullptr);
        std::optional<std::int64_t> number = value ? value->asIntegral() : std::nullopt;
        if (!number) {
            return 3;
        }
        m_contentProtectionClass = static_cast<std::int32_t>(*number);
    }
    return m_contentProtectionClass;
}

void PqiDataContainer::setContentProtectionClass(std::int32_t protectionClass) {
    std::lock_guard guard(m_lock);
    Error failure;
    if (container()->setInfoValue(Value(static_cast<long long>(protectionClass)),
                                  kPqiContentProtectionClassKey, &failure)) {
        m_contentProtectionClass = protectionClass;
    } else {
        PQI_LOG_ERROR("Failed to save content protection class value on data container %@ : %@",
                      description(), failure);
    }
}

}  // namespace svx::installhelper
