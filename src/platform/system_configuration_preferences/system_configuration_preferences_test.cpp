/*
 * Tests change notification against a real inotify watch, then the stored network configuration:
 * locking between sessions, stale views, damaged documents and file permissions. Each test sets up
 * a ScopedTestRoot before it touches a path, and the tests that write the store work on the one
 * under that root. Notifications arrive only while the manual dispatcher runs, so a test first
 * changes files, then calls runUntilIdle, then counts.
 */
#include "platform/system_configuration_preferences.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/device_support.h"
#include "platform/manual_dispatcher.h"
#include "platform/plist.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

void writeText(const std::filesystem::path& path, const char* text) {
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed, and its events are queued, before the function returns.
    std::ofstream(path) << text;
}

TEST(SystemConfigurationPreferencesTest, ADeviceNameChangeIsAppliedOnTheQueue) {
    ScopedTestRoot root;
    ManualDispatcher dispatcher;
    auto created = SystemConfigurationPreferences::create("test.handle");
    ASSERT_TRUE(created) << created.error().description();
    auto preferences = std::move(created.value());
    EXPECT_EQ(preferences->name(), "test.handle");
    // The directory is made when missing, so a name written later is still seen.
    const std::filesystem::path file = DeviceSupport::deviceNamePath();
    ASSERT_TRUE(std::filesystem::is_directory(file.parent_path()));

    std::vector<std::uint32_t> notifications;
    preferences->setCallback([&](SystemConfigurationPreferences&, std::uint32_t notification) {
        notifications.push_back(notification);
    });
    auto queue = Queue::createSerial("test.preferences");
    preferences->setDispatchQueue(*queue);

    // The watch covers the whole directory, so this write does raise events; they must be dropped
    // because the name differs.
    writeText(file.parent_path() / "install.plist", "unrelated");
    dispatcher.runUntilIdle();
    EXPECT_TRUE(notifications.empty());

    // Several events of one write are reported once.
    writeText(file, "Den\n");
    // Creating and closing the file raise separate events, all queued before the dispatcher runs,
    // so one drain sees them together and the count goes from 0 to 1.
    dispatcher.runUntilIdle();
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_TRUE(notifications[0] & SystemConfigurationPreferences::kNotificationApply);

    // Moving the file away counts as a change: the event for the old name matches, the one for
    // "old-name" does not, so the count rises by one to 2.
    std::filesystem::rename(file, file.parent_path() / "old-name");
    dispatcher.runUntilIdle();
    EXPECT_EQ(notifications.size(), 2u);
    EXPECT_TRUE(preferences->synchronize());
}

// With a regular file in the way, is_directory is false and making the directory fails; that error
// is returned before an inotify descriptor is opened.
TEST(SystemConfigurationPreferencesTest, CreationFailsWhereTheDirectoryCannotBe) {
    ScopedTestRoot root;
    // A file where the directory should be.
    std::filesystem::create_directories(root.path() / "etc");
    writeText(root.path() / "etc/sorvex", "not a directory");
    auto created = SystemConfigurationPreferences::create("test.handle");
    EXPECT_FALSE(created);
}

// Each call opens a separate session, so two of them see each other's work only through the store
// and its lock.
std::unique_ptr<SystemConfigurationPreferences> session(const char* name) {
    return SystemConfigurationPreferences::createForNetworkConfiguration(name);
}

TEST(NetworkConfigurationTest, SessionsTakeTurnsAndAStaleOneReadsAgainBeforeItLocks) {
    ScopedTestRoot root;
    auto first = session("first");
    auto second = session("second");
    // The second reads the store as it is before the first commits.
    EXPECT_TRUE(second->copyAllSets().value().empty());
    // A set can be created without the lock, but not committed. The refused commit keeps the
    // pending set, which the later commit under the lock writes out.
    auto set = first->createSet();
    ASSERT_TRUE(set);
    EXPECT_EQ(first->commit().error().code(), kSystemConfigurationErrorNeedLock);
    ASSERT_TRUE(first->lock(false));
    EXPECT_EQ(second->lock(false).error().code(), kSystemConfigurationErrorLocked);
    EXPECT_FALSE(first->synchronize()) << "a session keeps its view while it holds the lock";
    ASSERT_TRUE(first->commit());
    ASSERT_TRUE(first->apply());
    ASSERT_TRUE(first->unlock());

    // The lock is free again, but this session's view dates from before the commit, so locking is
    // refused until synchronize reads the store anew.
    EXPECT_EQ(second->lock(true).error().code(), kSystemConfigurationErrorStale);
    EXPECT_TRUE(second->synchronize());
    ASSERT_TRUE(second->lock(true));
    // The view now holds exactly the set the first session committed, under the identifier
    // createSet returned.
    EXPECT_EQ(second->copyAllSets().value(), std::vector<std::string>{*set});
    // The set exists and the lock is held, so the unknown service is the only reason for the
    // refusal.
    EXPECT_EQ(second->addServiceToSet(*set, "nothing").error().code(),
              kSystemConfigurationErrorInvalidArgument);
    ASSERT_TRUE(second->unlock());
    // The lock was given up one line earlier, so a second unlock is an error rather than a silent
    // success.
    EXPECT_EQ(second->unlock().error().code(), kSystemConfigurationErrorNeedLock);
}

