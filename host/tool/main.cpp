// kvohost: a media-server host on the command line. It reaches the server
// only through the registry (by CLSID), as the host it stands in for does.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <kvo/output.h>
#include <win/objbase.h>

#include "Client.h"
#include "Device.h"
#include "DeviceState.h"
#include "HttpHeaders.h"
#include "PcmContainer.h"
#include "Progress.h"
#include "LibraryServing.h"
#include "MusicDirectory.h"
#include "Registration.h"
#include "Server.h"
#include "Text.h"

namespace kvo::host {
namespace {

namespace fs = std::filesystem;

// Runs one command per process: main sets up COM and hands the arguments to Run, which moves
// --registry into the environment, picks the command and wraps the rest in Args with the option
// names that command accepts. Each command makes its own ServerClient, so the registry choice has
// to be in place before a command starts. A command returns an exit code or throws, and the
// handlers in main turn the exception's type into one of these codes. Stream sends its bytes
// through Output, which shows a replaced file under its final name only after Commit. ServeCommand
// joins the streaming server, the UPnP device and the music library, and ties their shutdown
// together in one function.
enum ExitCode { kOk = 0, kInternal = 1, kUsage = 2, kBadInput = 3, kSetup = 4 };

// Ends the run with kUsage; main prints the usage text after the message, so this is for mistakes
// in the arguments and not for a file that cannot be used.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Ends the run with kBadInput and the message alone. Profiles catches it per file so as to go on
// with the next one.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Printed to standard output by help and to standard error after a UsageError. The defaults in it
// are typed by hand, while the values used come from ServeOptions and ServeCommand, so a changed
// default has to be changed here too.
constexpr const char* kUsageText =
    "usage: kvohost [--registry FILE] COMMAND [ARGS]\n"
    "\n"
    "  profiles FILE...             the profiles the server offers for each file\n"
    "  info FILE [--profile P] [--json]\n"
    "                               the media properties of a file in one or every profile\n"
    "  stream FILE --profile P [--time MS | --byte N] [--chunk N] [-o OUT] [--container raw|aiff|wav]\n"
    "                               the stream of a file in a profile, to OUT or standard output;\n"
    "                               LPCM goes into an AIFF or WAV file with --container or an\n"
    "                               OUT ending in .aiff or .wav\n"
    "  check                        whether every module is registered and the server can work\n"
    "  serve DIR [--bind ADDR] [--port N] [--max-streams N] [--chunk N] [--write-timeout S]\n"
    "            [--head-timeout S] [--client-connections N] [--name NAME] [--state DIR] [--quiet]\n"
    "                               stream the files under DIR over HTTP as a DLNA media server\n"
    "                               does (default 127.0.0.1 port 8200; port 0 takes a free one;\n"
    "                               a stream unread for --write-timeout (600 s) is dropped, a\n"
    "                               request head not whole within --head-timeout (10 s) too;\n"
    "                               at most --client-connections (max streams + 8) per address),\n"
    "                               announced on ADDR as a UPnP media server called NAME (default:\n"
    "                               the folder and the host name) whose identity is kept in the\n"
    "                               state folder DIR (default $XDG_STATE_HOME/kvohost or\n"
    "                               ~/.local/state/kvohost)\n"
    "\n"
    "A profile P is a name (MP3, MP3X, LPCM; \"unnamed\" for the unnamed audio/mpeg profile)\n"
    "or a media type such as \"audio/L16;rate=48000;channels=2\".\n"
    "--registry FILE names the registry file (default: $KVO_REGISTRY, else the user's own, else the machine's).\n"
    "\n"
    "Exit codes: 0 done, 1 internal failure, 2 bad usage, 3 bad input (a file or profile the\n"
    "server does not accept), 4 a module is missing or not registered.\n";

// The lambda takes unsigned char because tolower is undefined for negative values, which a byte of
// a non-ASCII name would be as a plain char.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The arguments of one command: positionals and "--name value" options.
class Args {
public:
    // Sorts the arguments in one pass: "a.mp3 --profile LPCM" gives the positional "a.mp3" and the
    // pair ("--profile", "LPCM"). The two name lists have been moved into the members by the time
    // the body runs, so the body must read m_valued and m_flags, not the parameters.
    Args(std::vector<std::string> args, std::vector<std::string> valued, std::vector<std::string> flags)
        : m_valued(std::move(valued)), m_flags(std::move(flags)) {
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            // A lone "-" is a positional, as is an empty argument; anything longer that starts
            // with a dash has to be a known option.
            if (a.size() > 1 && a[0] == '-') {
                if (std::find(m_flags.begin(), m_flags.end(), a) != m_flags.end()) {
                    m_set.push_back(a);
                } else if (std::find(m_valued.begin(), m_valued.end(), a) != m_valued.end()) {
                    if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
                    // The next argument is taken as the value whatever it looks like, and the
                    // increment keeps the loop from reading it again. So "-o -" names standard
                    // output, and "--time -5" gets as far as Number, which refuses it by range.
                    m_values.emplace_back(a, args[++i]);
                } else {
                    throw UsageError("unknown option " + a);
                }
            } else {
                m_positional.push_back(a);
            }
        }
    }
    const std::vector<std::string>& positional() const { return m_positional; }
    bool Has(const std::string& flag) const { return std::find(m_set.begin(), m_set.end(), flag) != m_set.end(); }
    std::optional<std::string> Value(const std::string& name) const {
        std::optional<std::string> v;
        // The scan goes on after a match, so the last of several equal options wins: "--port 1
        // --port 2" gives 2.
        for (const auto& [k, value] : m_values)
            if (k == name) v = value;
        return v;
    }
    // The fallback is returned without a check against min and max, so a caller has to pass one
    // that lies in its own range.
    int64_t Number(const std::string& name, int64_t fallback, int64_t min, int64_t max) const {
        const std::optional<std::string> v = Value(name);
        if (!v) return fallback;
        char* end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so an error left by an
        // earlier call would otherwise refuse a good number.
        errno = 0;
        const long long n = std::strtoll(v->c_str(), &end, 10);
        // Refuses an empty value, trailing characters ("10x" leaves end at the x), a number beyond
        // 64 bits and one outside the range. Both bounds are themselves allowed.
        if (v->empty() || *end || errno || n < min || n > max)
            throw UsageError(name + " takes a whole number from " + std::to_string(min) + " to " + std::to_string(max) + ", not \"" +
                             *v + "\"");
        return n;
    }

private:
    std::vector<std::string> m_valued, m_flags, m_set, m_positional;
    std::vector<std::pair<std::string, std::string>> m_values;
};

// A file the server is to read: it must exist; the server gets its absolute path.
std::string InputFile(const std::string& name) {
    // The filesystem calls here take an error_code, so that a failure becomes an InputError naming
    // the file as the user typed it, not a filesystem exception that would end in kInternal.
    std::error_code ec;
    const fs::path path = fs::absolute(name, ec);
    if (ec || !fs::exists(path, ec)) throw InputError(name + ": no such file");
    if (fs::is_directory(path, ec)) throw InputError(name + ": is a folder, not a file");
    // Asked before the server gets the path, so that a file without read permission is reported
    // with the system's reason and as bad input.
    if (access(path.c_str(), R_OK) != 0) throw InputError(name + ": cannot be read: " + std::strerror(errno));
    return path.string();
}

// For messages, as "MP3 (audio/mpeg), LPCM (audio/L16;rate=48000;channels=2)"; an empty list gives
// an empty string.
std::string ProfileList(const std::vector<Profile>& profiles) {
    std::string out;
    for (const Profile& p : profiles) out += (out.empty() ? "" : ", ") + ProfileLabel(p) + " (" + p.mediaType + ")";
    return out;
}

std::string NotServed(const std::string& name) {
    return name + ": not served: the server offers no profile for it (not MPEG audio in a .mp3, .wav or .rmp file)";
}

// Finds the profile a user's word means, first among those listed for the file, then among the
// server's other PCM profiles. The server is asked with path; name is what the user typed and
// appears in messages only.
Profile SelectProfile(const ServerClient& server, const std::string& path, const std::string& name, const std::string& wanted) {
    const std::vector<Profile> listed = server.ProfilesForFile(path);
    if (listed.empty()) throw InputError(NotServed(name));
    const std::string w = Lower(wanted);
    // The first match in the server's order wins. Case is ignored, so "lpcm" finds LPCM; "unnamed"
    // and "mpeg" both find the profile without a name. Where two profiles share a name, the media
    // type tells them apart, and it has to be given whole, parameters included.
    for (const Profile& p : listed)
        if (p.name == wanted || ProfileToken(p) == w || (w == "unnamed" && p.name.empty()) || Lower(p.mediaType) == w) return p;
    // A profile of the vocabulary the file does not list, as LPCM at the other rate.
    for (const Profile& p : server.SupportedProfiles())
        if (Lower(p.mediaType) == w && IsPcmProfile(p) && server.IsProfileSupported(path, p)) return p;
    throw InputError(name + ": no profile \"" + wanted + "\"; the server offers " + ProfileList(listed));
}

// Two passes, the first for the widest cell of each column. Widths count bytes, and rows may
// differ in length because the width list grows as longer rows are met.
void PrintTable(const std::vector<std::vector<std::string>>& rows, const std::string& indent) {
    std::vector<size_t> width;
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i) {
            if (width.size() <= i) width.push_back(0);
            width[i] = std::max(width[i], row[i].size());
        }
    for (const auto& row : rows) {
        std::string line = indent;
        // Pads each cell to its column's width plus two spaces: "MP3" in a column 5 wide gets 4.
        // The subtraction is unsigned and cannot wrap, as the first pass made the width at least
        // the cell's size. The last cell of a row is left unpadded, so lines do not end in spaces.
        for (size_t i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? row[i] + std::string(width[i] - row[i].size() + 2, ' ') : row[i];
        std::printf("%s\n", line.c_str());
    }
}

// A file that is missing or not served is reported and the others are still listed; the exit code
// is then kBadInput even if later files succeed. A failed server call is not caught here and ends
// the whole command.
int Profiles(const Args& args) {
    if (args.positional().empty()) throw UsageError("profiles needs at least one FILE");
    ServerClient server;
    int result = kOk;
    for (const std::string& name : args.positional()) {
        std::string path;
        try {
            path = InputFile(name);
        } catch (const InputError& e) {
            std::fprintf(stderr, "kvohost: %s\n", e.what());
            result = kBadInput;
            continue;
        }
        const std::vector<Profile> profiles = server.ProfilesForFile(path);
        if (profiles.empty()) {
            std::fprintf(stderr, "kvohost: %s\n", NotServed(name).c_str());
            result = kBadInput;
            continue;
        }
        std::printf("%s: %zu profile(s)\n", name.c_str(), profiles.size());
        std::vector<std::vector<std::string>> rows = {{"name", "media type", "converted", "time seek", "byte seek"}};
        auto yes = [](bool b) { return std::string(b ? "yes" : "no"); };
        for (const Profile& p : profiles)
            rows.push_back({ProfileLabel(p), p.mediaType, yes(p.converted), yes(p.timeSeekable), yes(p.byteSeekable)});
        PrintTable(rows, "  ");
    }
    std::fflush(stdout);
    return result;
}

// The file is checked before the server is loaded, so a wrong name is reported as bad input even
// where the server's modules are missing.
int Info(const Args& args) {
    if (args.positional().size() != 1) throw UsageError("info takes one FILE");
    const std::string name = args.positional()[0];
    const std::string path = InputFile(name);
    ServerClient server;
    std::vector<Profile> profiles;
    if (const auto wanted = args.Value("--profile"))
        profiles.push_back(SelectProfile(server, path, name, *wanted));
    else
        profiles = server.ProfilesForFile(path);
    if (profiles.empty()) throw InputError(NotServed(name));
    const bool json = args.Has("--json");
    // JSON is collected here and printed in one piece after the loop, so a MediaInfo call that
    // fails halfway leaves no broken document on standard output. The text form is printed profile
    // by profile.
    std::string out = json ? "{\"file\":" + JsonString(name) + ",\"profiles\":[" : "";
    for (size_t i = 0; i < profiles.size(); ++i) {
        const Profile& p = profiles[i];
        const std::vector<MediaProperty> info = server.MediaInfo(path, p);
        if (json) {
            auto flag = [](bool b) { return b ? "true" : "false"; };
            out += std::string(i ? "," : "") + "\n{\"name\":" + JsonString(p.name) + ",\"mediaType\":" + JsonString(p.mediaType) +
                   ",\"converted\":" + flag(p.converted) + ",\"timeSeekable\":" + flag(p.timeSeekable) +
                   ",\"byteSeekable\":" + flag(p.byteSeekable) + ",\"properties\":{";
            // Properties become members of one JSON object, in the server's order and with their
            // values as strings, numbers included.
            for (size_t k = 0; k < info.size(); ++k)
                out += std::string(k ? "," : "") + JsonString(info[k].name) + ":" + JsonString(info[k].value);
            out += "}}";
        } else {
            std::printf("%s%s in profile %s (%s)\n", i ? "\n" : "", name.c_str(), ProfileLabel(p).c_str(), p.mediaType.c_str());
            std::vector<std::vector<std::string>> rows;
            for (const MediaProperty& m : info) rows.push_back({m.name, m.value});
            PrintTable(rows, "  ");
        }
    }
    if (json) std::printf("%s\n]}\n", out.c_str());
    std::fflush(stdout);
    return kOk;
}

// The output of a stream: a temporary file renamed into place once the
// stream is complete, so that a failed stream leaves an existing file as it
// was; a device, FIFO or socket is written in place, a symbolic link followed.
class Output {
public:
    // Chooses one of three outputs: standard output, a target written in place, or a temporary
    // file that Commit renames. Which one it was is read later from m_file and from whether m_temp
    // is empty.
    explicit Output(const std::optional<std::string>& name) {
        if (!name || *name == "-") {
            if (isatty(STDOUT_FILENO)) throw UsageError("the stream is binary: name a file with -o, or redirect standard output");
            m_file = stdout;
            return;
        }
        // Kept as the user gave it, for messages. The rename goes to m_target, the path
        // ResolveOutputTarget returned.
        m_final = *name;
        std::error_code ec;
        if (fs::is_directory(m_final, ec)) throw InputError(*name + ": is a folder");
        const kvo::OutputTarget target = kvo::ResolveOutputTarget(*name);
        if (!target.replace) {
            const int fd = kvo::OpenInPlace(target.path);
            if (fd < 0 || !(m_file = fdopen(fd, "wb"))) {
                // errno is saved first because close may change it. The descriptor is still open
                // here when fdopen was what failed.
                const int err = errno;
                if (fd >= 0) close(fd);
                throw InputError(*name + ": cannot be written: " + std::strerror(err));
            }
            return;
        }
        m_target = target.path;
        // The temporary file lies in the target's own folder because a rename does not work across
        // file systems. The process id keeps two runs writing the same target from sharing one
        // temporary file.
        m_temp = m_target + ".partial-" + std::to_string(getpid());
        m_file = std::fopen(m_temp.c_str(), "wb");
        if (!m_file) throw InputError(*name + ": cannot be written: " + std::strerror(errno));
        kvo::KeepModeOf(m_target, fileno(m_file));
    }
    // Cleans up after a stream that failed before Commit: m_file is still set then, so it is
    // closed and the temporary file removed. Standard output is not closed, and an output written
    // in place keeps what it received, as m_temp is empty.
    ~Output() {
        if (m_file && m_file != stdout) {
            std::fclose(m_file);
            std::error_code ec;
            if (!m_temp.empty()) fs::remove(m_temp, ec);
        }
    }
    std::FILE* file() const { return m_file; }
    std::string name() const { return m_final.empty() ? "standard output" : m_final.string(); }
    // Has to be the last step on the file: it closes it, and a PcmFileWriter still holding the
    // pointer must not be used afterwards. For standard output it only flushes, to find out about
    // a write error.
    void Commit() {
        if (m_file == stdout) {
            if (std::fflush(stdout) != 0) throw std::runtime_error(std::string("writing standard output: ") + std::strerror(errno));
            return;
        }
        // fclose writes out what is still buffered, so a full disk may show only here; hence the
        // check before the rename. The pointer is then cleared so that the destructor does not
        // close the file a second time.
        const bool closed = std::fclose(m_file) == 0;
        m_file = nullptr;
        std::error_code ec;
        if (!closed) {
            if (!m_temp.empty()) fs::remove(m_temp, ec);
            throw std::runtime_error("writing " + m_final.string() + ": " + std::strerror(errno));
        }
        if (m_temp.empty()) return;
        // Replaces an existing target in one step, so a reader opening that name finds either the
        // old file or the complete new one.
        fs::rename(m_temp, m_target, ec);
        if (ec) {
            fs::remove(m_temp, ec);
            throw std::runtime_error("cannot put " + m_final.string() + " in place: " + ec.message());
        }
    }

private:
    // Null once Commit has closed it. When it equals stdout it is borrowed, and neither Commit nor
    // the destructor closes it.
    std::FILE* m_file = nullptr;
    fs::path m_final;
    // Empty when the output is written in place.
    std::string m_target;
    // Empty for standard output and for an output written in place; both Commit and the destructor
    // take that to mean there is nothing to rename or remove.
    std::string m_temp;
};

// Arguments are checked first, then the file, then the server, so that the cheapest mistake is
// reported first and nothing is opened for a command that cannot run.
int Stream(const Args& args) {
    if (args.positional().size() != 1) throw UsageError("stream takes one FILE");
    const auto wanted = args.Value("--profile");
    if (!wanted) throw UsageError("stream needs --profile P");
    // Asks whether the options were given, not for their values: "--time 0" is a seek to the
    // start, while no option at all makes no Seek call.
    const bool byTime = args.Value("--time").has_value(), byByte = args.Value("--byte").has_value();
    if (byTime && byByte) throw UsageError("--time and --byte cannot be combined");
    StartPoint start;
    // The upper bound is the largest signed 32-bit number, as a stream's times are held in int32_t
    // milliseconds.
    if (byTime) start = StartPoint::AtTime(args.Number("--time", 0, 0, 0x7FFFFFFF));
    if (byByte) start = StartPoint::AtByte(args.Number("--byte", 0, 0, int64_t{1} << 50));
    const uint32_t chunk = static_cast<uint32_t>(args.Number("--chunk", 64 * 1024, 4, 16 * 1024 * 1024));
    const std::optional<std::string> outName = args.Value("-o");
    std::optional<PcmContainer> container;
    if (const auto c = args.Value("--container")) {
        container = ParsePcmContainer(Lower(*c));
        if (!container) throw UsageError("--container takes raw, aiff or wav, not \"" + *c + "\"");
    }

    const std::string name = args.positional()[0];
    const std::string path = InputFile(name);
    ServerClient server;
    const Profile profile = SelectProfile(server, path, name, *wanted);
    const bool pcm = IsPcmProfile(profile);
    // An explicit "raw" is accepted for any profile, since it changes nothing; AIFF and WAV
    // headers describe samples, which other profiles do not deliver.
    if (!pcm && container && *container != PcmContainer::Raw)
        throw UsageError("--container applies to LPCM; " + ProfileLabel(profile) + " streams the file's own bytes");
    // The file name's ending decides only when no --container was given, and only for PCM.
    // Standard output has no name to go by and gets raw samples.
    if (pcm && !container) container = outName ? PcmContainerForFile(*outName) : PcmContainer::Raw;

    TranscodeStream stream(server, path, profile);
    const SeekResult at = start.kind == StartPoint::Kind::Beginning ? SeekResult{0, 0, 0} : stream.Seek(start);
    // Opened only after the session is open and the seek has succeeded, so that a file or position
    // the server refuses leaves no temporary file and does not touch a target written in place.
    Output output(outName);
    stream.Start();

    std::optional<uint64_t> expected;
    double bytesPerSecond = 0;
    int64_t startMs = at.timeMs >= 0 ? at.timeMs : 0;
    std::optional<PcmFileWriter> writer;
    uint32_t ask = chunk;
    if (pcm) {
        const PcmFormat f = *stream.pcmFormat();
        bytesPerSecond = static_cast<double>(f.sampleRate) * f.FrameBytes();
        // Rounds the chunk down to whole sample frames, but to one frame at least. With 24-bit
        // stereo (6 bytes a frame) 65,536 becomes 10,922 frames or 65,532 bytes, and a chunk of 4
        // becomes 6. The frame size is a divisor here and so must not be zero.
        ask = std::max<uint32_t>(chunk / static_cast<uint32_t>(f.FrameBytes()), 1) * static_cast<uint32_t>(f.FrameBytes());
        // startMs is 64 bits wide and makes the whole product so: 60,000 ms at 44,100 Hz is
        // 2,646,000,000 before the division, too much for a 32-bit int. Dividing before the
        // multiplication by the frame size keeps the result at whole frames; 10,000 ms of 16-bit
        // stereo gives 441,000 frames or 1,764,000 bytes.
        if (stream.durationMs() >= 0 && stream.durationMs() > startMs)
            expected = static_cast<uint64_t>((stream.durationMs() - startMs) * f.sampleRate / 1000 * f.FrameBytes());
        writer.emplace(output.file(), *container, f);
    } else {
        // A byte seek starts where the user asked; a time seek starts at the offset the server
        // reported, with its -1 for none taken as 0.
        const int64_t from = start.kind == StartPoint::Kind::Byte ? start.value : std::max<int64_t>(at.byteOffset, 0);
        if (stream.size() > from) expected = static_cast<uint64_t>(stream.size() - from);
        // The average over the whole file, as the stored bytes may vary in rate: 4,000,000 bytes
        // lasting 250,000 ms give 16,000 bytes a second. It stays 0 without a duration, and the
        // summary then leaves out the audio time.
        if (stream.durationMs() > 0) bytesPerSecond = static_cast<double>(stream.size()) * 1000.0 / stream.durationMs();
    }

    ProgressLine progress(isatty(STDERR_FILENO) ? stderr : nullptr, expected, bytesPerSecond);
    std::vector<uint8_t> buffer;
    uint64_t total = 0;
    // A server that delivers nothing, again and again, without ending the
    // stream would keep this loop going for ever.
    int emptyReads = 0;
    for (bool more = true; more;) {
        buffer.clear();
        // The Read that reports the end may have appended bytes too, so the loop's condition is
        // tested only after this buffer has been written.
        more = stream.Read(ask, buffer);
        // Counts empty reads in a row; any data sets it back to 0. 10,000 of them are tolerated
        // and the next one gives up.
        emptyReads = buffer.empty() ? emptyReads + 1 : 0;
        if (emptyReads > 10000) throw std::runtime_error("the server delivers no data and does not end the stream");
        // An empty buffer passes as written, since fwrite of 0 bytes returns 0, which equals its
        // size.
        const bool written = writer ? writer->Write(buffer.data(), buffer.size())
                                    : std::fwrite(buffer.data(), 1, buffer.size(), output.file()) == buffer.size();
        if (!written) throw std::runtime_error("writing " + output.name() + ": " + std::strerror(errno));
        total += buffer.size();
        progress.Update(total);
    }
    stream.Stop();
    stream.Close();
    // Finish goes back to put the real length in the header, so it has to come before Commit
    // closes the file.
    if (writer && !writer->Finish()) throw std::runtime_error("writing " + output.name() + ": " + std::strerror(errno));
    output.Commit();
    progress.Done();

    const double seconds = progress.ElapsedSeconds();
    std::string summary = "kvohost: stream: " + std::to_string(total) + " bytes of " + ProfileLabel(profile) + " (" +
                          profile.mediaType + ")";
    if (start.kind == StartPoint::Kind::Time) summary += " from " + FormatNpt(start.value);
    if (start.kind == StartPoint::Kind::Byte) summary += " from byte " + std::to_string(start.value);
    summary += " to " + output.name();
    if (pcm) summary += std::string(" as ") + (*container == PcmContainer::Aiff ? "AIFF" : *container == PcmContainer::Wav ? "WAV" : "raw big-endian samples");
    summary += " in " + Fixed(seconds, 2) + " s";
    if (bytesPerSecond > 0) {
        // Bytes divided by the audio's own rate: 1,764,000 bytes at 176,400 a second are 10.000 s,
        // and if they took 0.50 s the summary says 20.0x realtime. For stored bytes this is an
        // estimate from the average rate.
        const double audio = static_cast<double>(total) / bytesPerSecond;
        summary += ", " + Fixed(audio, 3) + " s of audio";
        if (seconds > 0) summary += ", " + Fixed(audio / seconds, 1) + "x realtime";
    }
    // Goes to standard error because standard output may be carrying the stream itself.
    std::fprintf(stderr, "%s\n", summary.c_str());
    return kOk;
}

// What stands in the way of the server working, each with what to do; with
// verbose, the state of every module as a table first.
std::vector<std::string> SetupProblems(bool verbose) {
    const std::vector<ModuleState> modules = InspectModules();
    std::vector<std::string> problems;
    std::vector<std::vector<std::string>> rows;
    for (const ModuleState& m : modules) {
        rows.push_back({m.name, m.identity, m.state});
        if (!m.problem.empty()) problems.push_back(m.problem);
    }
    if (verbose) {
        std::error_code ec;
        const fs::path registry = RegistryFile();
        std::printf("registry: %s%s\n", registry.c_str(), fs::exists(registry, ec) ? "" : " (does not exist yet)");
        PrintTable(rows, "  ");
    }
    return problems;
}

// Looks at the modules first and then creates the server and asks it, because modules that are all
// in place do not yet prove that it can work. Any problem from either step gives kSetup.
int Check(const Args& args) {
    if (!args.positional().empty()) throw UsageError("check takes no arguments");
    std::vector<std::string> problems = SetupProblems(true);
    try {
        ServerClient server;
        server.CheckAvailability();
        std::printf("server: CheckAvailability S_OK: the server can work on this machine\n");
    } catch (const ComFailure& f) {
        std::printf("server: %s\n", f.what());
        // A missing class is not added here, as the inspection of the modules above is what
        // reports registrations; other failures are known only from this call.
        if (!dynamic_cast<const MissingClass*>(&f)) problems.push_back(std::string("the server is not available: ") + f.what());
    }
    for (const std::string& p : problems) std::printf("problem: %s\n", p.c_str());
    // The text without problems holds no conversion, so the count passed with it is ignored, which
    // printf allows.
    std::printf(problems.empty() ? "all modules are in place\n" : "%zu problem(s)\n", problems.size());
    std::fflush(stdout);
    return problems.empty() ? kOk : kSetup;
}

// Reads the options, proves that the server works, then serves with the music library, or without
// it if the library cannot be opened. The callbacks given to Serve hold references to locals of
// this function, which stay alive until Serve has returned.
int ServeCommand(const Args& args) {
    // Before the server and the library load: a stop asked for meanwhile
    // ends serve once it has started.
    BlockStopSignals();
    if (args.positional().size() != 1) throw UsageError("serve takes one DIR");
    // An answer of a megabyte or more (a Browse of a whole library) is
    // mapped on its own and given back whole when freed: otherwise the
    // allocator raises its bound after the first, keeps the next ones'
    // pages, and serve stays as large as its largest answer.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ServeOptions options;
    options.root = args.positional()[0];
    std::error_code ec;
    if (!fs::is_directory(options.root, ec)) throw InputError(options.root.string() + ": not a folder");
    if (const auto bind = args.Value("--bind")) options.bind = *bind;
    options.port = static_cast<int>(args.Number("--port", options.port, 0, 65535));
    options.maxStreams = static_cast<int>(args.Number("--max-streams", options.maxStreams, 1, 1024));
    options.chunkBytes = static_cast<uint32_t>(args.Number("--chunk", options.chunkBytes, 4, 16 * 1024 * 1024));
    options.writeTimeoutSeconds = static_cast<int>(args.Number("--write-timeout", options.writeTimeoutSeconds, 1, 86400));
    options.headTimeoutSeconds = static_cast<int>(args.Number("--head-timeout", options.headTimeoutSeconds, 1, 600));
    // Read after --max-streams because its default follows from it: 16 streams give 24
    // connections, and the largest, 1,024, gives 1,032, still inside the range.
    options.connectionsPerClient = static_cast<int>(args.Number("--client-connections", options.maxStreams + 8, 1, 4096));
    options.quiet = args.Has("--quiet");
    upnp::DeviceSettings device;
    device.bind = options.bind;
    if (const auto name = args.Value("--name")) {
        if (name->empty() || name->size() > 200) throw UsageError("--name takes a name of 1 to 200 characters");
        device.name = *name;
    }
    if (const auto state = args.Value("--state")) {
        if (state->empty()) throw UsageError("--state needs a folder");
        device.stateFolder = fs::absolute(*state, ec);
    }
    ServerClient server;
    // Throws when the server cannot work, and main picks the exit code. Problems found by the
    // inspection after it are only warnings, as the server has just said that it can work.
    server.CheckAvailability();
    for (const std::string& p : SetupProblems(false)) std::fprintf(stderr, "kvohost: serve: warning: %s\n", p.c_str());
    // The library's index lives beside the device's UDN.
    const fs::path root = fs::absolute(options.root, ec);
    library::LibraryOptions libraryOptions;
    // The line is redrawn with a carriage return and an erase sequence, which would litter a log
    // file, so it is set up for a terminal only. The newline comes when done reaches total, so
    // that later messages start on a fresh line.
    if (isatty(STDERR_FILENO))
        libraryOptions.progress = [](const library::AnalysisProgress& p) {
            std::fprintf(stderr, "\rkvohost: %s\033[K%s", library::RenderProgress(p).c_str(), p.done == p.total ? "\n" : "");
        };
    std::unique_ptr<library::MusicLibrary> library;
    try {
        library = std::make_unique<library::MusicLibrary>(
            root, upnp::LibraryStateFolder(device.stateFolder.empty() ? upnp::DefaultStateFolder() : device.stateFolder, root), server,
            libraryOptions);
    } catch (const std::exception& e) {
        // The streams and the folder's own tree go on without it.
        std::fprintf(stderr, "kvohost: serve: no music library: %s\n", e.what());
        // No before-serving step is passed on this path, as it would need the library that failed
        // to open.
        return Serve(options, server, [&](StreamingServer& streaming) { return upnp::ServeDevice(streaming, server, device); });
    }
    library::MusicLibrary& music = *library;
    if (music.index().setAside())
        std::fprintf(stderr, "kvohost: serve: the index could not be used (%s); it was moved to %s and is made anew\n",
                     music.index().setAsideReason().c_str(), music.index().setAside()->string().c_str());
    // A path ending in a slash has an empty filename part, so "/srv/Music" is titled "Music" but
    // "/srv/Music/" gets the whole path.
    const std::string title = root.filename().empty() ? root.string() : root.filename().string();
    auto beside = [&](StreamingServer& streaming) -> std::function<void()> {
        // Shared by the announce callback and the stop function, so the device lives as long as
        // either may use it. It may be null, which is why both test it.
        std::shared_ptr<upnp::MediaServerDevice> dev =
            upnp::StartDevice(streaming, server, device, std::make_unique<upnp::MusicDirectory>(music.index(), title));
        // Captures dev by value, because the copy given to StartWatching is kept beyond this call.
        // An empty change set is not announced.
        auto announce = [dev](const library::ChangeSet& c) {
            if (dev && !c.empty()) dev->Announce(c.systemUpdateId, upnp::ContainerUpdateIds(c));
        };
        // The index fills while the streams and the page are served, the
        // folder watched from before its walk, so that a change while it
        // walks, or just after, is not lost.
        auto filling = std::make_shared<std::thread>([&music, announce] {
            // An exception that leaves a thread's function ends the process, so the outer handler
            // turns it into a message and the streams go on.
            try {
                // Has its own handler so that a folder that cannot be watched is still indexed
                // once by the Refresh below.
                try {
                    music.StartWatching(announce);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "kvohost: serve: library: %s\n", e.what());
                }
                const library::RefreshReport r = music.Refresh();
                // Reached when the stop function calls Cancel during the walk. What was changed up
                // to then is still announced, which works because the device is stopped only after
                // this thread has been joined.
                if (r.cancelled) {
                    std::printf("kvohost: library: stopped with %zu file(s) analysed; the rest waits for the next start\n", r.analysed.size());
                    std::fflush(stdout);
                    announce(r.changes);
                    return;
                }
                std::printf("kvohost: library: %zu file(s), %zu analysed, %zu removed, in %.3f s\n", r.files, r.analysed.size(),
                            r.removed.size(), r.seconds);
                std::fflush(stdout);
                announce(r.changes);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "kvohost: serve: library: %s\n", e.what());
            }
        });
        // The order matters. Cancel makes Refresh end early so that join does not wait for a whole
        // library; watching stops after the join because the thread is what starts it; the device
        // goes last because both announce through it. The thread is held by a shared_ptr because
        // std::function needs a copyable callable and std::thread cannot be copied.
        return [filling, dev, &music] {
            music.Cancel();
            filling->join();
            music.StopWatching();
            if (dev) dev->Stop();
        };
    };
    // The last argument runs before the server lists its files and listens, which is also the time
    // by which a route has to be set.
    return Serve(options, server, beside, [&](StreamingServer& streaming) { library::ServeLibrary(streaming, music, server); });
}

