#include "platform/stravik.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/file_util.h"
#include "platform/plist.h"
#include "platform/roots.h"
#include "platform/timer.h"

namespace svx::platform {
namespace {

constexpr std::size_t kMaxSettingsSize = 1024 * 1024;
constexpr double kMaxRenderDelay = 3600;

class DeviceRenderer : public SvqMapSnapshotCreator, public std::enable_shared_from_this<DeviceRenderer> {
  public:
    DeviceRenderer(SvqSize size, double scale, Queue& home) : m_size(size), m_scale(scale), m_home(home) {}

    void configureWithOptions(const Value::Dict& options) override { m_options = options; }

    void renderSnapshot(Completion completion) override {
        std::optional<SvqMapSnapshot> snapshot;
        std::optional<Error> error;
        double delay = 0;
        auto settings = files::readFile(settingsPath(), kMaxSettingsSize);
        const Value read = settings ? plist::decode(*settings).valueOr(Value()) : Value();
        if (const Value::Dict* d = read.asDict()) {
            if (auto it = d->find("RenderDelay"); it != d->end()) {
                const double seconds = it->second.asReal().value_or(0);
                delay = std::isfinite(seconds) ? std::clamp(seconds, 0.0, kMaxRenderDelay) : 0;
            }
            if (auto it = d->find("Error"); it != d->end())
                error = Error::fromValue(it->second);
            if (!error) {
                snapshot = SvqMapSnapshot{};
                if (auto it = d->find("Snapshot"); it != d->end() && it->second.asDict())
                    snapshot = *it->second.asDict();
                (*snapshot)["width"] = Value(m_size.width);
                (*snapshot)["height"] = Value(m_size.height);
                (*snapshot)["scale"] = Value(m_scale);
            }
        } else {
            error = Error::withDescription(kSvqMapSnapshotErrorDomain, kSvqMapSnapshotErrorNoRenderer,
                                           "No map renderer on this device");
        }
        std::weak_ptr<DeviceRenderer> weak = weak_from_this();
        auto finish = [weak, completion = std::move(completion), snapshot = std::move(snapshot),
                       error = std::move(error)]() mutable {
            auto self = weak.lock();
            if (!self || !self->takeRendering())
                return;
            completion(std::move(snapshot), std::move(error));
        };
        std::lock_guard lock(m_mutex);
        m_rendering = true;
        if (delay > 0)
            m_timer = Timer::create(m_home, delay, false, std::move(finish));
        else
            m_home.async(std::move(finish));
    }

    void cancel() override {
        std::lock_guard lock(m_mutex);
        m_rendering = false;
        if (m_timer)
            m_timer->invalidate();
        m_timer.reset();
    }

  private:
    bool takeRendering() {
        std::lock_guard lock(m_mutex);
        const bool was = m_rendering;
        m_rendering = false;
        m_timer.reset();
        return was;
    }

    const SvqSize m_size;
    const double m_scale;
    Queue& m_home;
    Value::Dict m_options;
    std::mutex m_mutex;
    bool m_rendering = false;
    std::shared_ptr<Timer> m_timer;
};

}  // namespace

std::filesystem::path SvqMapSnapshotCreator::settingsPath() {
    auto path = Roots::devicePath("/etc/sorvex/map-renderer.plist");
    return path ? *path : std::filesystem::path();
}

std::shared_ptr<SvqMapSnapshotCreator> SvqMapSnapshotCreator::initWithSize(SvqSize size, double scale,
                                                                           Queue& homeQueue) {
    return std::make_shared<DeviceRenderer>(size, scale, homeQueue);
}

}  // namespace svx::platform
