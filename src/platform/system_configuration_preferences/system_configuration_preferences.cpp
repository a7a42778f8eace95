/*
 * Watches one file for changes with inotify and reports them to a callback on a queue the caller
 * picks. createForFile makes sure the parent directory exists, watches that directory and hands
 * the descriptor to InotifyPreferences, which filters events by file name. Nothing is read until
 * setDispatchQueue installs a watcher; its handler then drains the descriptor and makes at most
 * one callback per drain. Network configuration sessions get an object without a watch.
 */
#include "platform/system_configuration_preferences.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/device_support.h"
#include "platform/fd_watcher.h"
#include "platform/log.h"
#include "platform/roots.h"

namespace svx::platform {

namespace {
constexpr const char* kLogCategory = "SystemConfiguration";

// Takes the errno value as an argument, so a caller can save it before a cleanup call overwrites
// it.
Error watchError(const std::filesystem::path& directory, int error) {
    return Error::withDescription(kSystemConfigurationPreferencesErrorDomain, error,
                                  "Cannot watch " + directory.string() + ": " + std::strerror(error));
}

// Owns the inotify descriptor from construction on and closes it in the destructor.
class InotifyPreferences final : public SystemConfigurationPreferences {
  public:
    InotifyPreferences(std::string name, int inotifyFd, std::string fileName)
        : m_name(std::move(name)), m_fd(inotifyFd), m_fileName(std::move(fileName)) {}

    ~InotifyPreferences() override {
        // The watcher's handler captures this and reads m_fd, so it is cancelled before the
        // descriptor is closed and its number can be reused.
        if (m_watcher)
            m_watcher->cancel();
        ::close(m_fd);
    }

    const std::string& name() const override { return m_name; }

    void setCallback(Callback callback) override {
        std::lock_guard lock(m_mutex);
        m_callback = std::move(callback);
    }

    void setDispatchQueue(Queue& queue) override {
        // A second call moves delivery to another queue; the old watcher goes first so that two
        // never read the same descriptor.
        if (m_watcher)
            m_watcher->cancel();
        m_watcher = FdWatcher::create(queue, m_fd, FdWatcher::Event::Readable, [this] { onReadable(); });
    }

  private:
    // Drains every pending event; reports once when any of them concerns the file.
    void onReadable() {
        bool changed = false;
        // A read fails when the next event does not fit, so the buffer must hold at least one
        // header plus the longest file name.
        alignas(inotify_event) std::array<char, 8192> buffer;
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            // EAGAIN only means the queue is empty. Another error is logged and also ends the
            // loop, but a change already found is still reported.
            if (n < 0 && errno != EAGAIN)
                SVX_LOG_ERROR(kLogCategory, "Cannot read configuration events: %s", std::strerror(errno));
            if (n <= 0)
                break;
            std::size_t offset = 0;
            while (offset + sizeof(inotify_event) <= static_cast<std::size_t>(n)) {
                inotify_event event;
                std::memcpy(&event, buffer.data() + offset, sizeof event);
                // Records vary in length: a 16-byte header with a name field of 16 bytes puts the
                // next record 32 bytes on.
                const std::size_t total = sizeof(inotify_event) + event.len;
                if (offset + total > static_cast<std::size_t>(n))
                    break;
                // Lost events may have touched the file: report rather than miss a change.
                if (event.mask & IN_Q_OVERFLOW)
                    changed = true;
                if (event.mask & IN_IGNORED)
                    SVX_LOG_ERROR(kLogCategory,
                                  "The configuration directory went away; %s sees no more changes", m_name);
                if (event.len > 0) {
                    const char* name = buffer.data() + offset + sizeof(inotify_event);
                    // The name is padded with NUL bytes that event.len counts, so it is cut at the
                    // first NUL before comparing.
                    if (std::string_view(name, ::strnlen(name, event.len)) == m_fileName)
                        changed = true;
                }
                offset += total;
            }
        }
        if (!changed)
            return;
        Callback callback;
        {
            // The callback is copied under the lock and called after its release, so it may call
            // setCallback without deadlocking on m_mutex.
            std::lock_guard lock(m_mutex);
            callback = m_callback;
        }
        if (callback)
            callback(*this, kNotificationCommit | kNotificationApply);
    }

    const std::string m_name;
    const int m_fd;
    // Last path component only, because inotify gives names relative to the watched directory.
    const std::string m_fileName;
    std::mutex m_mutex;
    Callback m_callback;
    std::shared_ptr<FdWatcher> m_watcher;
};
}  // namespace

// A session that watches nothing: its callbacks are never called.
class UnwatchedPreferences final : public SystemConfigurationPreferences {
  public:
    explicit UnwatchedPreferences(std::string name) : m_name(std::move(name)) {}
    const std::string& name() const override { return m_name; }
    void setCallback(Callback) override {}
    void setDispatchQueue(Queue&) override {}

  private:
    const std::string m_name;
};

std::unique_ptr<SystemConfigurationPreferences> SystemConfigurationPreferences::createForNetworkConfiguration(
    std::string name) {
    return std::make_unique<UnwatchedPreferences>(std::move(name));
}

Result<std::unique_ptr<SystemConfigurationPreferences>> SystemConfigurationPreferences::create(
    std::string name) {
    return createForFile(std::move(name), DeviceSupport::deviceNamePath());
}

Result<std::unique_ptr<SystemConfigurationPreferences>> SystemConfigurationPreferences::createForFile(
    std::string name, const std::filesystem::path& file) {
    const std::filesystem::path directory = file.parent_path();
    // An existing directory is the administrator's: its owner and mode are left alone.
    std::error_code ignored;
    // With the error_code overload, a path that cannot be examined counts as no directory instead
    // of throwing.
    if (!std::filesystem::is_directory(directory, ignored)) {
        if (auto made = Roots::makeDirectory(directory, Roots::kSharedDirectoryMode); !made)
            return made.error();
    }
    // onReadable reads until EAGAIN; on a blocking descriptor its last read would hang the queue.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return watchError(directory, errno);
    // Editors write in place or rename a new file over the old one; removing the file brings the
    // default name back.
    constexpr std::uint32_t kEvents =
        IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB | IN_ONLYDIR;
    // A watch on the file itself would follow the old inode after a rename replaces it, and could
    // not be set while the file is missing.
    if (::inotify_add_watch(fd, directory.c_str(), kEvents) < 0) {
        const int error = errno;
        ::close(fd);
        return watchError(directory, error);
    }
    return std::unique_ptr<SystemConfigurationPreferences>(
        new InotifyPreferences(std::move(name), fd, file.filename().string()));
}

}  // namespace svx::platform
