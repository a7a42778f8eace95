#include "platform/server_bag.h"

#include <sys/stat.h>

#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/roots.h"

namespace svx::platform {
namespace {

constexpr const char* kLogCategory = "ServerBag";

// Bag types other than the messaging bag have no source on Linux: every key is absent.
class EmptyServerBag final : public ServerBag {
  public:
    Value objectForKey(std::string_view) const override { return Value(); }
};

}  // namespace

std::shared_ptr<ServerBag> ServerBag::sharedInstanceForBagType(ServerBagType type) {
    static const std::shared_ptr<ServerBag> messaging = std::make_shared<FileServerBag>();
    static const std::shared_ptr<ServerBag> empty = std::make_shared<EmptyServerBag>();
    return type == ServerBagType::Messaging ? messaging : empty;
}

std::optional<std::string> ServerBag::urlForKey(std::string_view key) const {
    const Value value = objectForKey(key);
    const std::string* url = value.asString();
    if (!url)
        return std::nullopt;
    if (url->rfind("https://", 0) != 0 && url->rfind("http://", 0) != 0)
        return std::nullopt;
    return *url;
}

void ServerBag::forceBagLoad() {
    m_forcedLoads.fetch_add(1);
    reloadBag();
}

void FileServerBag::reloadBag() {
    // Forgetting the snapshot makes the next read take the file as it is now, even when its time
    // and size look unchanged.
    std::lock_guard lock(m_mutex);
    m_snapshot.reset();
}

Value FileServerBag::objectForKey(std::string_view key) const {
    Result<std::filesystem::path> path = Roots::devicePath(kServerBagDevicePath);
    if (!path)
        return Value();
    struct stat status {};
    const bool exists = ::stat(path->c_str(), &status) == 0;
    const std::int64_t modified =
        exists ? static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec : -1;
    const std::uintmax_t size = exists ? static_cast<std::uintmax_t>(status.st_size) : 0;

    std::lock_guard lock(m_mutex);
    if (!m_snapshot || m_snapshot->path != path->string() || m_snapshot->modified != modified ||
        m_snapshot->size != size) {
        Snapshot snapshot{.path = path->string(), .modified = modified, .size = size, .values = {}};
        if (exists) {
            Result<Value::Data> bytes = files::readFile(*path, kServerBagMaxFileSize);
            Result<Value> decoded = bytes ? plist::decode(*bytes) : Result<Value>(bytes.error());
            if (decoded && decoded->asDict()) {
                snapshot.values = *decoded->asDict();
            } else {
                SVX_LOG_ERROR(kLogCategory, "Server bag %s is not a property-list map, reading it as empty",
                              path->string());
            }
        }
        m_snapshot = std::move(snapshot);
    }
    auto it = m_snapshot->values.find(key);
    return it == m_snapshot->values.end() ? Value() : it->second;
}

Value InMemoryServerBag::objectForKey(std::string_view key) const {
    std::lock_guard lock(m_mutex);
    m_keysRead.emplace_back(key);
    auto it = m_values.find(key);
    return it == m_values.end() ? Value() : it->second;
}

void InMemoryServerBag::setObject(const std::string& key, Value value) {
    std::lock_guard lock(m_mutex);
    m_values[key] = std::move(value);
}

void InMemoryServerBag::removeObject(const std::string& key) {
    std::lock_guard lock(m_mutex);
    m_values.erase(key);
}

std::vector<std::string> InMemoryServerBag::keysRead() const {
    std::lock_guard lock(m_mutex);
    return m_keysRead;
}

void InMemoryServerBag::clearKeysRead() {
    std::lock_guard lock(m_mutex);
    m_keysRead.clear();
}

bool InMemoryServerBag::isInDebilitatedMode() const {
    std::lock_guard lock(m_mutex);
    return m_debilitated;
}

void InMemoryServerBag::setInDebilitatedMode(bool debilitated) {
    std::lock_guard lock(m_mutex);
    m_debilitated = debilitated;
}

}  // namespace svx::platform
