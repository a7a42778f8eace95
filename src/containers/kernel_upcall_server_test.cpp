#include "containers/kernel_upcall_server.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "containers/sb_packbuff.h"
#include "containers/test_environment.h"

namespace svx::containers {
namespace {

namespace fs = std::filesystem;
using platform::KernelMessage;
using Bytes = std::vector<std::uint8_t>;
using Items = std::vector<std::pair<std::uint16_t, std::string>>;  // strings; "#n" packs a uint32

Bytes pack(const Items& items) {
    sb_packbuff* buffer = sb_packbuff_new(0);
    for (const auto& [type, value] : items) {
        if (!value.empty() && value[0] == '#') {
            EXPECT_EQ(sb_packbuff_pack_uint32(buffer, type,
                                              static_cast<std::uint32_t>(std::stoul(value.substr(1)))),
                      0);
        } else {
            EXPECT_EQ(sb_packbuff_pack_string(buffer, type, value.c_str(), value.size()), 0);
        }
    }
    const auto* start = static_cast<const std::uint8_t*>(sb_packbuff_get_bytes(buffer));
    Bytes bytes(start, start + sb_packbuff_get_size(buffer));
    sb_packbuff_free(buffer);
    return bytes;
}

// A request as the kernel interface delivers it, with the audit trailer of process `pid`.
KernelMessage request(const Bytes& memory, std::uint32_t pid = 0) {
    KernelMessage message = KqmUpcallRequestMessage(static_cast<std::uint32_t>(memory.size()), 0x1103);
    message.setWord(52, 0);
    message.setWord(56, platform::kKernelUpcallAuditTrailerSize);
    for (std::size_t word = 0; word < 8; ++word) {
        message.setWord(72 + 4 * word, word == 5 ? pid : 0);
    }
    message.outOfLine = memory;
    return message;
}

// The reply's items, strings as they are and numbers as "#n".
Items items(const KernelMessage& reply) {
    Items found;
    Bytes bytes = *reply.outOfLine;
    sb_packbuff* buffer = sb_packbuff_init_with_buffer(bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                                       true, SB_PACKBUFF_DEALLOC_NONE);
    std::uint16_t type = 0;
    while (sb_packbuff_get_item_value_type(buffer, &type)) {
        int error = 0;
        if (const char* string = sb_packbuff_unpack_string(buffer, nullptr, &error)) {
            found.emplace_back(type, string);
        } else {
            found.emplace_back(type, "#" + std::to_string(sb_packbuff_unpack_uint32(buffer, &error)));
            EXPECT_EQ(error, 0);
        }
    }
    sb_packbuff_free(buffer);
    return found;
}

class KqmKernelUpcallServerTest : public ::testing::Test {
  protected:
    KqmTestEnvironment env;
    KqmClientConnection own = env.client(std::string("com.orvale.kestrind.internal"), 0, true);
    KqmKernelUpcallServer server{own};

