// The admission interface: the daemon's one gateway to the device's resource-budget service. It
// asks whether a send of a service may go ahead now (answering from a cache of earlier positive
// answers when it can), reports the data sent to the paired device, tells its delegate when
// resources become available again, and tags checks made while a sync with the paired device runs.
//
// Where the platform has no budget service (Linux), every send is admitted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/aggregate_fields.h"
#include "platform/queue.h"
#include "platform/timer.h"
#include "platform/vennic.h"

namespace svx {

class SVXVennicInterface;

inline constexpr std::int64_t kSVXVennicClientIdentifier = 6;
inline constexpr const char* kSVXVennicAttributeBundleID = "com.orvale.corevennic.attribute.bundleId";
inline constexpr std::int64_t kSVXVennicAttributeType = 2;
inline constexpr const char* kSVXVennicBudgetRateLimitLow = "com.orvale.corevennic.budget.ratelimit.low";
inline constexpr const char* kSVXVennicBudgetRateLimitHigh = "com.orvale.corevennic.budget.ratelimit.high";
// The value checked for a service that names no admission identifiers.
inline constexpr const char* kSVXVennicUnknownValue = "com.orvale.svx.vennic.unknown";
// How often the data sent to the paired device is reported.
inline constexpr double kSVXVennicMeteringInterval = 600;

class SVXVennicInterfaceDelegate {
  public:
    virtual ~SVXVennicInterfaceDelegate() = default;
    // On the main queue; the identifiers of the resources whose availability changed, or none.
    virtual void vennicInterfaceResourceAvailabilityChangedForIdentifiers(
        SVXVennicInterface& interface, const std::optional<std::vector<std::string>>& identifiers) = 0;
};

// What the interface asks of the subsystems around the core. Both are called on the main queue;
// an empty function stands for "not switching" and "no records".
struct SVXVennicInterfaceNeighbours {
    // Whether a switch of the active paired device is in progress.
    std::function<bool()> isQuickSwitching;
    // The packets sent so far over the local link to the default paired device, by service (the
    // local-link controller's per-service transfer records); none when it has no records.
    std::function<std::optional<std::map<std::string, std::uint64_t>>()> packetsSentPerService;

    // Every member, by name (counted by the static_assert below).
    template <class Visitor>
    static void forEachHook(const SVXVennicInterfaceNeighbours& neighbours, Visitor&& visit);
};

inline constexpr auto kSVXVennicInterfaceNeighboursHooks = std::tuple{
    SVX_NAMED_FIELD(SVXVennicInterfaceNeighbours, isQuickSwitching),
    SVX_NAMED_FIELD(SVXVennicInterfaceNeighbours, packetsSentPerService),
};
static_assert(platform::aggregateFieldCount<SVXVennicInterfaceNeighbours> ==
                  std::tuple_size_v<decltype(kSVXVennicInterfaceNeighboursHooks)>,
              "every member of SVXVennicInterfaceNeighbours belongs in kSVXVennicInterfaceNeighboursHooks");

template <class Visitor>
void SVXVennicInterfaceNeighbours::forEachHook(const SVXVennicInterfaceNeighbours& neighbours,
                                               Visitor&& visit) {
    platform::visitNamedFields(neighbours, kSVXVennicInterfaceNeighboursHooks, visit);
}

class SVXVennicInterface {
  public:
    // true: the send may go ahead.
    using CompletionBlock = std::function<void(bool canSend)>;

    // No budget service: every send is admitted.
    SVXVennicInterface();
    // Registers with the session's service (nullptr: none) and, when there is a session, starts
    // the metering timer on the main queue. Destroy it on the main queue.
    explicit SVXVennicInterface(std::shared_ptr<platform::VennicSession> session,
                                SVXVennicInterfaceNeighbours neighbours = {});
    ~SVXVennicInterface();
    SVXVennicInterface(const SVXVennicInterface&) = delete;
    SVXVennicInterface& operator=(const SVXVennicInterface&) = delete;

    // The process's interface, on the platform's budget service, created on first use and never
    // destroyed.
    static SVXVennicInterface& sharedInstance();
    // What the shared instance asks of its neighbours; given to it at creation, or at once when
    // it exists already. Main queue.
    static void setSharedInstanceNeighbours(SVXVennicInterfaceNeighbours neighbours);
    void setNeighbours(SVXVennicInterfaceNeighbours neighbours);
    SVXVennicInterfaceNeighbours neighbours() const;

