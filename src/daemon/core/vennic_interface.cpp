/*
 * Asks a budget service whether messages may be sent and hands the yes or no to a completion.
 * Admissions that come with a validity are cached by values and priority until they expire or the
 * cache is cleared; refusals are not cached. Alongside, a repeating timer reports packets sent
 * since the last report, and resource changes reach a delegate on the main queue. Callbacks that
 * may outlive the interface hold its cache or a weak anchor instead of the interface itself. With
 * no session or attribute, every check ends in admission.
 */
#include "daemon/core/vennic_interface.h"

#include <atomic>
#include <cmath>
#include <utility>

#include "platform/clock.h"
#include "platform/crash_report.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/value.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXVennic";

// Single values of this prefix name services that never ask: they are admitted at once.
constexpr std::string_view kExemptValuePrefix = "com.orvale.private.zelkin";
// ... except for this one, which is asked for like any other.
constexpr std::string_view kNotExemptValue = "com.orvale.private.zelkin.proxiedcrashcopier";

constexpr long kVennicAdmittedResultCode = 1;

// The budget service's priority scale: 0 is the most urgent.
std::int64_t admissionPriorityForPriority(std::int64_t priority) {
    // Only two values are singled out: 300 becomes 0 and 100 becomes 2. Any other priority, 200
    // for example, becomes 1.
    switch (priority) {
        case 300:
            return 0;
        case 100:
            return 2;
        default:
            return 1;
    }
}

// Wraps the strings in one Value so that a single %@ in a log line can print the whole list.
platform::Value valuesDescription(const std::vector<std::string>& values) {
    platform::Value::Array array;
    array.reserve(values.size());
    for (const auto& value : values) {
        array.emplace_back(value);
    }
    return platform::Value(std::move(array));
}

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

// Keeps neighbours that were set before the shared interface exists, so that sharedInstance can
// build it with them. The instance pointer is null until then, and the mutex guards both.
struct SharedInstanceState {
    std::mutex mutex;
    SVXVennicInterfaceNeighbours neighbours;
    SVXVennicInterface* instance = nullptr;
};

SharedInstanceState& sharedInstanceState() {
    // Never deleted, so it stays usable while other statics are being destroyed at exit.
    static auto* state = new SharedInstanceState();
    return *state;
}

}  // namespace

// A null session stands for having no budget service: checks admit and no metering timer is
// started.
SVXVennicInterface::SVXVennicInterface() : SVXVennicInterface(nullptr) {}

