// Scheduled activities of the launch service, run inside the program that registers them.
//
// An activity is a named piece of deferrable work with criteria (a dictionary of the keys below):
// a one-shot activity runs once its delay has passed; a repeating one every interval. Its handler
// is called on the scheduler's serial queue with the activity in state Run and moves it on: Done
// (finished: a one-shot one is removed, a repeating one waits for its next interval), Defer (run
// again a little later) or Continue (still at work; set Done or Defer when finished). A handler
// that returns while the state is still Run leaves it Done.
//
// Registering with the check-in marker (no criteria) calls the handler once in state CheckIn: it
// reads the criteria it had (none inside a fresh process) and may set criteria, which schedules it.
//
// On Linux nothing outside the process runs activities: the timers are the platform's (so a test's
// manual clock drives them), power and device conditions are recorded, not waited for, and a
// program's unit brings it back after a reboot. While an activity waits and a keep-alive activity
// is set, the scheduler holds a transaction, so the program does not exit for idleness.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/launch.h"
#include "platform/queue.h"
#include "platform/value.h"

namespace svx::platform {

// Criteria keys and values.
inline constexpr const char* kQLMActivityPriority = "Priority";
inline constexpr const char* kQLMActivityPriorityUtility = "Utility";
inline constexpr const char* kQLMActivityPriorityMaintenance = "Maintenance";
inline constexpr const char* kQLMActivityRepeating = "Repeating";
inline constexpr const char* kQLMActivityInterval = "Interval";        // seconds
inline constexpr const char* kQLMActivityDelay = "Delay";              // seconds
inline constexpr const char* kQLMActivityGracePeriod = "GracePeriod";  // seconds
inline constexpr const char* kQLMActivityAllowBattery = "AllowBattery";
inline constexpr const char* kQLMActivityPowerNap = "PowerNap";
inline constexpr const char* kQLMActivityRequireScreenSleep = "RequireScreenSleep";
inline constexpr const char* kQLMActivityMemoryIntensive = "MemoryIntensive";
inline constexpr const char* kQLMActivityCPUIntensive = "CPUIntensive";

enum class QLMActivityState : std::int64_t {
    CheckIn = 0,
    Wait = 1,
    Run = 2,
    Defer = 3,
    Continue = 4,
    Done = 5
};

// How long a deferred activity waits before it runs again.
inline constexpr double kQLMActivityDeferSeconds = 60;
// The interval of repeating criteria without a usable one.
inline constexpr double kQLMActivityDefaultInterval = 3600;

// The handle a handler is given. It stays usable after the activity is unregistered (its state
// changes are then refused).
class QLMActivity {
  public:
    virtual ~QLMActivity() = default;
    virtual const std::string& name() const = 0;
    virtual QLMActivityState state() const = 0;
    // False when the change is not allowed: the activity was unregistered, or the state is not one a
    // handler may set (Defer, Continue, Done; Run only from Continue).
    virtual bool setState(QLMActivityState state) = 0;
    // The criteria it is registered with; none at check-in of a fresh activity.
    virtual std::optional<Value::Dict> criteria() const = 0;
    // Schedules the activity with these criteria (from now on).
    virtual void setCriteria(Value::Dict criteria) = 0;
    // True while the scheduler asks a running activity to stop early and run again later.
    virtual bool shouldDefer() const = 0;
};

class Raskend {
  public:
    using Handler = std::function<void(const std::shared_ptr<QLMActivity>& activity)>;

    // Handlers run on a serial queue of its own; transactions are counted on `transactions`.
    explicit Raskend(Transactions& transactions = Transactions::sharedInstance());
    ~Raskend();
    Raskend(const Raskend&) = delete;
    Raskend& operator=(const Raskend&) = delete;

    // The process's instance, unless a test installed another.
    static Raskend& shared();
    // Replaces what shared() returns; nullptr restores the process's own. Reset when the test ends.
    static void setSharedForTesting(std::shared_ptr<Raskend> instance);

