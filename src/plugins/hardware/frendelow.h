// The backlight compensation filter: removes from every compass reading the field the display
// backlight causes, modelled per axis as a straight line in the brightness through two
// calibration points of the service's "backlight-compensation" property.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/fostrel.h"
#include "plugins/hardware/service_filter_frame.h"

namespace svx::hardware {

inline const platform::UUID kFrendelowFactoryID =
    *platform::UUID::parse("EF40874B-5AC9-4373-8336-B1A502EA3B33");
inline constexpr const char* kBacklightCompensationKey = "backlight-compensation";
inline constexpr std::size_t kBacklightCompensationSize = 36;

class Frendelow : public ServiceFilterHeader {
  public:
    struct Coefficients {
        float slopeX = 1.0f, interceptX = 0.0f, slopeY = 1.0f, interceptY = 0.0f, slopeZ = 1.0f,
              interceptZ = 0.0f;
    };
    // The lines through the property's two points; nothing for a value that is not 36 bytes of
    // data, or whose two brightnesses are equal (the lines would be vertical).
    static std::optional<Coefficients> coefficientsOf(const platform::Value& property);
    // (value - min) / max of the "brightness" entry of display parameters; nothing when a number
    // is missing or max is not positive.
    static std::optional<float> brightnessOf(const platform::Value& displayParameters);

    std::int32_t match(HIDService* service, std::uint32_t options);
    void open(HIDService* service, std::uint32_t options);
    void scheduleWithDispatchQueue(platform::Queue* queue);
    void unscheduleFromDispatchQueue(platform::Queue* queue);
    HIDEvent* filter(HIDEvent* event);
    void setPropertyForClient(const platform::Value& key, const platform::Value& value, void* client);

    static void BacklightNotificationCallback(void* reference, platform::fostrel::RegistryEntry* service,
                                              std::uint32_t messageType, void* argument);

    const Coefficients& coefficients() const { return m_coefficients; }
    float brightness() const { return m_brightness; }

  private:
    HIDService* m_service = nullptr;
    std::shared_ptr<platform::fostrel::RegistryEntry> m_backlight;
    std::shared_ptr<platform::fostrel::NotificationPort> m_port;
    std::shared_ptr<platform::fostrel::NotificationPort::Interest> m_notification;
    Coefficients m_coefficients;
    float m_brightness = 0.0f;
};

}  // namespace svx::hardware
