// kvotone: writes a short stereo tone as an MP3 file (libmp3lame), the sample
// the demo streams when it is given no file of its own.
//
//   kvotone OUT.mp3 [--seconds S] [--rate HZ] [--kbps N] [--frequency HZ]
#include <lame.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <kvo/output.h>

namespace {

// Lets unique_ptr close the encoder on each return path of main.
struct LameDeleter {
    void operator()(lame_global_flags* gf) const { lame_close(gf); }
};

int Usage() {
    std::fprintf(stderr, "usage: kvotone OUT.mp3 [--seconds S] [--rate HZ] [--kbps N] [--frequency HZ]\n");
    return 2;
}

// The whole text must be a number within min and max: empty text, trailing characters as in "5s"
// and overflow are refused, and NaN fails both comparisons. out is overwritten even on refusal, so
// callers must give up on false.
bool Number(const char* text, double min, double max, double& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text, &end);
    return *text && !*end && !errno && out >= min && out <= max;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out;
    double seconds = 5, rate = 44100, kbps = 128, frequency = 440;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not see the value as an
        // option or a file name. A missing value is refused like a bad one.
        auto value = [&](double min, double max, double& v) { return i + 1 < argc && Number(argv[++i], min, max, v); };
        if (a == "--seconds") {
            if (!value(0.1, 3600, seconds)) return Usage();
        } else if (a == "--rate") {
            if (!value(8000, 48000, rate)) return Usage();
        } else if (a == "--kbps") {
            if (!value(8, 320, kbps)) return Usage();
        } else if (a == "--frequency") {
            if (!value(20, 20000, frequency)) return Usage();
        } else if (a.empty() || a[0] == '-' || !out.empty()) {
            return Usage();
        } else {
            out = a;
        }
    }
    if (out.empty()) return Usage();

    std::unique_ptr<lame_global_flags, LameDeleter> gf(lame_init());
    if (!gf) return 1;
    // Fractions are dropped: 44100.7 becomes 44100. Input and output rate are the same, so the
    // encoder does not resample.
    const int sampleRate = static_cast<int>(rate);
    lame_set_num_channels(gf.get(), 2);
    lame_set_in_samplerate(gf.get(), sampleRate);
    lame_set_out_samplerate(gf.get(), sampleRate);
    lame_set_mode(gf.get(), JOINT_STEREO);
    lame_set_VBR(gf.get(), vbr_off);
    lame_set_brate(gf.get(), static_cast<int>(kbps));
    // Makes the encoder reserve a first frame for the tag that is filled in after the flush. The
    // automatic ID3 tag is turned off so that this frame sits at the very start of the data, where
    // the copy below puts it.
    lame_set_bWriteVbrTag(gf.get(), 1);
    lame_set_write_id3tag_automatic(gf.get(), 0);
    // The settings take effect here, and a combination the encoder cannot handle shows up only
    // now. It came from the command line, hence exit code 2.
    if (lame_init_params(gf.get()) < 0) {
        std::fprintf(stderr, "kvotone: the encoder does not take %d Hz at %d kbit/s\n", sampleRate, static_cast<int>(kbps));
        return 2;
    }

    // The tone on the left, a fifth above on the right, faded in and out.
    const size_t frames = static_cast<size_t>(seconds * sampleRate);
    // A twentieth of a second, but no more than a quarter of the tone, so the two fades cannot
    // overlap. At 44100 Hz that is 2205 frames; for 0.1 s, 4410 / 4 = 1102.
    const size_t fade = std::min(frames / 4, static_cast<size_t>(sampleRate / 20));
    std::vector<short> pcm(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        double gain = 0.4;
        if (fade && i < fade) gain *= static_cast<double>(i) / fade;
        // The last frames fade by their distance to the end: with fade 2205, the final frame is
        // scaled by 1/2205. Without the fades the tone would start and stop with a click.
        if (fade && frames - i < fade) gain *= static_cast<double>(frames - i) / fade;
        pcm[2 * i] = static_cast<short>(32767 * gain * std::sin(2 * std::numbers::pi * frequency * t));
        pcm[2 * i + 1] = static_cast<short>(32767 * gain * std::sin(2 * std::numbers::pi * frequency * 1.5 * t));
    }
    std::vector<unsigned char> mp3;
    // LAME's documented worst case for 8192 samples per channel, 1.25 times the samples plus 7200:
    // 17440 bytes. The flush needs up to 7200 and fits too.
    std::vector<unsigned char> buffer(8192 * 5 / 4 + 7200);
    for (size_t done = 0; done < frames;) {
        const size_t n = std::min<size_t>(8192, frames - done);
        // Lengths count frames while pcm holds two samples a frame, hence done * 2. A result of 0
        // is normal: the encoder has kept the samples for a later frame.
        const int got = lame_encode_buffer_interleaved(gf.get(), pcm.data() + done * 2, static_cast<int>(n), buffer.data(),
                                                       static_cast<int>(buffer.size()));
        if (got < 0) return 1;
        mp3.insert(mp3.end(), buffer.begin(), buffer.begin() + got);
        done += n;
    }
    const int tail = lame_encode_flush(gf.get(), buffer.data(), static_cast<int>(buffer.size()));
    if (tail < 0) return 1;
    mp3.insert(mp3.end(), buffer.begin(), buffer.begin() + tail);
    // The encoder left its first frame blank for the Info tag it knows only now.
    const size_t tag = lame_get_lametag_frame(gf.get(), buffer.data(), buffer.size());
    // Overwrites the blank frame in place, so the length does not change; 0 means there is no tag.
    if (tag > 0 && tag <= mp3.size()) std::copy(buffer.begin(), buffer.begin() + static_cast<long>(tag), mp3.begin());

    // A regular file is replaced only once the tone is complete; a device,
    // FIFO or socket is written in place, a symbolic link followed.
    const kvo::OutputTarget target = kvo::ResolveOutputTarget(out);
    // Beside the target, so the rename stays within one file system. Empty when writing in place,
    // which also tells the error paths that there is nothing to remove.
    const std::string temp = target.replace ? target.path + ".partial" : std::string();
    const int fd = target.replace ? open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : kvo::OpenInPlace(target.path);
    std::FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!f) {
        std::fprintf(stderr, "kvotone: %s: cannot be written: %s\n", out.c_str(), std::strerror(errno));
        if (fd >= 0) close(fd);
        if (!temp.empty()) std::remove(temp.c_str());
        return 3;
    }
    if (target.replace) kvo::KeepModeOf(target.path, fd);
    const bool written = std::fwrite(mp3.data(), 1, mp3.size(), f) == mp3.size();
    // fclose comes first, so the file is closed even after a short write, and the buffered rest is
    // flushed before the rename. A failed step skips the rename and leaves the old file as it was.
    if (std::fclose(f) != 0 || !written || (target.replace && std::rename(temp.c_str(), target.path.c_str()) != 0)) {
        std::fprintf(stderr, "kvotone: %s: cannot be written: %s\n", out.c_str(), std::strerror(errno));
        if (!temp.empty()) std::remove(temp.c_str());
        return 3;
    }
    std::printf("%s: %.1f s tone, %d Hz stereo, %d kbit/s, %zu bytes\n", out.c_str(), seconds, sampleRate, static_cast<int>(kbps),
                mp3.size());
    return 0;
}
