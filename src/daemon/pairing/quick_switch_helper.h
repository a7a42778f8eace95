// Whether a switch of the active paired device is in progress. While it is, the admission
// interface ignores resource-availability changes.
#pragma once

#include <mutex>

namespace svx {

class SVXQuickSwitchHelper {
  public:
    SVXQuickSwitchHelper() = default;
    SVXQuickSwitchHelper(const SVXQuickSwitchHelper&) = delete;
    SVXQuickSwitchHelper& operator=(const SVXQuickSwitchHelper&) = delete;

    static SVXQuickSwitchHelper& sharedInstance();

    // Any thread.
    bool isQuickSwitching() const;
    // Set by the switch of the active paired device as it starts and ends.
    void setQuickSwitching(bool switching);

  private:
    mutable std::mutex m_mutex;
    bool m_isQuickSwitching = false;
};

}  // namespace svx
