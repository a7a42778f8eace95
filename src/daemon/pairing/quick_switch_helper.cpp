#include "daemon/pairing/quick_switch_helper.h"

namespace svx {

SVXQuickSwitchHelper& SVXQuickSwitchHelper::sharedInstance() {
    static SVXQuickSwitchHelper* instance = new SVXQuickSwitchHelper();
    return *instance;
}

bool SVXQuickSwitchHelper::isQuickSwitching() const {
    std::lock_guard lock(m_mutex);
    return m_isQuickSwitching;
}

void SVXQuickSwitchHelper::setQuickSwitching(bool switching) {
    std::lock_guard lock(m_mutex);
    m_isQuickSwitching = switching;
}

}  // namespace svx
