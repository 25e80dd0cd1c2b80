// The device on a network: SSDP discovery and byebye, and Debian's
// gmediarender (a headless renderer) playing what a control point hands it.
// Multicast needs an interface that has it, and gmediarender refuses
// loopback: each test makes a network namespace of its own (so needs root)
// with a veth pair on loopback-range addresses, 127.0.0.2 for the server and
// 127.0.0.3 for the clients. Every packet stays on this machine, and the
// namespace goes away with the test's processes, whatever way they end.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "UpnpClient.h"
#include "support/Host.h"

namespace kvo::e2e {
namespace {

using namespace kvo::upnptest;
using test::ReadFileBytes;

constexpr const char* kServerAddress = "127.0.0.2";
constexpr const char* kClientAddress = "127.0.0.3";
constexpr const char* kClientInterface = "kvo1";
constexpr int kRendererPort = 49494;
// The renderer answers Play and Seek once its pipeline has moved: slow on a loaded machine.
constexpr std::chrono::seconds kRendererCall{90};
constexpr int kRendererAttempts = 3;

// Moves this thread, and so every process it starts, into a new network
// namespace with the veth pair. Empty when done, else why it cannot be.
std::string OpenPrivateNetwork() {
    if (geteuid() != 0) return "making a network namespace needs root";
    if (unshare(CLONE_NEWNET) != 0) return std::string("cannot make a network namespace: ") + std::strerror(errno);
    const std::string ip = FindProgram("ip");
    if (ip.empty()) return "ip (iproute2) is not installed (scripts/deps installs it)";
    const std::vector<std::vector<std::string>> steps = {
        {"link", "set", "lo", "up"},
        {"link", "add", "kvo0", "type", "veth", "peer", "name", kClientInterface},
        {"addr", "add", std::string(kServerAddress) + "/32", "dev", "kvo0"},
        {"addr", "add", std::string(kClientAddress) + "/32", "dev", kClientInterface},
        {"link", "set", "kvo0", "multicast", "on", "up"},
        {"link", "set", kClientInterface, "multicast", "on", "up"},
    };
    for (const auto& step : steps) {
        std::vector<std::string> argv = {ip};
        argv.insert(argv.end(), step.begin(), step.end());
        const ProcessResult r = RunProgram(argv, {}, std::chrono::seconds(20));
        if (r.exitCode != 0) return "ip " + step[0] + " " + step[1] + " failed: " + r.err;
    }
    // Within the namespace only: 127/8 on an interface that is not lo, and
    // packets between two addresses of this one namespace.
    for (const char* conf : {"all", "kvo0", kClientInterface})
        for (const auto& [name, value] : {std::pair{"route_localnet", "1"}, {"accept_local", "1"}, {"rp_filter", "0"}}) {
            std::ofstream f(std::string("/proc/sys/net/ipv4/conf/") + conf + "/" + name);
            f << value;
            f.close();
            if (!f) return std::string("cannot set ") + conf + "/" + name + " in the namespace";
        }
    return {};
}

struct Announced {
    std::string udn, location;
    int streamPort = 0;
};

class Network : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = OpenPrivateNetwork();
        if (!why.empty()) GTEST_SKIP() << why;
    }

