// libmpg123 behind the system's vocabulary: one frame in, its 16-bit PCM out.
#pragma once

#include <memory>
#include <vector>
#include <win/types.h>

struct mpg123_handle_struct;

namespace kvo::graph {

class CMpegDecoder {
public:
    CMpegDecoder();
    ~CMpegDecoder();
    CMpegDecoder(const CMpegDecoder&) = delete;
    CMpegDecoder& operator=(const CMpegDecoder&) = delete;

    // False when the library cannot give a decoder (out of memory).
    bool Ok() const { return handle_ != nullptr; }
    // Decodes one whole frame and appends its interleaved samples to pcm, in
    // the frame's own rate and channel count. No gapless trimming here:
    // every frame gives its full count of samples, and the time line decides
    // what of them is music. False when the frame could not
    // be decoded; the decoder is then reset and the caller fills the gap.
    bool Decode(const uint8_t* frame, size_t length, std::vector<int16_t>& pcm, uint32_t& rate, uint16_t& channels) {
        size_t count = 0;
        return Decode(frame, length, nullptr, 0, count, pcm, rate, channels);
    }
    // The same into a buffer of its caller's: the first `capacity` samples go
    // to out, any further ones are appended to overflow; count becomes the
    // number of samples decoded.
    bool Decode(const uint8_t* frame, size_t length, int16_t* out, size_t capacity, size_t& count, std::vector<int16_t>& overflow,
                uint32_t& rate, uint16_t& channels);
    // Forgets the bit reservoir and every filter state: the next frame starts a new stream.
    void Reset();

private:
    struct Deleter {
        void operator()(mpg123_handle_struct* h) const;
    };
    std::unique_ptr<mpg123_handle_struct, Deleter> handle_;
};

}  // namespace kvo::graph