TEST(NetworkConfigurationTest, AStoreThatIsNotOneWeWroteIsRefusedAndKept) {
    // A valid service, shared by the cases below so that a duplicate name or a bad rank is the
    // only defect in its document.
    const Value service(
        Value::Dict{{"Interface", Value(Value::Dict{{"Name", Value("en2")}, {"Type", Value("Ethernet")}})}});
    // Every document encodes as a proper property list, so the refusal comes from the checks on
    // its content and not from parsing.
    const struct {
        const char* what;
        Value document;
    } cases[] = {
        {"not a dictionary", Value(Value::Array{})},
        {"sets of the wrong kind", Value(Value::Dict{{"Sets", Value("a")}})},
        {"a negative generation", Value(Value::Dict{{"Generation", Value(-1)}})},
        {"a set naming a missing service",
         Value(Value::Dict{
             {"Sets", Value(Value::Dict{
                          {"a", Value(Value::Dict{{"Services", Value(Value::Array{Value("s")})}})}})}})},
        {"a service named twice in a set",
         Value(Value::Dict{
             {"Services", Value(Value::Dict{{"s", service}})},
             {"Sets",
              Value(Value::Dict{
                  {"a", Value(Value::Dict{{"Services", Value(Value::Array{Value("s"), Value("s")})}})}})}})},
        {"a current set that is not there", Value(Value::Dict{{"CurrentSet", Value("a")}})},
        {"a service without an interface",
         Value(Value::Dict{{"Services", Value(Value::Dict{{"s", Value(Value::Dict{})}})}})},
        {"a rank out of range",
         Value(Value::Dict{
             {"Services", Value(Value::Dict{{"s", Value(Value::Dict{{"Interface", service["Interface"]},
                                                                    {"PrimaryRank", Value(4)}})}})}})},
        {"an interface name too long",
         Value(Value::Dict{
             {"Services",
              Value(Value::Dict{
                  {"s",
                   Value(Value::Dict{{"Interface", Value(Value::Dict{{"Name", Value(std::string(300, 'e'))},
                                                                     {"Type", Value("Other")}})}})}})}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh root for each case keeps one damaged store from being seen by the next.
        ScopedTestRoot root;
        const auto bytes = plist::encodeBinary(c.document).value();
        // The decoder is checked directly first, then the same bytes through a session that finds
        // them on disk.
        EXPECT_EQ(NetworkConfiguration::decode(bytes).error().code(), kSystemConfigurationErrorDamaged);
        const auto path = SystemConfigurationPreferences::storePath();
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        auto editor = session("editor");
        EXPECT_EQ(editor->copyAllSets().error().code(), kSystemConfigurationErrorDamaged);
        // Damage does not prevent locking; the commit must fail instead, or it would replace a
        // document the session could not read.
        ASSERT_TRUE(editor->lock(true));
        EXPECT_FALSE(editor->commit());
        ASSERT_TRUE(editor->unlock());
        std::ifstream in(path, std::ios::binary);
        // The file is compared byte for byte after the failed commit and the unlock, to show that
        // neither rewrote it.
        EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}), bytes);
    }
}

TEST(NetworkConfigurationTest, AStoreOthersCanWriteIsNotRead) {
    ScopedTestRoot root;
    auto writer = session("writer");
    // The store is written through a session, so its content is valid and the mode set below is
    // the only reason to refuse it.
    ASSERT_TRUE(writer->lock(true));
    ASSERT_TRUE(writer->createSet());
    ASSERT_TRUE(writer->commit());
    ASSERT_TRUE(writer->unlock());
    // Mode 0666 lets group and others write. The expected code is the access error, distinct from
    // the one for damaged content.
    std::filesystem::permissions(SystemConfigurationPreferences::storePath(), std::filesystem::perms(0666));
    // A new session has no earlier view to fall back on, so it must go to the file.
    EXPECT_EQ(session("reader")->copyAllSets().error().code(), kSystemConfigurationErrorAccess);
}

}  // namespace
}  // namespace svx::platform
