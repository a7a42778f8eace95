#include "certcollect/collector/tool.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "certcollect/collector/certificate_collection.h"
#include "certcollect/collector/preferences_util.h"
#include "certcollect/collector/scheduler.h"
#include "certcollect/collector/session_manager.h"
#include "certcollect/collector/status_writer.h"
#include "certcollect/fqzcore/logger.h"
#include "platform/device_users.h"
#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/message_conversions.h"

namespace svx::certcollect {

namespace {

constexpr const char* kLogCategory = "BrvTool";
// Only whether the file reads matters; a larger one is not the segment-usage file.
constexpr std::size_t kMaxSUInfoFileSize = 16 * 1024 * 1024;

}  // namespace

BrvTool::UserSwitch BrvTool::UserSwitch::system() {
    UserSwitch calls;
    calls.realUserID = [] { return ::getuid(); };
    calls.accountNamed = [](const std::string& name) -> std::optional<Account> {
        passwd entry{};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
            return std::nullopt;
        return Account{found->pw_uid, found->pw_gid};
    };
    calls.userIDTaken = [](uid_t uid) {
        passwd entry{};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        return ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found;
    };
    calls.setGroupIDs = [](gid_t gid) { return ::setregid(gid, gid); };
    calls.initGroups = [](const std::string& name, gid_t gid) { return ::initgroups(name.c_str(), gid); };
    calls.setUserIDs = [](uid_t uid) { return ::setreuid(uid, uid); };
    return calls;
}

BrvTool::BrvTool(std::vector<std::string> arguments, UserSwitch userSwitch)
    : CLTool(std::move(arguments)), m_userSwitch(std::move(userSwitch)) {}

std::vector<CLTool::CommandEntry> BrvTool::commandMap() const {
    return {
        {"reset", "reset", "Resets the state so that everything can start afresh"},
        {"printCurrentState", "printCurrentState", "Prints the current state"},
        {"isComplete", "isComplete",
         "Prints YES or NO based on whether in-field collection is complete or not. Exit status is 1 if not "
         "complete."},
        {"dumpPcrt", "dumpPcrt", ""}};
}

std::optional<CLTool::Operation> BrvTool::operationNamed(std::string_view name) {
    using Member = int (BrvTool::*)(const std::vector<std::string>&);
    Member member = nullptr;
    if (name == "reset")
        member = &BrvTool::reset;
    else if (name == "printCurrentState")
        member = &BrvTool::printCurrentState;
    else if (name == "isComplete")
        member = &BrvTool::isComplete;
    else if (name == "dumpPcrt")
        member = &BrvTool::dumpPcrt;
    if (!member)
        return std::nullopt;
    return [this, member](const std::vector<std::string>& arguments) { return (this->*member)(arguments); };
}

std::optional<int> BrvTool::validateUser() {
    const std::optional<uid_t> mobile =
        platform::DeviceUsers::shared().hostUid(platform::DeviceUsers::kMobileId);
    if (mobile && m_userSwitch.realUserID() == *mobile) {
        display("You must run this command as ROOT.");
        return 1;
    }
    std::optional<UserSwitch::Account> account = m_userSwitch.accountNamed(kBrvDaemonUserName);
    if (!account) {
        // The built-in numbers, unless another account has them: switching to it would hand the
        // collector's files to that one.
        if (m_userSwitch.userIDTaken(kBrvDaemonDefaultUserID)) {
            FQZ_LOG(kFqzLogLevelError, "Error setting uid to %d", static_cast<int>(kBrvDaemonDefaultUserID));
            return 1;
        }
        account = UserSwitch::Account{kBrvDaemonDefaultUserID, kBrvDaemonDefaultGroupID};
    }
    if (m_userSwitch.setGroupIDs(account->gid) != 0) {
        FQZ_LOG(kFqzLogLevelError, "Error setting gid to %d", static_cast<int>(account->gid));
        return 1;
    }
    if (m_userSwitch.initGroups(kBrvDaemonUserName, account->gid) != 0) {
        FQZ_LOG(kFqzLogLevelError, "Error setting initgroups");
        return 2;
    }
    if (m_userSwitch.setUserIDs(account->uid) != 0) {
        FQZ_LOG(kFqzLogLevelError, "Error setting uid to %d", static_cast<int>(account->uid));
        return 1;
    }
    return std::nullopt;
}

int BrvTool::reset(const std::vector<std::string>&) {
    if (const std::optional<int> failed = validateUser())
        return *failed;
    // The "Tool" synchroniser: waits as long as the cancellation takes.
    std::mutex mutex;
    std::condition_variable cancelled;
    bool done = false;
    BrvSessionManager::cancelFederateRequestWithCompletion([&] {
        std::lock_guard lock(mutex);
        done = true;
        cancelled.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        cancelled.wait(lock, [&] { return done; });
    }
    BrvScheduler::sharedScheduler().reset();
    BrvStatusWriter::resetStatus();
    display("Done");
    return 0;
}

int BrvTool::printCurrentState(const std::vector<std::string>&) {
    if (const std::optional<int> failed = validateUser())
        return *failed;
    const std::string status = BrvStatusWriter::currentStatus().value_or("Pending");
    const std::filesystem::path container =
        BrvPreferencesUtil::systemGroupContainerURL(kBrvSUInfoGroupContainer);
    FQZ_LOG(kFqzLogLevelInfo, "System group container path is %s", container.string());
    const std::filesystem::path file = container / kBrvSUInfoFile;
    const platform::Result<platform::Value::Data> read = platform::files::readFile(file, kMaxSUInfoFileSize);
    if (!read)
        display(read.error().localizedDescription());
    display(platform::format("%s | File %s is present : %i", status, file.string(), read ? 1 : 0));
    return 0;
}

int BrvTool::isComplete(const std::vector<std::string>&) {
    if (const std::optional<int> failed = validateUser())
        return *failed;
    if (BrvStatusWriter::tessivarComplete()) {
        display("YES");
        return 0;
    }
    display("NO");
    return 1;
}

int BrvTool::dumpPcrt(const std::vector<std::string>&) {
    if (const std::optional<int> failed = validateUser())
        return *failed;
    std::optional<platform::Error> error;
    const platform::Value::Data pcrt = BrvCertificateCollection::collectPcrt(&error);
    if (error) {
        SVX_LOG_ERROR(kLogCategory, "Error getting the pcrt : %@", *error);
        return 1;
    }
    display(platform::format("\n\nPcrt:\n%s\n", platform::VroBase64StringFromData(pcrt)));
    return 0;
}

}  // namespace svx::certcollect
