// kvohost on the command line against the registered server: what each
// command prints and writes, and how it fails (exit code, HRESULT, advice)
// for bad usage, bad input and an incomplete installation.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "support/Audio.h"
#include "support/Host.h"
#include "Client.h"
#include <win/winerror.h>

namespace kvo::e2e {
namespace {

using test::ReadFileBytes;

// The exit codes kvohost is expected to give; 0 is success.
constexpr int kBadUsage = 2, kBadInput = 3, kSetup = 4;

// Every test has a host environment of its own with its own registry and folder. Constructed
// without a module list, as here, it has all modules registered, which the check test below relies
// on.
class Cli : public ::testing::Test {
protected:
    HostEnvironment host;
    // Initialised through host, so it has to stay declared after it.
    const fs::path tone = host.WriteTone("tone.mp3", Tone(2000));  // 44.1 kHz stereo, 128 kbit/s

    // Runs the stream command into a file of the test's folder and returns the bytes written. A
    // failed run is recorded and gives an empty vector, and the test goes on. Calls share out.bin
    // unless told otherwise, so each result is read into memory before the next run replaces it.
    std::vector<uint8_t> Stream(const std::vector<std::string>& extra, const std::string& out = "out.bin") {
        std::vector<std::string> args = {"stream", tone.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"-o", (host.dir() / out).string()});
        const ProcessResult r = host.Kvohost(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.exitCode == 0 ? ReadFileBytes(host.dir() / out) : std::vector<uint8_t>{};
    }
};

TEST_F(Cli, ProfilesListsEachFilesProfilesWithTheirFlags) {
    const fs::path other = host.WriteTone("high.mp3", Tone(1000, 48000));
    const ProcessResult r = host.Kvohost({"profiles", tone.string(), other.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(tone.string() + ": 2 profile(s)"), std::string::npos) << r.out;
    // The three flags agree with converted, timeSeekable and byteSeekable in the JSON of the next
    // test: the stored MP3 is not converted and seeks both ways.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(MP3 +audio/mpeg +no +yes +yes)"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(LPCM +audio/L16;rate=44100;channels=2 +yes +yes +no)"))) << r.out;
    // Only the second file can give this line, since the first is 44.1 kHz.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(LPCM +audio/L16;rate=48000;channels=2 +yes +yes +no)"))) << r.out;
}

TEST_F(Cli, InfoPrintsTheServersPropertiesAsTextAndJson) {
    const auto size = std::to_string(fs::file_size(tone));
    const ProcessResult text = host.Kvohost({"info", tone.string()});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    // The thousandths are left open because the encoder's padding makes the file a little longer
    // than two seconds.
    EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(duration +00:00:02\.0\d\d)"))) << text.out;
    EXPECT_TRUE(std::regex_search(text.out, std::regex("size +" + size + "\n"))) << text.out;
    // Given in bytes per second: 128000 bits / 8 = 16000.
    EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(bitrate +16000)"))) << text.out;
    EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(bitPerSample +16)"))) << text.out;

    const ProcessResult json = host.Kvohost({"info", tone.string(), "--profile", "LPCM", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    // The pattern closes the properties right after sampleFrequency, so a converted stream must
    // not claim a size or a bitrate. It also fixes the order of the keys.
    EXPECT_TRUE(std::regex_search(json.out, std::regex(R"re("name":"LPCM","mediaType":"audio/L16;rate=44100;channels=2","converted":true,"timeSeekable":true,"byteSeekable":false,"properties":\{"duration":"00:00:02\.0\d\d","nrAudioChannels":"2","bitPerSample":"16","sampleFrequency":"44100"\})re")))
        << json.out;
    EXPECT_EQ(json.out.find("\"MP3\""), std::string::npos) << "only the profile asked for";
}

TEST_F(Cli, PassThroughStreamsTheFilesOwnBytesFromAnyPosition) {
    const std::vector<uint8_t> file = ReadFileBytes(tone);
    EXPECT_EQ(Stream({"--profile", "MP3"}), file);
    // The profile name matches in any case, and the odd chunk size must leave no trace in the
    // output.
    EXPECT_EQ(Stream({"--profile", "mp3", "--byte", "1000", "--chunk", "333"}), std::vector<uint8_t>(file.begin() + 1000, file.end()));
    const std::vector<uint8_t> fromTime = Stream({"--profile", "MP3", "--time", "1000"});
    ASSERT_FALSE(fromTime.empty());
    ASSERT_LT(fromTime.size(), file.size());
    // One second of 128 kbit/s lies about 16,000 bytes in.
    EXPECT_NEAR(static_cast<double>(file.size() - fromTime.size()), 16000.0, 1000.0);
    // Wherever the time seek lands, what follows must be the file's own tail, byte for byte.
    EXPECT_TRUE(std::equal(fromTime.begin(), fromTime.end(), file.end() - static_cast<long>(fromTime.size())));
}

TEST_F(Cli, LpcmIsTheDecodedToneAndSeeksToTheSample) {
    const std::vector<uint8_t> pcm = Stream({"--profile", "LPCM"});
    // A frame is two 16-bit samples, so 4 bytes; one second at 44100 Hz is 176400 bytes.
    ASSERT_EQ(pcm.size() % 4, 0u);
    // The tone's two seconds plus the encoder's delay and padding.
    EXPECT_NEAR(static_cast<double>(pcm.size()) / 176400.0, 2.05, 0.06);
    const ToneMeasure m = MeasureTone(pcm, 44100);
    EXPECT_NEAR(m.frequencyHz, 440.0, 5.0);
    // The mean level of a sine is its peak divided by the square root of 2, here 0.5 / 1.414 =
    // 0.354.
    EXPECT_NEAR(m.rms, 0.5 / std::sqrt(2.0), 0.05);

    const std::vector<uint8_t> fromSecond = Stream({"--profile", "LPCM", "--time", "1000"});
    // 1000 ms is exactly 44100 frames. Full equality means that decoding after a seek has to give
    // the same samples as decoding from the start.
    EXPECT_EQ(fromSecond, std::vector<uint8_t>(pcm.begin() + 176400, pcm.end()));
    // A byte position is the time seek before it and a skip up to it.
    for (int64_t byte : {2, 1766, 100003}) {
        SCOPED_TRACE(byte);
        EXPECT_EQ(Stream({"--profile", "LPCM", "--byte", std::to_string(byte), "--chunk", "4096"}),
                  std::vector<uint8_t>(pcm.begin() + byte, pcm.end()));
    }
    // A profile can also be asked for by its media type. At 48000 Hz a second takes 192000 bytes.
    const std::vector<uint8_t> at48 = Stream({"--profile", "audio/L16;rate=48000;channels=2"});
    EXPECT_NEAR(static_cast<double>(at48.size()) / 192000.0, 2.05, 0.06);
    EXPECT_NEAR(MeasureTone(at48, 48000).frequencyHz, 440.0, 5.0);
}

TEST_F(Cli, LpcmGoesIntoAiffAsItIsAndIntoWavSwapped) {
    const std::vector<uint8_t> pcm = Stream({"--profile", "LPCM"});
    // No container option is given, so the file extension alone has to select AIFF.
    const std::vector<uint8_t> aiff = Stream({"--profile", "LPCM"}, "out.aiff");
    // The header is 12 bytes of FORM, 26 of COMM and 16 up to the sound data: 54. AIFF is
    // big-endian like audio/L16, so the samples follow unchanged.
    ASSERT_EQ(aiff.size(), pcm.size() + 54);
    EXPECT_EQ(std::string(aiff.begin(), aiff.begin() + 4), "FORM");
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), aiff.begin() + 54));
    // This extension says nothing, so the option has to decide. The header is 12 bytes of RIFF, 24
    // of fmt and 8 of data: 44.
    const std::vector<uint8_t> wav = Stream({"--profile", "LPCM", "--container", "wav"}, "out.data");
    ASSERT_EQ(wav.size(), pcm.size() + 44);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // WAV is little-endian, so the two bytes of each 16-bit sample change places.
    for (size_t i = 0; i < pcm.size(); i += 2) {
        ASSERT_EQ(wav[44 + i], pcm[i + 1]) << i;
        ASSERT_EQ(wav[44 + i + 1], pcm[i]) << i;
    }
    const std::string ffprobe = FindProgram("ffprobe");
    // Only the outside opinion is skipped; the byte checks above have already run.
    if (ffprobe.empty()) GTEST_SKIP() << "ffprobe is not installed (scripts/deps installs it)";
    for (const auto& [file, codec] : {std::pair{"out.aiff", "pcm_s16be"}, std::pair{"out.data", "pcm_s16le"}}) {
        SCOPED_TRACE(file);
        const ProcessResult p = RunProgram({ffprobe, "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels,duration_ts",
                                     "-of", "default=nw=1", (host.dir() / file).string()});
        ASSERT_EQ(p.exitCode, 0) << p.err;
        EXPECT_NE(p.out.find(std::string("codec_name=") + codec), std::string::npos) << p.out;
        EXPECT_NE(p.out.find("sample_rate=44100"), std::string::npos) << p.out;
        EXPECT_NE(p.out.find("channels=2"), std::string::npos) << p.out;
        // The duration is counted in frames, so the byte count is divided by 4.
        EXPECT_NE(p.out.find("duration_ts=" + std::to_string(pcm.size() / 4)), std::string::npos) << p.out;
    }
}

TEST_F(Cli, StandardOutputCarriesTheStreamAndTheSummaryGoesToStandardError) {
    const ProcessResult r = host.Kvohost({"stream", tone.string(), "--profile", "MP3"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Equality with the file shows that no message slips into the binary stream.
    EXPECT_EQ(Bytes(r.out), ReadFileBytes(tone));
    EXPECT_NE(r.err.find("bytes of MP3 (audio/mpeg) to standard output"), std::string::npos) << r.err;
}

TEST_F(Cli, ATerminalShowsTheProgressLine) {
    const std::string script = FindProgram("script");
    if (script.empty()) GTEST_SKIP() << "script (bsdutils) is not installed";
    // script runs the command on a pseudo-terminal, which makes the progress line appear. It
    // passes the text to a shell, hence the quotes around the paths.
    const std::string command = (BinDir() / "kvohost").string() + " --registry '" + host.registry().string() + "' stream '" +
                                tone.string() + "' --profile LPCM -o '" + (host.dir() / "out.pcm").string() + "'";
    // With -e, script returns the exit code of the command instead of its own.
    const ProcessResult r = RunProgram({script, "-qec", command, (host.dir() / "typescript").string()});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\r\[[#.]{24}\] +\d+%  [0-9.]+ [KM]iB)"))) << r.out;
    // Carriage return and the escape sequence that erases to the end of the line.
    EXPECT_NE(r.out.find("\r\033[K"), std::string::npos) << "the line is cleared at the end";
    EXPECT_EQ(fs::file_size(host.dir() / "out.pcm") % 4, 0u);

    const std::string toTerminal = (BinDir() / "kvohost").string() + " --registry '" + host.registry().string() + "' stream '" +
                                   tone.string() + "' --profile MP3";
    // Without -o the stream would go to the pseudo-terminal, so it has to be refused. The message
    // is looked for in out because a terminal merges both output streams.
    const ProcessResult refused = RunProgram({script, "-qec", toTerminal, (host.dir() / "typescript").string()});
    EXPECT_EQ(refused.exitCode, kBadUsage);
    EXPECT_NE(refused.out.find("the stream is binary: name a file with -o, or redirect standard output"), std::string::npos) << refused.out;
}

struct Failure {
    std::vector<std::string> args;  // "$TONE", "$DIR", "$TEXT" stand for fixture paths
    int exitCode;
    // Looked for as a part of standard error, so the wording around it may change.
    std::string message;
};

TEST_F(Cli, BadUsageAndBadInputGetTheirExitCodeAndAClearMessage) {
    const fs::path text = host.dir() / "notes.mp3";
    // The name says MP3 and the content does not, so the refusal has to come from looking into the
    // file.
    std::ofstream(text) << "not audio at all";
    const Failure cases[] = {
        {{}, kBadUsage, "no command"},
        {{"bogus"}, kBadUsage, "unknown command \"bogus\""},
        {{"profiles"}, kBadUsage, "profiles needs at least one FILE"},
        {{"stream", "$TONE"}, kBadUsage, "stream needs --profile P"},
        {{"stream", "$TONE", "--profile", "MP3", "--time", "5", "--byte", "3"}, kBadUsage, "cannot be combined"},
        {{"stream", "$TONE", "--profile", "MP3", "--time", "abc"}, kBadUsage, "--time takes a whole number"},
        {{"stream", "$TONE", "--profile", "MP3", "--time", "-5"}, kBadUsage, "--time takes a whole number"},
        {{"stream", "$TONE", "--profile", "MP3", "--chunk", "0"}, kBadUsage, "--chunk takes a whole number"},
        {{"stream", "$TONE", "--profile", "MP3", "--container", "aiff"}, kBadUsage, "--container applies to LPCM"},
        {{"stream", "$TONE", "--profile", "LPCM", "--container", "flac"}, kBadUsage, "--container takes raw, aiff or wav"},
        {{"info", "$TONE", "--frobnicate"}, kBadUsage, "unknown option --frobnicate"},
        {{"info", "$DIR/missing.mp3"}, kBadInput, "missing.mp3: no such file"},
        {{"info", "$DIR"}, kBadInput, "is a folder"},
        {{"info", "$TEXT"}, kBadInput, "not served: the server offers no profile"},
        {{"profiles", "$TEXT", "$TONE"}, kBadInput, "not served"},
        {{"stream", "$TONE", "--profile", "MP3X"}, kBadInput,
         "no profile \"MP3X\"; the server offers MP3 (audio/mpeg), LPCM (audio/L16;rate=44100;channels=2)"},
        {{"stream", "$TONE", "--profile", "audio/L16;rate=96000;channels=2"}, kBadInput, "no profile"},
        {{"stream", "$TONE", "--profile", "MP3", "-o", "$DIR/no/such/folder/x.mp3"}, kBadInput, "cannot be written"},
        {{"serve", "$DIR/missing"}, kBadInput, "not a folder"},
    };
    for (const Failure& c : cases) {
        std::vector<std::string> args;
        std::string shown;
        // Taken by copy, because the placeholders are replaced in it.
        for (std::string a : c.args) {
            // A placeholder may be just a part of the argument: "$DIR/missing.mp3" keeps its
            // ending and gets the folder in front.
            for (const auto& [key, value] : {std::pair{"$TONE", tone.string()}, std::pair{"$DIR", host.dir().string()},
                                             std::pair{"$TEXT", text.string()}})
                if (const size_t at = a.find(key); at != std::string::npos) a.replace(at, std::string(key).size(), value);
            shown += a + " ";
            args.push_back(a);
        }
        // Adds the full command line to each failure message of this round.
        SCOPED_TRACE(shown);
        const ProcessResult r = host.Kvohost(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // The profiles of the good file are still printed beside the bad one.
    const ProcessResult mixed = host.Kvohost({"profiles", text.string(), tone.string()});
    EXPECT_NE(mixed.out.find(tone.string() + ": 2 profile(s)"), std::string::npos) << mixed.out;
}

TEST_F(Cli, AFailedStreamLeavesAnExistingOutputAsItWas) {
    const fs::path out = host.dir() / "keep.mp3";
    std::ofstream(out) << "precious";
    const ProcessResult r = host.Kvohost({"stream", tone.string(), "--profile", "MP3X", "-o", out.string()});
    EXPECT_EQ(r.exitCode, kBadInput);
    EXPECT_EQ(ReadText(out), "precious");
    // A leftover temporary file would show by this part of its name.
    for (const auto& e : fs::directory_iterator(host.dir()))
        EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << e.path();
}

// Reads what a writer puts into a FIFO or a listening socket, on a thread of
// its own. It is there before the writer starts; Finish, called once the
// writer has ended, never waits for a writer that did not come.
class InPlaceReader {
public:
    enum class Kind { Fifo, Socket };
    InPlaceReader(const fs::path& path, Kind kind) {
        if (kind == Kind::Fifo) {
            EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
            // The order matters: a non-blocking open for reading succeeds without a writer, but
            // one for writing fails until a reader has the FIFO open.
            m_fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            // A writer of our own until Finish: the FIFO reads as ended only after that and the real writer's end.
            m_holdOpen = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            EXPECT_GE(m_holdOpen, 0);
        } else {
            // Only the socket kind needs this pipe. Finish writes to it to end the wait for a
            // connection that never came.
            EXPECT_EQ(pipe2(m_wake, O_CLOEXEC), 0);
            m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // The checkout may lie deeper than a socket address holds: bind
            // through a descriptor of the folder.
            const int folder = open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            EXPECT_GE(folder, 0) << std::strerror(errno);
            const std::string name = "/proc/self/fd/" + std::to_string(folder) + "/" + path.filename().string();
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // A longer name would be cut off by the copy below and bind to some other path.
            EXPECT_LT(name.size(), sizeof address.sun_path);
            std::strncpy(address.sun_path, name.c_str(), sizeof address.sun_path - 1);
            EXPECT_EQ(bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
            // Closed only after bind, because the address leads through this descriptor. The
            // socket file itself no longer needs it.
            close(folder);
            // From here on a connection is queued by the system, even before the thread gets to
            // accept it.
            EXPECT_EQ(listen(m_listener, 1), 0);
        }
        // Started last, because Read uses the descriptors without a lock and must find them all
        // set.
        m_thread = std::thread([this] { Read(); });
    }
    // Ends the thread and returns all it read. The bytes are touched only after the join, so they
    // need no lock. A second call finds nothing to join and returns the same bytes, which lets the
    // destructor call it again.
    std::vector<uint8_t> Finish() {
        if (m_thread.joinable()) {
            // Drops our own writing end. Once the real writer has closed too, read returns 0 and
            // the loop ends.
            if (m_holdOpen >= 0) close(m_holdOpen);
            m_holdOpen = -1;
            // Negative for a FIFO, which needs no wake because the close above ends it.
            if (m_wake[1] >= 0 && write(m_wake[1], "x", 1) != 1) ADD_FAILURE() << "cannot wake the reader";
            m_thread.join();
        }
        return m_bytes;
    }
    ~InPlaceReader() {
        // The thread has to be joined before the descriptors it reads from are closed.
        Finish();
        for (const int fd : {m_fd, m_listener, m_wake[0], m_wake[1]})
            if (fd >= 0) close(fd);
    }

private:
    // Waits for a connection if there is a listener, then reads until the end of the stream. The
    // FIFO kind goes straight to the reading loop.
    void Read() {
        if (m_listener >= 0) {
            // A connection waiting counts before the wake: the writer may have ended before Finish.
            pollfd p[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            // A signal can interrupt the wait, which is no reason to give up.
            while (poll(p, 2, -1) < 0 && errno == EINTR) {
            }
            // Woken with nobody connected: the writer never came, and the result stays empty. If
            // both are ready, the connection is taken and the wake ignored.
            if (!(p[0].revents & POLLIN)) return;
            // Non-blocking like the FIFO, so one loop serves both kinds.
            m_fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        }
        if (m_fd < 0) return;
        uint8_t buffer[65536];
        for (;;) {
            const ssize_t n = read(m_fd, buffer, sizeof buffer);
            if (n > 0) {
                m_bytes.insert(m_bytes.end(), buffer, buffer + n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                return;
            } else {
                pollfd p{m_fd, POLLIN, 0};
                // Waits without a limit. It returns for new data and also when the last writer
                // hangs up, so the next read sees the end.
                poll(&p, 1, -1);
            }
        }
    }

    // -1 marks a descriptor that is not in use. A set m_listener is also how Read tells a socket
    // from a FIFO.
    int m_fd = -1, m_holdOpen = -1, m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::vector<uint8_t> m_bytes;
};

// Uses lstat, so a symbolic link is reported as a link and not as its target. A path that does not
// exist gives 0.
mode_t FileType(const fs::path& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// Every writer of an output file: a regular file or a new path is replaced
// once complete; a FIFO or socket is written where it is; a symbolic link is
// followed, its target written and the link kept.
TEST_F(Cli, OutputsReplaceOnlyRegularFilesAndFollowSymbolicLinks) {
    struct Writer {
        const char* name;
        // Takes the output path and runs the program to its end, so each target can be tried with
        // every writer.
        std::function<ProcessResult(const fs::path&)> run;
    };
    const Writer writers[] = {
        {"kvohost stream", [&](const fs::path& out) { return host.Kvohost({"stream", tone.string(), "--profile", "MP3", "-o", out.string()}); }},
        {"kvotone", [&](const fs::path& out) { return RunProgram({(BinDir() / "kvotone").string(), out.string(), "--seconds", "0.5"}); }},
    };
    enum class Target { NewPath, RegularFile, Fifo, Socket, LinkToAFile, LinkToANewPath, LinkToAFifo };
    const std::pair<Target, const char*> targets[] = {
        {Target::NewPath, "a new path"},      {Target::RegularFile, "a regular file"},         {Target::Fifo, "a FIFO"},
        {Target::Socket, "a socket"},         {Target::LinkToAFile, "a link to a file"},       {Target::LinkToANewPath, "a dangling link"},
        {Target::LinkToAFifo, "a link to a FIFO"},
    };
    for (const Writer& writer : writers) {
        // A first run into a plain new file shows what the writer produces. The comparisons below
        // rely on it giving the same bytes at every run.
        const fs::path reference = host.dir() / "reference.bin";
        const ProcessResult made = writer.run(reference);
        ASSERT_EQ(made.exitCode, 0) << writer.name << ": " << made.err;
        const std::vector<uint8_t> expected = ReadFileBytes(reference);
        ASSERT_FALSE(expected.empty());
        fs::remove(reference);
        for (const auto& [target, targetName] : targets) {
            const std::string label = std::string(writer.name) + " into " + targetName;
            // A folder for this one target, so that its listing at the end shows exactly what the
            // writer left.
            const fs::path folder = host.dir() / "out";
            fs::create_directory(folder);
            const fs::path out = folder / "out.bin", real = folder / "real.bin";
            // Set only for FIFO and socket targets. It has to exist before the writer runs, since
            // opening a FIFO for writing normally blocks until someone reads.
            std::unique_ptr<InPlaceReader> reader;
            switch (target) {
            case Target::NewPath: break;
            case Target::RegularFile: std::ofstream(out) << "old"; break;
            case Target::Fifo: reader = std::make_unique<InPlaceReader>(out, InPlaceReader::Kind::Fifo); break;
            case Target::Socket: reader = std::make_unique<InPlaceReader>(out, InPlaceReader::Kind::Socket); break;
            // Differs from the dangling link only in that the target already exists, so it goes on
            // to create the same link.
            case Target::LinkToAFile: std::ofstream(real) << "old"; [[fallthrough]];
            // A relative target is resolved from the link's own folder, so this means real.bin
            // beside it.
            case Target::LinkToANewPath: fs::create_symlink("real.bin", out); break;
            case Target::LinkToAFifo:
                reader = std::make_unique<InPlaceReader>(real, InPlaceReader::Kind::Fifo);
                fs::create_symlink("real.bin", out);
                break;
            }
            const ProcessResult r = writer.run(out);
            EXPECT_EQ(r.exitCode, 0) << label << ": " << r.err;
            switch (target) {
            case Target::NewPath:
            case Target::RegularFile:
                EXPECT_EQ(FileType(out), S_IFREG) << label;
                EXPECT_EQ(ReadFileBytes(out), expected) << label;
                break;
            case Target::Fifo:
            case Target::Socket:
                // The writer has ended by now, so Finish returns all it wrote.
                EXPECT_EQ(reader->Finish(), expected) << label;
                EXPECT_EQ(FileType(out), target == Target::Fifo ? S_IFIFO : S_IFSOCK) << label << ": replaced";
                break;
            case Target::LinkToAFile:
            case Target::LinkToANewPath:
            case Target::LinkToAFifo:
                EXPECT_EQ(FileType(out), S_IFLNK) << label << ": the link was replaced";
                std::error_code ec;
                // The form with an error code does not throw; if the link was replaced, the path
                // is empty and the comparison fails.
                EXPECT_EQ(fs::read_symlink(out, ec), fs::path("real.bin")) << label;
                // Among the links only the one to a FIFO has a reader; the others are checked
                // through the file they point to.
                if (reader) {
                    EXPECT_EQ(reader->Finish(), expected) << label;
                    EXPECT_EQ(FileType(real), S_IFIFO) << label;
                } else {
                    EXPECT_EQ(ReadFileBytes(real), expected) << label;
                }
                break;
            }
            // Ends the thread and closes its descriptors before the folder is removed.
            reader.reset();
            std::vector<std::string> left;
            for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
            // A directory is listed in no particular order, so the names are sorted to compare.
            std::sort(left.begin(), left.end());
            // With a link, two entries are right: the link and its target. Any further name would
            // be a temporary file left behind.
            const bool linked = target == Target::LinkToAFile || target == Target::LinkToANewPath || target == Target::LinkToAFifo;
            const std::vector<std::string> expectedLeft =
                linked ? std::vector<std::string>{"out.bin", "real.bin"} : std::vector<std::string>{"out.bin"};
            EXPECT_EQ(left, expectedLeft) << label << ": nothing but the output is left";
            fs::remove_all(folder);
        }
    }
}

TEST_F(Cli, CheckReportsEveryModuleOfACompleteInstallation) {
    const ProcessResult r = host.Kvohost({"check"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const char* name : {"Mp3ConverterInfo", "Mp3Converter", "TranscodeProfile", "MetadataProperty", "file source filter",
                             "DlnaSrc", "wave fitter"}) {
        SCOPED_TRACE(name);
        // The dot does not match a line break, so the name and its ok have to stand on one line.
        EXPECT_TRUE(std::regex_search(r.out, std::regex(std::string(name) + " .* ok  "))) << r.out;
    }
    EXPECT_NE(r.out.find("CheckAvailability S_OK"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("all modules are in place"), std::string::npos) << r.out;
}

TEST(CliSetup, ARegistryWithoutTheServerNamesTheModuleAndHowToRegisterIt) {
    // The list names the modules to register; the transcoder module is missing from it on purpose.
    HostEnvironment host({"KvoHostObjects.so", "KvoFileSource.ax", "DlnaSrc.ax"});
    const fs::path tone = host.WriteTone("tone.mp3");
    // The advice has to be a command that works as printed, with this registry and the full module
    // path. It is carried out at the end of this test.
    const std::string advice =
        "register it with: kvoregsvr --registry " + host.registry().string() + " " + (BinDir() / "KvoMp3Transcoder.so").string();
    // Each command that needs the server has to explain the gap itself; check is tried apart
    // because it reports on standard output.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"profiles", tone.string()}, {"info", tone.string()}, {"stream", tone.string(), "--profile", "MP3"},
          {"serve", host.dir().string()}}) {
        SCOPED_TRACE(args[0]);
        const ProcessResult r = host.Kvohost(args);
        EXPECT_EQ(r.exitCode, kSetup) << r.err;
        EXPECT_NE(r.err.find("Mp3ConverterInfo"), std::string::npos) << r.err;
        // The expected text comes from the host's own function, so the two cannot drift apart.
        EXPECT_NE(r.err.find(host::DescribeHresult(REGDB_E_CLASSNOTREG)), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the module KvoMp3Transcoder.so provides it"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(advice), std::string::npos) << r.err;
    }
    const ProcessResult check = host.Kvohost({"check"});
    EXPECT_EQ(check.exitCode, kSetup);
    EXPECT_TRUE(std::regex_search(check.out, std::regex("Mp3ConverterInfo .* not registered"))) << check.out;
    // One missing module must not spoil the report on the others.
    EXPECT_TRUE(std::regex_search(check.out, std::regex("TranscodeProfile .* ok  "))) << check.out;
    EXPECT_NE(check.out.find("problem: Mp3Converter (the server's transcoder class) is not registered"), std::string::npos) << check.out;

    // The advice works: after it, everything is in place.
    ASSERT_EQ(RunProgram({(BinDir() / "kvoregsvr").string(), "--registry", host.registry().string(), (BinDir() / "KvoMp3Transcoder.so").string()})
                  .exitCode,
              0);
    EXPECT_EQ(host.Kvohost({"check"}).exitCode, 0);
    EXPECT_EQ(host.Kvohost({"profiles", tone.string()}).exitCode, 0);
}

TEST(CliSetup, MissingHostObjectsAndFiltersAreNamedWhereTheServerNeedsThem) {
    // Here the server can be created, but the host's own classes are not registered.
    HostEnvironment noHost({"KvoMp3Transcoder.so", "KvoFileSource.ax", "DlnaSrc.ax"});
    const fs::path tone = noHost.WriteTone("tone.mp3");
    const ProcessResult profiles = noHost.Kvohost({"profiles", tone.string()});
    EXPECT_EQ(profiles.exitCode, kSetup) << profiles.err;
    // The failure comes up inside a call to the server, so the message has to name that call as
    // well as the class that was missing.
    EXPECT_NE(profiles.err.find("IKvoMediaTranscoderInfo::GetProfilesForFile failed: " + host::DescribeHresult(REGDB_E_CLASSNOTREG)),
              std::string::npos)
        << profiles.err;
    EXPECT_NE(profiles.err.find("TranscodeProfile (the host's profile class) is not registered; the module KvoHostObjects.so"),
              std::string::npos)
        << profiles.err;

    // Everything but the sink of the PCM graph, which only a converted stream needs.
    HostEnvironment noSink({"KvoMp3Transcoder.so", "KvoHostObjects.so", "KvoFileSource.ax"});
    const fs::path tone2 = noSink.WriteTone("tone.mp3");
    EXPECT_EQ(noSink.Kvohost({"stream", tone2.string(), "--profile", "MP3", "-o", (noSink.dir() / "x.mp3").string()}).exitCode, 0)
        << "the stored bytes need no filter";
    // The same file with the converting profile now needs the graph, and so fails at Start.
    const ProcessResult pcm = noSink.Kvohost({"stream", tone2.string(), "--profile", "LPCM", "-o", (noSink.dir() / "x.pcm").string()});
    EXPECT_EQ(pcm.exitCode, kSetup) << pcm.err;
    EXPECT_NE(pcm.err.find("IKvoMediaTranscoder::Start failed"), std::string::npos) << pcm.err;
    EXPECT_NE(pcm.err.find("DlnaSrc (the PCM graph's sink) is not registered; the module DlnaSrc.ax provides it"), std::string::npos)
        << pcm.err;
    // A stream that never started must not leave an empty output file.
    EXPECT_FALSE(fs::exists(noSink.dir() / "x.pcm"));
}

TEST(CliSetup, AServerRegisteredToAVanishedFileIsReported) {
    // An explicit empty list registers nothing, unlike the default constructor used by the fixture
    // above.
    HostEnvironment host(std::vector<std::string>{});
    const fs::path copy = host.dir() / "moved" / "KvoMp3Transcoder.so";
    fs::create_directories(copy.parent_path());
    // A copy, so that removing it later leaves the built module alone.
    fs::copy_file(BinDir() / "KvoMp3Transcoder.so", copy);
    ASSERT_EQ(RunProgram({(BinDir() / "kvoregsvr").string(), "--registry", host.registry().string(), copy.string(),
                   (BinDir() / "KvoHostObjects.so").string()})
                  .exitCode,
              0);
    // Removed only after registering, which needs the file. The registry entry stays and now
    // points to nothing.
    fs::remove(copy);
    const fs::path tone = host.WriteTone("tone.mp3");
    const ProcessResult r = host.Kvohost({"profiles", tone.string()});
    EXPECT_EQ(r.exitCode, kSetup) << r.err;
    // The class is still registered, so the message must differ from the one for a missing entry
    // and give the path that fails to load.
    EXPECT_NE(r.err.find("Mp3ConverterInfo is registered to " + copy.string() + ", which cannot be loaded"), std::string::npos) << r.err;
    const ProcessResult check = host.Kvohost({"check"});
    EXPECT_EQ(check.exitCode, kSetup);
    EXPECT_NE(check.out.find("registered to a missing file " + copy.string()), std::string::npos) << check.out;
}

}  // namespace
}  // namespace kvo::e2e
