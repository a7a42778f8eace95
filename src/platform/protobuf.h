// A protobuf message as the messaging layer carries it: its serialized bytes, its type number,
// whether it answers a request, and whether the bytes are gzipped. Its map form is what travels
// inside a message dictionary.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/value.h"

namespace svx::platform {

class SVXProtobuf {
  public:
    // Keys of the map form.
    static constexpr const char* kDataKey = "d";
    static constexpr const char* kTypeKey = "t";
    static constexpr const char* kIsResponseKey = "r";
    static constexpr const char* kIsCompressedKey = "z";

    SVXProtobuf() = default;
    SVXProtobuf(Value::Data data, std::int64_t type, bool isResponse = false, bool isCompressed = false)
        : m_data(std::move(data)), m_type(type), m_isResponse(isResponse), m_isCompressed(isCompressed) {}
    // From the map form; the map comes from outside: a key of the wrong kind is taken as absent.
    static SVXProtobuf initWithDictionary(const Value::Dict& dictionary);

    const Value::Data& data() const { return m_data; }
    void setData(Value::Data data) { m_data = std::move(data); }
    std::int64_t type() const { return m_type; }
    bool isResponse() const { return m_isResponse; }
    bool isCompressed() const { return m_isCompressed; }
    void setIsCompressed(bool compressed) { m_isCompressed = compressed; }

    Value::Dict dictionaryRepresentation() const;
    // The map form with bytes marked compressed gunzipped and no longer marked; bytes not marked
    // compressed, that are no gzip stream or that would expand past the gunzip limit are taken as
    // they are, with their mark.
    Value::Dict dictionaryRepresentationWithUncompressedData() const;

  private:
    Value::Data m_data;
    std::int64_t m_type = 0;
    bool m_isResponse = false;
    bool m_isCompressed = false;
};

}  // namespace svx::platform

namespace svx {
using platform::SVXProtobuf;
}  // namespace svx
