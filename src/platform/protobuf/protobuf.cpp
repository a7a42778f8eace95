#include "platform/protobuf.h"

#include "platform/gzip.h"

namespace svx::platform {

SVXProtobuf SVXProtobuf::initWithDictionary(const Value::Dict& dictionary) {
    SVXProtobuf protobuf;
    auto at = [&](const char* key) -> const Value* {
        auto it = dictionary.find(key);
        return it == dictionary.end() ? nullptr : &it->second;
    };
    if (const Value* v = at(kDataKey); v && v->asData())
        protobuf.m_data = *v->asData();
    if (const Value* v = at(kTypeKey); v && v->asInt())
        protobuf.m_type = *v->asInt();
    if (const Value* v = at(kIsResponseKey); v && v->asBool())
        protobuf.m_isResponse = *v->asBool();
    if (const Value* v = at(kIsCompressedKey); v && v->asBool())
        protobuf.m_isCompressed = *v->asBool();
    return protobuf;
}

Value::Dict SVXProtobuf::dictionaryRepresentation() const {
    Value::Dict out{{kDataKey, Value(m_data)}, {kTypeKey, Value(static_cast<long long>(m_type))}};
    if (m_isResponse)
        out[kIsResponseKey] = Value(true);
    if (m_isCompressed)
        out[kIsCompressedKey] = Value(true);
    return out;
}

Value::Dict SVXProtobuf::dictionaryRepresentationWithUncompressedData() const {
    SVXProtobuf plain = *this;
    // Only bytes marked compressed are gunzipped: a client's plain bytes that happen to form a gzip
    // stream stay as they are. A compressed payload that does not expand (no whole stream, or too
    // large) keeps its mark, so no receiver takes gzip bytes for the plain ones.
    if (m_isCompressed)
        if (auto unzipped = VroCopyGunzippedData(m_data)) {
            plain.m_data = std::move(*unzipped);
            plain.m_isCompressed = false;
        }
    return plain.dictionaryRepresentation();
}

}  // namespace svx::platform
