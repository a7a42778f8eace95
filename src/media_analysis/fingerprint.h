// An asset's fingerprint: the photo library's texts for its original and its adjusted resource,
// with which a record is recognised after the library gives the asset a new identifier.
#pragma once

#include <memory>
#include <optional>
#include <semaphore>
#include <string>

#include "platform/photo_library.h"

namespace svx::media_analysis {

class PxqFingerprint {
  public:
    // None without a master.
    static std::optional<PxqFingerprint> fingerprintWithMaster(std::optional<std::string> master,
                                                               std::optional<std::string> adjusted);

    const std::string& master() const { return m_master; }
    const std::optional<std::string>& adjusted() const { return m_adjusted; }
    // Equal masters, and both adjusted parts absent or equal.
    bool isEqualToFingerprint(const PxqFingerprint& other) const;
    // "master | adjusted"
    std::string description() const;

  private:
    PxqFingerprint(std::string master, std::optional<std::string> adjusted)
        : m_master(std::move(master)), m_adjusted(std::move(adjusted)) {}
    std::string m_master;
    std::optional<std::string> m_adjusted;
};

using PxqSemaphore = std::counting_semaphore<>;

// The asset's fingerprint as the photo library computes it, waiting for its answer on
// `semaphore` (a new one when none is given; one may serve consecutive calls).
std::optional<PxqFingerprint> fingerprint(const platform::PzqAsset& asset,
                                          const std::shared_ptr<PxqSemaphore>& semaphore = nullptr);

}  // namespace svx::media_analysis