// The class is not registered, its module was not found, or the module failed to load: failures
// cured by installing or registering, so main answers them with kSetup.
bool IsSetupFailure(HRESULT hr) { return hr == REGDB_E_CLASSNOTREG || hr == CO_E_DLLNOTFOUND || hr == CO_E_ERRORINDLL; }

// Takes --registry out wherever it stands, so the commands do not need to know it, then dispatches
// on the first argument left.
int Run(std::vector<std::string> args) {
    // --registry may come before or after the command.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--registry") continue;
        if (i + 1 >= args.size()) throw UsageError("--registry needs a FILE");
        // The choice travels through the environment, overriding a KVO_REGISTRY already set, and
        // must be made before a command creates a server object. With several --registry options
        // the last one wins.
        setenv("KVO_REGISTRY", args[i + 1].c_str(), 1);
        args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
        // Steps back because the erase moved the next argument into this place. At index 0 the
        // unsigned counter wraps and the loop's increment brings it back to 0: "--registry R
        // check" then looks at "check".
        --i;
    }
    if (args.empty()) throw UsageError("no command");
    const std::string command = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "help" || command == "-h" || command == "--help") {
        std::printf("%s", kUsageText);
        return kOk;
    }
    // The first list names the options that take a value, the second the flags. An option has to
    // be in one of them, or Args refuses it as unknown before the command runs.
    if (command == "profiles") return Profiles(Args(rest, {}, {}));
    if (command == "info") return Info(Args(rest, {"--profile"}, {"--json"}));
    if (command == "stream") return Stream(Args(rest, {"--profile", "--time", "--byte", "--chunk", "-o", "--container"}, {}));
    if (command == "check") return Check(Args(rest, {}, {}));
    if (command == "serve")
        return ServeCommand(Args(rest, {"--bind", "--port", "--max-streams", "--chunk", "--write-timeout", "--head-timeout", "--client-connections",
                                        "--name", "--state"},
                                 {"--quiet"}));
    throw UsageError("unknown command \"" + command + "\"");
}

}  // namespace
}  // namespace kvo::host