// Setup runs in order: the attribute, its budgets, the metering timer, then the two handlers. A
// step that reports an error is logged and the rest goes on, so what is left working decides how
// checks behave later.
SVXVennicInterface::SVXVennicInterface(std::shared_ptr<platform::VennicSession> session,
                                       SVXVennicInterfaceNeighbours neighbours)
    : m_session(std::move(session)), m_neighbours(std::move(neighbours)) {
    SVX_LOG_DEFAULT(kLogCategory, "%p %s", this, __func__);
    if (m_session) {
        m_attribute = m_session->attribute(kSVXVennicAttributeBundleID, kSVXVennicAttributeType);
    }

    // The high budget is associated only once the low one is.
    const auto associate = [this](const char* budgetName) {
        // The chain stops at the first thing that is absent or fails, and that names the error. A
        // budget declared in one condition stays in scope for the branches after it, which is how
        // the association at the end can use it.
        std::optional<platform::Error> error;
        if (!m_session) {
            error = platform::Error::withDescription(platform::kVennicErrorDomain, 0, "no budget service");
        } else if (auto budget = m_session->budget(budgetName, 0); !budget) {
            error = budget.error();
        } else if (!m_attribute) {
            error =
                platform::Error::withDescription(platform::kVennicErrorDomain, 0, "no admission attribute");
        } else if (auto associated = m_attribute->associateWithBudget(*budget); !associated) {
            error = associated.error();
        }
        if (error) {
            SVX_LOG_ERROR(kLogCategory, "%@ did not successfully associate attribute to budget %@", *this,
                          error);
        }
        return !error;
    };
    if (associate(kSVXVennicBudgetRateLimitLow)) {
        associate(kSVXVennicBudgetRateLimitHigh);
    }

    // With no service there is nothing to meter to.
    if (m_session) {
        startMeteringTimer();
    }

    std::optional<platform::Error> resourceError;
    if (!m_attribute) {
        resourceError =
            platform::Error::withDescription(platform::kVennicErrorDomain, 0, "no admission attribute");
    } else {
        // The handler captures the anchor weakly and not this, because the service may call it
        // late. The weak pointer is locked only when the work runs on the main queue, so an
        // interface destroyed between the service's call and that moment is not reached.
        std::weak_ptr<Anchor> weakAnchor = m_anchor;
        auto registered =
            m_attribute->registerResourceAvailabilityHandler([weakAnchor](const platform::Value& info) {
                platform::Queue::main().async([weakAnchor, info] {
                    SVX_LOG_DEFAULT(kLogCategory, "Vennic resources changed %@", info);
                    if (auto anchor = weakAnchor.lock()) {
                        // No list of identifiers is drawn from the service's info, so the delegate
                        // is told of a change without being told for which identifiers.
                        anchor->interface->resourceAvailabilityChangedForIdentifiers(std::nullopt);
                    }
                });
            });
        if (!registered) {
            resourceError = registered.error();
        }
    }
    if (resourceError) {
        SVX_LOG_ERROR(kLogCategory,
                      "%@ did not successfully register with vennic for resource availability callbacks %@",
                      *this, resourceError);
    }

    if (m_attribute && m_attribute->supportsAdmissionRevocationHandlers()) {
        // This handler needs the cache alone, which has its own mutex. It therefore clears at once
        // on whatever thread the service calls from, without the hop to the main queue that the
        // resource handler makes.
        std::weak_ptr<AdmissionCache> weakCache = m_allowedBundleIDs;
        auto registered =
            m_attribute->registerAdmissionRevocationHandler([weakCache](const platform::Value& info) {
                SVX_LOG_DEFAULT(kLogCategory, "Vennic admission revocation %@", info);
                if (auto cache = weakCache.lock()) {
                    clearCache(*cache, "clearAdmissionCheckCache");
                }
            });
        if (!registered) {
            SVX_LOG_ERROR(
                kLogCategory,
                "%@ did not successfully register with vennic for admission revocation callbacks %@", *this,
                registered.error());
        }
    }
}

SVXVennicInterface::~SVXVennicInterface() {
    // Nothing that holds the anchor weakly reaches this object from now on.
    m_anchor.reset();
    // The timer exists only if there was a session at construction.
    if (m_meteringTimer) {
        m_meteringTimer->invalidate();
    }
}

SVXVennicInterface& SVXVennicInterface::sharedInstance() {
    // The initialiser runs once, on first use; later calls return the pointer without taking the
    // state lock. The instance is never deleted.
    static SVXVennicInterface* interface = [] {
        auto& state = sharedInstanceState();
        // Held through the construction, so that a concurrent setSharedInstanceNeighbours either
        // stores its neighbours before they are read here or finds the instance and updates it.
        // Without the lock an update could fall between the two and be lost.
        std::lock_guard lock(state.mutex);
        auto factory = platform::VennicSession::lookupSessionClass(platform::kVennicFramework,
                                                                   platform::kVennicSessionClass);
        // Where the session class cannot be found the session is null, and the interface is still
        // built.
        auto session = factory ? factory(kSVXVennicClientIdentifier) : nullptr;
        state.instance = new SVXVennicInterface(std::move(session), state.neighbours);
        return state.instance;
    }();
    return *interface;
}

void SVXVennicInterface::setSharedInstanceNeighbours(SVXVennicInterfaceNeighbours neighbours) {
    auto& state = sharedInstanceState();
    SVXVennicInterface* instance = nullptr;
    {
        // The neighbours are stored even when an instance exists, and the pointer is read in the
        // same step, so one of the two ways always delivers them.
        std::lock_guard lock(state.mutex);
        state.neighbours = neighbours;
        instance = state.instance;
    }
    // The instance takes its own mutex, and by now the state lock has been released, so this
    // method does not hold both at once.
    if (instance) {
        instance->setNeighbours(std::move(neighbours));
    }
}

