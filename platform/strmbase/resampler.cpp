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
    size_t used = out.size();
    bool ok = true;
    // libsoxr may take the input in several calls: room for all of it is
    // made (and so zeroed) once, not again for each call.
    for (;;) {
        const size_t room = static_cast<size_t>(static_cast<double>(frames - consumed) * ratio_) + 64;
        if (out.size() < used + room * channels_) out.resize(used + room * channels_);
        size_t done = 0, produced = 0;
        soxr_error_t error = soxr_process(handle_.get(), in ? in + consumed * channels_ : nullptr, in ? frames - consumed : 0,
                                          &done, out.data() + used, room, &produced);
        used += produced * channels_;
        consumed += done;
        if (error) ok = false;
        if (error || (in ? consumed >= frames || (done == 0 && produced == 0) : produced == 0)) break;
    }
    out.resize(used);
    return ok;
}

bool CResampler::Drain(std::vector<float>& out) { return Process(nullptr, 0, out); }

void CResampler::Clear() {
    if (handle_) soxr_clear(handle_.get());
}

}  // namespace kvo::strm
