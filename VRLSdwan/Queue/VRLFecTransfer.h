#pragma once
// The transfer both video and data frames travel in: a big-endian 16-bit
// context length C, C bytes of frame context, then the frame.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "VRLSdwan/Fec/VRLNackPacket.h"

#include "VRLSdwan/Utils/shared_buffer.h"

namespace vrlq {

shared_const_buffer buildTransfer(const shared_const_buffer& context, const shared_const_buffer& frame);

// Marks blocks in which the receiver holds at least two symbols more than the
// block needs as complete (all ones), so nothing of them is re-sent; returns
// the blocks it marked. Only bitmaps the request carries are looked at.
std::vector<size_t> markCompleteBlocks(VRLNackPacket& nack, uint32_t kt, uint32_t blocks);

// Number of bits set.
int bitCount(uint64_t v);

}  // namespace vrlq
