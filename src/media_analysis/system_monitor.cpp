#include "media_analysis/system_monitor.h"

#include "platform/file_util.h"
#include "platform/power_state.h"
#include "platform/prassel.h"

namespace svx::media_analysis {

PxqSystemMonitor::PxqSystemMonitor(platform::Brimmond& brimmond, platform::Queue& queue)
    : m_brimmond(brimmond), m_queue(queue) {}

PxqSystemMonitor::~PxqSystemMonitor() {
    reset();
}

PxqStatus PxqSystemMonitor::enable() {
    if (m_powerToken != -1)
        return kPxqUnreadableData;
    m_recommendedState = kPxqActivityStateRun;
    struct Watch {
        const char* name;
        int PxqSystemMonitor::*token;
        void (PxqSystemMonitor::*check)();
    };
    const Watch watches[] = {
        {platform::kPowerStatePluggedInNotification, &PxqSystemMonitor::m_powerToken,
         &PxqSystemMonitor::checkPluggedIn},
        {platform::kPowerStateLockStateNotification, &PxqSystemMonitor::m_screenToken,
         &PxqSystemMonitor::checkScreenLocked},
        {platform::kPowerStateFullyChargedNotification, &PxqSystemMonitor::m_chargedToken,
         &PxqSystemMonitor::checkFullyCharged},
        {platform::kOSThermalNotificationPressureLevelName, &PxqSystemMonitor::m_thermalToken,
         &PxqSystemMonitor::checkThermalPressure},
    };
    for (const Watch& watch : watches) {
        auto check = watch.check;
        auto token =
            m_brimmond.registerDispatch(watch.name, m_queue, [this, check](int) { (this->*check)(); });
        if (token)
            this->*watch.token = token.value();
        (this->*check)();
    }
    m_freeSpaceTimer =
        platform::Timer::create(m_queue, kFreeSpaceInterval, true, [this] { checkFreeSpace(); },
                                {.leeway = kFreeSpaceLeeway, .name = "PxqSystemMonitor free space"});
    if (m_freeSpaceTimer)
        m_freeSpaceTimer->setNextFire(0);
    else
        moveTo(kPxqActivityStateDone);
    if (m_powerToken == -1 || m_screenToken == -1 || m_chargedToken == -1 || m_thermalToken == -1 ||
        !m_freeSpaceTimer) {
        reset();
        m_recommendedState = kPxqActivityStateDone;
        return kPxqUnreadableData;
    }
    return 0;
}

PxqStatus PxqSystemMonitor::disable() {
    if (m_powerToken == -1)
        return kPxqUnreadableData;
    reset();
    return 0;
}

void PxqSystemMonitor::reset() {
    for (int* token : {&m_powerToken, &m_screenToken, &m_chargedToken, &m_thermalToken}) {
        if (*token != -1)
            (void)m_brimmond.cancel(*token);
        *token = -1;
    }
    if (m_freeSpaceTimer)
        m_freeSpaceTimer->invalidate();
    m_freeSpaceTimer.reset();
}

std::optional<std::uint64_t> PxqSystemMonitor::stateOf(int token) const {
    if (token == -1)
        return std::nullopt;
    auto state = m_brimmond.getState(token);
    if (!state)
        return std::nullopt;
    return state.value();
}

void PxqSystemMonitor::moveTo(std::int32_t state) {
    m_recommendedState = state;
}

void PxqSystemMonitor::checkPluggedIn() {
    const auto state = stateOf(m_powerToken);
    if (!state)
        moveTo(kPxqActivityStateDone);
    else if (*state == 0 && recommendedState() == kPxqActivityStateRun)
        moveTo(kPxqActivityStateDefer);
}

void PxqSystemMonitor::checkScreenLocked() {
    const auto state = stateOf(m_screenToken);
    if (!state)
        moveTo(kPxqActivityStateDone);
    else if (*state == 0 && recommendedState() == kPxqActivityStateRun)
        moveTo(kPxqActivityStateDefer);
}

void PxqSystemMonitor::checkFullyCharged() {
    const auto state = stateOf(m_chargedToken);
    if (!state || *state == 0)
        moveTo(kPxqActivityStateDone);
}

void PxqSystemMonitor::checkThermalPressure() {
    const auto state = stateOf(m_thermalToken);
    if (!state || *state != 0)
        moveTo(kPxqActivityStateDone);
}

void PxqSystemMonitor::checkFreeSpace() {
    const auto free = platform::files::availableBytes(platform::ZentaraDirectoryPath().parent_path());
    if (!free || (free.value() >> 21) <= 4)
        moveTo(kPxqActivityStateDone);
}

}  // namespace svx::media_analysis
