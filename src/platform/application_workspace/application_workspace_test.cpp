#include "platform/application_workspace.h"

#include <gtest/gtest.h>

#include "platform/application_workspace_fake.h"

namespace svx::platform {
namespace {

TEST(ApplicationWorkspaceTest, OpensOnlyWellFormedWebAddresses) {
    struct Case {
        const char* address;
        bool openable;
    };
    const Case cases[] = {
        {"https://settings.orvale.example/MESSAGES/account?name=a%40b.example", true},
        {"HTTP://host", true},
        {"https://user@host:8443/path", true},
        {"https://[::1]/page", true},
        {"https://", false},
        {"https:///path", false},
        {"https://:80/path", false},
        {"https://user@/path", false},
        {"https://[]/path", false},
        {"ftp://host/file", false},
        {"prefs:root=MESSAGES", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https://host/a b", false},
        {"https://host/a\nb", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isOpenableWebAddress(c.address), c.openable) << c.address;
        RecordingApplicationWorkspace workspace;
        EXPECT_EQ(workspace.openURL(c.address), c.openable) << c.address;
        EXPECT_EQ(workspace.opened().size(), c.openable ? 1u : 0u) << c.address;
    }
}

TEST(ApplicationWorkspaceTest, TheProcessHasNoneUntilATestInstallsOne) {
    EXPECT_EQ(ApplicationWorkspace::shared(), nullptr);
    auto workspace = std::make_shared<RecordingApplicationWorkspace>();
    ApplicationWorkspace::setSharedForTesting(workspace);
    EXPECT_EQ(ApplicationWorkspace::shared(), workspace);
    ApplicationWorkspace::setSharedForTesting(nullptr);
    EXPECT_EQ(ApplicationWorkspace::shared(), nullptr);
}

}  // namespace
}  // namespace svx::platform