    void setDelegate(std::weak_ptr<SVXVennicInterfaceDelegate> delegate);
    std::shared_ptr<SVXVennicInterfaceDelegate> delegate() const;

    // Whether a send of the service with these admission identifiers may go ahead at this
    // priority. Called on `fromQueue`; the completion runs once on it: before this returns when the
    // answer is cached, exempt or there is nobody to ask, else later, posted there. `fromQueue`
    // must outlive the answer (the priority queues and the main queue do). The log string only
    // appears in log lines.
    void checkAvailabilityForValues(std::vector<std::string> values, std::int64_t priority,
                                    const std::optional<std::string>& logString, platform::Queue& fromQueue,
                                    CompletionBlock completion);
    // The same, but always asks the budget service: no cache, no exemption.
    void forceCheckAvailabilityForValues(std::vector<std::string> values, std::int64_t priority,
                                         const std::optional<std::string>& logString,
                                         platform::Queue& fromQueue, CompletionBlock completion);

    // Forgets every cached admission, so the next check asks the service again.
    void clearAdmissionCheckCache();

    // Whether the paired device's initial sync or dembrisk sync is running; cleared when the
    // local-pairing client that drives them goes away.
    void setInitialSyncInProgress(bool inProgress);
    bool initialSyncInProgress() const;
    void setDembriskSyncInProgress(bool inProgress);
    bool dembriskSyncInProgress() const;

    // "<SVXVennicInterface: 0x...>", what %@ prints.
    std::string description() const;

    // The admission key of values at a priority: the values run together, then the priority.
    static std::string newKeyForValues(const std::vector<std::string>& values, std::int64_t priority);

  private:
    // The cache of positive answers, shared with the answers in flight and the revocation handler
    // so that neither needs the interface itself.
    struct AdmissionCache {
        std::mutex mutex;
        // Admission key to the monotonic time its admission ends.
        std::map<std::string, double, std::less<>> allowedBundleIDs;
        // Moves on with every clearing, so that an answer asked for before a clearing is not cached
        // after it.
        std::uint64_t generation = 0;
    };
    // What the timer and the notifications hold instead of the interface.
    struct Anchor {
        SVXVennicInterface* interface;
    };

    static void clearCache(AdmissionCache& cache, const char* operation);

    // The request to the budget service.
    void checkAvailabilityWithVennicForValues(std::vector<std::string> values, std::int64_t priority,
                                              const std::optional<std::string>& logString,
                                              platform::Queue& fromQueue, CompletionBlock completion);
    std::optional<platform::VennicDevice> deviceToSendTo() const;
    std::optional<platform::VennicDevice> localDevice() const;
    std::optional<platform::VennicDevice> pairedDevice() const;
    void startMeteringTimer();
    void sendMeteringUpdateToVennic();
    void resourceAvailabilityChangedForIdentifiers(
        const std::optional<std::vector<std::string>>& identifiers);

    const std::shared_ptr<platform::VennicSession> m_session;
    std::shared_ptr<platform::VennicAttribute> m_attribute;
    const std::shared_ptr<AdmissionCache> m_allowedBundleIDs = std::make_shared<AdmissionCache>();
    std::shared_ptr<platform::Timer> m_meteringTimer;
    mutable std::mutex m_initialSyncInProgressLock;
    mutable std::mutex m_dembriskSyncInProgressLock;
    bool m_initialSyncInProgress = false;
    bool m_dembriskSyncInProgress = false;

    // Guards the delegate and the neighbours.
    mutable std::mutex m_mutex;
    std::weak_ptr<SVXVennicInterfaceDelegate> m_delegate;
    SVXVennicInterfaceNeighbours m_neighbours;

    // Main queue only: the last per-service packet counts reported.
    std::map<std::string, std::uint64_t> m_lastMeteringSnapshot;

    std::shared_ptr<Anchor> m_anchor = std::make_shared<Anchor>(Anchor{this});
    // Whether the check has warned that there is no budget service to ask.
    std::atomic<bool> m_warnedOfNoService{false};
};

}  // namespace svx
