// For tests: a notice centre that shows nothing and keeps every notice posted to it, with the
// handler that would hear the user's answer, so that a test can answer in the user's place.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "platform/user_notification.h"

namespace svx::platform {

class RecordingUserNotificationCenter : public UserNotificationCenter {
  public:
    void post(const UserNotice& notice, ResponseHandler onResponse) override {
        std::lock_guard lock(m_mutex);
        m_posted.push_back(notice);
        m_handlers.push_back(std::move(onResponse));
    }

    std::vector<UserNotice> posted() const {
        std::lock_guard lock(m_mutex);
        return m_posted;
    }
    // Answers the notice posted `index`-th as the user would; nothing when it had no handler.
    void respond(std::size_t index, UserNoticeResponse response) {
        ResponseHandler handler;
        {
            std::lock_guard lock(m_mutex);
            if (index >= m_handlers.size() || !m_handlers[index])
                return;
            handler = std::exchange(m_handlers[index], nullptr);
        }
        handler(response);
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<UserNotice> m_posted;
    std::vector<ResponseHandler> m_handlers;
};

}  // namespace svx::platform
