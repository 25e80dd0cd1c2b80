/*
 * Wraps a libmpg123 feed handle that turns MPEG audio frames into interleaved 16-bit PCM. Decode
 * feeds one frame, then pulls until the library asks for more input. The handle carries decoding
 * state from frame to frame, so frames must come in stream order. A feed or decode error replaces
 * the handle, and the next frame starts afresh.
 */
#include "mpegdecoder.h"

#include <mpg123.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kvo::graph {
namespace {

void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
}

mpg123_handle* NewHandle() {
    InitLibrary();
    int err = MPG123_OK;
    mpg123_handle* h = mpg123_new(nullptr, &err);
    if (!h) return nullptr;
    // Whole frames are fed one at a time: no read-ahead, no resync within a
    // frame, no gapless trimming; the splitter keeps an encoder's tag frame out.
    const long flags = MPG123_QUIET | MPG123_NO_READAHEAD | MPG123_IGNORE_INFOFRAME | MPG123_NO_RESYNC;
    bool ok = mpg123_param(h, MPG123_FLAGS, flags, 0) == MPG123_OK;
    // Clearing the format table first leaves just 16-bit mono and stereo at the library's own
    // rates.
    ok = ok && mpg123_format_none(h) == MPG123_OK;
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; ok && i < count; ++i)
        ok = mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16) == MPG123_OK;
    ok = ok && mpg123_open_feed(h) == MPG123_OK;
    if (!ok) {
        mpg123_delete(h);
        return nullptr;
    }
    return h;
}

}  // namespace

void CMpegDecoder::Deleter::operator()(mpg123_handle_struct* h) const {
    mpg123_close(h);
    mpg123_delete(h);
}

CMpegDecoder::CMpegDecoder() : handle_(NewHandle()) {}
CMpegDecoder::~CMpegDecoder() = default;

// The new handle is made before the old one is freed; if that fails, handle_ is null and the next
// Decode tries again.
void CMpegDecoder::Reset() { handle_.reset(NewHandle()); }

bool CMpegDecoder::Decode(const uint8_t* frame, size_t length, int16_t* out, size_t capacity, size_t& count,
                          std::vector<int16_t>& overflow, uint32_t& rate, uint16_t& channels) {
    count = 0;
    if (!handle_) {
        Reset();
        if (!handle_) return false;
    }
    mpg123_handle* h = handle_.get();
    if (mpg123_feed(h, frame, length) != MPG123_OK) {
        Reset();
        return false;
    }
    bool decoded = false;
    for (;;) {
        off_t num = 0;
        unsigned char* audio = nullptr;
        size_t bytes = 0;
        const int r = mpg123_decode_frame(h, &num, &audio, &bytes);
        // This only announces the format; the samples come with the next call.
        if (r == MPG123_NEW_FORMAT) continue;
        // The fed bytes are used up; if no frame came out, decoded is still false and the caller
        // gets false.
        if (r == MPG123_NEED_MORE) break;
        if (r != MPG123_OK) {
            // Reset frees the handle h points to, so h must not be used afterwards.
            Reset();
            return false;
        }
        long frameRate = 0;
        int frameChannels = 0, encoding = 0;
        if (mpg123_getformat(h, &frameRate, &frameChannels, &encoding) != MPG123_OK || frameChannels < 1) {
            Reset();
            return false;
        }
        // One frame per feed; should a second come out, only one rate and channel count can be reported.
        if (decoded && (static_cast<uint32_t>(frameRate) != rate || frameChannels != channels)) break;
        rate = static_cast<uint32_t>(frameRate);
        channels = static_cast<uint16_t>(frameChannels);
        const auto* samples = reinterpret_cast<const int16_t*>(audio);
        const size_t n = bytes / sizeof(int16_t);
        // With capacity 2000 and a first frame of 2304 samples, 2000 go to out, 304 to overflow,
        // and count becomes 2304. A capacity of 0 sends everything to overflow and leaves out
        // untouched, so it may be null.
        const size_t direct = count < capacity ? std::min(n, capacity - count) : 0;
        if (direct > 0) std::memcpy(out + count, samples, direct * sizeof(int16_t));
        overflow.insert(overflow.end(), samples + direct, samples + n);
        count += n;
        decoded = true;
    }
    return decoded;
}

}  // namespace kvo::graph
