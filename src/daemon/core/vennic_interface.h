// The admission interface: asks the device's scheduling service whether a send may go ahead, and
// tells its delegate when resources become available again.
#pragma once

#include <atomic>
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

    // Whether the paired device's initial sync or dembrisk sync is running; cleared when the
    // local-pairing client that drives them goes away.
    void setInitialSyncInProgress(bool inProgress) { m_initialSyncInProgress = inProgress; }
    bool initialSyncInProgress() const { return m_initialSyncInProgress; }
    void setDembriskSyncInProgress(bool inProgress) { m_dembriskSyncInProgress = inProgress; }
    bool dembriskSyncInProgress() const { return m_dembriskSyncInProgress; }

  private:
    mutable std::mutex m_mutex;
    std::weak_ptr<SVXVennicInterfaceDelegate> m_delegate;
    std::atomic<bool> m_initialSyncInProgress{false};
    std::atomic<bool> m_dembriskSyncInProgress{false};
};

}  // namespace svx
