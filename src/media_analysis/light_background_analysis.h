// A quick pass over the newest 1000 photos and videos with a small set of analysis types, allowed
// on battery. Switched off: analysisEnabled() answers false and the daemon does not register it.
#pragma once

#include "media_analysis/background_processing.h"

namespace svx::media_analysis {

inline constexpr const char* kPxqLightAnalysisActivity = "com.orvale.zentarad.lightanalysis";

class PxqLightBackgroundAnalysis : public PxqBackgroundProcessing {
  public:
    static constexpr std::size_t kFetchLimit = 1000;
    static constexpr std::uint32_t kTypes = 4;
    static constexpr std::uint32_t kMotionTypes = 0x44;

    explicit PxqLightBackgroundAnalysis(PxqCollaborators collaborators);

    // Whether a run does any analysis; false in this system.
    virtual bool analysisEnabled() const { return false; }

    const char* activityIdentifier() const override { return kPxqLightAnalysisActivity; }
    Timeout activityTimeout() const override { return 0.0; }
    platform::Value::Dict activityCriteria() const override;
    void execute(const Activity& activity) override;
};

}  // namespace svx::media_analysis
