/*
 * Synthesises a sine tone, with optional sweep and noise, and encodes it in memory as MPEG Layer
 * III or Layer II. Both encoders follow one path: check the tone, create the library handle, set
 * the options, fix them with the init-params call, feed the samples in chunks, then flush. The
 * flush is needed because the libraries hold samples back until a frame is complete. A rejected
 * setting or failed call throws, and the unique_ptr then closes the handle.
 */
#include "support/ToneEncoder.h"

#include <lame.h>
#include <twolame.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>

namespace kvo::test {
namespace {

struct LameDeleter {
    void operator()(lame_global_flags* gf) const { lame_close(gf); }
};
struct TwolameDeleter {
    void operator()(twolame_options* opts) const { twolame_close(&opts); }
};

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("tone encoder: ") + what);
}

void CheckTone(const ToneSpec& tone) {
    Check(tone.channels == 1 || tone.channels == 2, "channels must be 1 or 2");
    Check(tone.sampleRate >= 8000 && tone.sampleRate <= 48000, "sample rate must be 8 to 48 kHz");
    Check(tone.durationMs >= 0, "negative duration");
}

}  // namespace

std::vector<int16_t> ToneSamples(const ToneSpec& tone) {
    CheckTone(tone);
    // The product is formed in 64 bits: at 44,100 Hz an int would overflow from about 48.7 seconds
    // on. The division rounds down, so 26 ms gives 1,146 samples per channel, not 1,146.6.
    const size_t frames = static_cast<size_t>(static_cast<int64_t>(tone.durationMs) * tone.sampleRate / 1000);
    const double seconds = static_cast<double>(frames) / tone.sampleRate;
    // Hertz per second. It stays 0 for a steady tone, and for an empty one, where there is no
    // duration to divide by.
    const double sweep = tone.sweepToHz != 0.0 && seconds > 0 ? (tone.sweepToHz - tone.frequencyHz) / seconds : 0.0;
    std::vector<int16_t> out(frames * static_cast<size_t>(tone.channels));
    uint32_t lcg = 12345;
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / tone.sampleRate;
        // The phase is the integral of the frequency, hence the half: sweeping from 440 to 880 Hz
        // over one second, the frequency at t = 1 is 440 + 440 = 880. Without the half it would
        // end at 1,320 Hz.
        double v = tone.amplitude * std::sin(2 * std::numbers::pi * (tone.frequencyHz * t + sweep * t * t / 2));
        if (tone.noise != 0.0) {
            lcg = lcg * 1664525u + 1013904223u;
            // The top 24 bits divided by 2^23 run from 0 to just under 2, so the noise spans -1 to
            // just under 1. The low bits are dropped because they repeat quickly in this kind of
            // generator. The fixed seed gives the same samples on each call.
            v += tone.noise * (static_cast<double>(lcg >> 8) / (1 << 23) - 1.0);
        }
        // Amplitude plus noise may pass full scale, and converting an out-of-range double to
        // int16_t is undefined, so the clamp comes first. Both channels of a stereo tone get the
        // same sample.
        const auto s = static_cast<int16_t>(std::clamp(v, -1.0, 1.0) * 32767.0);
        for (int c = 0; c < tone.channels; ++c) out[i * static_cast<size_t>(tone.channels) + static_cast<size_t>(c)] = s;
    }
    return out;
}

Bytes EncodeMp3(const ToneSpec& tone, const Mp3Encoding& encoding) {
    return EncodeMp3Samples(ToneSamples(tone), tone, encoding);
}

