#include "platform/device_auth_headers.h"

namespace svx::platform {

namespace {

class NoDeviceAuthenticationHeaders final : public DeviceAuthenticationHeaderProvider {
  public:
    void fetchHeaders(const SVXBaseMessage&, Queue& queue, Completion completion) override {
        queue.async([completion = std::move(completion)] { completion(std::nullopt); });
    }
};

}  // namespace

std::shared_ptr<DeviceAuthenticationHeaderProvider> DeviceAuthenticationHeaderProvider::platformProvider() {
    static const std::shared_ptr<DeviceAuthenticationHeaderProvider> provider =
        std::make_shared<NoDeviceAuthenticationHeaders>();
    return provider;
}

void DelayedDeviceAuthenticationHeaderProvider::fetchHeaders(const SVXBaseMessage&, Queue& queue,
                                                             Completion completion) {
    queue.asyncAfter(m_delaySeconds,
                     [headers = m_headers, completion = std::move(completion)] { completion(headers); });
}

}  // namespace svx::platform
