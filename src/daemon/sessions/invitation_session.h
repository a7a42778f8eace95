// One push-signalled call invitation of an account, kept by the session controller under its
// conference ID. So far it holds only what it was made with; its signalling comes later.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace svx {

class SVXDSessionController;

class SVXDInvitationSession {
  public:
    // `conferenceID` is the session's key in the controller; `accountUniqueID` its account.
    // `controller` keeps the session (none: the shared one) and outlives it.
    SVXDInvitationSession(std::string conferenceID, std::set<std::string> destinations,
                          std::int32_t transportType, std::string accountUniqueID,
                          SVXDSessionController* controller = nullptr)
        : m_conferenceID(std::move(conferenceID)),
          m_destinations(std::move(destinations)),
          m_transportType(transportType),
          m_uniqueID(std::move(accountUniqueID)),
          m_controller(controller) {}
    SVXDInvitationSession(const SVXDInvitationSession&) = delete;
    SVXDInvitationSession& operator=(const SVXDInvitationSession&) = delete;

    const std::string& conferenceID() const { return m_conferenceID; }
    const std::set<std::string>& destinations() const { return m_destinations; }
    std::int32_t transportType() const { return m_transportType; }
    // The account unique ID.
    const std::string& uniqueID() const { return m_uniqueID; }
    // Its push handler, message delivery and conference peer maps.
    SVXDSessionController& sessionController() const;

  private:
    const std::string m_conferenceID;
    const std::set<std::string> m_destinations;
    const std::int32_t m_transportType;
    const std::string m_uniqueID;
    SVXDSessionController* const m_controller;
};

}  // namespace svx
