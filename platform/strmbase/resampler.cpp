/*
 * Converts interleaved float audio from one sample rate to another through a soxr stream kept
 * between calls, appending the output to the caller's vector. Process feeds blocks in, Drain
 * flushes the remaining tail with a null input, and Clear readies the stream for a new signal.
 */
#include <strmbase/resampler.h>

#include <soxr.h>

namespace kvo::strm {

void CResampler::Deleter::operator()(soxr* s) const { soxr_delete(s); }

CResampler::CResampler(double inRate, double outRate, unsigned channels, int quality)
    : ratio_(outRate / inRate), channels_(channels) {
    static const unsigned long kRecipes[] = {SOXR_QQ, SOXR_MQ, SOXR_HQ, SOXR_VHQ};
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // A quality outside 0 to 3 falls back to index 2, SOXR_HQ.
    const soxr_quality_spec_t q = soxr_quality_spec(kRecipes[quality < 0 || quality > 3 ? 2 : quality], 0);
    // One thread: the filters already run the conversion on a thread of their own.
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    handle_.reset(soxr_create(inRate, outRate, channels, &error, &io, &q, &rt));
    if (error) handle_.reset();
}

CResampler::~CResampler() = default;

bool CResampler::Process(const float* in, size_t frames, std::vector<float>& out) {
    if (!handle_) return false;
    size_t consumed = 0;
    do {
        // For 1024 frames from 44100 to 48000 Hz this is 1114 + 64 = 1178; a drain gets 64 per
        // pass.
        const size_t room = static_cast<size_t>(static_cast<double>(frames - consumed) * ratio_) + 64;
        const size_t base = out.size();
        out.resize(base + room * channels_);
        size_t done = 0, produced = 0;
        soxr_error_t error = soxr_process(handle_.get(), in ? in + consumed * channels_ : nullptr, in ? frames - consumed : 0,
                                          &done, out.data() + base, room, &produced);
        out.resize(base + produced * channels_);
        if (error) return false;
        consumed += done;
        if (!in) {
            // Draining repeats until a pass yields nothing.
            if (produced == 0) return true;
        } else if (done == 0 && produced == 0) {
            // Without this exit, a pass that makes no progress would loop forever.
            return true;
        }
    } while (!in || consumed < frames);
    return true;
}

bool CResampler::Drain(std::vector<float>& out) { return Process(nullptr, 0, out); }

void CResampler::Clear() {
    if (handle_) soxr_clear(handle_.get());
}

}  // namespace kvo::strm
