// The motion activity dispatcher: hands each motion activity, as a small dictionary, to every HID
// service that declared interest ("MotionActivityInterested"), by setting the service's
// "MotionActivityDispatch". Every state change runs on the event host's queue for the module.
#pragma once

#include <memory>
#include <set>

#include "platform/felsing.h"
#include "platform/hid_events.h"
#include "platform/queue.h"

namespace svx::events {

inline constexpr const char* kMotionActivityInterestedKey = "MotionActivityInterested";
inline constexpr const char* kMotionActivityDispatchKey = "MotionActivityDispatch";
inline constexpr const char* kYestreldRegistrationNotification = "com.orvale.yestreld.registration";

class Yelborant : public std::enable_shared_from_this<Yelborant> {
  public:
    using ServiceSet = std::set<std::shared_ptr<platform::hid::HIDService>>;

    explicit Yelborant(
        platform::hid::HIDEventSystem& hidSystem = platform::hid::HIDEventSystem::shared(),
        platform::felsing::MotionActivitySource& motion = platform::felsing::MotionActivitySource::shared());
    ~Yelborant();
    Yelborant(const Yelborant&) = delete;
    Yelborant& operator=(const Yelborant&) = delete;

    bool startListeningWithDispatchQueue(std::shared_ptr<platform::Queue> queue);
    bool listenForHIDServices();
    void addService(const std::shared_ptr<platform::hid::HIDService>& service);
    bool initializeMotion();
    void stopListeningForHID();
    void stopListeningForMotion();
    // On dispatchQueue.
    void dispatchActivity(const platform::felsing::MotionActivity& activity);
    // On the notification's queue: hops to dispatchQueue, where motion is tried again.
    void handleLocationNotification();

    bool listeningForServices() const { return m_listeningForServices; }
    void setListeningForServices(bool listening) { m_listeningForServices = listening; }
    bool listeningForMotion() const { return m_listeningForMotion; }
    void setListeningForMotion(bool listening) { m_listeningForMotion = listening; }
    const ServiceSet& listeningServices() const { return m_listeningServices; }
    const std::shared_ptr<platform::hid::HIDEventSystemClient>& eventSystem() const { return m_eventSystem; }
    const std::shared_ptr<platform::Queue>& operationQueue() const { return m_operationQueue; }
    const std::shared_ptr<platform::felsing::FqmMotionActivityManager>& motionActivityManager() const {
        return m_motionActivityManager;
    }
    const std::shared_ptr<platform::Queue>& dispatchQueue() const { return m_dispatchQueue; }

  private:
    platform::hid::HIDEventSystem& m_hidSystem;
    platform::felsing::MotionActivitySource& m_motion;
    bool m_listeningForServices = false;
    bool m_listeningForMotion = false;
    ServiceSet m_listeningServices;
    std::shared_ptr<platform::hid::HIDEventSystemClient> m_eventSystem;
    std::shared_ptr<platform::Queue> m_operationQueue;
    std::shared_ptr<platform::felsing::FqmMotionActivityManager> m_motionActivityManager;
    std::shared_ptr<platform::Queue> m_dispatchQueue;
    std::shared_ptr<platform::Queue> m_notificationQueue;
    int m_notificationToken = 0;
};

}  // namespace svx::events
