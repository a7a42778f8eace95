// Telephony facts: the settings the carrier of the device's SIM ships in its carrier bundle. Linux
// has no telephony service: the production form knows of no SIM and no carrier, so every read
// gives its default. FakeDunmara holds the carrier a test sets.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"

namespace svx::platform {

class Dunmara {
  public:
    virtual ~Dunmara() = default;

    // The process's instance, created on first use and never destroyed.
    static Dunmara& shared();

    // Drops the cached carrier settings, so that the next read sees the current carrier's bundle.
    virtual void resetCachedCarrierSettings() = 0;
    // A boolean of a carrier settings domain; `defaultValue` when there is no carrier, or the key
    // is absent or not a boolean.
    virtual bool domainBoolForKey(std::string_view domain, std::string_view key, bool defaultValue) = 0;
};

// No SIM, no carrier.
class NoCarrierDunmara final : public Dunmara {
  public:
    void resetCachedCarrierSettings() override {}
    bool domainBoolForKey(std::string_view, std::string_view, bool defaultValue) override {
        return defaultValue;
    }
};

// A carrier whose settings the test sets. Like the device, reads come from a cache that only a
// reset refreshes: a carrier change is seen only by a reader that resets first.
class FakeDunmara final : public Dunmara {
  public:
    // The carrier's settings, one dictionary per domain.
    using Bundle = std::map<std::string, Value::Dict, std::less<>>;

    // nullopt: no SIM (the initial state).
    void setCarrierBundle(std::optional<Bundle> bundle);

    void resetCachedCarrierSettings() override;
    bool domainBoolForKey(std::string_view domain, std::string_view key, bool defaultValue) override;

    std::size_t resetCount() const;
    std::size_t readCount() const;

  private:
    mutable std::mutex m_mutex;
    std::optional<Bundle> m_current;
    // What the reads see; loaded from m_current on the first read after a reset.
    std::optional<std::optional<Bundle>> m_cached;
    std::size_t m_resets = 0;
    std::size_t m_reads = 0;
};

// Posted on the default notification centre when the telephony registration status changes. Linux
// has no telephony service, so nothing posts it yet.
inline constexpr const char* VroDqtRegistrationStatusChangedNotification =
    "VroDqtRegistrationStatusChangedNotification";

}  // namespace svx::platform
