/*
 * Builds the shared storage behind the read-only and writable buffers. A buffer pairs an owning
 * pointer with a view of the bytes, and copying it copies just these two. The copying constructors
 * go through assign, while two others adopt storage that already exists. An empty buffer keeps a
 * default view, so its data pointer is null.
 */
#include "shared_buffer.h"

#include <cstring>

const shared_const_buffer shared_const_buffer::EMPTY;

const shared_const_buffer* VRL_get_empty_shared_buffer() { return &shared_const_buffer::EMPTY; }

shared_const_buffer::shared_const_buffer() : data_(std::make_shared<std::vector<char>>()) {}

shared_const_buffer::shared_const_buffer(const boost::asio::const_buffer& b) { assign(b.data(), b.size()); }

shared_const_buffer::shared_const_buffer(const boost::asio::mutable_buffer& b) { assign(b.data(), b.size()); }

shared_const_buffer::shared_const_buffer(const boost::asio::streambuf& sb) {
    // Reading the stream buffer this way consumes nothing; its contents stay available to the
    // caller.
    const auto d = sb.data();
    assign(d.data(), d.size());
}

shared_const_buffer::shared_const_buffer(const std::vector<char>& v) { assign(v.data(), v.size()); }

shared_const_buffer::shared_const_buffer(const std::string& s) { assign(s.data(), s.size()); }

shared_const_buffer::shared_const_buffer(const std::vector<unsigned char>& v) { assign(v.data(), v.size()); }

shared_const_buffer::shared_const_buffer(const void* bytes, size_t n) { assign(bytes, n); }

shared_const_buffer::shared_const_buffer(const shared_buffer& filled) : data_(filled.storage()) {
    if (filled.size() > 0) view_ = boost::asio::const_buffer(filled.data(), filled.size());
}

shared_const_buffer::shared_const_buffer(std::shared_ptr<const void> keeper, const void* bytes, size_t n)
    : data_(std::move(keeper)) {
    // The caller must make sure that the bytes live as long as keeper; nothing here can check
    // that.
    if (n > 0) view_ = boost::asio::const_buffer(bytes, n);
}

void shared_const_buffer::assign(const void* bytes, size_t n) {
    auto storage = std::make_shared<std::vector<char>>(n);
    // Skipping zero lengths also keeps a null source pointer away from memcpy.
    if (n > 0) {
        std::memcpy(storage->data(), bytes, n);
        view_ = boost::asio::const_buffer(storage->data(), n);
    }
    // Moving the pointer leaves the vector's bytes in place, so the view set above stays valid.
    data_ = std::move(storage);
}

bool shared_const_buffer::operator==(const shared_const_buffer& o) const noexcept {
    // Two empty buffers are equal whatever their owners, and memcmp is not called with their null
    // pointers.
    return size() == o.size() && (size() == 0 || std::memcmp(data(), o.data(), size()) == 0);
}

// The vector starts zero-filled, so bytes the creator leaves unwritten read as 0.
shared_buffer::shared_buffer(size_t n) : data_(std::make_shared<std::vector<unsigned char>>(n)) {
    if (n > 0) view_ = boost::asio::mutable_buffer(data_->data(), n);
}

shared_buffer::shared_buffer(const unsigned char* bytes, size_t n)
    : data_(std::make_shared<std::vector<unsigned char>>(bytes, bytes + n)) {
    if (n > 0) view_ = boost::asio::mutable_buffer(data_->data(), n);
}
