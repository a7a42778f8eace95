#include "daemon/pairing/paired_device.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/log.h"

namespace svx {
namespace {

using platform::Value;
using Data = Value::Data;

constexpr const char* kUUID = "6A1B2C3D-0000-4000-8000-00000000AAAA";

Value::Dict keysPayload() {
    return {
        {SVXDevicePropertyEncryptionClassAKey, Value(Data{0xA})},
        {SVXDevicePropertyEncryptionClassCKey, Value(Data{0xC})},
        {SVXDevicePropertyEncryptionKey, Value(Data{0xD})},
        {SVXDevicePropertyIdentifier, Value("PHONE-1")},
        {platform::SVXDevicePropertyPrivateDeviceData, Value(Value::Dict{{"pb", Value("20A1")}})},
    };
}

SVXPairedDevice::Ref pairedRecord() {
    return SVXPairedDevice::initWithPairedDeviceDeviceInfoPayload(SVXPairedDevice::initWithHzqUUID(kUUID),
                                                                  keysPayload());
}

// What one record shows, for a table of records made along the record's own paths.
struct Expected {
    bool isPairing;
    bool isActive;
    bool hasUniqueID;
    std::uint32_t pairingProtocolVersion;
    std::uint32_t minCompatibilityVersion;
    std::uint32_t maxCompatibilityVersion;
    bool hasCapabilityFlags;
    bool hasClassDKey;
};

struct RecordCase {
    const char* name;
    std::function<SVXPairedDevice::Ref()> make;
    Expected expected;
};

TEST(PairedDeviceTest, RecordsMadeAlongEachPathShowTheirStateAndDefaults) {
    const RecordCase cases[] = {
        {"new record",
         [] { return SVXPairedDevice::initWithHzqUUID(kUUID); },
         {true, false, false, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, false, false}},
        {"completed by a payload",
         pairedRecord,
         {false, false, true, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, false, true}},
        // What a restart reads back: the properties only, whatever the versions were.
        {"read back after versions were reported",
         [] {
             auto reported = SVXPairedDevice::initWithPairedDeviceDeviceUniqueID(pairedRecord(), "", 3, 1, 4,
                                                                                 Value::Dict{});
             return std::make_shared<const SVXPairedDevice>(reported->persistedProperties());
         },
         {false, false, true, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, false, true}},
        {"versions reported",
         [] {
             return SVXPairedDevice::initWithPairedDeviceDeviceUniqueID(pairedRecord(), "", 3, 1, 4,
                                                                        std::nullopt);
         },
         {false, false, true, 3, 1, 4, false, true}},
        {"flags set to zero",
         [] { return SVXPairedDevice::initWithPairedDeviceCapabilityFlags(pairedRecord(), 0); },
         {false, false, true, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, true, true}},
        {"activated",
         [] { return SVXPairedDevice::initWithPairedDeviceIsActive(pairedRecord(), true); },
         {false, true, true, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, false, true}},
        {"secured keys purged",
         [] { return pairedRecord()->pairedDeviceWithoutSecuredEncryptionKeys(); },
         {true, false, true, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, false, true}},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SVXPairedDevice::Ref record = c.make();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->isPairing(), c.expected.isPairing);
        EXPECT_EQ(record->hasAllPublicKeys(), !c.expected.isPairing);
        EXPECT_EQ(record->isActive(), c.expected.isActive);
        EXPECT_EQ(record->uniqueID().has_value(), c.expected.hasUniqueID);
        EXPECT_EQ(record->pairingProtocolVersion(), c.expected.pairingProtocolVersion);
        EXPECT_EQ(record->minCompatibilityVersion(), c.expected.minCompatibilityVersion);
        EXPECT_EQ(record->maxCompatibilityVersion(), c.expected.maxCompatibilityVersion);
        EXPECT_EQ(record->hasCapabilityFlags(), c.expected.hasCapabilityFlags);
        EXPECT_EQ(record->capabilityFlags(), 0u);
        EXPECT_EQ(record->publicClassDKey().has_value(), c.expected.hasClassDKey);
        EXPECT_EQ(record->hzquuid(), kUUID);
        EXPECT_EQ(record->pushToken(), Data(80, 0));
        // The stored map never holds what lives in memory only.
        const Value::Dict stored = record->persistedProperties();
        for (const char* key : {platform::SVXDevicePropertyPairingProtocolVersion,
                                platform::SVXDevicePropertyMinCompatibilityVersion,
                                platform::SVXDevicePropertyMaxCompatibilityVersion})
            EXPECT_FALSE(stored.contains(key)) << key;
        // The client form holds no key and the unique ID only as the override.
        const Value::Dict form = record->dictionaryRepresentation();
        for (const char* key : {SVXDevicePropertyEncryptionKey, SVXDevicePropertyEncryptionClassAKey,
                                SVXDevicePropertyEncryptionClassCKey, SVXDevicePropertyIdentifier})
            EXPECT_FALSE(form.contains(key)) << key;
        EXPECT_EQ(form.contains(platform::SVXDevicePropertyIdentifierOverride), c.expected.hasUniqueID);
        EXPECT_EQ(form.contains(platform::SVXDevicePropertyPairingProtocolVersion),
                  c.expected.pairingProtocolVersion != 0);
    }
}

TEST(PairedDeviceTest, PayloadsAddToWhatIsKnownAndNeverRemove) {
    const SVXPairedDevice::Ref paired = pairedRecord();
    // Private data: an empty map changes nothing; entries merge, the payload's winning.
    auto same = SVXPairedDevice::initWithPairedDeviceDeviceInfoPayload(
        paired, {{platform::SVXDevicePropertyPrivateDeviceData, Value(Value::Dict{})}});
    EXPECT_EQ(same->persistedProperties(), paired->persistedProperties());
    auto merged = SVXPairedDevice::initWithPairedDeviceDeviceInfoPayload(
        paired, {{platform::SVXDevicePropertyPrivateDeviceData, Value(Value::Dict{{"pv", Value("9.0")}})}});
    EXPECT_EQ(merged->buildVersion(), "20A1");
    EXPECT_EQ(merged->productVersion(), "9.0");
    EXPECT_EQ(merged->privateData()->count(platform::SVXPrivateDeviceDataUniqueID), 1u);

    // A value of another kind than the record keeps is dropped; the known one stays.
    auto wrongKinds = SVXPairedDevice::initWithPairedDeviceDeviceInfoPayload(
        paired, {{SVXDevicePropertyEncryptionKey, Value("not bytes")},
                 {SVXDevicePropertyIdentifier, Value(Data{1})},
                 {platform::SVXDevicePropertyPushToken, Value(7)}});
    EXPECT_EQ(wrongKinds->persistedProperties(), paired->persistedProperties());

    // The version update: an empty unique ID keeps the old one; no private data drops it.
    auto versions = SVXPairedDevice::initWithPairedDeviceDeviceUniqueID(paired, "", 1, 1, 1, std::nullopt);
    EXPECT_EQ(versions->uniqueID(), "PHONE-1");
    EXPECT_FALSE(versions->privateData().has_value());
    EXPECT_EQ(SVXPairedDevice::initWithPairedDeviceDeviceUniqueID(paired, "PHONE-2", 1, 1, 1, std::nullopt)
                  ->uniqueID(),
              "PHONE-2");
}

TEST(PairedDeviceTest, CopiesOfNoRecordAreNoRecord) {
    platform::CapturedLog log;
    EXPECT_EQ(SVXPairedDevice::initWithPairedDeviceIsActive(nullptr, true), nullptr);
    EXPECT_EQ(SVXPairedDevice::initWithPairedDeviceCapabilityFlags(nullptr, 1), nullptr);
    EXPECT_EQ(SVXPairedDevice::initWithPairedDeviceDeviceInfoPayload(nullptr, keysPayload()), nullptr);
    EXPECT_EQ(log.count("received nil pairedDevice"), 3u);
}

}  // namespace
}  // namespace svx
