// The stored message objects: the combine test, collecting companions, the send parameters they
// turn back into, and their mapping to and from the database's columns.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/delivery/incoming_message.h"
#include "daemon/delivery/message_database.h"
#include "daemon/delivery/outgoing_message.h"
#include "daemon/delivery/stored_message_columns.h"
#include "platform/dictionary_encoding.h"
#include "platform/fornask.h"
#include "platform/manual_dispatcher.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using platform::Date;
using platform::Value;
using Properties = SVXDOutgoingMessage::Properties;

// A plain command-227 message that combines with a copy of itself.
Properties combinable() {
    Properties p;
    p.message = Value::Dict{{"t", Value("hello")}};
    p.fromID = "mailto:me@example.com";
    p.destinations = std::vector<std::string>{"mailto:you@example.com"};
    p.accountGUID = "ACCOUNT";
    p.command = kSVXCombinableMessageCommand;
    p.priority = 200;
    p.guid = "GUID-1";
    return p;
}

// Every stored property set to something other than its default.
Properties everyPropertySet() {
    Properties p;
    p.message = Value::Dict{{"m", Value(Value::Array{Value(1), Value("two")})}};
    p.data = Value::Data{1, 2, 3};
    p.protobuf = Value::Dict{{"p", Value(Value::Data{4})}};
    p.fromID = "mailto:me@example.com";
    p.destinations = std::vector<std::string>{"mailto:you@example.com", "token:abcd"};
    p.accountGUID = "ACCOUNT";
    p.useDictAsTopLevel = true;
    p.dataToEncrypt = Value::Data{5};
    p.encryptPayload = p.compressPayload = p.wantsResponse = true;
    p.expirationDate = Date{820000000};
    p.enforceRemoteTimeouts = true;
    p.command = 180;
    p.wantsDeliveryStatus = true;
    p.deliveryStatusContext = Value::Dict{{"ctx", Value(true)}};
    p.messageUUID = Value::Data(16, 0x5a);
    p.priority = 300;
    p.guid = "GUID";
    p.alternateGUID = "ALTERNATE";
    p.identifier = "IDENTIFIER";
    p.forcedLocal = true;
    p.peerResponseIdentifier = "PEER";
    p.expectsPeerResponse = p.wantsAppAck = p.fireAndForget = p.nonWaking = true;
    p.storedSize = 1234;
    p.vennicIdentifiersOverride = std::vector<std::string>{"budget-1"};
    p.bypassVennic = true;
    p.mainAccountGuid = "MAIN";
    p.localDestinationDeviceUUID = "DEVICE";
    p.enqueuedDate = Date{810000000};
    p.queueOneIdentifier = "QUEUE-ONE";
    return p;
}

std::shared_ptr<SVXDOutgoingMessage> make(Properties p) {
    return std::make_shared<SVXDOutgoingMessage>(std::move(p));
}