void SVXVennicInterface::setNeighbours(SVXVennicInterfaceNeighbours neighbours) {
    std::lock_guard lock(m_mutex);
    m_neighbours = std::move(neighbours);
}

// Returns a copy, so callers can run the functions in it after the mutex is released, and those
// functions may call back into the interface.
SVXVennicInterfaceNeighbours SVXVennicInterface::neighbours() const {
    std::lock_guard lock(m_mutex);
    return m_neighbours;
}

void SVXVennicInterface::setDelegate(std::weak_ptr<SVXVennicInterfaceDelegate> delegate) {
    std::lock_guard lock(m_mutex);
    m_delegate = std::move(delegate);
}

// Gives null if no delegate was set or if it has been destroyed. Otherwise the strong pointer
// keeps the delegate alive while the caller uses it.
std::shared_ptr<SVXVennicInterfaceDelegate> SVXVennicInterface::delegate() const {
    std::lock_guard lock(m_mutex);
    return m_delegate.lock();
}

std::string SVXVennicInterface::description() const {
    return platform::format("<SVXVennicInterface: %p>", this);
}

// ----- admission checks --------------------------------------------------------------------

std::string SVXVennicInterface::newKeyForValues(const std::vector<std::string>& values,
                                                std::int64_t priority) {
    // The priority is part of the key, so an admission at one priority does not stand for another:
    // the value a gives a100 at 100 and a300 at 300. The values are joined in the order given, so
    // the same values in another order make another key.
    std::string key;
    for (const auto& value : values) {
        key += value;
    }
    key += std::to_string(priority);
    return key;
}

// Settles the check without the service where it can, for an exempt value or a cached admission,
// and then calls the completion before returning. Otherwise checkAvailabilityWithVennicForValues
// takes over.
void SVXVennicInterface::checkAvailabilityForValues(std::vector<std::string> values, std::int64_t priority,
                                                    const std::optional<std::string>& logString,
                                                    platform::Queue& fromQueue, CompletionBlock completion) {
    bool exempt = false;
    if (values.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "No vennic values specified, using a default value");
        // Substituted before the key is built, so checks without values share one cache entry for
        // each priority.
        values = {kSVXVennicUnknownValue};
    } else if (values.size() == 1 && values.front().starts_with(kExemptValuePrefix) &&
               values.front() != kNotExemptValue) {
        // Exemption needs exactly one value. A list of two goes through the cache and the service
        // even if both carry the prefix.
        exempt = true;
        SVX_LOG_DEBUG(kLogCategory, "Service has not specified VennicIdentifiers! %@", values.front());
    }

    const std::string key = newKeyForValues(values, priority);
    bool allowed = exempt;
    {
        std::lock_guard lock(m_allowedBundleIDs->mutex);
        auto& allowedBundleIDs = m_allowedBundleIDs->allowedBundleIDs;
        if (!allowed) {
            if (auto entry = allowedBundleIDs.find(key); entry != allowedBundleIDs.end()) {
                // Expiry is kept on the monotonic clock, so setting the wall clock neither
                // prolongs nor cuts short an admission. One stored at 100 for 60 seconds is used
                // up to, but not including, 160.
                if (entry->second > platform::Clock::monotonicNow()) {
                    allowed = true;
                } else {
                    // An expired entry is removed when its key is next looked up; no timer sweeps
                    // the cache.
                    allowedBundleIDs.erase(entry);
                }
            }
        }
    }

    // The cache lock has been released by now, so the completion may start another check without
    // blocking on it.
    if (allowed) {
        SVX_LOG_DEFAULT(kLogCategory, "%p %s Sending SVX message, already allowed by CoreVennic", this,
                        __func__);
        if (completion) {
            completion(true);
        }
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "%p %s Sending SVX message, asking CoreVennic", this, __func__);
    checkAvailabilityWithVennicForValues(std::move(values), priority, logString, fromQueue,
                                         std::move(completion));
}

// Passes over the exemption and the cache lookup, so the request is put to the service even while
// an earlier admission is valid. An admission it receives is still cached and serves later
// ordinary checks.
void SVXVennicInterface::forceCheckAvailabilityForValues(std::vector<std::string> values,
                                                         std::int64_t priority,
                                                         const std::optional<std::string>& logString,
                                                         platform::Queue& fromQueue,
                                                         CompletionBlock completion) {
    if (values.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "No vennic values specified, using a default value");
        values = {kSVXVennicUnknownValue};
    }
    checkAvailabilityWithVennicForValues(std::move(values), priority, logString, fromQueue,
                                         std::move(completion));
}

