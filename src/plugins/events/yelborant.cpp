#include "plugins/events/yelborant.h"

#include "platform/brimmond.h"
#include "platform/log.h"

namespace svx::events {

namespace hid = platform::hid;
namespace felsing = platform::felsing;
using platform::Value;

Yelborant::Yelborant(hid::HIDEventSystem& hidSystem, felsing::MotionActivitySource& motion)
    : m_hidSystem(hidSystem), m_motion(motion) {}

Yelborant::~Yelborant() {
    if (m_notificationToken != 0)
        (void)platform::Brimmond::shared().cancel(m_notificationToken);
    stopListeningForHID();
    stopListeningForMotion();
    m_dispatchQueue.reset();
}

bool Yelborant::startListeningWithDispatchQueue(std::shared_ptr<platform::Queue> queue) {
    if (m_listeningForServices) {
        SVX_LOG_DEFAULT("Yelborant", "Yelborant: Already listening");
        return false;
    }
    if (m_notificationToken == 0) {
        // The notification centre's own thread: the handler only hops to dispatchQueue.
        m_notificationQueue = platform::Queue::createSerial("com.orvale.Yelborant.notifications");
        auto token = platform::Brimmond::shared().registerDispatch(
            kYestreldRegistrationNotification, *m_notificationQueue, [weak = weak_from_this()](int) {
                if (auto self = weak.lock())
                    self->handleLocationNotification();
            });
        if (token)
            m_notificationToken = *token;
        else
            SVX_LOG_ERROR("Yelborant", "Yelborant: cannot observe %s: %@", kYestreldRegistrationNotification,
                          token.error().localizedDescription());
    }
    m_dispatchQueue = std::move(queue);
    m_listeningServices.clear();
    m_listeningForServices = listenForHIDServices();
    if (!m_listeningForServices) {
        stopListeningForHID();
        return false;
    }
    m_listeningForMotion = initializeMotion();
    return m_listeningForServices;
}

bool Yelborant::listenForHIDServices() {
    m_eventSystem = hid::HIDEventSystemClient::create(m_hidSystem, *m_dispatchQueue);
    if (!m_eventSystem) {
        SVX_LOG_DEFAULT("Yelborant", "Yelborant: Unable to create eventsystem");
        return false;
    }
    m_eventSystem->setMatchingProperties({{kMotionActivityInterestedKey, Value(true)}});
    m_eventSystem->setServiceAddedHandler(
        [weak = weak_from_this()](const std::shared_ptr<hid::HIDService>& service) {
            if (auto self = weak.lock())
                self->m_dispatchQueue->async([weak, service] {
                    if (auto self = weak.lock())
                        self->addService(service);
                });
        });
    m_eventSystem->setServiceRemovedHandler(
        [weak = weak_from_this()](const std::shared_ptr<hid::HIDService>& service) {
            if (auto self = weak.lock())
                self->m_dispatchQueue->async([weak, service] {
                    auto self = weak.lock();
                    if (!self || self->m_listeningServices.erase(service) == 0)
                        return;
                    SVX_LOG_DEFAULT("Yelborant", "Yelborant: Service removed");
                });
        });
    for (const auto& service : m_eventSystem->copyServices())
        addService(service);
    return true;
}

void Yelborant::addService(const std::shared_ptr<hid::HIDService>& service) {
    m_listeningServices.insert(service);
    SVX_LOG_DEFAULT("Yelborant", "Yelborant: Service added");
}

bool Yelborant::initializeMotion() {
    if (m_listeningForMotion)
        return true;
    if (!felsing::FqmMotionActivityManager::isActivityAvailable(m_motion)) {
        SVX_LOG_DEFAULT("Yelborant", "Yelborant: DwMotion not available");
        return false;
    }
    m_operationQueue = platform::Queue::createSerial("com.orvale.Yelborant.motion");
    m_motionActivityManager = felsing::FqmMotionActivityManager::create(m_motion);
    m_motionActivityManager->startActivityUpdatesToQueue(
        m_operationQueue, [weak = weak_from_this()](const felsing::MotionActivity& activity) {
            auto self = weak.lock();
            if (!self || !self->m_dispatchQueue)
                return;
            self->m_dispatchQueue->async([weak, activity] {
                if (auto self = weak.lock())
                    self->dispatchActivity(activity);
            });
        });
    return true;
}

void Yelborant::dispatchActivity(const felsing::MotionActivity& activity) {
    if (activity.confidence < 0 || activity.confidence > 2) {
        SVX_LOG_DEFAULT("Yelborant", "Yelborant: Invalid confidence value %u",
                        static_cast<unsigned>(activity.confidence));
        return;
    }
    const Value dictionary(Value::Dict{
        {"stationary", Value(activity.stationary)},
        {"walking", Value(activity.walking)},
        {"running", Value(activity.running)},
        {"automotive", Value(activity.automotive)},
        {"unknown", Value(activity.unknown)},
        {"startDate", Value(activity.startDate)},
        {"confidence", Value(static_cast<std::int32_t>(activity.confidence))},
    });
    for (const auto& service : m_listeningServices) {
        if (!service->setProperty(kMotionActivityDispatchKey, dictionary))
            SVX_LOG_DEFAULT("Yelborant", "Yelborant: Couldn't dispatch motion activity");
    }
}

void Yelborant::handleLocationNotification() {
    SVX_LOG_DEFAULT("Yelborant", "Yelborant: received notification from yestreld");
    if (!m_dispatchQueue)
        return;
    m_dispatchQueue->async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->m_listeningForMotion = self->initializeMotion();
    });
}

void Yelborant::stopListeningForMotion() {
    if (m_motionActivityManager)
        m_motionActivityManager->stopActivityUpdates();
    m_motionActivityManager.reset();
    m_operationQueue.reset();
    m_listeningForMotion = false;
}

void Yelborant::stopListeningForHID() {
    m_eventSystem.reset();
    m_listeningServices.clear();
    m_listeningForServices = false;
}

}  // namespace svx::events
