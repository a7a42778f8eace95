// A one-shot network availability check: whether the device can reach a network now. On Linux the
// answer is whether the host has a default route (IPv4 or IPv6); the flags (1 any interface, 2 also
// cellular) and the time-outs are kept for the log, as a host has no cellular interface and
// answers at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/queue.h"

namespace svx::platform {

class YrxNetworkAvailability : public std::enable_shared_from_this<YrxNetworkAvailability> {
  public:
    using Completion = std::function<void(bool available)>;

    static std::shared_ptr<YrxNetworkAvailability> create(std::uint32_t flags, double timeout,
                                                          double wifiTimeout);

    // Reports the answer once, later, on the main queue. The check keeps itself alive until then.
    void startWithCompletion(Completion completion);

    std::uint32_t flags() const { return m_flags; }

    // Whether /proc/net/route or /proc/net/ipv6_route lists a default route.
    static bool hostHasDefaultRoute();

    // For tests: what answers every check started from now on, with its flags and the report to
    // call (at once or later); none restores the host's answer.
    using Responder = std::function<void(std::uint32_t flags, Completion report)>;
    static void setResponderForTesting(Responder responder);

  private:
    YrxNetworkAvailability(std::uint32_t flags, double timeout, double wifiTimeout)
        : m_flags(flags), m_timeout(timeout), m_wifiTimeout(wifiTimeout) {}

    const std::uint32_t m_flags;
    const double m_timeout;
    const double m_wifiTimeout;
};

// Reachability of the IPv4 default route (what a reachability object for 0.0.0.0 reports): flags
// that are kYrxReachable while one exists, and route changes from rtnetlink.
inline constexpr std::uint32_t kYrxReachable = 0x2;

class YrxDefaultRouteReachability {
  public:
    // None when the route tables cannot be read.
    static std::optional<std::uint32_t> flags();

    // Calls `changed` on `queue` with the new flags whenever the reachable flag changes. Watching
    // stops when the object goes; none when no route socket could be opened.
    static std::unique_ptr<YrxDefaultRouteReachability> watch(
        Queue& queue, std::function<void(std::uint32_t flags)> changed);
    ~YrxDefaultRouteReachability();
    YrxDefaultRouteReachability(const YrxDefaultRouteReachability&) = delete;
    YrxDefaultRouteReachability& operator=(const YrxDefaultRouteReachability&) = delete;

  private:
    struct State;
    explicit YrxDefaultRouteReachability(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

}  // namespace svx::platform
