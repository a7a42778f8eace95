/*
 * Packs and unpacks gzip streams held in memory. Compression runs in a single zlib call into a
 * buffer sized beforehand, whereas decompression goes chunk by chunk because the output size is
 * unknown and must stay within the caller's limit. Both give a result only when zlib reports the
 * end of the stream.
 */
#include "platform/gzip.h"

#include <zlib.h>

#include <climits>

namespace svx::platform {

namespace {
// windowBits 15 + 16 asks zlib for the gzip wrapper instead of the zlib one.
constexpr int kGzipWindowBits = 15 + 16;
}  // namespace

std::optional<Value::Data> VroCopyGzippedData(const Value::Data& data) {
    // zlib counts input in a uInt, so a larger size would be cut short by the cast below.
    if (data.size() > UINT_MAX)
        return std::nullopt;
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        return std::nullopt;
    // deflateBound gives the worst-case size for this stream's settings, so one deflate call with
    // Z_FINISH can complete.
    Value::Data out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32);
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    const auto written = stream.total_out;
    deflateEnd(&stream);
    if (rc != Z_STREAM_END)
        return std::nullopt;
    out.resize(written);
    return out;
}

std::optional<Value::Data> VroCopyGunzippedData(const Value::Data& data, std::size_t maxLength) {
    if (data.size() > UINT_MAX)
        return std::nullopt;
    z_stream stream{};
    if (inflateInit2(&stream, kGzipWindowBits) != Z_OK)
        return std::nullopt;
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    Value::Data out;
    unsigned char chunk[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = chunk;
        stream.avail_out = sizeof chunk;
        rc = inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END)
            break;
        const std::size_t produced = sizeof chunk - stream.avail_out;
        // `out` never grows past `maxLength`, so the subtraction cannot wrap. With a limit of
        // 20000, a first full chunk of 16384 leaves room for 3616 more bytes.
        if (produced > maxLength - out.size()) {
            rc = Z_BUF_ERROR;  // more than the caller takes: refused before it is held
            break;
        }
        out.insert(out.end(), chunk, chunk + produced);
        // A full chunk may mean that output is still pending, so only spare room together with
        // spent input ends the loop here.
        if (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0)
            break;  // truncated
    }
    // Input left after the end of the stream, even one byte, makes the whole buffer invalid.
    const bool whole = rc == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!whole)
        return std::nullopt;
    return out;
}

}  // namespace svx::platform
