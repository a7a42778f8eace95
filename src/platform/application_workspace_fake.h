// For tests: a workspace that opens nothing and keeps, in memory only, every address handed to
// it (after the production check), so that a test can see what would have been shown.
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
    bool openCheckedURL(std::string_view address) override {
        std::lock_guard lock(m_mutex);
        m_opened.emplace_back(address);
        return true;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_opened;
};

}  // namespace svx::platform
