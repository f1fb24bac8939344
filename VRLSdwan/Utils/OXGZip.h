#pragma once
// zlib wrappers: raw deflate into a caller's buffer, and raw or
// header-detecting inflate into a new array. Failures come back as 0 or a
// null array, with a plain line on standard output; nothing goes to the log.
//
// Inflated output is capped (peers send the compressed payloads), and a
// deflate that does not fit the caller's buffer is a failure: a cut stream is
// never reported as compressed data.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>

class OXGZip {
public:
    // Largest output either inflater produces; more is a failure.
    static constexpr size_t kMaxInflatedBytes = 256 * 1024;

    using Inflated = std::pair<std::unique_ptr<unsigned char[]>, size_t>;

    // Raw deflate (no header or trailer) of the whole input into `output` in
    // one finishing pass. `level` < 0 selects zlib's default, 0..1 is scaled by
    // 9 and rounded. Returns the bytes written, or 0 when the input is empty,
    // the output has no memory, the compressor cannot be set up or the
    // compressed form does not fit (size the output with deflateBoundOf).
    static uint64_t gzippedDataWithCompressionLevel(float level, boost::asio::const_buffer input,
                                                    boost::asio::mutable_buffer output);
    // An output size that always holds the raw deflate of `inputLength` bytes.
    static size_t deflateBoundOf(size_t inputLength);

    // Raw inflate (window bits -15). Null and 0 on empty input, a damaged or
    // cut stream, or output larger than `maxOutput`.
    static Inflated gunzippedData(boost::asio::const_buffer input, size_t maxOutput = kMaxInflatedBytes);
    // The same for input with a zlib or gzip header, detected automatically.
    static Inflated gunzippedData2(boost::asio::const_buffer input, size_t maxOutput = kMaxInflatedBytes);

    // zlib level for a level argument (-1 for the library default).
    static int zlibLevel(float level);
};
