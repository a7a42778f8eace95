#include "platform/byte_buffer.h"

namespace svx::platform {

namespace {
constexpr std::size_t kFieldHeaderSize = 3;
}  // namespace

SVXByteBuffer SVXByteBuffer::initForWrite(Value::Data& out) {
    SVXByteBuffer buffer;
    buffer.m_out = &out;
    return buffer;
}

SVXByteBuffer SVXByteBuffer::initForRead(std::span<const std::uint8_t> area) {
    SVXByteBuffer buffer;
    buffer.m_area = area;
    return buffer;
}

bool SVXByteBuffer::writeField(std::uint8_t type, std::span<const std::uint8_t> value) {
    if (!m_out || value.size() > 0xFFFF)
        return false;
    m_out->push_back(type);
    m_out->push_back(static_cast<std::uint8_t>(value.size() >> 8));
    m_out->push_back(static_cast<std::uint8_t>(value.size()));
    m_out->insert(m_out->end(), value.begin(), value.end());
    return true;
}

bool SVXByteBuffer::readField(std::uint8_t& type, std::span<const std::uint8_t>& value) {
    const std::size_t left = m_area.size() - m_position;
    if (left == 0)
        return false;
    if (left < kFieldHeaderSize) {
        m_truncated = true;
        m_position = m_area.size();
        return false;
    }
    const std::uint8_t* field = m_area.data() + m_position;
    const std::size_t length = std::size_t{field[1]} << 8 | field[2];
    if (length > left - kFieldHeaderSize) {
        m_truncated = true;
        m_position = m_area.size();
        return false;
    }
    type = field[0];
    value = m_area.subspan(m_position + kFieldHeaderSize, length);
    m_position += kFieldHeaderSize + length;
    return true;
}

}  // namespace svx::platform
