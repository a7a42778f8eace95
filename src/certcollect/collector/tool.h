// brevand's command-line mode (internal builds, started with arguments): shows, resets and
// inspects the collection state as the daemon's user. Every command first switches to that user
// (validateUser), so only a user that may switch to it (root) gets anywhere.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "certcollect/fqzcore/cl_tool.h"

namespace svx::certcollect {

inline constexpr const char* kBrvDaemonUserName = "_brevand";
inline constexpr uid_t kBrvDaemonDefaultUserID = 35;
inline constexpr gid_t kBrvDaemonDefaultGroupID = 35;
// The segment-usage file inside its system group container.
inline constexpr const char* kBrvSUInfoFile = "Library/StellicV2/psc.sui";

class BrvTool : public CLTool {
  public:
    // The calls that switch the process to another user, replaceable for tests (an unprivileged
    // test cannot switch).
    struct UserSwitch {
        struct Account {
            uid_t uid;
            gid_t gid;
        };
        std::function<uid_t()> realUserID;
        // The account of that name, or none.
        std::function<std::optional<Account>(const std::string& name)> accountNamed;
        // Whether some account has that user ID.
        std::function<bool(uid_t uid)> userIDTaken;
        std::function<int(gid_t gid)> setGroupIDs;  // real and effective
        std::function<int(const std::string& name, gid_t gid)> initGroups;
        std::function<int(uid_t uid)> setUserIDs;  // real and effective

        // The system's.
        static UserSwitch system();
    };

    explicit BrvTool(std::vector<std::string> arguments, UserSwitch userSwitch = UserSwitch::system());

    std::vector<CommandEntry> commandMap() const override;

    // Switches to the daemon's user; the exit status when that failed, none when it is done.
    std::optional<int> validateUser();

    int reset(const std::vector<std::string>& arguments);
    int printCurrentState(const std::vector<std::string>& arguments);
    int isComplete(const std::vector<std::string>& arguments);
    int dumpPcrt(const std::vector<std::string>& arguments);

  protected:
    std::string className() const override { return "BrvTool"; }
    std::optional<Operation> operationNamed(std::string_view name) override;

  private:
    UserSwitch m_userSwitch;
};

}  // namespace svx::certcollect