// The first handler that fits wins, so derived types come before their bases: MissingClass before
// ComFailure, and std::exception last, since the others all derive from it.
int main(int argc, char** argv) {
    using namespace kvo::host;
    // A reader that goes away (kvohost stream ... | head) is a write error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // Joins the multithreaded apartment before any object is created, so that serve's threads can
    // call the free-threaded info object directly.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int result = kOk;
    try {
        result = Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& e) {
        std::fprintf(stderr, "kvohost: %s\n\n%s", e.what(), kUsageText);
        result = kUsage;
    } catch (const InputError& e) {
        std::fprintf(stderr, "kvohost: %s\n", e.what());
        result = kBadInput;
    } catch (const MissingClass& e) {
        // The message already says which module to register, so no inspection of the modules
        // follows as it does for other failed calls.
        std::fprintf(stderr, "kvohost: %s\n", e.what());
        result = kSetup;
    } catch (const ComFailure& e) {
        std::fprintf(stderr, "kvohost: %s\n", e.what());
        const std::vector<std::string> problems = SetupProblems(false);
        for (const std::string& p : problems) std::fprintf(stderr, "kvohost: note: %s\n", p.c_str());
        // The HRESULT decides first: a load failure is kSetup, and a refused argument is kBadInput
        // even if modules have problems. Any other code is blamed on the setup when the inspection
        // found something, so E_FAIL with one problem gives 4 and without any gives 1.
        if (IsSetupFailure(e.hr()))
            result = kSetup;
        else if (e.hr() == E_INVALIDARG)
            result = kBadInput;
        else
            result = problems.empty() ? kInternal : kSetup;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kvohost: %s\n", e.what());
        result = kInternal;
    }
    // The commands' COM pointers are locals of functions that have returned or been unwound by
    // now, so they are released before COM shuts down. An object that has to outlive Run would
    // break this order.
    CoUninitialize();
    return result;
}
