// Real clients against "kvohost serve": ffprobe and ffmpeg read the streams,
// curl asks for ranges and time seeks, and headless Chromium loads the page
// and plays the MP3 far enough to know its duration. The programs come from
// the test set-up (scripts/deps); a test skips only when one is absent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "FileCatalog.h"
#include "support/Host.h"

namespace kvo::e2e {
namespace {

using test::ReadFileBytes;

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body,
// ahead of any step that needs the program. It expands to two statements and leaves the variable
// declared in the test's scope, so it cannot be the body of an unbraced if.
#define REQUIRE_PROGRAM(var, name)                                                           \
    const std::string var = FindProgram(name);                                                \
    if (var.empty()) GTEST_SKIP() << name " is not installed (scripts/deps installs it)"

// Each test gets its own fixture object, so the tones are written anew for every test and one
// test's files don't reach the next.
class Clients : public ::testing::Test {
protected:
    // Must stay the first member: members are initialised in declaration order, and the folder and
    // both tones below are made through it. It is also destroyed last.
    HostEnvironment host;
    const fs::path media = host.dir() / "media";
    // The two tones differ in length (2 s and 3 s) and in sample rate, so a mixed-up file or a
    // wrongly assumed rate shows in the durations the tests check.
    const fs::path tone = host.WriteTone("tone.mp3", Tone(2000), {}, media);
    const fs::path high = host.WriteTone("high.mp3", Tone(3000, 48000, 660), {}, media);

