// Control messages arrive from the paired device over the local link: the bytes are read as every
// message type. Nothing may crash or read out of bounds, and whatever is accepted builds again into
// a message that reads back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "daemon/locallink/controller/utun_control_messages.h"

namespace {

// Aborts instead of using assert, so a broken property still stops the run when NDEBUG is defined.
void check(bool condition) {
    if (!condition)
        std::abort();
}

// Passed to the readers that take an interface name; the negotiation reader takes none.
const std::string kInterface = "utun0";

// Strictest of the round trips: the rebuilt message is compared with the input itself, not with a
// second read. Byte 0 is left out because the same input is tried as every message type.
void setup(std::span<const std::uint8_t> bytes) {
    const auto read = svx::readSetupChannelMessage(bytes, kInterface);
    if (!read)
        return;
    // The encrypted flag picks the builder, since only the encrypted form carries the SSRC, the
    // starting sequence number and the key material.
    const auto built = read->encrypted
                           ? svx::createSetupEncryptedChannelMessage(
                                 read->protocol, read->localPort, read->remotePort, read->senderGUID,
                                 read->answeredGUID, read->account, read->service, read->name, read->SSRC,
                                 read->startSequenceNumber, read->keyMaterial)
                           : svx::createSetupChannelMessage(read->protocol, read->localPort, read->remotePort,
                                                            read->senderGUID, read->answeredGUID,
                                                            read->account, read->service, read->name);
    // Accepted means every length added up: the bytes after the type are exactly what the builder
    // writes.
    check(built && std::equal(built->begin() + 1, built->end(), bytes.begin() + 1, bytes.end()));
}

// Same byte-for-byte comparison as in setup, but only for messages that name their sender.
void close(std::span<const std::uint8_t> bytes) {
    const auto read = svx::readCloseChannelMessage(bytes, kInterface);
    // The reader can accept a message without a sender GUID; such a message is not rebuilt.
    if (!read || !read->senderGUID)
        return;
    const auto built = svx::createCloseChannelMessage(read->senderGUID, read->receiverGUID, read->account,
                                                      read->service, read->name);
    // The four-iterator std::equal also compares lengths, so an accepted input with one extra
    // trailing byte fails here. Testing built first keeps an empty result from being dereferenced.
    check(built && std::equal(built->begin() + 1, built->end(), bytes.begin() + 1, bytes.end()));
}

// Compares the values of two reads, not the bytes, so an input may differ from the built form as
// long as both read the same.
void negotiation(std::span<const std::uint8_t> bytes) {
    const auto read = svx::readOTRNegotiationMessage(bytes);
    if (!read)
        return;
    // An absent token is written as an empty string.
    const auto built = svx::createOTRNegotiationMessage(read->token.value_or(""), read->negotiationCount,
                                                        read->negotiationData);
    check(built.has_value());
    const auto again = svx::readOTRNegotiationMessage(*built);
    // Tokens are compared as optionals, and an empty optional does not equal one holding "". A
    // message read without a token must therefore read back without one.
    check(again && again->token == read->token && again->negotiationCount == read->negotiationCount &&
          again->negotiationData == read->negotiationData);
}

void hello(std::span<const std::uint8_t> bytes) {
    const auto read = svx::readHelloMessage(bytes, kInterface);
    if (!read)
        return;
    const auto built = svx::writeHelloMessage(*read);
    check(built.has_value());
    const auto again = svx::readHelloMessage(*built, kInterface);
    // The fields are compared one by one, so a field added to the hello message is not covered
    // until it is added here too.
    check(again && again->controlChannelVersion == read->controlChannelVersion &&
          again->productName == read->productName && again->productVersion == read->productVersion &&
          again->productBuildVersion == read->productBuildVersion && again->model == read->model &&
          again->protocolVersion == read->protocolVersion &&
          again->minCompatibilityVersion == read->minCompatibilityVersion &&
          again->maxCompatibilityVersion == read->maxCompatibilityVersion &&
          again->instanceID == read->instanceID && again->deviceUniqueID == read->deviceUniqueID &&
          again->capabilityFlags == read->capabilityFlags &&
          again->serviceMinCompatibilityVersion == read->serviceMinCompatibilityVersion);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A view of the fuzzer's buffer, not a copy; it is valid only during this call.
    const std::span<const std::uint8_t> bytes(data, size);
    hello(bytes);
    setup(bytes);
    close(bytes);
    negotiation(bytes);
    (void)svx::readEncryptControlChannelMessage(bytes, kInterface);
    return 0;
}