void SVXVennicInterface::checkAvailabilityWithVennicForValues(std::vector<std::string> values,
                                                              std::int64_t priority,
                                                              const std::optional<std::string>& logString,
                                                              platform::Queue& fromQueue,
                                                              CompletionBlock completion) {
    // The caller must already be running on fromQueue, the queue that a reply from the service is
    // delivered on.
    fromQueue.assertCurrent("SVXVennicInterface checkAvailabilityForValues");

    const auto device = deviceToSendTo();
    // Without an attribute there is nobody to answer: admit, as without a device, rather than
    // hold the send for an answer that never comes.
    if (!device || !m_attribute) {
        // Without a budget service (this platform has none) nothing can change for the life of the
        // interface: the warning is given once, not for every piece of every file. A service that
        // has no device now may have one later, so there it is given every time.
        if (m_session || !m_warnedOfNoService.exchange(true)) {
            // With no session, exchange returns the flag's former value, so of several threads
            // arriving together just one gets here. With a session the flag is neither read nor
            // set.
            SVX_LOG_ERROR(
                kLogCategory,
                "SVXVennic: VnqDevice instance is NULL. Bailing Vennic check. Message Send Will Continue!");
        }
        // Called directly, before this method returns, and not posted to fromQueue like a reply
        // from the service.
        if (completion) {
            completion(true);
        }
        return;
    }

    platform::Value::Dict options{
        {platform::kVnqAttributeAdmissionPriority, platform::Value(admissionPriorityForPriority(priority))},
        {platform::kVnqDeviceKey, device->toValue()},
    };
    // The two flags are independent, and one request may carry both tags. They are read now, so a
    // sync that starts or ends later does not alter a request already made.
    if (initialSyncInProgress()) {
        SVX_LOG_DEFAULT(kLogCategory, "Tagging admission check with InitialSync");
        options.insert_or_assign(platform::kVnqAttributeAdmissionInitialSync, platform::Value(2));
    }
    if (dembriskSyncInProgress()) {
        SVX_LOG_DEFAULT(kLogCategory, "Tagging admission check with DembriskSync");
        options.insert_or_assign(platform::kVnqAttributeAdmissionDembriskSync, platform::Value(2));
    }
    SVX_LOG_DEBUG(kLogCategory, "Performing vennic check for values %@", valuesDescription(values));

    std::uint64_t generation = 0;
    {
        // Noted before the request goes out. If the cache is cleared while the request is under
        // way, the generation moves from, say, 4 to 5, and the reply still carrying 4 is not
        // stored. The completion gets its result all the same.
        std::lock_guard lock(m_allowedBundleIDs->mutex);
        generation = m_allowedBundleIDs->generation;
    }
    // The answer needs nothing of the interface: it may come after the interface is gone.
    auto answer = [cache = m_allowedBundleIDs, generation, key = newKeyForValues(values, priority), values,
                   priority, logString = logString.value_or(""), completion = std::move(completion)](
                      long resultCode, const platform::Value::Dict& response) {
        // Only this one code admits; every other code is treated as a refusal.
        bool canSend = resultCode == kVennicAdmittedResultCode;
        SVX_LOG_DEFAULT(kLogCategory, "Received vennic response canSend? %@ %ld  %@  for values %@ dict %@",
                        yesNo(canSend), resultCode, logString, valuesDescription(values), response);
        if (canSend) {
            const auto validity = response.find(platform::kVnqAttributeAdmissionValidity);
            const auto seconds = validity == response.end() ? std::nullopt : validity->second.asReal();
            // A validity that is missing, not a number, not finite or not above zero makes the
            // admission good for this send alone, and the next check asks again. Adding an
            // infinite value would make an entry that never expires.
            if (seconds && std::isfinite(*seconds) && *seconds > 0) {
                std::lock_guard lock(cache->mutex);
                // An answer asked for before the cache was cleared (a revocation) is not kept.
                if (cache->generation == generation) {
                    // Overwrites an entry that is already there, since a forced check or two
                    // overlapping ones can bring a second admission for the same key; the last one
                    // stored sets the expiry.
                    cache->allowedBundleIDs.insert_or_assign(key, platform::Clock::monotonicNow() + *seconds);
                }
            }
        } else if (priority == 300) {
            // A refusal at priority 300 is turned into an admission for this send. Nothing is
            // cached for it, so the next such message is put to the service again.
            SVX_LOG_ERROR(
                kLogCategory,
                "SVXVennic: Vennic refused to send a high priority message, overriding! Please file a bug.");
            canSend = true;
        }
        // The cache lock ended with its block above, so the completion may call back into the
        // interface or clear the cache.
        if (completion) {
            completion(canSend);
        }
    };
    // The service answers once; a second answer is dropped so the send is decided once.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // Captured as a plain pointer, so the caller's queue must live until the service has answered.
    platform::Queue* queue = &fromQueue;
    m_attribute->admissionCheckOfValue(
        values, 0, options,
        [queue, answered, answer = std::move(answer)](long resultCode,
                                                      const platform::Value::Dict& response) {
            // The exchange is one atomic step, so even two answers arriving together on different
            // threads let only one through. The flag is behind a shared pointer so that copies of
            // the handler share it.
            if (answered->exchange(true)) {
                return;
            }
            // Moves the reply from the service's thread to the caller's queue, where the result is
            // logged, cached and handed to the completion.
            queue->async([answer, resultCode, response] { answer(resultCode, response); });
        });
}