    // "kvohost serve" on the server's address, until the test ends.
    std::unique_ptr<BackgroundProcess> Serve(const fs::path& folder, Announced& announced) {
        auto p = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{(BinDir() / "kvohost").string(), "serve", folder.string(), "--bind", kServerAddress, "--port", "0"},
            host.env());
        const auto port = p->WaitForOutput(std::regex(R"(at http://127\.0\.0\.2:(\d+)/)"), std::chrono::seconds(60));
        const auto device = p->WaitForOutput(std::regex(R"re(\((uuid:[0-9a-f-]+)\) at (http://\S+))re"), std::chrono::seconds(30));
        if (!port || !device) {
            ADD_FAILURE() << "kvohost serve did not start: " << p->out() << p->err();
            return p;
        }
        announced = {(*device)[1], (*device)[2], std::stoi((*port)[1])};
        return p;
    }

    // gmediarender writing what it plays, in time, into a WAV file.
    std::unique_ptr<BackgroundProcess> StartRenderer(const fs::path& wav) {
        const std::string gmr = FindProgram("gmediarender");
        if (gmr.empty()) return nullptr;
        const fs::path cache = host.dir() / "client";
        return std::make_unique<BackgroundProcess>(
            std::vector<std::string>{FindProgram("timeout"), "300", gmr, "--interface-name", kClientInterface, "--port",
                                     std::to_string(kRendererPort), "--friendly-name", "kvo test renderer", "--logfile",
                                     (host.dir() / "gmediarender.log").string(), "--gstout-audiopipe",
                                     "wavenc ! filesink sync=true location=" + wav.string()},
            ClientHome(cache));
    }

    // The renderer's AVTransport, once it answers (it retries its start for a while).
    std::optional<Url> RendererTransport() {
        const std::string location = "http://" + std::string(kClientAddress) + ":" + std::to_string(kRendererPort) + "/description.xml";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < deadline) {
            DeviceDocument d;
            std::string text;
            if (FetchDevice(location, d, text)) return d.Control(kAvTransport);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return std::nullopt;
    }

    HostEnvironment host;
    const fs::path media = host.dir() / "media";
};