TEST(StoredMessagesTest, CombineTest) {
    using Change = std::function<void(Properties&)>;
    struct Case {
        const char* name;
        Change receiver;
        Change argument;
        bool combines;
    };
    const Change none = [](Properties&) {};
    const std::vector<Case> cases = {
        {"matching pair", none, none, true},
        {"urgent priority", [](Properties& p) { p.priority = 300; }, [](Properties& p) { p.priority = 300; },
         false},
        {"priorities differ", none, [](Properties& p) { p.priority = 100; }, false},
        {"sync priority", [](Properties& p) { p.priority = 100; }, [](Properties& p) { p.priority = 100; },
         true},
        // Payload conditions asked of the receiver only.
        {"receiver has data", [](Properties& p) { p.data = Value::Data{1}; }, none, false},
        {"argument has data", none, [](Properties& p) { p.data = Value::Data{1}; }, true},
        {"receiver has protobuf", [](Properties& p) { p.protobuf = Value::Dict{}; }, none, false},
        {"argument has protobuf", none, [](Properties& p) { p.protobuf = Value::Dict{}; }, true},
        {"receiver expects peer response", [](Properties& p) { p.expectsPeerResponse = true; }, none, false},
        {"argument expects peer response", none, [](Properties& p) { p.expectsPeerResponse = true; }, true},
        {"receiver answers a peer", [](Properties& p) { p.peerResponseIdentifier = "P"; }, none, false},
        {"argument answers a peer", none, [](Properties& p) { p.peerResponseIdentifier = "P"; }, true},
        {"receiver has queue-one identifier", [](Properties& p) { p.queueOneIdentifier = "Q"; }, none, false},
        {"argument has queue-one identifier", none, [](Properties& p) { p.queueOneIdentifier = "Q"; }, true},
        // Protection and shape conditions asked of both.
        {"receiver has payload to encrypt", [](Properties& p) { p.dataToEncrypt = Value::Data{}; }, none,
         false},
        {"argument has payload to encrypt", none, [](Properties& p) { p.dataToEncrypt = Value::Data{}; },
         false},
        {"receiver encrypts", [](Properties& p) { p.encryptPayload = true; }, none, false},
        {"argument encrypts", none, [](Properties& p) { p.encryptPayload = true; }, false},
        {"receiver top-level", [](Properties& p) { p.useDictAsTopLevel = true; }, none, false},
        {"argument top-level", none, [](Properties& p) { p.useDictAsTopLevel = true; }, false},
        {"receiver has status context", [](Properties& p) { p.deliveryStatusContext = Value::Dict{}; }, none,
         false},
        {"argument has status context", none, [](Properties& p) { p.deliveryStatusContext = Value::Dict{}; },
         false},
        // Identity of the send.
        {"senders differ", none, [](Properties& p) { p.fromID = "mailto:other@example.com"; }, false},
        {"no sender on either", [](Properties& p) { p.fromID.reset(); },
         [](Properties& p) { p.fromID.reset(); }, false},
        {"destinations differ", none, [](Properties& p) { p.destinations->push_back("token:ff"); }, false},
        {"no destinations on either", [](Properties& p) { p.destinations.reset(); },
         [](Properties& p) { p.destinations.reset(); }, false},
        {"accounts differ", none, [](Properties& p) { p.accountGUID = "OTHER"; }, false},
        {"no account on either", [](Properties& p) { p.accountGUID.reset(); },
         [](Properties& p) { p.accountGUID.reset(); }, false},
        {"wants response differs", none, [](Properties& p) { p.wantsResponse = true; }, false},
        {"both want a response", [](Properties& p) { p.wantsResponse = true; },
         [](Properties& p) { p.wantsResponse = true; }, true},
        // The command.
        {"another command on both", [](Properties& p) { p.command = 228; },
         [](Properties& p) { p.command = 228; }, false},
        {"commands differ", none, [](Properties& p) { p.command = 228; }, false},
        {"no command on either", [](Properties& p) { p.command.reset(); },
         [](Properties& p) { p.command.reset(); }, false},
        // The four flags.
        {"delivery status differs", none, [](Properties& p) { p.wantsDeliveryStatus = true; }, false},
        {"app ack differs", none, [](Properties& p) { p.wantsAppAck = true; }, false},
        {"fire and forget differs", none, [](Properties& p) { p.fireAndForget = true; }, false},
        {"non-waking differs", none, [](Properties& p) { p.nonWaking = true; }, false},
        {"all four flags set on both",
         [](Properties& p) { p.wantsDeliveryStatus = p.wantsAppAck = p.fireAndForget = p.nonWaking = true; },
         [](Properties& p) { p.wantsDeliveryStatus = p.wantsAppAck = p.fireAndForget = p.nonWaking = true; },
         true},
        // What is not compared.
        {"other message and guid", none,
         [](Properties& p) {
             p.message = Value::Dict{{"other", Value(1)}};
             p.guid = "GUID-2";
             p.forcedLocal = true;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Properties receiver = combinable();
        Properties argument = combinable();
        c.receiver(receiver);
        c.argument(argument);
        EXPECT_EQ(make(receiver)->canCombineWithMessage(make(argument)), c.combines);
    }
    EXPECT_FALSE(make(combinable())->canCombineWithMessage(nullptr));
}

TEST(StoredMessagesTest, CombiningCollectsCompanionsInCallOrder) {
    const auto receiver = make(combinable());
    const auto first = make(combinable());
    const auto second = make(combinable());

    receiver->combineWithMessage(nullptr);
    receiver->combineWithMessage(receiver);  // would own itself
    EXPECT_FALSE(receiver->combinedMessages());

    receiver->combineWithMessage(first);
    receiver->combineWithMessage(second);
    receiver->combineWithMessage(first);
    const auto combined = receiver->combinedMessages();
    ASSERT_TRUE(combined);
    EXPECT_EQ(*combined, (std::vector<std::shared_ptr<SVXDOutgoingMessage>>{first, second, first}));
    // Combining is the caller's decision: it is not refused for a message that fails the test.
    auto urgent = combinable();
    urgent.priority = 300;
    receiver->combineWithMessage(make(urgent));
    EXPECT_EQ(receiver->combinedMessages()->size(), 4u);
}

TEST(StoredMessagesTest, SendParametersCarryTheStoredSend) {
    platform::ManualDispatcher dispatcher(Date{800000000});
    const auto message = make(everyPropertySet());
    const SVXSendParameters p = message->copySendParameters();
    const Properties stored = everyPropertySet();

    EXPECT_EQ(p.message, stored.message);
    EXPECT_EQ(p.data, stored.data);
    EXPECT_EQ(p.protobuf, stored.protobuf);
    EXPECT_EQ(p.accountUniqueID, "ACCOUNT");
    EXPECT_EQ(p.destinations, *stored.destinations);
    ASSERT_TRUE(p.timeout);
    EXPECT_DOUBLE_EQ(*p.timeout, 20000000);
    EXPECT_EQ(p.expirationDate, stored.expirationDate);
    EXPECT_TRUE(p.enforceRemoteTimeouts && p.encryptPayload && p.compressPayload);
    EXPECT_EQ(p.priority, 300);
    EXPECT_TRUE(p.localDelivery);  // from forcedLocal
    EXPECT_EQ(p.identifier, "IDENTIFIER");
    EXPECT_EQ(p.alternateCallbackID, "ALTERNATE");
    EXPECT_TRUE(p.expectsPeerResponse);
    EXPECT_EQ(p.peerResponseIdentifier, "PEER");
    EXPECT_EQ(p.fromID, "mailto:me@example.com");
    EXPECT_TRUE(p.useDictAsTopLevel && p.wantsResponse);
    EXPECT_EQ(p.dataToEncrypt, stored.dataToEncrypt);
    EXPECT_EQ(p.messageUUID, stored.messageUUID);
    EXPECT_EQ(p.command, 180);
    EXPECT_TRUE(p.wantsDeliveryStatus);
    EXPECT_EQ(p.deliveryStatusContext, Value(*stored.deliveryStatusContext));
    EXPECT_TRUE(p.wantsAppAck && p.nonWaking && p.fireAndForget && p.bypassVennic);
    EXPECT_EQ(p.vennicIdentifiersOverride, stored.vennicIdentifiersOverride);
    EXPECT_EQ(p.queueOneIdentifier, "QUEUE-ONE");
    EXPECT_EQ(p.mainAccountUUID, "MAIN");
    EXPECT_EQ(p.localDestinationDeviceUUID, "DEVICE");
    // The GUID goes with the send on its own, not in its parameters.
    const Value::Dict map = p.dictionaryRepresentation();
    for (const auto& [key, value] : map)
        EXPECT_NE(value, Value("GUID")) << key;

    // Through the parameters' map form and back, nothing is lost.
    const SVXSendParameters back = SVXSendParameters::initWithDictionary(map);
    EXPECT_EQ(back.dictionaryRepresentation(), map);

    // An expired message: a negative timeout. No expiration date: the timeout stays unset.
    auto expired = everyPropertySet();
    expired.expirationDate = Date{799999940};
    EXPECT_DOUBLE_EQ(*make(expired)->copySendParameters().timeout, -60);
    expired.expirationDate.reset();
    const SVXSendParameters noExpiry = make(expired)->copySendParameters();
    EXPECT_FALSE(noExpiry.timeout);
    EXPECT_FALSE(noExpiry.expirationDate);
}

// The row a set of column values becomes in a real file, read back the way the record store
// reads it.
Value::Dict throughTheDatabase(const platform::fornask::RecordClass& recordClass,
                               const Value::Dict& columns) {
    using namespace platform::fornask;
    platform::ScopedTestRoot root;
    auto connection = Connection::open(root.path() / "columns.db", Connection::OpenMode::ReadWriteCreate);
    EXPECT_EQ(connection->performSQL(recordClass.createTableSQL()), 0);
    std::string names;
    std::string placeholders;
    for (const auto& [name, value] : columns) {
        names += (names.empty() ? "" : ", ") + name;
        placeholders += placeholders.empty() ? "?" : ", ?";
    }
    Statement insert = connection->prepare("INSERT INTO " + recordClass.table() + " (" + names +
                                           ") VALUES (" + placeholders + ")");
    int index = 1;
    for (const auto& [name, value] : columns)
        insert.bindValue(index++, value);
    EXPECT_EQ(insert.perform(), kResultDone);
    Statement select = connection->prepare("SELECT " + names + " FROM " + recordClass.table());
    EXPECT_EQ(select.step(), kResultRow);
    Value::Dict read;
    int column = 0;
    for (const auto& [name, value] : columns)
        read.emplace(name, select.valueResult(column++));
    return read;
}

TEST(StoredMessagesTest, OutgoingColumnsRoundTrip) {
    const Value::Dict columns = make(everyPropertySet())->columnValues();
    // Every column of the table but the row's own bookkeeping, each of its column's kind.
    const auto& recordClass = SVXOutgoingMessageRecordClass();
    std::size_t mapped = 0;
    for (const auto& column : recordClass.columns()) {
        SCOPED_TRACE(column.name);
        const auto found = columns.find(column.name);
        if (column.name == "date" || column.name == "is_sent" || column.name == "pending_delete") {
            EXPECT_EQ(found, columns.end());
            continue;
        }
        ASSERT_NE(found, columns.end());
        ++mapped;
        using platform::fornask::ColumnType;
        const Value::Kind kind = column.type == ColumnType::Integer ? Value::Kind::Int
                                 : column.type == ColumnType::Text  ? Value::Kind::String
                                                                    : Value::Kind::Data;
        EXPECT_EQ(found->second.kind(), kind);
    }
    EXPECT_EQ(mapped, columns.size());

    const Value::Dict read = throughTheDatabase(recordClass, columns);
    EXPECT_EQ(SVXDOutgoingMessage::messageWithColumnValues(read)->properties(), everyPropertySet());
    // Encoded columns hold the platform's encodings.
    EXPECT_EQ(platform::ZqwDecodeDictionary(*read.at("message_data").asData()), everyPropertySet().message);
    EXPECT_EQ(read.at("expiration_date"), Value(820000000));

    // A record of the table holding those values gives the same object.
    platform::fornask::Record record(std::make_shared<platform::fornask::RecordClass>(recordClass));
    for (std::size_t index = 0; index < recordClass.columns().size(); ++index)
        if (const auto found = read.find(recordClass.columns()[index].name); found != read.end())
            record.setProperty(index, found->second);
    EXPECT_EQ(
        SVXDOutgoingMessage::messageWithColumnValues(stored_message_columns::columnValuesOfRecord(record))
            ->properties(),
        everyPropertySet());

    // An object with nothing set but its GUID (the table requires one) comes back so.
    Properties bare;
    bare.guid = "BARE";
    const Value::Dict empty = throughTheDatabase(recordClass, make(bare)->columnValues());
    EXPECT_EQ(SVXDOutgoingMessage::messageWithColumnValues(empty)->properties(), bare);
}

TEST(StoredMessagesTest, HostileColumnsAreAbsent) {
    Value::Dict columns = make(everyPropertySet())->columnValues();
    const Value::Data garbage{'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2, 3};
    columns["message_data"] = Value(garbage);                                 // undecodable
    columns["protobuf_data"] = Value(*platform::ZqwEncodeArray({Value(1)}));  // wrong kind
    columns["destinations"] =
        Value(*platform::ZqwEncodeArray({Value("mailto:a@b.c"), Value(3)}));    // not all strings
    columns["vennic_identifiers"] = Value(*platform::ZqwEncodeDictionary({}));  // a map
    columns["delivery_status_context"] = Value("text");                         // not a blob
    columns["data"] = Value(7);
    columns["guid"] = Value(Value::Data{1});
    columns["command"] = Value("227");
    columns["priority"] = Value(static_cast<long long>(1) << 40);
    columns["expiration_date"] = Value(-5);
    columns["encrypt_payload"] = Value("1");
    columns.erase("stored_size");
    const Properties p = SVXDOutgoingMessage::messageWithColumnValues(columns)->properties();
    EXPECT_FALSE(p.message);
    EXPECT_FALSE(p.protobuf);
    EXPECT_FALSE(p.destinations);
    EXPECT_FALSE(p.vennicIdentifiersOverride);
    EXPECT_FALSE(p.deliveryStatusContext);
    EXPECT_FALSE(p.data);
    EXPECT_FALSE(p.guid);
    EXPECT_FALSE(p.command);
    EXPECT_EQ(p.priority, 0);
    EXPECT_FALSE(p.expirationDate);
    EXPECT_FALSE(p.encryptPayload);
    EXPECT_FALSE(p.storedSize);
    // What was sound is kept.
    EXPECT_EQ(p.fromID, "mailto:me@example.com");
    EXPECT_EQ(p.enqueuedDate, Date{810000000});

    // A row read without its payload columns.
    Value::Dict withoutPayloads = make(everyPropertySet())->columnValues();
    for (const char* payload : {"message_data", "data", "protobuf_data", "data_to_encrypt"})
        withoutPayloads.erase(payload);
    const Properties light = SVXDOutgoingMessage::messageWithColumnValues(withoutPayloads)->properties();
    EXPECT_FALSE(light.message || light.data || light.protobuf || light.dataToEncrypt);
    EXPECT_EQ(light.guid, "GUID");
}

TEST(StoredMessagesTest, IncomingColumnsRoundTripAndHostileColumns) {
    const SVXDIncomingMessage original(Value::Dict{{"c", Value(100)}}, "mailto:peer@example.com",
                                       "com.orvale.tesmor", "IN-GUID", true);
    const Value::Dict read = throughTheDatabase(SVXIncomingMessageRecordClass(), original.columnValues());
    EXPECT_FALSE(read.contains("date"));
    const auto back = SVXDIncomingMessage::messageWithColumnValues(read);
    EXPECT_EQ(back->message(), original.message());
    EXPECT_EQ(back->fromID(), "mailto:peer@example.com");
    EXPECT_EQ(back->topic(), "com.orvale.tesmor");
    EXPECT_EQ(back->guid(), "IN-GUID");
    EXPECT_TRUE(back->isLocal());

    const auto hostile = SVXDIncomingMessage::messageWithColumnValues(Value::Dict{
        {"message_data", Value(*platform::ZqwEncodeArray({}))},
        {"from_id", Value(3)},
        {"topic", Value()},
        {"guid", Value("G")},
        {"is_local", Value(Value::Data{1})},
    });
    EXPECT_FALSE(hostile->message());
    EXPECT_FALSE(hostile->fromID());
    EXPECT_FALSE(hostile->topic());
    EXPECT_EQ(hostile->guid(), "G");
    EXPECT_FALSE(hostile->isLocal());
}

TEST(StoredMessagesTest, ReadersSeeWholeValuesWhileAWriterRuns) {
    const auto message = make(combinable());
    const std::vector<std::string> shortList{"mailto:a@example.com"};
    const std::vector<std::string> longList(64, "mailto:someone-with-a-long-address@example.com");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            message->setDestinations(i % 2 ? shortList : longList);
            message->combineWithMessage(make(combinable()));
        }
        done = true;
    });
    int torn = 0;
    while (!done) {
        const auto destinations = message->destinations();
        if (destinations != shortList && destinations != longList &&
            destinations != combinable().destinations)
            ++torn;
        (void)message->copySendParameters();
        (void)message->canCombineWithMessage(message);
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(message->combinedMessages()->size(), 2000u);
}

}  // namespace
}  // namespace svx
