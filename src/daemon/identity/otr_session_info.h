// The negotiation state of one OTR token, as the OTR controller keeps it in its record map, with
// the 30-second negotiation timer and what its time-out does.
//
// The controller reads and writes every field only while holding its record lock; the time-out
// takes the same lock for its changes and releases it before it tells the controller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/queue.h"
#include "platform/timer.h"

namespace svx {

// The session callback types of the OTR controller.
inline constexpr std::uint32_t kSVXOTRSessionBlockTypeCompletion = 1;
inline constexpr std::uint32_t kSVXOTRSessionBlockTypeTimeout = 2;
// How long a negotiation may run, and what its time-out reports.
inline constexpr double kSVXOTRNegotiationTimeout = 30.0;
inline constexpr std::uint64_t kSVXOTRNegotiationTimeoutDurationMilliseconds = 30000;
inline constexpr std::uint32_t kSVXOTRNegotiationResultTimedOut = 2;

class SVXOTRSessionInfo : public std::enable_shared_from_this<SVXOTRSessionInfo> {
  public:
    // Called with the outcome of a negotiation a test asked for: the token, the error or none, and
    // the setup time in seconds.
    using TestBlock = std::function<void(const std::string& token,
                                         const std::optional<platform::Error>& error, double setupTime)>;

    // What the time-out needs of the controller that owns the record.
    struct Owner {
        // The controller's record lock. None: the owner keeps the record on one thread.
        std::mutex* recordLock = nullptr;
        // The controller's performOTRSessionBlock(type, token). Empty: the time-out tells no one.
        std::function<void(std::uint32_t blockType, const std::string& token)> performOTRSessionBlock;
        // The negotiation metric (topic, priority, duration in ms, result). Empty: the daemon's
        // metrics submitter.
        std::function<void(const std::string& topic, std::int64_t priority, std::uint64_t duration,
                           std::uint32_t result)>
            OTRSessionNegotiation;
        // Where the timer fires. None: the main queue.
        platform::Queue* timerQueue = nullptr;
    };

    // A record with the token, all flags false, no start time, count 0, no timer and no test
    // callback. Made shared, since the timer reaches the record only while it lives.
    static std::shared_ptr<SVXOTRSessionInfo> initWithToken(std::string token, Owner owner);
    static std::shared_ptr<SVXOTRSessionInfo> initWithToken(std::string token);
    ~SVXOTRSessionInfo();
    SVXOTRSessionInfo(const SVXOTRSessionInfo&) = delete;
    SVXOTRSessionInfo& operator=(const SVXOTRSessionInfo&) = delete;

    const std::string& token() const { return m_token; }
    bool isNegotiating() const { return m_isNegotiating; }
    void setIsNegotiating(bool negotiating) { m_isNegotiating = negotiating; }
    bool isReady() const { return m_isReady; }
    void setIsReady(bool ready) { m_isReady = ready; }
    bool isSuspended() const { return m_isSuspended; }
    void setIsSuspended(bool suspended) { m_isSuspended = suspended; }
    // Monotonic seconds of the running negotiation's start; 0 when none runs.
    double lastStartTime() const { return m_lastStartTime; }
    void setLastStartTime(double time) { m_lastStartTime = time; }
    std::uint32_t negotiationCount() const { return m_negotiationCount; }
    void setNegotiationCount(std::uint32_t count) { m_negotiationCount = count; }
    const TestBlock& otrTestBlock() const { return m_otrTestBlock; }
    void setOtrTestBlock(TestBlock block) { m_otrTestBlock = std::move(block); }
    // The running negotiation timer, or none.
    const std::shared_ptr<platform::Timer>& negotiationTimer() const { return m_negotiationTimer; }

    // Stops any running timer, then arms a new wake-capable one of 30 s named "otr-timer-<token>".
    void setNegotiationTimer();
    // Stops and drops the running timer, if any.
    void removeNegotiationTimer();

  private:
    SVXOTRSessionInfo(std::string token, Owner owner);
    // The timer's action; `generation` tells a fire of a timer that has since been replaced or
    // removed (one already on its way when it was stopped), which changes nothing.
    void handleNegotiationTimeout(std::uint64_t generation);

    const std::string m_token;
    bool m_isNegotiating = false;
    bool m_isReady = false;
    bool m_isSuspended = false;
    double m_lastStartTime = 0;
    std::shared_ptr<platform::Timer> m_negotiationTimer;
    std::uint32_t m_negotiationCount = 0;
    TestBlock m_otrTestBlock;

    const Owner m_owner;
    std::uint64_t m_timerGeneration = 0;
};

}  // namespace svx