    // The return code of an error reply; 0 for a success reply.
    std::int32_t served(KernelMessage message, KernelMessage& reply) {
        EXPECT_TRUE(server.demux_server(message, reply));
        if ((reply.word(0) & kKqmUpcallComplexBit) != 0) {
            EXPECT_EQ(reply.word(4), 52u);
            EXPECT_EQ(reply.word(32), reply.outOfLine->size());
            EXPECT_EQ(reply.word(48), reply.outOfLine->size());
            return 0;
        }
        EXPECT_EQ(reply.bytes.size(), 36u);
        return static_cast<std::int32_t>(reply.word(32));
    }
    std::int32_t served(KernelMessage message) {
        KernelMessage reply;
        return served(std::move(message), reply);
    }
};

TEST_F(KqmKernelUpcallServerTest, MessagesThatAreNotWellFormedGetTheirCodesBeforeAnyItemIsRead) {
    // Items that would make a container if they were read.
    const Bytes memory = pack({{0, "com.example.app"}, {3, "#501"}});
    struct Case {
        const char* name;
        std::function<void(KernelMessage&)> change;
        std::int32_t code;
    };
    const Case cases[] = {
        {"no complex bit", [](KernelMessage& m) { m.setWord(0, 21); }, -304},
        {"two descriptors", [](KernelMessage& m) { m.setWord(24, 2); }, -304},
        {"a size of 48", [](KernelMessage& m) { m.setWord(4, 48); }, -304},
        {"another descriptor type", [](KernelMessage& m) { m.bytes[39] = 0; }, -300},
        {"sizes that differ", [](KernelMessage& m) { m.setWord(48, m.word(32) - 8); }, -300},
        {"less memory than declared", [](KernelMessage& m) { m.outOfLine->resize(m.outOfLine->size() - 8); },
         -300},
        {"memory left unread", [](KernelMessage& m) { m.outOfLine.reset(); }, -300},
        {"a trailer of another type", [](KernelMessage& m) { m.setWord(52, 1); }, -309},
        {"the minimum trailer",
         [](KernelMessage& m) {
             m.bytes.resize(60);
             m.setWord(56, 8);
         },
         -309},
        {"a sender other than the kernel", [](KernelMessage& m) { m.setWord(92, 4242); }, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelMessage message = request(memory);
        c.change(message);
        KernelMessage reply;
        EXPECT_EQ(served(message, reply), c.code);
        EXPECT_EQ(reply.word(20), kKqmUpcallRequestMessageId + 100);
        EXPECT_EQ(reply.word(8), 0x1103u);
        EXPECT_EQ(reply.word(0), 21u);  // the request's remote disposition
    }
    EXPECT_FALSE(
        env.cache.containerForUser(501, kKqmContainerClassApplicationData, "com.example.app", false).ok());

    KernelMessage next = request(memory);
    next.setWord(20, kKqmUpcallRequestMessageId + 1);
    KernelMessage reply;
    EXPECT_FALSE(server.demux_server(next, reply));
    EXPECT_EQ(static_cast<std::int32_t>(reply.word(32)), -303);
    KernelMessage other = request(memory);
    other.setWord(20, 7);
    KernelMessage untouched;
    EXPECT_FALSE(server.demux_server(other, untouched));
    EXPECT_TRUE(untouched.bytes.empty());
}

TEST_F(KqmKernelUpcallServerTest, BadPackBuffersGetFiveAndUnknownItemsFour) {
    const Bytes good = pack({{3, "#0"}});
    struct Case {
        const char* name;
        Bytes memory;
        std::int32_t code;
    };
    Bytes noEnd(good.begin(), good.end() - 8);
    Bytes ragged = good;
    ragged.resize(12);
    Bytes longString = pack({{0, "com.example.app"}});
    longString[4] = 200;  // a length past the end
    const Case cases[] = {
        {"no bytes", {}, 5},
        {"items without END", noEnd, 5},
        {"a size that is not a multiple of 8", ragged, 5},
        {"a length past the end", longString, 5},
        {"a string where a number goes", pack({{3, "501"}}), 5},
        {"a number where a string goes", pack({{0, "#1"}}), 5},
        {"value type 8", pack({{8, "x"}}), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(served(request(c.memory)), c.code);
    }
}

TEST_F(KqmKernelUpcallServerTest, TheContainersAskedForAreMadeAndTheirPathsPacked) {
    KernelMessage reply;
    // Only a persona of 0: root's home and the status.
    ASSERT_EQ(served(request(pack({{3, "#0"}})), reply), 0);
    std::string rootHome = env.configuration.homeDirectory().native();
    while (rootHome.back() == '/') {
        rootHome.pop_back();
    }
    EXPECT_EQ(items(reply), (Items{{100, rootHome}, {0, "#1"}}));

    // The container identifier wins over the code-signing identifier; a plug-in type whose class
    // the map does not know is a plug-in data container.
    ASSERT_EQ(served(request(pack({{0, "com.example.signed"},
                                   {1, "com.example.container"},
                                   {2, "TEAM.com.example"},
                                   {3, "#501"},
                                   {5, "#1"},
                                   {7, "systemgroup.com.example.shared"},
                                   {4, "group.com.example"},
                                   {6, "com.example.system"}})),
                     reply),
              0);
    const Items got = items(reply);
    ASSERT_EQ(got.size(), 9u);
    auto plugin =
        env.cache.containerForUser(501, kKqmContainerClassPluginData, "com.example.container", false);
    ASSERT_TRUE(plugin.ok());
    auto group = env.cache.containerForUser(501, kKqmContainerClassAppGroup, "group.com.example", false);
    auto system = env.cache.containerForUser(499, kKqmContainerClassSystem, "com.example.system", false);
    auto systemGroup = env.cache.containerForUser(499, kKqmContainerClassSystemGroup,
                                                  "systemgroup.com.example.shared", false);
    ASSERT_TRUE(group.ok() && system.ok() && systemGroup.ok());
    const std::string data = (*plugin)->url().native();
    EXPECT_EQ(got[0].first, 100);
    EXPECT_EQ(data.rfind(got[0].second + "/", 0), 0u);
    EXPECT_EQ(Items(got.begin() + 1, got.end()), (Items{{1, data},
                                                        {2, data + "/tmp"},
                                                        {3, "group.com.example"},
                                                        {4, (*group)->url().native()},
                                                        {101, (*system)->url().native()},
                                                        {102, "systemgroup.com.example.shared"},
                                                        {103, (*systemGroup)->url().native()},
                                                        {0, "#1"}}));
    EXPECT_FALSE(
        env.cache.containerForUser(501, kKqmContainerClassPluginData, "com.example.signed", false).ok());
    // The request's memory is released once, and its descriptor cleared.
    KernelMessage message = request(pack({{3, "#0"}}));
    KernelMessage again;
    ASSERT_TRUE(server.demux_server(message, again));
    EXPECT_TRUE(message.outOfLine && message.outOfLine->empty());
    EXPECT_EQ(message.word(32), 0u);
}

TEST_F(KqmKernelUpcallServerTest, AContainerThatCannotBeMadeLeavesOnlyTheStatus) {
    KernelMessage reply;
    // User data containers are not made for root.
    ASSERT_EQ(served(request(pack({{0, "com.example.app"}, {4, "group.a"}})), reply), 0);
    EXPECT_EQ(items(reply), (Items{{0, "#0"}}));
}

}  // namespace
}  // namespace svx::containers
