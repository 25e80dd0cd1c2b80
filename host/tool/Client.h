// The host's side of the server's two classes, shared by the command line and
// the HTTP server: classes are reached by CLSID through the registry only;
// every failed call becomes a ComFailure carrying its HRESULT and the error
// information the server left; one TranscodeStream is one session on a file
// in a profile (open, seek, start, read chunks, stop, close).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <host/HostObjects.h>
#include <kvo/MediaTranscoder.h>
#include <win/comutil.h>

namespace kvo::host {

using MediaTranscoderLib::IKvoExactStream;
using MediaTranscoderLib::IKvoMediaTranscoder;
using MediaTranscoderLib::IKvoMediaTranscoderInfo;

// "0x80070057 The parameter is incorrect."
std::string DescribeHresult(HRESULT hr);

class ComFailure : public std::runtime_error {
public:
    // errorInfo: the description of the error object the call left, if any.
    ComFailure(std::string call, HRESULT hr, std::string errorInfo);
    HRESULT hr() const { return m_hr; }
    const std::string& call() const { return m_call; }
    const std::string& errorInfo() const { return m_errorInfo; }

protected:
    ComFailure(std::string call, HRESULT hr, std::string errorInfo, const std::string& text);

private:
    std::string m_call;
    HRESULT m_hr;
    std::string m_errorInfo;
};

// A class the host needs cannot be created from the registry: what() says
// which module provides it and how to register that module.
class MissingClass : public ComFailure {
public:
    MissingClass(std::string call, HRESULT hr, std::string advice);
};

struct ProfileFacts {
    std::string name;
    std::string mediaType;
    bool converted = false;
    bool timeSeekable = false;
    bool byteSeekable = false;
};

struct Profile : ProfileFacts {
    kvo::ComPtr<ITranscodeProfile> object;
};

struct PcmFormat {
    int sampleRate = 0;
    int channels = 0;
    int bitsPerSample = 0;
    int FrameBytes() const { return channels * bitsPerSample / 8; }
};

bool IsPcmProfile(const ProfileFacts& p);
// The format an audio/L16 or audio/L24 media type names; nullopt for others.
std::optional<PcmFormat> ParsePcmMediaType(const std::string& mediaType);
// The name, or "(unnamed)".
std::string ProfileLabel(const ProfileFacts& p);
// The name in lower case, "mpeg" for the unnamed profile: how URLs and the
// command line name a profile of a file.
std::string ProfileToken(const ProfileFacts& p);

struct MediaProperty {
    std::string name;
    std::string value;
};

// The server's info object, one per process; free-threaded, so any thread
// may call it.
class ServerClient {
public:
    ServerClient();

    void CheckAvailability() const;
    std::vector<Profile> SupportedProfiles() const;
    std::vector<Profile> ProfilesForFile(const std::string& path) const;
    bool IsProfileSupported(const std::string& path, const Profile& profile) const;
    std::vector<MediaProperty> MediaInfo(const std::string& path, const Profile& profile) const;
    kvo::ComPtr<IKvoMediaTranscoder> CreateTranscoder() const;
    // A host profile object (through the registry) holding facts.
    Profile MakeProfile(const ProfileFacts& facts) const;

private:
    kvo::ComPtr<IKvoMediaTranscoderInfo> m_info;
};

// Where a stream begins. Byte positions in a PCM stream go to the server's
// exact byte seek; a server without one gets a time seek and a skip (PcmSeekFor).
struct StartPoint {
    enum class Kind { Beginning, Time, Byte };
    Kind kind = Kind::Beginning;
    int64_t value = 0;
    static StartPoint AtTime(int64_t ms) { return {Kind::Time, ms}; }
    static StartPoint AtByte(int64_t byte) { return {Kind::Byte, byte}; }
};

struct PcmSeek {
    int32_t timeMs = 0;
    uint64_t skipBytes = 0;
};
// The latest time at or before the sample frame that byte lies in whose
// start is a whole sample (every 10 ms at 44,100 Hz, every 1 ms at 48,000 Hz),
// and the bytes from there up to byte. nullopt when the time exceeds 32 bits.
std::optional<PcmSeek> PcmSeekFor(int64_t byte, const PcmFormat& format);

struct SeekResult {
    int32_t timeMs = -1;      // as the server reports it; -1 for byte seeks
    int64_t byteOffset = -1;  // where the stored bytes continue; -1 in PCM
    uint64_t skipBytes = 0;   // PCM: bytes Read drops before delivering
};

class TranscodeStream {
public:
    // CreateTranscoder and Open.
    TranscodeStream(const ServerClient& server, const std::string& path, const Profile& profile);
    // Stops and closes; never throws.
    ~TranscodeStream();
    TranscodeStream(const TranscodeStream&) = delete;
    TranscodeStream& operator=(const TranscodeStream&) = delete;

    const ProfileFacts& profile() const { return m_profile; }
    bool pcm() const { return m_pcm.has_value(); }
    const std::optional<PcmFormat>& pcmFormat() const { return m_pcm; }
    // GetSize at open: the file size, -1 in PCM.
    int64_t size() const { return m_size; }
    // GetDuration at open: -1 when the server has none.
    int32_t durationMs() const { return m_durationMs; }
    // The whole stream's exact byte count (IKvoExactStream), in either mode;
    // nullopt where the server cannot know it or has no such interface.
    std::optional<int64_t> ExactSize();

    // Stops first when running, then seeks.
    SeekResult Seek(const StartPoint& at);
    // GetRangeEnd: the last byte a time range ending at endMs covers (-1 in PCM).
    int64_t RangeEnd(int32_t endMs);
    void Start();
    // Appends what one Read delivers (at most max bytes, after any pending
    // skip) to out; false once the stream has ended.
    bool Read(uint32_t max, std::vector<uint8_t>& out);
    void Stop();
    // Idempotent.
    void Close() noexcept;

private:
    kvo::ComPtr<IKvoMediaTranscoder> m_transcoder;
    kvo::ComPtr<IKvoExactStream> m_exact;  // null for a server without the interface
    ProfileFacts m_profile;
    std::optional<PcmFormat> m_pcm;
    int64_t m_size = -1;
    int32_t m_durationMs = -1;
    uint64_t m_skip = 0;
    bool m_running = false;
    bool m_open = false;
};

}  // namespace kvo::host
