/*
 * Compresses to raw deflate and inflates raw, zlib or gzip data, all in memory. Both gunzip entry
 * points go through inflateWith() and differ only in the window bits they pass; it grows its own
 * array up to a cap, while compression writes straight into the caller's buffer in a single call.
 * Each call sets up and ends its own z_stream, so no state passes from one to the next. Output
 * counts only when zlib reports the end of the stream.
 */
#include "VRLSdwan/Utils/OXGZip.h"

#include <zlib.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// A negative value tells zlib to write and expect no header, trailer or checksum.
constexpr int kRawWindowBits = -15;
// 15-bit window plus 32: accept a zlib or a gzip header.
constexpr int kAutoHeaderWindowBits = 15 + 32;
constexpr int kMemLevel = 8;
constexpr int kMaxZlibLevel = 9;
// The inflaters start at this multiple of the input size.
constexpr size_t kInitialInflateFactor = 4;

OXGZip::Inflated failed() { return OXGZip::Inflated(nullptr, 0); }

OXGZip::Inflated inflateWith(int windowBits, boost::asio::const_buffer input, size_t maxOutput) {
    // zlib's avail_in is an unsigned int, so a longer input would be cut by the cast below.
    if (input.size() == 0 || input.size() > UINT_MAX) return failed();
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    if (inflateInit2(&zs, windowBits) != Z_OK) {
        std::printf("OXGZip: unzip init failed \n");
        std::fflush(stdout);
        return failed();
    }
    // One byte beyond the cap tells "exactly at the cap" from "over it".
    const size_t hardCap = maxOutput + 1;
    // Compared by division so the multiplication cannot overflow. With the default cap hardCap is
    // 262145: 1000 input bytes start with a 4000-byte array, and anything above 65536 bytes starts
    // at hardCap.
    size_t capacity = input.size() > hardCap / kInitialInflateFactor ? hardCap : input.size() * kInitialInflateFactor;
    std::unique_ptr<unsigned char[]> out(new unsigned char[capacity]);
    size_t total = 0;
    zs.next_in = static_cast<Bytef*>(const_cast<void*>(input.data()));
    zs.avail_in = static_cast<uInt>(input.size());
    int rc = Z_OK;
    // Z_OK means progress was made and the stream goes on. When a cut stream has no input left,
    // inflate returns Z_BUF_ERROR, which ends the loop instead of spinning.
    while (rc == Z_OK) {
        if (total == capacity) {
            if (capacity >= hardCap) break;
            // Doubles, with the last step cut to hardCap: 128000 grows to 256000, then to 262145.
            const size_t grown = capacity > hardCap / 2 ? hardCap : capacity * 2;
            std::unique_ptr<unsigned char[]> bigger(new unsigned char[grown]);
            std::memcpy(bigger.get(), out.get(), total);
            out = std::move(bigger);
            capacity = grown;
        }
        // Set again on each pass, since growing the array moves it.
        zs.next_out = out.get() + total;
        zs.avail_out = static_cast<uInt>(capacity - total);
        rc = inflate(&zs, Z_SYNC_FLUSH);
        total = capacity - zs.avail_out;
    }
    const char* msg = zs.msg;
    const int endRc = inflateEnd(&zs);
    if (endRc != Z_OK) {
        std::printf("OXGZip: unzip end failed \n");
        std::fflush(stdout);
        return failed();
    }
    // Checked apart from the status: a stream of exactly maxOutput + 1 bytes can end with
    // Z_STREAM_END and is still refused.
    if (total > maxOutput) {
        std::printf("OXGZip: unzip output over %zu bytes\n", maxOutput);
        std::fflush(stdout);
        return failed();
    }
    if (rc != Z_STREAM_END) {
        std::printf("OXGZip: unzip end by status:%d ,msg:%s\n", rc, msg ? msg : "");
        std::fflush(stdout);
        return failed();
    }
    return OXGZip::Inflated(std::move(out), total);
}

}  // namespace

int OXGZip::zlibLevel(float level) {
    // Written as a negated comparison so that NaN also selects the default.
    if (!(level >= 0.0f)) return Z_DEFAULT_COMPRESSION;
    // 0.5 gives 4.5, which rounds to 5. A level above 1 may exceed 9 (1.2 gives 11), which the
    // compressor refuses.
    return static_cast<int>(std::lround(static_cast<double>(level) * kMaxZlibLevel));
}

size_t OXGZip::deflateBoundOf(size_t inputLength) {
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    // The bound depends on the stream's settings, so this throwaway stream uses the compressor's
    // window, memory level and strategy.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
        return compressBound(static_cast<uLong>(inputLength));
    }
    const size_t bound = deflateBound(&zs, static_cast<uLong>(inputLength));
    deflateEnd(&zs);
    return bound;
}

uint64_t OXGZip::gzippedDataWithCompressionLevel(float level, boost::asio::const_buffer input,
                                                 boost::asio::mutable_buffer output) {
    if (input.size() == 0 || output.data() == nullptr || output.size() == 0) return 0;
    if (input.size() > UINT_MAX || output.size() > UINT_MAX) return 0;
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    const int zlevel = zlibLevel(level);
    if (zlevel > kMaxZlibLevel ||
        deflateInit2(&zs, zlevel, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
        std::printf("OXGZip: def init2 failed");
        std::fflush(stdout);
        return 0;
    }
    zs.next_in = static_cast<Bytef*>(const_cast<void*>(input.data()));
    zs.avail_in = static_cast<uInt>(input.size());
    zs.next_out = static_cast<Bytef*>(output.data());
    zs.avail_out = static_cast<uInt>(output.size());
    // With Z_FINISH, Z_STREAM_END comes back only when all input and the final block fitted. Z_OK
    // means the output ran out, and the partial bytes are reported as 0.
    const int rc = deflate(&zs, Z_FINISH);
    const uint64_t written = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        std::printf("OXGZip: deflate did not finish (status:%d), output of %zu bytes too small\n", rc,
                    output.size());
        std::fflush(stdout);
        return 0;
    }
    return written;
}

OXGZip::Inflated OXGZip::gunzippedData(boost::asio::const_buffer input, size_t maxOutput) {
    return inflateWith(kRawWindowBits, input, maxOutput);
}

OXGZip::Inflated OXGZip::gunzippedData2(boost::asio::const_buffer input, size_t maxOutput) {
    return inflateWith(kAutoHeaderWindowBits, input, maxOutput);
}