    // The expected bytes come from running the command line's own "stream" on the file, without a
    // server. Every call writes to the same "reference" path, so the result is returned as bytes
    // and not as a path. A failed run is reported with EXPECT, because ASSERT cannot be used in a
    // function that returns a value.
    std::vector<uint8_t> Reference(const fs::path& file, const std::string& profile, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"stream", file.string(), "--profile", profile, "-o", (host.dir() / "reference").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProcessResult r = host.Kvohost(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return ReadFileBytes(host.dir() / "reference");
    }

    // ffprobe's duration of a file or URL, in seconds.
    double ProbeDuration(const std::string& ffprobe, const std::string& input, std::string* codec = nullptr) {
        // With nw=1 ffprobe leaves out the section wrappers and prints bare lines such as
        // "codec_name=mp3" and "duration=2.000000", which the two searches below pick apart.
        const ProcessResult p = RunProgram({ffprobe, "-v", "error", "-show_entries", "format=duration:stream=codec_name", "-of",
                                     "default=nw=1", input},
                                    {}, std::chrono::seconds(60));
        EXPECT_EQ(p.exitCode, 0) << p.err;
        std::smatch m;
        // The codec is copied out before the next search reuses m. If no codec is found the
        // caller's string stays as it was.
        if (codec && std::regex_search(p.out, m, std::regex("codec_name=(\\w+)"))) *codec = m[1];
        // Without a numeric duration, as when ffprobe prints "N/A", the result is -1, which is
        // outside the tolerance of every check made on it.
        return std::regex_search(p.out, m, std::regex("duration=([0-9.]+)")) ? std::stod(m[1]) : -1;
    }
};

TEST_F(Clients, FfprobeReadsTheStoredStreamsCodecAndDuration) {
    REQUIRE_PROGRAM(ffprobe, "ffprobe");
    ServedFolder server(host, media);
    for (const fs::path& file : {tone, high}) {
        SCOPED_TRACE(file.filename().string());
        std::string local, remote;
        const double expected = ProbeDuration(ffprobe, file.string(), &local);
        const double served = ProbeDuration(ffprobe, server.Url(ServedFolder::MediaPath(file.filename().string(), "mp3")), &remote);
        // Checked against the literal as well, since two empty strings would also pass the
        // comparison between remote and local.
        EXPECT_EQ(remote, "mp3");
        EXPECT_EQ(remote, local);
        EXPECT_NEAR(served, expected, 0.05);
        // Looser than the check above: an MP3 holds whole frames of 1152 samples, about 26 ms at
        // 44.1 kHz, so its length need not be exactly the tone's.
        EXPECT_NEAR(served, file == tone ? 2.0 : 3.0, 0.1);
    }
}

TEST_F(Clients, FfmpegDecodesTheLpcmStreamsToTheirFullLength) {
    REQUIRE_PROGRAM(ffmpeg, "ffmpeg");
    ServedFolder server(host, media);
    for (const auto& [file, rate] : {std::pair{tone, 44100}, std::pair{high, 48000}}) {
        SCOPED_TRACE(file.filename().string());
        const fs::path out = host.dir() / (file.stem().string() + ".s16be");
        // Raw s16be carries no header, so format, rate and channel count must be given before -i,
        // where ffmpeg takes them as properties of the input.
        const ProcessResult r = RunProgram({ffmpeg, "-nostdin", "-v", "error", "-f", "s16be", "-ar", std::to_string(rate), "-ac", "2", "-i",
                                     server.Url(ServedFolder::MediaPath(file.filename().string(), "lpcm")), "-f", "s16be", "-y",
                                     out.string()},
                                    {}, std::chrono::seconds(120));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::vector<uint8_t> decoded = ReadFileBytes(out);
        const std::vector<uint8_t> reference = Reference(file, "LPCM");
        EXPECT_EQ(decoded.size(), reference.size());
        EXPECT_TRUE(decoded == reference) << "ffmpeg passes s16be through unchanged";
        // One stereo sample pair takes 4 bytes, two channels of 2 bytes: 2 s at 44100 Hz is
        // 352,800 bytes.
        const double seconds = static_cast<double>(decoded.size()) / (rate * 4.0);
        EXPECT_NEAR(seconds, file == tone ? 2.0 : 3.0, 0.1);
    }
}

// The LPCM stream of a file is what a current decoder makes of the file: the
// encoder's tag frame, delay and padding left out, to the sample.
TEST_F(Clients, FfmpegDecodesAFileToTheLpcmStreamsLength) {
    REQUIRE_PROGRAM(ffmpeg, "ffmpeg");
    const fs::path vbr = host.WriteTone("vbr.mp3", Tone(2345, 44100, 500), {.vbr = true});
    // ffmpeg gets no -ar below and so keeps each file's own rate. The 48 kHz file therefore asks
    // for a 48 kHz profile, or the two outputs could not be compared sample by sample.
    for (const auto& [file, profile] : {std::pair{tone, std::string("LPCM")}, std::pair{high, std::string("audio/L16;rate=48000;channels=2")},
                                        std::pair{vbr, std::string("LPCM")}}) {
        SCOPED_TRACE(file.filename().string());
        const fs::path out = host.dir() / "ffmpeg.s16be";
        const ProcessResult r = RunProgram({ffmpeg, "-nostdin", "-v", "error", "-i", file.string(), "-f", "s16be", "-ac", "2", "-y", out.string()},
                                           {}, std::chrono::seconds(120));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::vector<uint8_t> decoded = ReadFileBytes(out);
        const std::vector<uint8_t> lpcm = Reference(file, profile);
        // Has to be an ASSERT: the loop below indexes decoded by the size of lpcm.
        ASSERT_EQ(lpcm.size(), decoded.size()) << "the same number of samples";
        int worst = 0;
        // Each step joins two bytes, high byte first, into one sample. The cast to int16_t
        // restores the sign before subtracting: FF FF is -1 and 00 01 is 1, a difference of 2,
        // where the uncast values would give 65,534. The subtraction itself is done in int and
        // cannot overflow.
        for (size_t i = 0; i + 1 < lpcm.size(); i += 2)
            worst = std::max(worst, std::abs(int16_t(lpcm[i] << 8 | lpcm[i + 1]) - int16_t(decoded[i] << 8 | decoded[i + 1])));
        EXPECT_LE(worst, 1) << "the same samples, within the decoders' rounding";
    }
}

// An LPCM stream served as a file: ffprobe knows its duration from its
// length, curl's ranges are the same bytes cut from the whole stream, and a
// GStreamer pipeline learns the length and seeks by byte ranges.
TEST_F(Clients, LpcmStreamsAreServedAsFiles) {
    REQUIRE_PROGRAM(ffprobe, "ffprobe");
    REQUIRE_PROGRAM(curl, "curl");
    ServedFolder server(host, media);
    for (const auto& [file, rate] : {std::pair{tone, 44100}, std::pair{high, 48000}}) {
        SCOPED_TRACE(file.filename().string());
        const std::vector<uint8_t> whole = Reference(file, rate == 44100 ? "LPCM" : "audio/L16;rate=48000;channels=2");
        const std::string url = server.Url(ServedFolder::MediaPath(file.filename().string(), "lpcm"));
        const double seconds = static_cast<double>(whole.size()) / (rate * 4.0);
        const ProcessResult p = RunProgram({ffprobe, "-v", "error", "-f", "s16be", "-ar", std::to_string(rate), "-ac", "2", "-show_entries",
                                            "format=duration", "-of", "default=nw=1", url},
                                           {}, std::chrono::seconds(60));
        ASSERT_EQ(p.exitCode, 0) << p.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(p.out, m, std::regex("duration=([0-9.]+)"))) << p.out;
        EXPECT_NEAR(std::stod(m[1]), seconds, 0.01);
        // First and last are both inclusive, as in an HTTP range. Several ranges start or end
        // inside a sample or a 4-byte pair, such as 1-2, so the server may not round to sample
        // bounds. The last one takes the final three bytes.
        for (const auto& [first, last] : {std::pair<size_t, size_t>{0, 4095}, {1, 2}, {4097, 100002}, {whole.size() - 3, whole.size() - 1}}) {
            const std::string range = std::to_string(first) + "-" + std::to_string(last);
            SCOPED_TRACE(range);
            const fs::path out = host.dir() / "range";
            // The body goes to the file and -w prints the status code, so standard output holds
            // nothing but "206".
            const ProcessResult r = RunProgram({curl, "-s", "-S", "--max-time", "30", "-r", range, "-o", out.string(), "-w", "%{http_code}", url});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.out, "206");
            // The end iterator is exclusive, hence last + 1: range 1-2 is the two bytes at 1 and
            // 2.
            EXPECT_EQ(ReadFileBytes(out), std::vector<uint8_t>(whole.begin() + static_cast<long>(first), whole.begin() + static_cast<long>(last + 1)));
        }
        const fs::path gst = BinDir() / "kvo_gst_lpcm_client";
        // The GStreamer client is optional. Without it only the rest of this round is left out,
        // and the ffprobe and curl checks above still count.
        if (!fs::exists(gst)) continue;
        const fs::path tail = host.dir() / "gst-tail";
        const ProcessResult g = RunProgram({gst.string(), url, "1.5", tail.string()}, ClientHome(host.dir() / "gst-home"), std::chrono::seconds(60));
        ASSERT_EQ(g.exitCode, 0) << g.err << g.out;
        // The newline is part of the search so that a longer number with the same leading digits
        // does not match.
        EXPECT_NE(g.out.find("bytes=" + std::to_string(whole.size()) + "\n"), std::string::npos) << g.out;
        EXPECT_NE(g.out.find("seek=done"), std::string::npos) << g.out;
        const std::vector<uint8_t> after = ReadFileBytes(tail);
        ASSERT_FALSE(after.empty());
        // Works out where the received tail begins, taking it to run to the end of the stream. For
        // the 44.1 kHz tone, a tail of 88,200 bytes out of 352,800 gives 264,600, which is exactly
        // 1.5 s.
        const size_t from = whole.size() - std::min(whole.size(), after.size());
        EXPECT_TRUE(std::equal(after.begin(), after.end(), whole.begin() + static_cast<long>(from))) << "the stream's own bytes from where it sought";
        // GStreamer starts a byte seek at a block of its own before the time.
        EXPECT_GT(from, 0u) << "it sought by a byte range";
        EXPECT_LE(static_cast<double>(from) / (rate * 4.0), 1.5);
    }
}

// Consecutive pieces of one tone in consecutive files, through the server:
// each stream holds exactly its piece, so that they join without a gap.
TEST_F(Clients, ConsecutiveFilesJoinWithoutAGapThroughTheServer) {
    REQUIRE_PROGRAM(curl, "curl");
    test::ToneSpec spec = Tone(3000, 44100, 1000);
    const std::vector<int16_t> pcm = test::ToneSamples(spec);
    // Positions in interleaved stereo values, so each cut is a pair number times two and never
    // parts left from right. Neither 40000 nor 97777 is a multiple of the 1152 samples in an MP3
    // frame, so the pieces cannot come out right by whole frames alone.
    const size_t cuts[] = {0, 40000 * 2, 97777 * 2, pcm.size()};
    const fs::path album = host.dir() / "album";
    fs::create_directories(album);
    for (int part = 0; part < 3; ++part) {
        const std::vector<int16_t> piece(pcm.begin() + static_cast<long>(cuts[part]), pcm.begin() + static_cast<long>(cuts[part + 1]));
        // Each piece is encoded by itself and so brings its own encoder delay and padding, which
        // must be gone from the stream for the joins to fit.
        const test::Bytes mp3 = test::EncodeMp3Samples(piece, spec, {.bitrateKbps = 256});
        // The stream object is a temporary, so the file is flushed and closed at the end of this
        // statement, before the server starts on the folder.
        std::ofstream(album / ("part" + std::to_string(part) + ".mp3"), std::ios::binary)
            .write(reinterpret_cast<const char*>(mp3.data()), static_cast<std::streamsize>(mp3.size()));
    }
    ServedFolder server(host, album);
    std::vector<uint8_t> joined;
    for (int part = 0; part < 3; ++part) {
        const fs::path out = host.dir() / "part";
        const std::string name = "part" + std::to_string(part) + ".mp3";
        const ProcessResult r = RunProgram({curl, "-s", "-S", "--max-time", "30", "-o", out.string(), server.Url(ServedFolder::MediaPath(name, "lpcm"))});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::vector<uint8_t> bytes = ReadFileBytes(out);
        // The cuts count 16-bit values and the stream counts bytes: the first piece is 80,000
        // values, so 160,000 bytes.
        EXPECT_EQ(bytes.size(), (cuts[part + 1] - cuts[part]) * 2) << name << " holds exactly its piece";
        joined.insert(joined.end(), bytes.begin(), bytes.end());
    }
    // Guards the loop below, which reads joined at twice the index of pcm.
    ASSERT_EQ(joined.size(), pcm.size() * 2);
    // Sample by sample against the tone: a gap or a repeated sample at a join
    // would be off by some 2,300 steps there.
    int worst = 0;
    // Leaves out 4000 values, about 45 ms, at either end of the whole tone. The joins, at 80,000
    // and 195,554, lie well inside what is compared. Adding to i rather than subtracting from the
    // size keeps the unsigned arithmetic from wrapping.
    for (size_t i = 4000; i + 4000 < pcm.size(); ++i)
        worst = std::max(worst, std::abs(int16_t(joined[2 * i] << 8 | joined[2 * i + 1]) - int{pcm[i]}));
    // Leaves room for what lossy coding changes, yet stays below the step that a slip at a join
    // would cause.
    EXPECT_LT(worst, 1600);
}

TEST_F(Clients, CurlGetsExactlyTheRangesItAsksFor) {
    REQUIRE_PROGRAM(curl, "curl");
    ServedFolder server(host, media);
    const std::vector<uint8_t> file = ReadFileBytes(tone);
    const std::string url = server.Url(ServedFolder::MediaPath("tone.mp3", "mp3"));
    const size_t size = file.size();
    const struct {
        std::string range;
        // A half-open span of the file, unlike the inclusive range text: "5000-5000" is one byte,
        // 5000 up to 5001. "-1000" means the last 1000 bytes, and an end past the file is cut to
        // its size. The tone must be longer than 30,000 bytes for the last case to hold.
        size_t first, end;
    } cases[] = {
        {"0-1023", 0, 1024},
        {"1024-", 1024, size},
        {"-1000", size - 1000, size},
        {"5000-5000", 5000, 5001},
        {"30000-99999999", 30000, size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const fs::path out = host.dir() / "range";
        const ProcessResult r = RunProgram({curl, "-s", "-S", "--max-time", "30", "-r", c.range, "-o", out.string(), "-w", "%{http_code}", url});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "206");
        EXPECT_EQ(ReadFileBytes(out), std::vector<uint8_t>(file.begin() + static_cast<long>(c.first), file.begin() + static_cast<long>(c.end)));
    }
    // Starts one past the last byte, the smallest start that cannot be satisfied. With "-D -" the
    // headers go to standard output, where the status and the true size are looked for.
    const ProcessResult beyond = RunProgram({curl, "-s", "--max-time", "30", "-r", std::to_string(size) + "-", "-o", (host.dir() / "beyond").string(), "-D", "-", url});
    EXPECT_NE(beyond.out.find("HTTP/1.1 416"), std::string::npos) << beyond.out;
    EXPECT_NE(beyond.out.find("Content-Range: bytes */" + std::to_string(size)), std::string::npos) << beyond.out;

    // A time seek with curl is the CLI's time seek, sample for sample.
    const fs::path seek = host.dir() / "seek";
    const ProcessResult timed = RunProgram({curl, "-s", "-S", "--max-time", "30", "-H", "TimeSeekRange.dlna.org: npt=0.75-", "-o", seek.string(),
                                     "-D", "-", server.Url(ServedFolder::MediaPath("tone.mp3", "lpcm"))});
    ASSERT_EQ(timed.exitCode, 0) << timed.err;
    EXPECT_NE(timed.out.find("TimeSeekRange.dlna.org: npt=0:00:00.750-"), std::string::npos) << timed.out;
    // The header gives seconds and the command line milliseconds: npt=0.75 and --time 750 are the
    // same point.
    EXPECT_EQ(ReadFileBytes(seek), Reference(tone, "LPCM", {"--time", "750"}));
}

TEST_F(Clients, ChromiumRendersThePageWithDurationsFromTheIndexAndFetchesNoAudio) {
    REQUIRE_PROGRAM(chromium, "chromium");
    REQUIRE_PROGRAM(ffprobe, "ffprobe");
    ServedFolder server(host, media);
    // Waits for the server to report its library before loading the page, since the rows and
    // durations checked below depend on it.
    ASSERT_TRUE(server.process().WaitForOutput(std::regex(R"(kvohost: library: \d+ file)"), std::chrono::seconds(60)));
    const fs::path profile = host.dir() / "chromium-profile";
    fs::create_directories(profile);
    // --dump-dom prints the document as it stands after the scripts have run, so r.out is the
    // rendered page and not the HTML as sent. The virtual time budget lets the page's timers run
    // ahead without waiting in real time.
    std::vector<std::string> argv = {chromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile.string(),
                                     "--mute-audio",
                                     "--virtual-time-budget=20000",
                                     "--dump-dom",
                                     server.Url("/?view=all")};
    // Chromium refuses to start as root with its sandbox on. The switch goes in right after the
    // program name.
    if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
    const ProcessResult r = RunProgram(argv, ClientHome(host.dir() / "chromium-home"), std::chrono::seconds(120));
    ASSERT_EQ(r.exitCode, 0) << r.err.substr(0, 4000);
    for (const fs::path& file : {tone, high}) {
        const std::string name = file.filename().string();
        SCOPED_TRACE(name);
        const std::string id = kvo::host::FileCatalog::IdFor(name);
        std::smatch m;
        // The lazy matches stop at the first closing tag, so m[0] is this track's row alone. A dot
        // does not match a line break here, so the row has to be on one line, and the id goes into
        // the pattern unescaped.
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex("<tr class=\"track\" data-id=\"" + id + "\">.*?data-ms=\"(\\d+)\".*?</tr>")))
            << r.out.substr(0, 4000);
        const std::string row = m[0];
        EXPECT_NEAR(std::stod(m[1]) / 1000, ProbeDuration(ffprobe, file.string()), 0.1);
        // The browser said it can play MP3: a player, which loads nothing yet.
        EXPECT_NE(row.find("data-playable=\"1\""), std::string::npos) << row;
        EXPECT_TRUE(std::regex_search(row, std::regex("<audio[^>]*preload=\"none\""))) << row;
        EXPECT_NE(row.find("kbit/s"), std::string::npos) << row;
    }
    // Rendering the page fetched no stream.
    EXPECT_EQ(server.Status("completed"), 0);
    // Both counters are needed: a stream the browser began and then dropped would not show among
    // the completed ones.
    EXPECT_EQ(server.Status("aborted"), 0);
}

}  // namespace
}  // namespace kvo::e2e