Bytes EncodeMp3Samples(const std::vector<int16_t>& pcm, const ToneSpec& tone, const Mp3Encoding& encoding) {
    CheckTone(tone);
    std::unique_ptr<lame_global_flags, LameDeleter> gf(lame_init());
    Check(gf != nullptr, "lame_init failed");
    lame_set_num_channels(gf.get(), tone.channels);
    lame_set_in_samplerate(gf.get(), tone.sampleRate);
    // Set explicitly, since LAME may otherwise choose a lower output rate to suit a low bit rate
    // and resample.
    lame_set_out_samplerate(gf.get(), tone.sampleRate);
    lame_set_mode(gf.get(), tone.channels == 1 ? MONO : JOINT_STEREO);
    lame_set_bWriteVbrTag(gf.get(), encoding.infoFrame ? 1 : 0);
    // With no ID3 tag in front, the output starts with an MPEG frame, which is where the final
    // info frame is copied below.
    lame_set_write_id3tag_automatic(gf.get(), 0);
    lame_set_disable_reservoir(gf.get(), encoding.bitReservoir ? 0 : 1);
    if (encoding.vbr) {
        lame_set_VBR(gf.get(), vbr_mtrh);
        lame_set_VBR_q(gf.get(), encoding.vbrQuality);
        lame_set_VBR_min_bitrate_kbps(gf.get(), encoding.vbrMinKbps ? encoding.vbrMinKbps : encoding.bitrateKbps);
        if (encoding.vbrMaxKbps) lame_set_VBR_max_bitrate_kbps(gf.get(), encoding.vbrMaxKbps);
    } else {
        lame_set_VBR(gf.get(), vbr_off);
        lame_set_brate(gf.get(), encoding.bitrateKbps);
    }
    Check(lame_init_params(gf.get()) >= 0, "lame_init_params rejected the settings");

    Bytes out;
    const size_t frames = pcm.size() / static_cast<size_t>(tone.channels);
    constexpr size_t kChunk = 4096;
    // LAME's stated worst case of 1.25 bytes per sample plus 7,200: here 12,320 bytes, which is
    // enough for the flush too.
    std::vector<uint8_t> buffer(kChunk * 5 / 4 + 7200);
    for (size_t done = 0; done < frames;) {
        const size_t n = std::min(kChunk, frames - done);
        const int16_t* at = pcm.data() + done * static_cast<size_t>(tone.channels);
        int got;
        if (tone.channels == 2)
            got = lame_encode_buffer_interleaved(gf.get(), const_cast<short*>(at), static_cast<int>(n), buffer.data(),
                                                 static_cast<int>(buffer.size()));
        else
            got = lame_encode_buffer(gf.get(), at, at, static_cast<int>(n), buffer.data(), static_cast<int>(buffer.size()));
        Check(got >= 0, "lame_encode_buffer failed");
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
        done += n;
    }
    const int tail = lame_encode_flush(gf.get(), buffer.data(), static_cast<int>(buffer.size()));
    Check(tail >= 0, "lame_encode_flush failed");
    out.insert(out.end(), buffer.begin(), buffer.begin() + tail);

    if (encoding.infoFrame) {
        // The encoder wrote a blank first frame; the final one replaces it.
        // None (0) when the frame is too small to hold the tag.
        std::vector<uint8_t> tag(buffer.size());
        const size_t n = lame_get_lametag_frame(gf.get(), tag.data(), tag.size());
        // Given too small a buffer the call returns the size it needs, so n is checked before it
        // serves as a length. The second bound keeps the copy inside the output.
        Check(n <= tag.size() && n <= out.size(), "lame_get_lametag_frame failed");
        std::copy(tag.begin(), tag.begin() + static_cast<std::ptrdiff_t>(n), out.begin());
    }
    return out;
}

Bytes EncodeMp2(const ToneSpec& tone, int bitrateKbps) {
    const std::vector<int16_t> pcm = ToneSamples(tone);
    std::unique_ptr<twolame_options, TwolameDeleter> opts(twolame_init());
    Check(opts != nullptr, "twolame_init failed");
    twolame_set_num_channels(opts.get(), tone.channels);
    twolame_set_in_samplerate(opts.get(), tone.sampleRate);
    twolame_set_out_samplerate(opts.get(), tone.sampleRate);
    twolame_set_version(opts.get(), tone.sampleRate < 32000 ? TWOLAME_MPEG2 : TWOLAME_MPEG1);
    twolame_set_mode(opts.get(), tone.channels == 1 ? TWOLAME_MONO : TWOLAME_STEREO);
    twolame_set_bitrate(opts.get(), bitrateKbps);
    Check(twolame_init_params(opts.get()) == 0, "twolame_init_params rejected the settings");

    Bytes out;
    const size_t frames = pcm.size() / static_cast<size_t>(tone.channels);
    constexpr size_t kChunk = 4608;
    std::vector<uint8_t> buffer(16384 + kChunk * 4);
    for (size_t done = 0; done < frames;) {
        const size_t n = std::min(kChunk, frames - done);
        const int16_t* at = pcm.data() + done * static_cast<size_t>(tone.channels);
        int got;
        if (tone.channels == 2)
            got = twolame_encode_buffer_interleaved(opts.get(), at, static_cast<int>(n), buffer.data(),
                                                    static_cast<int>(buffer.size()));
        else
            got = twolame_encode_buffer(opts.get(), at, nullptr, static_cast<int>(n), buffer.data(),
                                        static_cast<int>(buffer.size()));
        Check(got >= 0, "twolame_encode_buffer failed");
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
        done += n;
    }
    const int tail = twolame_encode_flush(opts.get(), buffer.data(), static_cast<int>(buffer.size()));
    Check(tail >= 0, "twolame_encode_flush failed");
    out.insert(out.end(), buffer.begin(), buffer.begin() + tail);
    return out;
}

}  // namespace kvo::test
