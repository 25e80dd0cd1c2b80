// Exchanging the bytes of 16-bit samples, into another buffer and in place:
// lengths around the vector widths, so that the wide loops and the tail
// both meet every position, and the bytes just past the end stay untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>
#include <kvo/byteorder.h>

namespace {

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 37 + 11);
    return v;
}

std::vector<uint8_t> SwappedByHand(const std::vector<uint8_t>& v, size_t count) {
    std::vector<uint8_t> out = v;
    for (size_t i = 0; i + 1 < count; i += 2) std::swap(out[i], out[i + 1]);
    return out;
}

const size_t kCounts[] = {0, 1, 2, 14, 15, 16, 18, 62, 63, 64, 66, 78, 128, 130, 4094, 4096, 4098};

TEST(CopySwappingBytes, IntoAnotherBufferEachSampleSwappedAndNothingBeyond) {
    for (size_t count : kCounts) {
        SCOPED_TRACE(count);
        // The source starts off a vector boundary, as a held sample's rest does.
        const std::vector<uint8_t> source = Pattern(count + 3);
        std::vector<uint8_t> dst(count + 8, 0xEE);
        kvo::CopySwappingBytes(dst.data() + 1, source.data() + 3, count);
        std::vector<uint8_t> expected(count + 8, 0xEE);
        const std::vector<uint8_t> swapped = SwappedByHand(std::vector<uint8_t>(source.begin() + 3, source.end()), count);
        // An odd last byte is no sample: it is not copied.
        for (size_t i = 0; i < (count & ~size_t{1}); ++i) expected[1 + i] = swapped[i];
        EXPECT_EQ(dst, expected);
    }
}

TEST(CopySwappingBytes, InPlaceSwapsEachSampleOnce) {
    for (size_t count : kCounts) {
        SCOPED_TRACE(count);
        std::vector<uint8_t> v = Pattern(count + 4);
        const std::vector<uint8_t> expected = SwappedByHand(v, count);
        kvo::CopySwappingBytes(v.data(), v.data(), count);
        EXPECT_EQ(v, expected);
    }
}

}  // namespace
