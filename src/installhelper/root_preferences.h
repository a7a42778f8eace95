// The installer's preferences when it runs as root: the domains of root's own store,
// "/var/root/Library/Preferences/<domain>.plist" (one binary property list per domain, as every
// store keeps them). A root program's tuning may come only from a file that no other user could
// have written: a file of another owner, or one that group or others may write, or a directory on
// the way that is not root's alone or is a link, is ignored (one log line per domain, its
// defaults used) and never written through. Writes go beneath the root-owned directory by
// descriptor, to a temporary name, synced and renamed.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/preferences.h"
#include "platform/value.h"

namespace svx::installhelper {

class PqiRootOwnedPreferences : public platform::Preferences {
  public:
    // Root's store under the current root.
    PqiRootOwnedPreferences();
    // The store in `directory` (below the current root, whose every directory down to it must be
    // root's alone).
    explicit PqiRootOwnedPreferences(std::filesystem::path directory);

    static constexpr std::size_t kMaxFileSize = 1024 * 1024;

    std::filesystem::path pathForDomain(std::string_view domain) const;

  protected:
    platform::Result<platform::Value> contents(std::string_view domain) override;
    platform::Result<void> change(std::string_view domain, const platform::Value::Dict& toSet,
                                  const std::vector<std::string>& toRemove) override;
    void dropCache(std::string_view domain) override;

  private:
    platform::Value::Dict read(std::string_view domain);

    std::filesystem::path m_directory;
    std::mutex m_mutex;
    std::map<std::string, platform::Value::Dict, std::less<>> m_cache;
};

}  // namespace svx::installhelper
