/*
 * Runs the token filter against a real peer ID manager filled from a hand-built server response,
 * so the property lookup is exercised together with the filter's own rules. The fixture stores
 * devices whose push tokens are single bytes counted from 1, and each test asks about a device by
 * that number. Verdict, property map and captured log lines are checked side by side, since the
 * filter reports through all three.
 */
#include "daemon/delivery/registration_properties.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/identity/peer_id_manager.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/notification_center.h"
#include "platform/peer_uri.h"
#include "platform/preferences.h"
#include "platform/server_bag.h"
#include "platform/system_monitor.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using Data = Value::Data;
using Names = std::vector<std::string>;

constexpr const char* kFrom = "mailto:me@example.com";
constexpr const char* kPeer = "mailto:peer@example.com";
constexpr const char* kService = "com.orvale.tesmor";
// Property names the cache keeps from a device's client data.
const std::string kA = "supports-inline-attachments";
const std::string kB = "supports-keep-receipts";
const std::string kC = "supports-location-sharing";
const std::string kD = "show-peer-errors";

// A cache holding one device of kPeer per client-data map, push tokens {1}, {2}, ...
class TokenFilterTest : public ::testing::Test {
  protected:
    // The manager is handed a reference to the fixture's preferences and pointers to its
    // notification center and monitor, so those must outlive it. The push token hook yields no
    // value.
    TokenFilterTest() {
        m_peers = std::make_unique<SVXPeerIDManager>(SVXPeerIDManager::Collaborators{
            .preferences = [this]() -> platform::Preferences& { return preferences; },
            .messagingBag = std::make_shared<platform::InMemoryServerBag>(),
            .videoCallBag = std::make_shared<platform::InMemoryServerBag>(),
            .pushToken = [] { return std::optional<Data>(); },
            .postRegistrationAlert = [](bool, std::string_view, std::string_view, std::int64_t) {},
            .notificationCenter = &center,
            .systemMonitor = &monitor,
        });
    }
    // Takes the maps by value because it adds the identity key to each one and then moves it into
    // the response. A device's position gives its token: the first map becomes token {1}, the
    // second {2}.
    void storeDevices(std::vector<Value::Dict> clientData) {
        Value::Array identities;
        std::uint8_t n = 0;
        for (auto& data : clientData) {
            ++n;
            data["public-message-identity-key"] = Value(Data{0x4b});  // a device without one is skipped
            identities.emplace_back(Value::Dict{{"push-token", Value(Data{n})},
                                                {"session-token", Value(Data{0x50, n})},
                                                {"session-token-expires-seconds", Value(600.0)},
                                                {"session-token-refresh-seconds", Value(300.0)},
                                                {"client-data", Value(std::move(data))}});
        }
        // The response is keyed by the peer's URI, with all its devices in one identities array.
        Value response(
            Value::Dict{{kPeer, Value(Value::Dict{{"identities", Value(std::move(identities))}})}});
        // Stored under the same sender, peer and service that allow() asks with; a different one
        // in either place would make the lookups miss. As the assertion sits in a helper, a
        // failure leaves only the helper and the test body runs on.
        ASSERT_TRUE(m_peers->setIdentityInfo(response, kPeer, kFrom, kService));
    }
    bool allow(const SVXRegistrationProperties* filters, std::uint8_t token,
               SVXRegistrationPropertyMap* map) {
        return SVXRegistrationPropertiesAllowToken(filters, *m_peers, kPeer, Data{token}, tokenURI(token),
                                                   kFrom, kService, map);
    }
    // Built with the platform's own function, so the expected map entries match what allow()
    // passes in.
    static std::string tokenURI(std::uint8_t token) {
        return platform::SVXTokenURIForToken(Data{token}, kPeer);
    }
    static SVXRegistrationProperties::NameList names(Names list) {
        return std::make_shared<const Names>(std::move(list));
    }

    // These members stand before m_peers on purpose: members are destroyed in reverse order, so
    // the manager goes first, while what it refers to still exists.
    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    platform::InMemoryPreferences preferences;
    platform::NotificationCenter center;
    platform::SystemMonitor monitor;

  private:
    std::unique_ptr<SVXPeerIDManager> m_peers;
};

// Makes client data with integer flags only; a test that needs another value type builds its Dict
// by hand.
Value::Dict flags(std::initializer_list<std::pair<std::string, std::int64_t>> values) {
    Value::Dict out;
    for (const auto& [key, value] : values)
        out[key] = Value(value);
    return out;
}

