// For tests: a workspace that opens nothing and keeps every address it would have opened. The
// check of the address stays the production one, so only what a real workspace would open is kept.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/application_workspace.h"

namespace svx::platform {

class RecordingApplicationWorkspace : public ApplicationWorkspace {
  public:
    std::vector<std::string> opened() const {
        std::lock_guard lock(m_mutex);
        return m_opened;
    }

  protected:
    bool openCheckedURL(const std::string& address) override {
        std::lock_guard lock(m_mutex);
        m_opened.push_back(address);
        return true;
    }
    // Kept in memory only, like every address here.
    bool openCheckedURLCarryingCredential(const std::string& address) override {
        return openCheckedURL(address);
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_opened;
};

}  // namespace svx::platform
