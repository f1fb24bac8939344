#pragma once
// One heap block for the bytes of one received datagram: the reference count
// and the bytes share a single allocation, so turning a datagram into shared
// storage costs one allocation however it is later cut into views.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace VRLDatagramBlock {

// A block of n writable bytes; `bytes` receives their address. The returned
// pointer keeps them alive (an aliasing pointer to the bytes themselves).
std::shared_ptr<const void> allocate(size_t n, uint8_t*& bytes);

}  // namespace VRLDatagramBlock