// Polls the process's output (from offset on) for text, at most timeout.
bool WaitForText(BackgroundProcess& p, const std::string& text, size_t offset, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string out = p.out();
        if (out.size() > offset && out.find(text, offset) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST_F(Network, ADiscovererFindsTheDeviceAndItsServicesAndHearsItsByebyeOnSigtermAndCtrlC) {
    host.WriteTone("tone.mp3", Tone(500), {}, media);
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        BackgroundProcess discover({(BinDir() / "kvo_ssdp_discover").string(), kClientInterface, "120"});
        Announced announced;
        auto server = Serve(media, announced);
        ASSERT_FALSE(announced.udn.empty());
        for (const std::string type : {"urn:schemas-upnp-org:device:MediaServer:1", kContentDirectory, kConnectionManager})
            EXPECT_TRUE(WaitForText(discover, "available " + announced.udn + "::" + type + " " + announced.location, 0, std::chrono::seconds(30)))
                << type << "\n" << discover.out() << discover.err();
        EXPECT_TRUE(WaitForText(discover, "available " + announced.udn + " " + announced.location, 0, std::chrono::seconds(30)));

        // What a control point does next: the description, then a call.
        DeviceDocument device;
        std::string text;
        ASSERT_TRUE(FetchDevice(announced.location, device, text));
        const auto cm = device.Control(kConnectionManager);
        ASSERT_TRUE(cm);
        EXPECT_NE(Call(*cm, kConnectionManager, "GetProtocolInfo", {}).Value("Source").find("DLNA.ORG_PN=MP3"), std::string::npos);

        // Every announcement has gone out by the time the service is
        // known; what comes from here on is the byebye.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const size_t before = discover.out().size();
        kill(server->pid(), signal);
        // It ends by itself; a second signal while it ends would end it otherwise.
        for (int i = 0; i < 200 && !server->Exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(server->Exited()) << server->err();
        EXPECT_EQ(server->Stop(std::chrono::seconds(20)), 0) << server->err();
        EXPECT_TRUE(WaitForText(discover, "unavailable " + announced.udn + "::urn:schemas-upnp-org:device:MediaServer:1", before,
                                std::chrono::seconds(15)))
            << discover.out().substr(before);
        EXPECT_TRUE(WaitForText(discover, "unavailable " + announced.udn + "::" + kContentDirectory, before, std::chrono::seconds(15)));
    }
}

// Interleaved 16-bit stereo, little-endian: the samples of the first channel.
std::vector<double> LeftChannel(const std::vector<uint8_t>& bytes, size_t from = 0) {
    std::vector<double> out;
    for (size_t i = from; i + 3 < bytes.size(); i += 4) out.push_back(static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8) / 32768.0);
    return out;
}

// The samples of a WAV file's data chunk; a data size never written (the
// writer stopped before its end) means the rest of the file.
std::vector<double> WavSamples(const fs::path& path) {
    const std::vector<uint8_t> b = ReadFileBytes(path);
    auto u32 = [&](size_t at) { return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24; };
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0) return {};
    for (size_t at = 12; at + 8 <= b.size();) {
        const uint32_t size = u32(at + 4);
        if (std::memcmp(&b[at], "data", 4) == 0) {
            std::vector<uint8_t> data(b.begin() + static_cast<long>(at + 8),
                                      size && at + 8 + size <= b.size() ? b.begin() + static_cast<long>(at + 8 + size) : b.end());
            return LeftChannel(data);
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

struct Alignment {
    long lag = 0;  // played[i + lag] matches reference[i]
    double correlation = 0;
};

// The best lag within maxLag of a window of the reference, then the
// correlation over the whole overlap at that lag.
Alignment Align(const std::vector<double>& reference, const std::vector<double>& played, size_t windowFrom, size_t windowLength,
                long maxLag) {
    Alignment best{0, -2};
    auto correlation = [&](long lag, size_t from, size_t length) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = from; i < from + length; ++i) {
            const long j = static_cast<long>(i) + lag;
            if (i >= reference.size() || j < 0 || static_cast<size_t>(j) >= played.size()) continue;
            const double x = reference[i], y = played[static_cast<size_t>(j)];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : -1;
    };
    for (long lag = -maxLag; lag <= maxLag; ++lag) {
        const double c = correlation(lag, windowFrom, windowLength);
        if (c > best.correlation) best = {lag, c};
    }
    best.correlation = correlation(best.lag, 0, reference.size());
    return best;
}

class Renderer : public Network, public ::testing::WithParamInterface<const char*> {
protected:
    // ffmpeg's decode of the file, the first channel.
    std::vector<double> Reference(const fs::path& file) {
        const std::string ffmpeg = FindProgram("ffmpeg");
        const fs::path raw = host.dir() / "reference.raw";
        const ProcessResult r = RunProgram({ffmpeg, "-v", "error", "-y", "-i", file.string(), "-f", "s16le", "-ac", "2", "-ar", "44100", raw.string()},
                                           {}, std::chrono::seconds(60));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return LeftChannel(ReadFileBytes(raw));
    }

    // The item's DIDL-Lite and the URL of its res of a media type.
    bool ItemAndRes(const Announced& announced, const std::string& mediaType, std::string& didl, std::string& url, pugi::xml_node* resOut = nullptr) {
        DeviceDocument device;
        std::string text;
        if (!FetchDevice(announced.location, device, text)) return false;
        const Url cds = *device.Control(kContentDirectory);
        // The library fills while serving: its All tracks, once the tone is in.
        BrowsePage all;
        for (int i = 0; i < 300 && all.objects.empty(); ++i) {
            all = Browse(cds, "all", "BrowseDirectChildren");
            if (all.objects.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (all.objects.empty()) return false;
        m_meta = Browse(cds, all.objects[0].attribute("id").value(), "BrowseMetadata");
        didl = m_meta.answer.Value("Result");
        for (pugi::xml_node res : m_meta.objects.at(0).children("res"))
            if (ProtocolInfoFields(res.attribute("protocolInfo").value()).at(2).rfind(mediaType, 0) == 0) {
                url = res.child_value();
                if (resOut) *resOut = res;
                return true;
            }
        return false;
    }

    // Polls the transport until it has played and stopped; the states seen.
    std::vector<std::string> PlayToTheEnd(const Url& avt, std::chrono::seconds bound, const std::function<void()>& whilePlaying = {}) {
        std::vector<std::string> states;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        bool acted = false;
        std::optional<std::chrono::steady_clock::time_point> playing;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string state = Call(avt, kAvTransport, "GetTransportInfo", {{"InstanceID", "0"}}).Value("CurrentTransportState");
            if (states.empty() || states.back() != state) states.push_back(state);
            if (state == "PLAYING" && !playing) playing = std::chrono::steady_clock::now();
            if (state == "PLAYING" && whilePlaying && !acted) {
                const std::string rel = Call(avt, kAvTransport, "GetPositionInfo", {{"InstanceID", "0"}}).Value("RelTime");
                // A GStreamer renderer knows no position in raw audio (its
                // parser gives no time), though it seeks in it: then a second
                // of playing by the clock stands in.
                if (rel >= "0:00:01" || std::chrono::steady_clock::now() - *playing >= std::chrono::milliseconds(1500)) {
                    whilePlaying();
                    acted = true;
                }
            }
            if (state == "STOPPED" && states.size() > 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return states;
    }

    // A sweep of ms served, the renderer started, the item's res of the
    // test's media type found, then handed to the renderer and played.
    void LoadAndPlay(int ms, bool requireSize = false) {
        if (FindProgram("gmediarender").empty() || FindProgram("ffmpeg").empty())
            GTEST_SKIP() << "gmediarender or ffmpeg is not installed (scripts/deps installs them)";
        test::ToneSpec sweep = Tone(ms, 44100, 300);
        sweep.sweepToHz = 3000;
        m_tone = host.WriteTone("sweep.mp3", sweep, {}, media);
        m_server = Serve(media, m_announced);
        ASSERT_FALSE(m_announced.udn.empty());
        std::string didl, url;
        pugi::xml_node res;
        ASSERT_TRUE(ItemAndRes(m_announced, GetParam(), didl, url, &res)) << m_meta.answer.body;
        // A renderer seeks in a stream it knows the length of.
        if (requireSize && res.attribute("size").empty()) GTEST_SKIP() << "this res has no size yet, so a renderer cannot seek in it";
        for (int attempt = 1;; ++attempt) {
            m_renderer = StartRenderer(m_wav);
            m_transport = RendererTransport();
            ASSERT_TRUE(m_transport) << "the renderer did not start" << RendererOutput();
            const SoapAnswer set = Call(*m_transport, kAvTransport, "SetAVTransportURI",
                                        {{"InstanceID", "0"}, {"CurrentURI", url}, {"CurrentURIMetaData", didl}}, kRendererCall);
            const SoapAnswer play =
                set.status == 200 ? Call(*m_transport, kAvTransport, "Play", {{"InstanceID", "0"}, {"Speed", "1"}}, kRendererCall) : SoapAnswer{};
            if (set.status == 200 && play.status == 200) return;
            // The renderer has a race of its own: its collector of state
            // changes asserts when a change of its pipeline meets an action,
            // and the process ends. That one is tried again, with a new renderer.
            if (attempt < kRendererAttempts && RendererAborted()) {
                m_renderer->Stop();
                fs::remove(m_wav);
                continue;
            }
            ASSERT_EQ(set.status, 200) << set.body << RendererOutput();
            ASSERT_EQ(play.status, 200) << play.body << RendererOutput();
        }
    }

    bool RendererAborted() {
        if (!m_renderer || !m_renderer->WaitForError("Assertion", std::chrono::seconds(5))) return false;
        for (int i = 0; i < 50 && !m_renderer->Exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return m_renderer->Exited();
    }

    // What the renderer said, for the message of a failed call.
    std::string RendererOutput() {
        return "\nrenderer: " + (m_renderer ? m_renderer->err() : std::string()) + ReadText(host.dir() / "gmediarender.log").substr(0, 3000);
    }

    fs::path m_tone;
    const fs::path m_wav = host.dir() / "played.wav";
    Announced m_announced;
    std::unique_ptr<BackgroundProcess> m_server, m_renderer;
    std::optional<Url> m_transport;
    BrowsePage m_meta;
};

TEST_P(Renderer, PlaysTheResOfAToneToTheEndAsFfmpegDecodesIt) {
    const std::string mediaType = GetParam();
    ASSERT_NO_FATAL_FAILURE(LoadAndPlay(3000));
    if (IsSkipped()) return;
    const fs::path& tone = m_tone;
    const fs::path& wav = m_wav;
    const std::vector<std::string> states = PlayToTheEnd(*m_transport, std::chrono::seconds(60));
    EXPECT_NE(std::find(states.begin(), states.end(), "PLAYING"), states.end()) << ::testing::PrintToString(states);
    ASSERT_EQ(states.back(), "STOPPED") << ::testing::PrintToString(states);

    const std::vector<double> reference = Reference(tone), played = WavSamples(wav);
    ASSERT_FALSE(played.empty()) << "nothing played: " << ReadText(host.dir() / "gmediarender.log").substr(0, 3000);
    // The renderer decodes the MP3 itself, as ffmpeg does; the LPCM it is
    // sent is the server's decode, whose length the command line gives
    // (it keeps the encoder's delay and padding, which ffmpeg drops).
    double expectedSeconds = static_cast<double>(reference.size()) / 44100;
    if (mediaType == "audio/L16") {
        const ProcessResult sent = host.Kvohost({"stream", tone.string(), "--profile", "lpcm", "-o", (host.dir() / "sent.pcm").string()});
        ASSERT_EQ(sent.exitCode, 0) << sent.err;
        expectedSeconds = static_cast<double>(fs::file_size(host.dir() / "sent.pcm")) / 4 / 44100;
    }
    EXPECT_NEAR(static_cast<double>(played.size()) / 44100, expectedSeconds, 0.050);
    const Alignment a = Align(reference, played, 22050, 22050, 4410);
    EXPECT_GE(a.correlation, 0.99) << "lag " << a.lag;
    RecordProperty("playedSeconds", std::to_string(static_cast<double>(played.size()) / 44100));
    RecordProperty("expectedSeconds", std::to_string(expectedSeconds));
    RecordProperty("lagSamples", std::to_string(a.lag));
    RecordProperty("correlation", std::to_string(a.correlation));
}

INSTANTIATE_TEST_SUITE_P(Profiles, Renderer, ::testing::Values("audio/mpeg", "audio/L16"),
                         [](const auto& p) { return std::string(p.param) == "audio/mpeg" ? "Mp3" : "Lpcm"; });

class RendererSeek : public Renderer {};

TEST_P(RendererSeek, ASeekInTheMiddleContinuesFromThere) {
    ASSERT_NO_FATAL_FAILURE(LoadAndPlay(8000, std::string(GetParam()) != "audio/mpeg"));
    if (IsSkipped()) return;
    const fs::path& tone = m_tone;
    const fs::path& wav = m_wav;
    const Url avt = *m_transport;
    SoapAnswer seek;
    const std::vector<std::string> states = PlayToTheEnd(avt, std::chrono::seconds(60), [&] {
        seek = Call(avt, kAvTransport, "Seek", {{"InstanceID", "0"}, {"Unit", "REL_TIME"}, {"Target", "0:00:05"}}, kRendererCall);
    });
    ASSERT_EQ(seek.status, 200) << seek.body << ::testing::PrintToString(states);
    ASSERT_EQ(states.back(), "STOPPED") << ::testing::PrintToString(states);

    const std::vector<double> reference = Reference(tone), played = WavSamples(wav);
    const double playedSeconds = static_cast<double>(played.size()) / 44100;
    // The renderer's file holds what came after the seek, or all it played:
    // at least the three seconds from 0:00:05, and less than the whole.
    EXPECT_GT(playedSeconds, 2.5);
    EXPECT_LT(playedSeconds, 8.0 - 1.5) << "the seek skipped nothing";
    // The end of what was played is the end of the file.
    const size_t tail = 2 * 44100;
    ASSERT_GT(played.size(), tail);
    const std::vector<double> refTail(reference.end() - static_cast<long>(tail), reference.end());
    const std::vector<double> playedTail(played.end() - static_cast<long>(tail), played.end());
    const Alignment a = Align(refTail, playedTail, 22050, 44100, 4410);
    EXPECT_GE(a.correlation, 0.99) << "lag " << a.lag;
    RecordProperty("playedSeconds", std::to_string(playedSeconds));
    RecordProperty("tailCorrelation", std::to_string(a.correlation));
}

INSTANTIATE_TEST_SUITE_P(Profiles, RendererSeek, ::testing::Values("audio/mpeg", "audio/L16"),
                         [](const auto& p) { return std::string(p.param) == "audio/mpeg" ? "Mp3" : "Lpcm"; });

}  // namespace
}  // namespace kvo::e2e