// Each row runs the filter on one device with its own three lists.
TEST_F(TokenFilterTest, EachListDecidesAndReportsAsItsRuleSays) {
    // Device 1 has A; device 2 has C; device 3 has D stored as 0 and a string flag, which count
    // as absent.
    storeDevices({flags({{kA, 1}}), flags({{kC, 7}}),
                  Value::Dict{{kD, Value(std::int64_t{0})}, {kA, Value(std::string("1"))}}});

    struct Case {
        const char* name;
        Names requireAll, lackAll, interesting;
        std::uint8_t token;
        bool passes;
        SVXRegistrationPropertyMap map;
        // Null means that the log is not checked for this row, not that nothing is logged: the
        // last row does log its missing required property.
        const char* logged;
    };
    // The last row traced: device 1 has A, so the interesting list notes its URI; B is missing,
    // which settles the verdict as false; C is still looked up and found absent. The result is
    // false with only A in the map.
    const std::vector<Case> cases = {
        {"require A and B, has only A",
         {kA, kB},
         {},
         {},
         1,
         false,
         {{kA, {tokenURI(1)}}},
         "lacks required property supports-keep-receipts, skipping"},
        {"require A, has it", {kA}, {}, {}, 1, true, {{kA, {tokenURI(1)}}}, nullptr},
        {"lack C, has it",
         {},
         {kC},
         {},
         2,
         false,
         {{kC, {tokenURI(2)}}},
         "has property supports-location-sharing we do not want, skipping"},
        {"lack C, has not", {}, {kC}, {}, 1, true, {}, nullptr},
        {"interesting D, lacks it", {}, {}, {kD}, 1, true, {}, "lacks interesting property show-peer-errors"},
        {"zero and string count as absent",
         {kD},
         {},
         {kA},
         3,
         false,
         {},
         "lacks required property show-peer-errors"},
        // A failed property does not stop the walk: the later lists still report.
        {"walks every list", {kB}, {kC}, {kA}, 1, false, {{kA, {tokenURI(1)}}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a line captured in an earlier row could satisfy the check of this one.
        log.clear();
        SVXRegistrationProperties filters;
        // A row's empty list arrives as a non-null pointer to no names; the null case is covered
        // in the next test.
        filters.setRequireAll(names(c.requireAll));
        filters.setLackAll(names(c.lackAll));
        filters.setInteresting(names(c.interesting));
        SVXRegistrationPropertyMap map;
        EXPECT_EQ(allow(&filters, c.token, &map), c.passes);
        EXPECT_EQ(map, c.map);
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        }
        // Without a map the same answer comes back.
        EXPECT_EQ(allow(&filters, c.token, nullptr), c.passes);
    }
}

TEST_F(TokenFilterTest, NoFiltersOrEmptyListsPassEveryTokenSilently) {
    storeDevices({flags({{kA, 1}})});
    SVXRegistrationPropertyMap map;
    // Null filters return before any lookup, so the map stays untouched even though device 1 has
    // A.
    EXPECT_TRUE(allow(nullptr, 1, &map));
    SVXRegistrationProperties empty;
    // A fresh object holds three null lists; the next line swaps one for a list that is present
    // but empty, the other way of having no names.
    EXPECT_FALSE(empty.hasAnyProperty());
    empty.setRequireAll(names({}));
    EXPECT_TRUE(allow(&empty, 1, &map));
    EXPECT_THAT(map, IsEmpty());
    // All the lines the filter writes contain this text, so its absence shows that none of them
    // was logged.
    EXPECT_FALSE(log.contains("** Token"));

    // The setter keeps the array it is given.
    auto list = names({kA});
    SVXRegistrationProperties kept;
    kept.setInteresting(list);
    // Compares addresses, not contents: an equal copy would fail here.
    EXPECT_EQ(kept.interesting().get(), list.get());
    EXPECT_TRUE(kept.hasAnyProperty());
}

// Two tokens examined in turn append in order under the same name.
TEST_F(TokenFilterTest, TheMapListsTokenURIsInTheOrderExamined) {
    // The flag values 1 and 2 differ, yet both count as having the property, because they are
    // nonzero integers.
    storeDevices({flags({{kA, 1}}), flags({{kA, 2}})});
    SVXRegistrationProperties filters;
    filters.setInteresting(names({kA}));
    SVXRegistrationPropertyMap map;
    // Token 2 is asked about before token 1, so a map ordered by device number or by URI would not
    // pass by luck.
    EXPECT_TRUE(allow(&filters, 2, &map));
    EXPECT_TRUE(allow(&filters, 1, &map));
    EXPECT_THAT(map, ElementsAre(Pair(kA, ElementsAre(tokenURI(2), tokenURI(1)))));
}

}  // namespace
}  // namespace svx