void SVXVennicInterface::clearAdmissionCheckCache() {
    clearCache(*m_allowedBundleIDs, __func__);
}

// Takes the cache and not the interface, so the revocation handler can use it too. Clearing and
// raising the generation happen under one lock: a reply is either stored before and wiped here, or
// finds the new generation and is not stored.
void SVXVennicInterface::clearCache(AdmissionCache& cache, const char* operation) {
    SVX_LOG_DEFAULT(kLogCategory, "%s clearing admission check cache", operation);
    std::lock_guard lock(cache.mutex);
    cache.allowedBundleIDs.clear();
    ++cache.generation;
}

// ----- devices -----------------------------------------------------------------------------

std::optional<platform::VennicDevice> SVXVennicInterface::localDevice() const {
    if (!m_session) {
        return std::nullopt;
    }
    // The local device is the first one listed without an identifier.
    for (auto& device : m_session->getDevices()) {
        if (!device.identifier) {
            return device;
        }
    }
    return std::nullopt;
}

std::optional<platform::VennicDevice> SVXVennicInterface::pairedDevice() const {
    if (!m_session) {
        return std::nullopt;
    }
    // Any device with an identifier counts as paired; where there are several, the first one
    // listed is taken.
    for (auto& device : m_session->getDevices()) {
        if (device.identifier) {
            return device;
        }
    }
    return std::nullopt;
}

// Prefers a paired device and falls back to the local one. With neither, the result is empty and
// the check admits the send. The session is asked afresh at each call, so a device that appears
// later is found.
std::optional<platform::VennicDevice> SVXVennicInterface::deviceToSendTo() const {
    if (auto paired = pairedDevice()) {
        return paired;
    }
    return localDevice();
}

// ----- sync flags --------------------------------------------------------------------------

void SVXVennicInterface::setInitialSyncInProgress(bool inProgress) {
    // The change is detected under the lock but logged after it, so collecting the backtrace does
    // not hold up readers of the flag. Setting the value it already has logs nothing.
    bool changed = false;
    {
        std::lock_guard lock(m_initialSyncInProgressLock);
        changed = m_initialSyncInProgress != inProgress;
        m_initialSyncInProgress = inProgress;
    }
    if (changed) {
        SVX_LOG_DEFAULT(kLogCategory, "Setting initialSyncInProgress to %@. Callstack %@", yesNo(inProgress),
                        platform::CrashReport::currentBacktrace());
    }
}

bool SVXVennicInterface::initialSyncInProgress() const {
    std::lock_guard lock(m_initialSyncInProgressLock);
    return m_initialSyncInProgress;
}

