// The compass offset filter: recalibrates the sensor's three offset DACs by successive
// approximation when a reading saturates, and adds the DACs' effect back to every reading.
#pragma once

#include <cstdint>

#include "plugins/hardware/service_filter_frame.h"

namespace svx::hardware {

inline const platform::UUID kWistrelleFactoryID =
    *platform::UUID::parse("EE4B6C93-452C-44F1-908E-C02B293F987F");
inline constexpr const char* kCompassDACOffsetsKey = "CompassDACOffsets";

class Wistrelle : public ServiceFilterHeader {
  public:
    // The DACs' sign-magnitude code: bit 7 set for positive, the magnitude in bits 6 to 0.
    static std::uint16_t encode(std::int16_t dac);
    static std::int16_t decode(std::uint16_t code);

    std::int32_t match(HIDService* service, std::uint32_t options);
    void open(HIDService* service, std::uint32_t options);
    HIDEvent* filter(HIDEvent* event);
    void setPropertyForClient(const platform::Value& key, const platform::Value& value, void* client);

    int resetMagnetometer();
    int setMagnetometerUpdateInterval(std::int32_t interval);
    int setMagnetometerDac(std::int16_t dacX, std::int16_t dacY, std::int16_t dacZ);
    // One calibration step over the reading (x, y, z).
    void calculateMagnetometerDac(const float reading[3], std::int16_t* dacX, std::int16_t* dacY,
                                  std::int16_t* dacZ, std::int16_t* state);

  private:
    void restart();
    bool holdOffPassed(double now) const { return now > m_calibratedAt + 1.0; }

    HIDService* m_service = nullptr;
    float m_offsetX = 0, m_offsetY = 0, m_offsetZ = 0;
    std::int16_t m_dacX = 0, m_dacY = 0, m_dacZ = 0;
    std::int16_t m_calibrationState = 9;
    double m_calibratedAt = -1.0;
};

}  // namespace svx::hardware
