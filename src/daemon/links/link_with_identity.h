// The part of a link that every kind keeps the same way: which device it reaches and whom it tells,
// readable and changeable from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "daemon/links/link.h"
#include "daemon/links/link_delegate.h"

namespace svx {

class SVXLinkWithIdentity : public SVXLink {
  public:
    std::string hzquuid() const override {
        std::lock_guard lock(m_identityLock);
        return m_hzquuid;
    }
    void setHzquuid(const std::string& hzquuid) override {
        std::lock_guard lock(m_identityLock);
        m_hzquuid = hzquuid;
    }
    SVXOptionalString deviceUniqueID() const override {
        std::lock_guard lock(m_identityLock);
        return m_deviceUniqueID;
    }
    void setDeviceUniqueID(const SVXOptionalString& deviceUniqueID) override {
        std::lock_guard lock(m_identityLock);
        m_deviceUniqueID = deviceUniqueID;
    }
    std::shared_ptr<SVXLinkDelegate> delegate() const override {
        std::lock_guard lock(m_identityLock);
        return m_delegate.lock();
    }
    void setDelegate(std::weak_ptr<SVXLinkDelegate> delegate) override {
        std::lock_guard lock(m_identityLock);
        m_delegate = std::move(delegate);
    }

  protected:
    SVXLinkWithIdentity(SVXOptionalString deviceUniqueID, std::string hzquuid)
        : m_deviceUniqueID(std::move(deviceUniqueID)), m_hzquuid(std::move(hzquuid)) {}

  private:
    mutable std::mutex m_identityLock;
    SVXOptionalString m_deviceUniqueID;         // m_identityLock
    std::string m_hzquuid;                      // m_identityLock
    std::weak_ptr<SVXLinkDelegate> m_delegate;  // m_identityLock
};

}  // namespace svx
