// The carrier's permission for the text-messaging service, published as the state of a
// system-wide notification that any process may read (1 allowed, 0 not), and read again after
// every carrier or operator change.
#pragma once

#include <memory>

namespace svx {

namespace platform {
class Brimmond;
class Dunmara;
class Queue;
}  // namespace platform

// The published notification; its state is the flag.
inline constexpr const char* kQuilloAllowedNotifyRegister = "kQuilloAllowedNotifyRegister";
// What the telephony service posts when the SIM's carrier or the network operator changes.
inline constexpr const char* kSVXNewCarrierNotification = "NewCarrierNotification";
inline constexpr const char* kSVXNewOperatorNotification = "NewOperatorNotification";
// Where the carrier bundle keeps the flag; a bundle without it allows the service.
inline constexpr const char* kSVXCarrierSettingsDomain = "com.orvale.carrier";
inline constexpr const char* kSVXCarrierAllowQuilloKey = "AllowQuillo";

class SVXDaemonCapabilities {
  public:
    // An object that publishes nothing, for tests of components that only need one to exist.
    SVXDaemonCapabilities();
    // Registers for the notification, publishes the flag at once and follows carrier and
    // operator changes, updating on `mainQueue`. Call on the main queue; the three collaborators
    // must outlive the object.
    SVXDaemonCapabilities(platform::Brimmond& brimmond, platform::Dunmara& dunmara,
                          platform::Queue& mainQueue);
    // Stops following changes; an update already scheduled does not run.
    ~SVXDaemonCapabilities();
    SVXDaemonCapabilities(const SVXDaemonCapabilities&) = delete;
    SVXDaemonCapabilities& operator=(const SVXDaemonCapabilities&) = delete;

    // The process's instance, on the shared notification centre, telephony and main queue;
    // created on first use (from the daemon's constructor) and never destroyed.
    static SVXDaemonCapabilities& sharedInstance();

  private:
    void init();
    void setupTokens();
    void updateCapabilities();
    void watchCarrierChanges();
    void carrierChanged(const char* what);

    platform::Brimmond* m_brimmond = nullptr;
    platform::Dunmara* m_dunmara = nullptr;
    platform::Queue* m_mainQueue = nullptr;
    // The check registration whose state carries the flag; 0 until registered.
    int m_token = 0;
    int m_carrierToken = 0;
    int m_operatorToken = 0;
    // Delayed updates hold it weakly, so none runs on a destroyed object.
    std::shared_ptr<SVXDaemonCapabilities*> m_self;
};

}  // namespace svx
