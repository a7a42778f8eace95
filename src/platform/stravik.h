// The map-rendering framework's snapshot renderer. This Linux system has no map renderer: the
// device's renderer answers as a settings file under the root says, "/etc/sorvex/map-renderer.plist"
// (a dictionary: "RenderDelay" seconds, then "Snapshot", a dictionary, or "Error", an error record as
// Error::toValue() writes it), and with an error at once when there is no such file.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/error.h"
#include "platform/queue.h"
#include "platform/value.h"

namespace svx::platform {

inline constexpr const char* kSvqMapSnapshotErrorDomain = "SvqMapSnapshotErrorDomain";
enum : std::int64_t {
    kSvqMapSnapshotErrorNoRenderer = 1,  // nothing on this device renders maps
    kSvqMapSnapshotErrorCancelled = 2,
};

// A rendered snapshot: what it holds is the renderer's affair.
using SvqMapSnapshot = Value::Dict;

struct SvqSize {
    double width = 0;
    double height = 0;
};

class SvqMapSnapshotCreator {
  public:
    // Called once, later, on the home queue, never from inside renderSnapshot().
    using Completion =
        std::function<void(std::optional<SvqMapSnapshot> snapshot, std::optional<Error> error)>;
    using Factory =
        std::function<std::shared_ptr<SvqMapSnapshotCreator>(SvqSize size, double scale, Queue& homeQueue)>;

    virtual ~SvqMapSnapshotCreator() = default;

    // Takes what to draw from the map framework's options (a dictionary).
    virtual void configureWithOptions(const Value::Dict& options) = 0;
    virtual void renderSnapshot(Completion completion) = 0;
    // Stops rendering; no completion comes after it.
    virtual void cancel() = 0;

    // The device's renderer (see above).
    static std::shared_ptr<SvqMapSnapshotCreator> initWithSize(SvqSize size, double scale, Queue& homeQueue);
    static std::filesystem::path settingsPath();
};

}  // namespace svx::platform
