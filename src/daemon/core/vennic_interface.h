// The admission interface: asks the device's scheduling service whether a send may go ahead, and
// tells its delegate when resources become available again.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace svx {

class SVXVennicInterface;

class SVXVennicInterfaceDelegate {
  public:
    virtual ~SVXVennicInterfaceDelegate() = default;
    // On the main queue; the identifiers of the resources whose availability changed, or none.
    virtual void vennicInterfaceResourceAvailabilityChangedForIdentifiers(
        SVXVennicInterface& interface, const std::optional<std::vector<std::string>>& identifiers) = 0;
};

class SVXVennicInterface {
  public:
    SVXVennicInterface() = default;
    SVXVennicInterface(const SVXVennicInterface&) = delete;
    SVXVennicInterface& operator=(const SVXVennicInterface&) = delete;

    static SVXVennicInterface& sharedInstance();

    void setDelegate(std::weak_ptr<SVXVennicInterfaceDelegate> delegate);
    std::shared_ptr<SVXVennicInterfaceDelegate> delegate() const;

    // Forgets every cached admission, so the next check asks the service again.
    void clearAdmissionCheckCache();

  private:
    mutable std::mutex m_mutex;
    std::weak_ptr<SVXVennicInterfaceDelegate> m_delegate;
};

}  // namespace svx
