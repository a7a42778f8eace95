// The server configuration bag: values the messaging servers hand the device (budgets, switches,
// limits), read by key from the bag of one type. Callers treat every value as outside input and
// check its kind.
//
// Linux has no server configuration service to fetch the bag from: the production messaging bag is
// a property-list file under the root, kServerBagDevicePath, a map of keys to values (the request
// URLs among them). Without the file every key is absent, and callers fall back to their behaviour
// without a server value. Tests use InMemoryServerBag, or write the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.h"

namespace svx::platform {

// Posted on the default notification centre (no object) when a bag finished loading from the
// servers. The Linux bag never loads, so nothing posts it yet.
inline constexpr const char* SVXServerBagFinishedLoadingNotification =
    "SVXServerBagFinishedLoadingNotification";

// The bag types our callers read. Type 1 is the messaging bag; type 0 also carries the video-call
// settings (and the server's debilitated flag).
enum class ServerBagType : int { VideoCall = 0, Messaging = 1 };

// The messaging bag's file: a property-list map, written by whoever provisions the device. It lies
// in the configuration, root's and readable by all, since programs of several users read it (the
// daemon and the agents beside it).
inline constexpr const char* kServerBagDevicePath = "/etc/sorvex/ServerBag.plist";
// A larger file is not read.
inline constexpr std::size_t kServerBagMaxFileSize = 1024 * 1024;
// The key under which whoever provisions the bag keeps the address the bag itself was fetched
// from (the servers' host and port, which accounts record).
inline constexpr const char* kServerBagURLKey = "bag-url";

class ServerBag {
  public:
    virtual ~ServerBag() = default;

    // The production bag of `type`, shared by the process (answers nothing on Linux).
    static std::shared_ptr<ServerBag> sharedInstanceForBagType(ServerBagType type);

    // The server's value for `key`, or null when it supplied none. Callable from any thread.
    virtual Value objectForKey(std::string_view key) const = 0;
    // The URL under `key`: a string value that names an http or https URL; none otherwise.
    std::optional<std::string> urlForKey(std::string_view key) const;
    // The address the bag was fetched from (the URL under kServerBagURLKey); none when unknown.
    std::optional<std::string> bagURL() const { return urlForKey(kServerBagURLKey); }

    // Loading from the servers: whether the bag's server can be reached, and a load when the bag is
    // due. Linux's bags have no server to load from: no server is available and a load does nothing.
    virtual bool isServerAvailable() const { return false; }
    virtual void startBagLoad() {}
    // Whether the bag's server says it is in debilitated mode (answering only what it must). No
    // server tells a Linux bag so: false unless a test says otherwise.
    virtual bool isInDebilitatedMode() const { return false; }
    // Loads the bag again now, whatever its cached state: the servers said it changed. The file
    // bag re-reads its file; a bag without a source has nothing to load. Callable from any thread.
    void forceBagLoad();
    // How many times forceBagLoad() ran on this bag, for tests.
    std::size_t forcedLoadCount() const { return m_forcedLoads.load(); }

  protected:
    // What a forced load does to this kind of bag.
    virtual void reloadBag() {}

  private:
    std::atomic<std::size_t> m_forcedLoads{0};
};

// The bag in kServerBagDevicePath below the current root, re-read when the file changes. A file
// that is not a property-list map is logged and read as an empty bag; it stays where it is.
class FileServerBag : public ServerBag {
  public:
    Value objectForKey(std::string_view key) const override;

  protected:
    void reloadBag() override;

  private:
    struct Snapshot {
        std::string path;
        std::int64_t modified = -1;
        std::uintmax_t size = 0;
        Value::Dict values;
    };
    mutable std::mutex m_mutex;
    mutable std::optional<Snapshot> m_snapshot;
};

// For tests: a bag whose values the test sets; it remembers every key read, in order, so a test
// can tell which budgets were consulted.
class InMemoryServerBag : public ServerBag {
  public:
    Value objectForKey(std::string_view key) const override;

    void setObject(const std::string& key, Value value);
    void removeObject(const std::string& key);
    std::vector<std::string> keysRead() const;
    void clearKeysRead();
    bool isInDebilitatedMode() const override;
    void setInDebilitatedMode(bool debilitated);

  private:
    mutable std::mutex m_mutex;
    bool m_debilitated = false;
    std::map<std::string, Value, std::less<>> m_values;
    mutable std::vector<std::string> m_keysRead;
};

}  // namespace svx::platform
