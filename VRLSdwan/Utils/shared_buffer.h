#pragma once
// Reference-counted byte buffers that carry payloads, datagrams, frames and
// file contents between components. Every constructor copies its source;
// copies of a buffer share one storage, so handing one on costs a reference
// count. shared_const_buffer is a one-element Asio const buffer sequence.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/streambuf.hpp>

class shared_buffer;

class shared_const_buffer {
public:
    using value_type = boost::asio::const_buffer;
    using const_iterator = const boost::asio::const_buffer*;

    shared_const_buffer();
    explicit shared_const_buffer(const boost::asio::const_buffer& b);
    explicit shared_const_buffer(const boost::asio::mutable_buffer& b);
    explicit shared_const_buffer(const boost::asio::streambuf& sb);
    explicit shared_const_buffer(const std::vector<char>& v);
    explicit shared_const_buffer(const std::string& s);
    explicit shared_const_buffer(const std::vector<unsigned char>& v);
    shared_const_buffer(const void* bytes, size_t n);
    // Takes over a filled mutable buffer without copying: both share one
    // storage, so its creator must not write it any more.
    explicit shared_const_buffer(const shared_buffer& filled);
    // A view of n bytes inside storage that `keeper` holds alive; no copy.
    // Lets a parser hand out parts of one received block without copying them.
    shared_const_buffer(std::shared_ptr<const void> keeper, const void* bytes, size_t n);

    const_iterator begin() const noexcept { return &view_; }
    const_iterator end() const noexcept { return &view_ + 1; }

    const char* data() const noexcept { return static_cast<const char*>(view_.data()); }
    const uint8_t* bytes() const noexcept { return static_cast<const uint8_t*>(view_.data()); }
    size_t size() const noexcept { return view_.size(); }
    bool empty() const noexcept { return view_.size() == 0; }
    const boost::asio::const_buffer& buffer() const noexcept { return view_; }
    std::string toString() const { return std::string(data() ? data() : "", size()); }
    // What keeps the bytes alive, for views made with the keeper constructor.
    const std::shared_ptr<const void>& keeper() const noexcept { return data_; }

    bool operator==(const shared_const_buffer& o) const noexcept;
    bool operator!=(const shared_const_buffer& o) const noexcept { return !(*this == o); }

    // The process-wide empty buffer.
    static const shared_const_buffer EMPTY;

private:
    void assign(const void* bytes, size_t n);

    // Keeps the bytes alive; a vector owned here or a shared_buffer's storage.
    std::shared_ptr<const void> data_;
    boost::asio::const_buffer view_;
};

class shared_buffer {
public:
    using value_type = boost::asio::mutable_buffer;
    using const_iterator = const boost::asio::mutable_buffer*;

    explicit shared_buffer(size_t n = 0);
    shared_buffer(const unsigned char* bytes, size_t n);

    const_iterator begin() const noexcept { return &view_; }
    const_iterator end() const noexcept { return &view_ + 1; }

    unsigned char* data() const noexcept { return static_cast<unsigned char*>(view_.data()); }
    size_t size() const noexcept { return view_.size(); }
    bool empty() const noexcept { return view_.size() == 0; }
    const boost::asio::mutable_buffer& buffer() const noexcept { return view_; }
    // The storage, for a creator that fills the bytes before sharing.
    const std::shared_ptr<std::vector<unsigned char>>& storage() const noexcept { return data_; }

private:
    std::shared_ptr<std::vector<unsigned char>> data_;
    boost::asio::mutable_buffer view_;
};

// Address of shared_const_buffer::EMPTY.
const shared_const_buffer* VRL_get_empty_shared_buffer();

namespace std {
template <>
struct hash<shared_const_buffer> {
    // h = h * 33 + byte over unsigned 64-bit arithmetic; empty hashes to 0.
    size_t operator()(const shared_const_buffer& b) const noexcept {
        uint64_t h = 0;
        const uint8_t* p = b.bytes();
        for (size_t i = 0; i < b.size(); ++i) h = h * 33u + p[i];
        return static_cast<size_t>(h);
    }
};
}  // namespace std
