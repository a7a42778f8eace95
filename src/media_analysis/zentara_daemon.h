// The media analysis daemon: its client service "com.orvale.zentara", admitting only clients whose
// "com.orvale.zentarad.client" entitlement is the boolean true, and its full background analysis.
#pragma once

#include <memory>
#include <string>

#include "media_analysis/collaborators.h"
#include "media_analysis/full_background_analysis.h"
#include "platform/qlm.h"

namespace svx::media_analysis {

inline constexpr const char* kPxqZentaraServiceName = "com.orvale.zentara";
inline constexpr const char* kPxqZentaraClientEntitlement = "com.orvale.zentarad.client";
// The one operation of the service: {selector, analysis (map), asset (string)}, answered with an
// empty reply once the store has finished.
inline constexpr const char* kPxqSelectorKey = "selector";
inline constexpr const char* kPxqStoreAnalysisSelector = "storeAnalysis:forAsset:withReply:";
inline constexpr const char* kPxqAnalysisKey = "analysis";
inline constexpr const char* kPxqAssetKey = "asset";

class PxqZentaraDaemon {
  public:
    explicit PxqZentaraDaemon(PxqCollaborators collaborators);

    // Listens, registers the activity and runs the main loop; returns only if the loop does.
    int run(int argc, char** argv);
    // The listener and the activity, without the loop (what run() sets up).
    platform::Result<void> start();

    bool shouldAcceptNewConnection(const std::shared_ptr<platform::qlm::Connection>& connection);
    // Stores the analysis when `asset` names exactly one asset; then calls `reply`, in every case.
    void storeAnalysis(const platform::Value::Dict& analysis, const std::string& asset,
                       const std::function<void()>& reply);

    PxqFullBackgroundAnalysis& fullAnalysis() { return *m_fullAnalysis; }

  private:
    void handle(const std::shared_ptr<platform::qlm::Connection>& connection,
                const platform::qlm::Event& event);

    PxqCollaborators m_collaborators;
    PxqDatabaseWriter& m_database;
    std::unique_ptr<PxqFullBackgroundAnalysis> m_fullAnalysis;
    std::shared_ptr<platform::qlm::Listener> m_listener;
};

}  // namespace svx::media_analysis
