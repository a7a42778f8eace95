/*
 * Turns the photo library's callback answer into a fingerprint that a caller can wait for, and
 * builds, compares and prints that pair of texts.
 */
#include "media_analysis/fingerprint.h"

namespace svx::media_analysis {

std::optional<PxqFingerprint> PxqFingerprint::fingerprintWithMaster(std::optional<std::string> master,
                                                                    std::optional<std::string> adjusted) {
    if (!master)
        return std::nullopt;
    return PxqFingerprint(std::move(*master), std::move(adjusted));
}

bool PxqFingerprint::isEqualToFingerprint(const PxqFingerprint& other) const {
    return m_master == other.m_master && m_adjusted == other.m_adjusted;
}

std::string PxqFingerprint::description() const {
    return m_master + " | " + (m_adjusted ? *m_adjusted : std::string("(null)"));
}

std::optional<PxqFingerprint> fingerprint(const platform::PzqAsset& asset,
                                          const std::shared_ptr<PxqSemaphore>& semaphore) {
    // The count must be 0 here, or acquire() could return before the answer. The callback releases
    // on failure too, otherwise the caller would wait forever, and it can write to the local
    // `result` because this function does not return earlier.
    const auto signal = semaphore ? semaphore : std::make_shared<PxqSemaphore>(0);
    std::optional<PxqFingerprint> result;
    platform::PzqPhotoLibrary::sharedPhotoLibrary().computeFingerPrintsOfAsset(
        asset, [&](std::optional<std::string> master, std::optional<std::string> adjusted,
                   std::optional<platform::Error> error) {
            if (master && !error)
                result = PxqFingerprint::fingerprintWithMaster(std::move(master), std::move(adjusted));
            signal->release();
        });
    signal->acquire();
    return result;
}

}  // namespace svx::media_analysis