    // Registers (or replaces, under the same name) an activity with its criteria, or with none for
    // a check-in. The criteria's numbers are whole seconds; a negative or missing delay is none.
    void registerActivity(std::string_view name, std::optional<Value::Dict> criteria, Handler handler);
    // Removes it: its timer stops and its handler is not called again (except a call under way).
    void unregisterActivity(std::string_view name);
    bool isRegistered(std::string_view name) const;
    // The activity's state; none when it is not registered.
    std::optional<QLMActivityState> stateOfActivity(std::string_view name) const;
    // Seconds until the registered activity next runs; none when it is not waiting to run.
    std::optional<double> secondsUntilRun(std::string_view name) const;

    // The activity that brings the program back after a reboot, and the one that keeps it running
    // while it has activities waiting. The unit started at boot is what relaunches on Linux; the
    // names are kept for the program's state report.
    void setLaunchOnRebootActivity(std::string_view launchActivity, std::string_view keepAliveActivity);
    std::optional<std::string> launchOnRebootActivity() const;
    std::optional<std::string> keepAliveActivity() const;

    // Asks a running activity to stop early (shouldDefer() becomes true until it runs again): what
    // a condition the criteria name calls when it no longer holds.
    void askToDefer(std::string_view name);

    // Keeps each repeating activity's last completed run in `directory` (one property list per
    // activity, "<name>.lastrun.plist"), so that a program started again runs an activity that
    // fell due while it was down as soon as it sets its criteria; one never completed is due at
    // once. Without it, a repeating activity first runs one interval after its criteria are set.
    void keepLastRuns(std::filesystem::path directory);

    // The queue the handlers run on.
    Queue& queue();

    struct Impl;

  private:
    std::shared_ptr<Impl> m_impl;
};

// Launch events: a process the launch service manages declares events of a provider (a plug-in of
// the launch service) with a descriptor; the provider is told of each with a token, and fires the
// token, with a payload, to have that process started and handed the payload.
//
// On Linux the launch service's side is whoever adds events: the plug-in hosts do; nothing else
// does, so a provider in a process without a host is told of no events and can fire none.
inline constexpr std::int64_t kLaunchEventActionAdd = 1;
inline constexpr std::int64_t kLaunchEventActionRemove = 2;

class LaunchEventProvider {
  public:
    // Runs on the provider's queue, one call at a time.
    using Callback = std::function<void(std::int64_t action, std::uint64_t token, const Value& descriptor)>;
    // The launch service's reaction to a fire: starting the event's process with the payload.
    using FireHandler = std::function<void(std::uint64_t token, const Value& payload)>;

    // A provider named `name`, its callback run on a serial queue of its own. Fails for an empty
    // name or one a living provider has.
    static Result<std::shared_ptr<LaunchEventProvider>> create(std::string_view name, Callback callback);
    // The living provider of that name; null when there is none.
    static std::shared_ptr<LaunchEventProvider> named(std::string_view name);
    ~LaunchEventProvider();
    LaunchEventProvider(const LaunchEventProvider&) = delete;
    LaunchEventProvider& operator=(const LaunchEventProvider&) = delete;

    const std::string& name() const { return m_name; }
    Queue& queue() { return *m_queue; }

    // Fires the event: fails for a token the launch service has not added, or has removed.
    Result<void> fire(std::uint64_t token, const Value& payload);

    // The launch service's side. Adds an event with a fresh token (the callback is told with
    // action 1), or removes it (action 2; a token never added is passed on as well, as the
    // launch service may do). Any other action is passed on as it is.
    std::uint64_t addEvent(Value descriptor, FireHandler onFire);
    void removeEvent(std::uint64_t token);
    void sendAction(std::int64_t action, std::uint64_t token, Value descriptor);

    struct Tag {};
    LaunchEventProvider(Tag, std::string name, Callback callback);

  private:
    const std::string m_name;
    const std::shared_ptr<Queue> m_queue;
    const std::shared_ptr<Callback> m_callback;
    std::mutex m_mutex;
    std::uint64_t m_nextToken = 1;                  // guarded by m_mutex
    std::map<std::uint64_t, FireHandler> m_events;  // guarded by m_mutex
};

}  // namespace svx::platform
