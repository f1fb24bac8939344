/*
 * Checks how a software image lays its planes over one block of bytes, and that the static
 * reference counters of OXVideoImageBuffer return to where they were once the image is gone. The
 * counters outlive single images, so the first test reads them beforehand and compares
 * differences. The second test covers byte blocks that are empty or too small for the stated size.
 */
#include <gtest/gtest.h>

#include "OXKit/base/FFMpegVideoImageBuffer.h"

namespace {

TEST(FFMpegVideoImageBuffer, PlanesOverTheBytesAndCountersNetZero) {
    const int64_t total = OXVideoImageBuffer::ref_count_[OXVideoImageBuffer::kRefTotal].load();
    const int64_t sw = OXVideoImageBuffer::ref_count_[OXVideoImageBuffer::kRefSw].load();
    {
        // At 6x4, YUV420P needs 24 bytes of luma and two 3x2 chroma planes of 6 bytes each: 36 in
        // all, with planes starting at 0, 24 and 30.
        std::vector<uint8_t> bytes(6 * 4 * 3 / 2, 7);
        FFMpegVideoImageBuffer img(shared_const_buffer(bytes.data(), bytes.size()), OX_PIX_FMT_YUV420P, {6, 4}, 1);
        EXPECT_EQ(OXVideoImageBuffer::ref_count_[OXVideoImageBuffer::kRefSw].load(), sw + 1);
        EXPECT_EQ(img.getRawBufferSize(), 36u);
        EXPECT_EQ(img.data(0), img.getRawBuffer());
        EXPECT_EQ(img.data(1), img.getRawBuffer() + 24);
        EXPECT_EQ(img.data(2), img.getRawBuffer() + 30);
        EXPECT_EQ(img.stride(0), 6);
        EXPECT_EQ(img.stride(1), 3);
        EXPECT_EQ(img.stride(4), 0);
        EXPECT_EQ(img.data(4), nullptr);
        EXPECT_FALSE(img.isHardwareOwnedBuffer());
        EXPECT_FALSE(img.isDMA());
        img.setTs(42);
        EXPECT_EQ(img.getTs(), 42u);
    }
    EXPECT_EQ(OXVideoImageBuffer::ref_count_[OXVideoImageBuffer::kRefTotal].load(), total);
    EXPECT_EQ(OXVideoImageBuffer::ref_count_[OXVideoImageBuffer::kRefSw].load(), sw);
}

TEST(FFMpegVideoImageBuffer, EmptyOrShortBytesLayNoPlanes) {
    FFMpegVideoImageBuffer empty(shared_const_buffer::EMPTY(), OX_PIX_FMT_YUV420P, {640, 360}, 1);
    EXPECT_EQ(empty.getRawBuffer(), nullptr);
    EXPECT_EQ(empty.data(0), nullptr);
    // Planes reaching past the bytes would let a reader run off the buffer.
    std::vector<uint8_t> shortBytes(100);
    // 640x360 needs 640 * 360 * 3 / 2 = 345600 bytes, so 100 cannot hold even the first plane.
    FFMpegVideoImageBuffer shortImg(shared_const_buffer(shortBytes.data(), shortBytes.size()), OX_PIX_FMT_YUV420P,
                                    {640, 360}, 1);
    EXPECT_EQ(shortImg.data(0), nullptr);
    EXPECT_EQ(shortImg.stride(0), 0);
}

}  // namespace
