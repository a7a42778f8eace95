// The typed-field buffer of the transport framework: an area of fields, each a one-byte type and a
// value of up to 65,535 bytes. A field is laid out as
//
//     type (1) | value length (2, big-endian) | value
//
// and the area ends where its bytes end. A reader never looks past the area: a field whose header
// or value would run past its end ends the walk (and is reported as truncated), so that bytes from
// outside cannot make it read what is not there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/value.h"

namespace svx::platform {

class SVXByteBuffer {
  public:
    // A writer that appends its fields to `out`, which must outlive it.
    static SVXByteBuffer initForWrite(Value::Data& out);
    // A reader over `area`, which must outlive it.
    static SVXByteBuffer initForRead(std::span<const std::uint8_t> area);

    // Appends one field; false (and nothing written) for a value longer than 65,535 bytes or on a
    // reader.
    bool writeField(std::uint8_t type, std::span<const std::uint8_t> value);
    // The next field's type and value (pointing into the area); false at the end of the area.
    bool readField(std::uint8_t& type, std::span<const std::uint8_t>& value);
    // Whether the walk ended on a field that did not fit in the area.
    bool truncated() const { return m_truncated; }

  private:
    SVXByteBuffer() = default;

    Value::Data* m_out = nullptr;
    std::span<const std::uint8_t> m_area;
    std::size_t m_position = 0;
    bool m_truncated = false;
};

}  // namespace svx::platform
