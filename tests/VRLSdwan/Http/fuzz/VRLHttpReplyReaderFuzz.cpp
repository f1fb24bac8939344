// libFuzzer entry for the bounded HTTP reply reader: the input is the byte
// stream of a server, delivered in pieces whose sizes the input's first byte
// chooses. Every reply read stays within the limits. Built only with clang
// (-fsanitize=fuzzer,address,undefined).

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "VRLSdwan/Http/corbalith/VRLHttpReplyReader.h"

namespace {

class PieceSource : public VRLHttpByteSource {
public:
    PieceSource(const uint8_t* data, size_t size, size_t piece) : data_(data), size_(size), piece_(piece) {}
    long readSome(char* buf, size_t n) override {
        const size_t take = std::min({n, piece_, size_ - pos_});
        std::copy(data_ + pos_, data_ + pos_ + take, buf);
        pos_ += take;
        return static_cast<long>(take);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t piece_;
    size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = 1 + data[0] % 64;
    VRLHttpLimits limits;
    // Small bounds, so the fuzzer reaches them.
    limits.maxStatusLine = 64;
    limits.maxHeaderLine = 128;
    limits.maxHeaderCount = 8;
    limits.maxHeaderBytes = 512;
    limits.maxInterimReplies = 2;
    limits.maxBodyBytes = 4096;
    limits.maxInflatedBytes = 8192;
    PieceSource source(data + 1, size - 1, piece);
    VRLHttpReplyReader reader(source, limits);
    VRLHttpReply reply;
    if (reader.read((data[0] & 0x80) != 0, reply)) {
        if (reply.status < 200 || reply.status > 999 || reply.body.size() > limits.maxInflatedBytes ||
            reply.headers.size() > limits.maxHeaderCount) {
            __builtin_trap();
        }
    } else if (reader.why().empty()) {
        __builtin_trap();
    }
    return 0;
}