// Works as the setter for the initial sync does, with a flag and a lock of its own, so the two
// syncs can be in progress together.
void SVXVennicInterface::setDembriskSyncInProgress(bool inProgress) {
    bool changed = false;
    {
        std::lock_guard lock(m_dembriskSyncInProgressLock);
        changed = m_dembriskSyncInProgress != inProgress;
        m_dembriskSyncInProgress = inProgress;
    }
    if (changed) {
        SVX_LOG_DEFAULT(kLogCategory, "Setting dembriskSyncInProgress to %@. Callstack %@", yesNo(inProgress),
                        platform::CrashReport::currentBacktrace());
    }
}

bool SVXVennicInterface::dembriskSyncInProgress() const {
    std::lock_guard lock(m_dembriskSyncInProgressLock);
    return m_dembriskSyncInProgress;
}

// ----- metering and resource changes -------------------------------------------------------

void SVXVennicInterface::startMeteringTimer() {
    // A second call leaves the running timer alone, so there is never more than one reporting the
    // same packets.
    if (m_meteringTimer) {
        return;
    }
    // The timer reaches the interface through the weak anchor, so a tick that runs after the
    // destructor does nothing.
    std::weak_ptr<Anchor> weakAnchor = m_anchor;
    m_meteringTimer = platform::Timer::create(
        platform::Queue::main(), kSVXVennicMeteringInterval, true,
        [weakAnchor] {
            if (auto anchor = weakAnchor.lock()) {
                anchor->interface->sendMeteringUpdateToVennic();
            }
        },
        platform::Timer::Options{.leeway = 5, .name = "SVXVennic metering"});
    // The first report goes out at once.
    m_meteringTimer->setNextFire(0);
}

// Reports how many packets were sent since the last snapshot. The first report has no snapshot to
// subtract and so covers the full counts.
void SVXVennicInterface::sendMeteringUpdateToVennic() {
    std::map<std::string, std::uint64_t> records;
    // The provider may be unset or may return nothing. Both leave the records empty, which makes
    // the delta 0, and no update is sent.
    if (const auto provider = neighbours().packetsSentPerService) {
        if (auto current = provider()) {
            records = std::move(*current);
        }
    }
    std::uint64_t previous = 0;
    std::uint64_t current = 0;
    // The old count enters the sum only for services still present. With a at 10 and b at 5 last
    // time, and a at 12 and c at 4 now, current is 16 and previous is 10. The departed b is left
    // out, the new c counts in full, and the delta is 6.
    for (const auto& [service, packetsSent] : records) {
        current += packetsSent;
        if (auto last = m_lastMeteringSnapshot.find(service); last != m_lastMeteringSnapshot.end()) {
            previous += last->second;
        }
    }
    // If the counters have gone down, the unsigned difference wraps and the conversion makes it
    // negative: 3 after 10 gives -7. The test below then sends nothing.
    const auto delta = static_cast<std::int64_t>(current - previous);
    SVX_LOG_DEFAULT(kLogCategory, "%s previous: %llu current: %llu delta: %lld", __func__, previous, current,
                    delta);
    if (delta > 0 && m_attribute) {
        (void)m_attribute->meteringUpdateWithValue(std::nullopt,
                                                   {{kSVXVennicBudgetRateLimitLow, platform::Value(delta)}},
                                                   platform::Clock::now(), 0);
    }
    // Replaced even when no update was sent, so the next delta starts from these counts. It must
    // come after the loop, which needs the old snapshot.
    m_lastMeteringSnapshot = std::move(records);
}

void SVXVennicInterface::resourceAvailabilityChangedForIdentifiers(
    const std::optional<std::vector<std::string>>& identifiers) {
    const auto isQuickSwitching = neighbours().isQuickSwitching;
    // A change that arrives during a switch is dropped and not kept for later delivery. Without a
    // function to ask, no switch is assumed.
    if (isQuickSwitching && isQuickSwitching()) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring resource changed during QuickSwitch");
        return;
    }
    // The strong pointer keeps the delegate alive for the length of the call, and with no delegate
    // the change goes unreported.
    if (auto delegate = this->delegate()) {
        delegate->vennicInterfaceResourceAvailabilityChangedForIdentifiers(*this, identifiers);
    }
}

}  // namespace svx
