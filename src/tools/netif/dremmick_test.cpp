#include "tools/netif/dremmick.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/network_interface_registry.h"
#include "platform/scoped_test_root.h"

namespace svx::netif {
namespace {

using platform::NetworkServicePrimaryRank;
using platform::SystemConfigurationPreferences;
using platform::Value;
using platform::fostrel::RegistryEntry;

struct Captured {
    std::string standardOutput;
    std::vector<std::string> systemLog;
    Dremmick::Output output() {
        return {[this](const std::string& text) { standardOutput += text; },
                [this](const std::string& message) { systemLog.push_back(message); }};
    }
};

constexpr const char* kUsage =
    "options:\n\t[-i <interface>]\n\t[-c <controller>]\n\t[-p] persistent host detection\n"
    "\t[-s] route logging to syslog\n\t[-x] register qlm\n";

using Names = std::optional<std::vector<std::string>>;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

TEST(DremmickTest, ArgumentsAreReadLeftToRight) {
    const struct {
        std::vector<std::string> arguments;
        bool parsed;
        Names interfaces;
        Names controllers;
        bool persist, launchEvents, syslog;
        std::string standardOutput;
        std::vector<std::string> systemLog;
    } cases[] = {
        {{}, true, {}, {}, false, false, false, "", {}},
        {{"-i", "en2", "en3"},
         true,
         std::vector<std::string>{"en2", "en3"},
         {},
         false,
         false,
         false,
         "Looking for interface en2\nLooking for interface en3\n",
         {}},
        // A bare argument after -c is one more controller name.
        {{"-c", "X", "en2"},
         true,
         {},
         std::vector<std::string>{"X", "en2"},
         false,
         false,
         false,
         "Looking for controller X\nLooking for controller en2\n",
         {}},
        {{"-i", "en0", "-c", "X", "-i", "en1"},
         true,
         std::vector<std::string>{"en0", "en1"},
         std::vector<std::string>{"X"},
         false,
         false,
         false,
         "Looking for interface en0\nLooking for controller X\nLooking for interface en1\n",
         {}},
        {{"-p", "-x"}, true, {}, {}, true, true, false, "Will persist\nQLM support\n", {}},
        // The usage stops the reading: what follows is not looked at.
        {{"en2", "-p"}, false, {}, {}, false, false, false, kUsage, {}},
        {{"-x", "en2"}, false, {}, {}, false, true, false, std::string("QLM support\n") + kUsage, {}},
        // Announced on standard output, once more through the route then in use, then routed.
        {{"-s", "-i", "en0", "-s"},
         true,
         std::vector<std::string>{"en0"},
         {},
         false,
         false,
         true,
         "Routing debug output to syslog\nRouting debug output to syslog\nRouting debug output to syslog\n",
         {"Looking for interface en0\n", "Routing debug output to syslog\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        Captured captured;
        Dremmick tool(captured.output());
        EXPECT_EQ(tool.parseArguments(c.arguments), c.parsed);
        EXPECT_EQ(tool.interfaces(), c.interfaces);
        EXPECT_EQ(tool.controllers(), c.controllers);
        EXPECT_EQ(tool.persist(), c.persist);
        EXPECT_EQ(tool.registersLaunchEvents(), c.launchEvents);
        EXPECT_EQ(tool.useSyslog(), c.syslog);
        EXPECT_EQ(captured.standardOutput, c.standardOutput);
        EXPECT_EQ(captured.systemLog, c.systemLog);
    }
}

std::shared_ptr<RegistryEntry> controller(const std::string& className, std::optional<std::int64_t> flags) {
    Value::Dict properties;
    if (flags)
        properties[platform::kNetworkInterfaceFlagsKey] = Value(*flags);
    return std::make_shared<RegistryEntry>(std::vector<std::string>{className}, std::move(properties));
}

std::shared_ptr<RegistryEntry> interface(const std::string& name, std::shared_ptr<RegistryEntry> parent) {
    return std::make_shared<RegistryEntry>(
        std::vector<std::string>{platform::kNetworkInterfaceClass},
        Value::Dict{{platform::kNetworkInterfaceBSDNameKey, Value(name)},
                    {platform::kNetworkInterfaceTypeKey, Value("Ethernet")}},
        std::move(parent));
}

TEST(DremmickTest, ThePrimaryRankIsNeverFromBit29OfTheControllersOwnFlags) {
    const struct {
        std::optional<std::int64_t> flags;
        NetworkServicePrimaryRank rank;
    } cases[] = {
        {std::nullopt, NetworkServicePrimaryRank::Default},
        {0, NetworkServicePrimaryRank::Default},
        {0x20000000, NetworkServicePrimaryRank::Never},
        {0xffffffff, NetworkServicePrimaryRank::Never},
        {0x10000000 | 0x40000000, NetworkServicePrimaryRank::Default},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Dremmick::primaryRank(*controller("cdc_ether", c.flags)), c.rank) << c.flags.value_or(-1);
    // The flags of the controller's own parent do not count.
    const auto inner = std::make_shared<RegistryEntry>(std::vector<std::string>{"cdc_ether"}, Value::Dict{},
                                                       controller("usb", 0x20000000));
    EXPECT_EQ(Dremmick::primaryRank(*inner), NetworkServicePrimaryRank::Default);
    EXPECT_EQ(static_cast<int>(NetworkServicePrimaryRank::Never), 3);
}

// What a restart of the configuration sees.
struct Stored {
    std::vector<std::string> sets;
    std::string currentSet;
    std::vector<std::string> services;
};
Stored stored() {
    auto session = SystemConfigurationPreferences::createForNetworkConfiguration("reader");
    Stored result;
    result.sets = session->copyAllSets().value();
    if (auto current = session->currentSet())
        result.currentSet = *current;
    result.services = session->copyAllServices().value();
    return result;
}

TEST(DremmickTest, WithoutAnySetAnAutomaticSetIsMadeCurrentAndHoldsTheNewService) {
    platform::ScopedTestRoot root;
    Captured captured;
    Dremmick tool(captured.output());
    auto session = SystemConfigurationPreferences::createForNetworkConfiguration("dremmick-1");
    tool.foundInterfaces(*session, {interface("en2", controller("cdc_ether", 0x20000000))});

    EXPECT_EQ(captured.standardOutput,
              "Found existing service NULL.\nNo existing service found. Creating new service.\n"
              "Setting Primary rank to 3.\ncdc_ether: enabled en2\n");
    const Stored after = stored();
    ASSERT_EQ(after.sets.size(), 1u);
    EXPECT_EQ(after.currentSet, after.sets[0]);
    ASSERT_EQ(after.services.size(), 1u);
    auto reader = SystemConfigurationPreferences::createForNetworkConfiguration("reader");
    EXPECT_EQ(reader->setName(after.sets[0]).value(), kAutomaticSetName);
    EXPECT_EQ(reader->servicesOfSet(after.sets[0]).value(), after.services);
    EXPECT_EQ(reader->serviceInterface(after.services[0])->name, "en2");
    EXPECT_EQ(reader->primaryRank(after.services[0]).value(), NetworkServicePrimaryRank::Never);
    EXPECT_TRUE(std::filesystem::exists(SystemConfigurationPreferences::appliedPath()));
}

TEST(DremmickTest, AnExistingServiceIsReusedRankedAgainAndAddedToEverySet) {
    platform::ScopedTestRoot root;
    {
        Captured first;
        Dremmick tool(first.output());
        auto session = SystemConfigurationPreferences::createForNetworkConfiguration("dremmick-1");
        tool.foundInterfaces(*session, {interface("en2", controller("cdc_ether", std::nullopt))});
    }
    const std::string service = stored().services.at(0);
    // A second set, made by someone else, that does not hold the service yet.
    std::string second;
    {
        auto other = SystemConfigurationPreferences::createForNetworkConfiguration("other");
        ASSERT_TRUE(other->lock(true));
        second = other->createSet().value();
        ASSERT_TRUE(other->setSetName(second, "Travel"));
        ASSERT_TRUE(other->commit());
        ASSERT_TRUE(other->unlock());
    }

    Captured captured;
    Dremmick tool(captured.output());
    auto session = SystemConfigurationPreferences::createForNetworkConfiguration("dremmick-2");
    tool.foundInterfaces(*session, {interface("en2", controller("cdc_ether", 0x20000000))});
    EXPECT_THAT(captured.standardOutput, ::testing::HasSubstr("Found existing service " + service + ".\n"));
    EXPECT_THAT(captured.standardOutput, ::testing::Not(::testing::HasSubstr("Creating new service")));
    EXPECT_THAT(captured.standardOutput, ::testing::HasSubstr("Setting Primary rank to 3.\n"));
    EXPECT_EQ(occurrences(captured.standardOutput,
                          "PqzNetworkSetAddService: Failed but no error.  Probably already in the set.\n"),
              1u);
    EXPECT_THAT(captured.standardOutput, ::testing::EndsWith("cdc_ether: enabled en2\n"));

    const Stored after = stored();
    EXPECT_EQ(after.services, std::vector<std::string>{service});
    ASSERT_EQ(after.sets.size(), 2u);
    auto reader = SystemConfigurationPreferences::createForNetworkConfiguration("reader");
    for (const std::string& set : after.sets)
        EXPECT_EQ(reader->servicesOfSet(set).value(), std::vector<std::string>{service});
    // The run committed although one set held the service already.
    EXPECT_EQ(reader->primaryRank(service).value(), NetworkServicePrimaryRank::Never);
}

TEST(DremmickTest, OnlyTheListedInterfacesAndControllersAreHandled) {
    platform::ScopedTestRoot root;
    Captured captured;
    Dremmick tool(captured.output());
    ASSERT_TRUE(tool.parseArguments({"-i", "en2", "en3", "-c", "cdc_ncm", "cdc_ether"}));
    captured.standardOutput.clear();
    auto session = SystemConfigurationPreferences::createForNetworkConfiguration("dremmick-1");
    tool.foundInterfaces(
        *session, {interface("en1", controller("cdc_ether", std::nullopt)),
                   interface("en2", controller("cdc_ether", std::nullopt)),
                   interface("en3", controller("e1000e", std::nullopt)), interface("en3", nullptr),
                   std::make_shared<RegistryEntry>(std::vector<std::string>{platform::kNetworkInterfaceClass},
                                                   Value::Dict{}, controller("cdc_ncm", std::nullopt))});
    EXPECT_EQ(occurrences(captured.standardOutput, "enabled"), 1u) << captured.standardOutput;
    EXPECT_THAT(captured.standardOutput, ::testing::StartsWith("found cdc_ether controller \n"
                                                               "found cdc_ether controller \n"
                                                               "found en2 interface\n"));
    EXPECT_THAT(captured.standardOutput, ::testing::HasSubstr("cdc_ether: enabled en2\n"));
    ASSERT_EQ(stored().services.size(), 1u);
}

}  // namespace
}  // namespace svx::netif
