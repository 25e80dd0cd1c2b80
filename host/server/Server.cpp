#include "Server.h"

#include <httplib.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "HttpHeaders.h"
#include "MediaLibrary.h"
#include "Registration.h"
#include "Text.h"

namespace kvo::host {

namespace {

namespace fs = std::filesystem;

struct Counters {
    std::atomic<int> activeStreams{0};
    std::atomic<int> peakStreams{0};
    std::atomic<int> openTranscoders{0};
    std::atomic<uint64_t> completed{0};
    std::atomic<uint64_t> aborted{0};
    std::atomic<uint64_t> refused{0};
};

std::atomic<bool> g_stopping{false};

// The sockets of the connections that carry a stream. Stopping the server
// shuts them down, so that a stream blocked on a client that reads nothing
// ends at once instead of at its write time-out.
class StreamSockets {
public:
    void Add(int fd) {
        std::lock_guard lock(m_lock);
        m_fds.insert(fd);
    }
    void Remove(int fd) {
        std::lock_guard lock(m_lock);
        m_fds.erase(fd);
    }
    void ShutdownAll() {
        std::lock_guard lock(m_lock);
        for (int fd : m_fds) shutdown(fd, SHUT_RDWR);
    }

private:
    std::mutex m_lock;
    std::set<int> m_fds;
};

StreamSockets g_streamSockets;

bool SameEndpoint(const sockaddr_storage& a, const std::string& address, int port) {
    char text[INET6_ADDRSTRLEN] = {};
    int p = -1;
    if (a.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(a);
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        p = ntohs(in.sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
        inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        p = ntohs(in6.sin6_port);
    }
    return p == port && address == text;
}

// The descriptor of the connection a request came on: the socket whose two
// ends are the request's. The library does not hand it to handlers.
int ConnectionSocket(const httplib::Request& req) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (const dirent* e = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (*end || fd < 0 || fd == dirfd(dir)) continue;
        sockaddr_storage peer{}, local{};
        socklen_t peerLength = sizeof peer, localLength = sizeof local;
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
        if (SameEndpoint(peer, req.remote_addr, req.remote_port) && SameEndpoint(local, req.local_addr, req.local_port)) {
            found = static_cast<int>(fd);
            break;
        }
    }
    closedir(dir);
    return found;
}

class Log {
public:
    explicit Log(bool quiet) : m_quiet(quiet) {}
    void Line(const std::string& text) const {
        if (m_quiet) return;
        std::lock_guard lock(m_lock);
        std::fprintf(stderr, "kvohost: %s\n", text.c_str());
    }

private:
    bool m_quiet;
    mutable std::mutex m_lock;
};

enum class Outcome { Completed, Aborted, NotStarted };

// One transcoder session from the handler to its last chunk. Whoever sees
// the end (the last chunk, a client gone, a failed read) closes it at once.
class StreamJob {
public:
    StreamJob(Counters& counters, const Log& log, std::unique_ptr<TranscodeStream> stream, bool holdsSlot, std::string what)
        : m_counters(counters), m_log(log), m_stream(std::move(stream)), m_holdsSlot(holdsSlot), m_what(std::move(what)) {}
    ~StreamJob() { Finish(Outcome::Aborted, "response abandoned"); }

    // From here until the stream is released, stopping the server shuts the
    // connection down.
    void Watch(int socket) {
        if (socket < 0) return;
        m_socket = socket;
        g_streamSockets.Add(socket);
    }

    TranscodeStream& stream() { return *m_stream; }
    void Limit(std::optional<uint64_t> bytes) { m_limit = bytes; }

    // One chunk into sink. fixedLength: the response promised m_limit bytes.
    bool Pump(httplib::DataSink& sink, uint32_t chunk, bool fixedLength) {
        if (m_recorded) return false;
        if (g_stopping) return Fail("server stopping");
        if (!sink.is_writable()) return Fail("client gone");
        const uint64_t room = m_limit ? *m_limit - m_sent : chunk;
        m_buffer.clear();
        bool more = false;
        try {
            more = m_stream->Read(chunk, m_buffer);
        } catch (const ComFailure& f) {
            return Fail(f.what());
        }
        if (m_buffer.size() > room) m_buffer.resize(static_cast<size_t>(room));
        const bool full = m_limit && m_sent + m_buffer.size() >= *m_limit;
        const bool last = full || (!fixedLength && !more);
        // The stream and its slot go before the client can see the end, so
        // that the request it sends next finds the slot free.
        if (last) Release();
        if (!m_buffer.empty() && !sink.write(reinterpret_cast<const char*>(m_buffer.data()), m_buffer.size()))
            return Fail("client gone");
        m_sent += m_buffer.size();
        // The file ended before the length it had when the request came.
        if (fixedLength && !last && !more) return Fail("the stream ended early (the file changed while served)");
        if (last) {
            if (!fixedLength) sink.done();
            Record(Outcome::Completed, {});
        }
        return true;
    }

    void Finish(Outcome outcome, const std::string& why) {
        Record(outcome, why);
        Release();
    }

private:
    bool Fail(const std::string& why) {
        Finish(Outcome::Aborted, why);
        return false;
    }

    void Release() {
        if (m_released) return;
        m_released = true;
        if (m_socket >= 0) g_streamSockets.Remove(m_socket);
        m_stream.reset();
        m_counters.openTranscoders--;
        if (m_holdsSlot) m_counters.activeStreams--;
    }

    void Record(Outcome outcome, const std::string& why) {
        if (m_recorded) return;
        m_recorded = true;
        if (outcome == Outcome::NotStarted) return;
        const bool aborted = outcome == Outcome::Aborted;
        (aborted ? m_counters.aborted : m_counters.completed)++;
        m_log.Line(m_what + (aborted ? ": stopped after " + std::to_string(m_sent) + " bytes: " + why
                                     : ": " + std::to_string(m_sent) + " bytes"));
    }

    Counters& m_counters;
    const Log& m_log;
    std::unique_ptr<TranscodeStream> m_stream;
    bool m_holdsSlot;
    std::string m_what;
    std::optional<uint64_t> m_limit;
    uint64_t m_sent = 0;
    bool m_released = false;
    bool m_recorded = false;
    int m_socket = -1;
    std::vector<uint8_t> m_buffer;
};

std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

void Error(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(message + "\n", "text/plain; charset=utf-8");
}

class MediaServer {
public:
    MediaServer(const ServeOptions& options, const ServerClient& server)
        : m_options(options), m_server(server), m_library(options.root, server), m_log(options.quiet) {}

    MediaLibrary& library() { return m_library; }

    void Install(httplib::Server& svr) {
        // Ranges are answered here, through the transcoder's own seeks; the
        // library's range handling must never see them.
        svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
            const_cast<httplib::Request&>(req).ranges.clear();
            return httplib::Server::HandlerResponse::Unhandled;
        });
        httplib::Server::HandlerWithResponse onError = [](const httplib::Request& req, httplib::Response& res) {
            const_cast<httplib::Request&>(req).ranges.clear();
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            // The library refuses a Range header it cannot read before routing.
            if (res.status == 416 && req.has_header("Range"))
                Error(res, 400, "malformed Range header: " + ValidUtf8(req.get_header_value("Range")));
            else if (res.status == 404)
                Error(res, 404, "not found: " + ValidUtf8(req.path));
            else
                Error(res, res.status, "request refused (" + std::to_string(res.status) + ")");
            return httplib::Server::HandlerResponse::Handled;
        };
        svr.set_error_handler(onError);
        svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            std::string what = "internal failure";
            try {
                if (ep) std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what += std::string(": ") + e.what();
            } catch (...) {
            }
            Error(res, 500, what);
        });
        svr.Get("/", [this](const httplib::Request&, httplib::Response& res) { Page(res); });
        svr.Get("/index.html", [this](const httplib::Request&, httplib::Response& res) { Page(res); });
        svr.Get("/index.json", [this](const httplib::Request&, httplib::Response& res) { Index(res); });
        svr.Get("/status.json", [this](const httplib::Request&, httplib::Response& res) { Status(res); });
        svr.Get(R"(/media/([0-9a-f]{16})/([a-z0-9]{1,16}))",
                [this](const httplib::Request& req, httplib::Response& res) { Media(req, res); });
    }

private:
    void Page(httplib::Response& res) {
        const auto files = m_library.List();
        const std::string folder = HtmlEscape(m_library.root().filename().string());
        std::string html =
            "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>kvohost: " + folder +
            "</title>\n<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
            "td,th{border:1px solid #ccc;padding:.3em .6em;vertical-align:top;text-align:left}"
            ".error{color:#a00}code{font-size:90%}</style></head>\n<body>\n<h1>" +
            folder + "</h1>\n<p>" + std::to_string(files.size()) +
            " file(s). The same list as JSON: <a href=\"/index.json\">index.json</a>.</p>\n"
            "<table id=\"files\"><tr><th>File</th><th>Profiles</th><th>Player</th></tr>\n";
        for (const auto& f : files) {
            html += "<tr class=\"file\" data-id=\"" + f->entry.id + "\"><td class=\"name\">" + HtmlEscape(f->entry.relative) +
                    "<br><small>" + ByteCount(static_cast<uint64_t>(f->entry.size)) + "</small></td><td>";
            if (!f->error.empty()) html += "<span class=\"error\">not served: " + HtmlEscape(f->error) + "</span>";
            for (const ProfileView& p : f->profiles) {
                const std::string url = "/media/" + f->entry.id + "/" + ProfileToken(p.profile);
                html += "<p><a href=\"" + url + "\">" + HtmlEscape(ProfileLabel(p.profile)) + "</a> <code>" +
                        HtmlEscape(p.profile.mediaType) + "</code><br>";
                for (const MediaProperty& m : p.info) html += HtmlEscape(m.name) + " " + HtmlEscape(m.value) + "; ";
                if (!p.infoError.empty()) html += "<span class=\"error\">" + HtmlEscape(p.infoError) + "</span>";
                html += "</p>";
            }
            html += "</td><td>";
            if (const ProfileView* p = f->Playable()) {
                const std::string url = "/media/" + f->entry.id + "/" + ProfileToken(p->profile);
                html += "<audio controls preload=\"metadata\" src=\"" + url + "\" data-id=\"" + f->entry.id +
                        "\"></audio><br>duration: <output class=\"duration\" data-id=\"" + f->entry.id + "\">?</output>";
            }
            html += "</td></tr>\n";
        }
        html +=
            "</table>\n<script>\n"
            "for (const audio of document.querySelectorAll('audio')) {\n"
            "  const out = document.querySelector('output.duration[data-id=\"' + audio.dataset.id + '\"]');\n"
            "  const show = () => { if (isFinite(audio.duration)) { out.value = audio.duration.toFixed(3) + ' s';"
            " out.dataset.seconds = audio.duration; } };\n"
            "  audio.addEventListener('loadedmetadata', show);\n"
            "  audio.addEventListener('durationchange', show);\n"
            "  audio.addEventListener('error', () => { out.value = 'cannot play'; out.dataset.error = '1'; });\n"
            "  show();\n"
            "}\n</script>\n</body></html>\n";
        res.status = 200;
        res.set_content(html, "text/html; charset=utf-8");
    }

    void Index(httplib::Response& res) {
        const auto files = m_library.List();
        std::string json = "{\"folder\":" + JsonString(m_library.root().filename().string()) + ",\"files\":[";
        for (size_t i = 0; i < files.size(); ++i) {
            const FileView& f = *files[i];
            json += std::string(i ? "," : "") + "\n{\"id\":\"" + f.entry.id + "\",\"name\":" + JsonString(f.entry.relative) +
                    ",\"size\":" + std::to_string(f.entry.size) + ",\"served\":" + (f.profiles.empty() ? "false" : "true");
            if (!f.error.empty()) json += ",\"error\":" + JsonString(f.error);
            json += ",\"profiles\":[";
            for (size_t k = 0; k < f.profiles.size(); ++k) {
                const ProfileView& p = f.profiles[k];
                auto flag = [](bool b) { return b ? "true" : "false"; };
                json += std::string(k ? "," : "") + "{\"name\":" + JsonString(p.profile.name) +
                        ",\"mediaType\":" + JsonString(p.profile.mediaType) + ",\"converted\":" + flag(p.profile.converted) +
                        ",\"timeSeekable\":" + flag(p.profile.timeSeekable) + ",\"byteSeekable\":" + flag(p.profile.byteSeekable) +
                        ",\"url\":" + JsonString(StreamPath(f.entry.id, p.profile)) +
                        ",\"contentFeatures\":" + JsonString(ContentFeatures(p.profile)) + ",\"info\":{";
                for (size_t m = 0; m < p.info.size(); ++m)
                    json += std::string(m ? "," : "") + JsonString(p.info[m].name) + ":" + JsonString(p.info[m].value);
                json += "}";
                if (!p.infoError.empty()) json += ",\"infoError\":" + JsonString(p.infoError);
                json += "}";
            }
            json += "]}";
        }
        json += "\n]}\n";
        res.status = 200;
        res.set_content(json, "application/json");
    }

    void Status(httplib::Response& res) {
        const std::string json = "{\"activeStreams\":" + std::to_string(m_counters.activeStreams.load()) +
                                 ",\"peakStreams\":" + std::to_string(m_counters.peakStreams.load()) +
                                 ",\"maxStreams\":" + std::to_string(m_options.maxStreams) +
                                 ",\"openTranscoders\":" + std::to_string(m_counters.openTranscoders.load()) +
                                 ",\"completed\":" + std::to_string(m_counters.completed.load()) +
                                 ",\"aborted\":" + std::to_string(m_counters.aborted.load()) +
                                 ",\"refused\":" + std::to_string(m_counters.refused.load()) + "}\n";
        res.status = 200;
        res.set_content(json, "application/json");
    }

    bool TakeSlot() {
        int n = m_counters.activeStreams.load();
        while (n < m_options.maxStreams) {
            if (m_counters.activeStreams.compare_exchange_weak(n, n + 1)) {
                int peak = m_counters.peakStreams.load();
                while (peak < n + 1 && !m_counters.peakStreams.compare_exchange_weak(peak, n + 1)) {
                }
                return true;
            }
        }
        return false;
    }

    void Media(const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        const std::string token = req.matches[2];
        const bool head = req.method == "HEAD";
        const std::shared_ptr<const FileView> file = m_library.Find(id);
        if (!file) return Error(res, 404, "no file with id " + id);
        const ProfileView* view = file->Find(token);
        if (!view) return Error(res, 404, ValidUtf8(file->entry.relative) + " is not served in a profile \"" + token + "\"");
        const Profile& profile = view->profile;

        if (req.has_header("getcontentFeatures.dlna.org") && Trimmed(req.get_header_value("getcontentFeatures.dlna.org")) != "1")
            return Error(res, 400, "getcontentFeatures.dlna.org must be 1");
        const TransferModeAnswer mode = ReadTransferMode(req.get_header_value("transferMode.dlna.org"));
        if (mode == TransferModeAnswer::Malformed) return Error(res, 400, "unknown transferMode.dlna.org");
        if (mode == TransferModeAnswer::NotOffered) return Error(res, 406, "only Streaming and Background transfers are offered");
        const bool hasRange = req.has_header("Range");
        const bool hasTime = req.has_header("TimeSeekRange.dlna.org");
        if (hasRange && hasTime) return Error(res, 400, "Range and TimeSeekRange.dlna.org cannot be combined");
        std::optional<std::vector<ByteRangeSpec>> ranges;
        if (hasRange) {
            ranges = ParseRangeHeader(req.get_header_value("Range"));
            if (!ranges) return Error(res, 400, "malformed Range header: " + ValidUtf8(req.get_header_value("Range")));
        }
        std::optional<NptRange> npt;
        if (hasTime) {
            npt = ParseTimeSeekRange(req.get_header_value("TimeSeekRange.dlna.org"));
            if (!npt)
                return Error(res, 400,
                             "malformed TimeSeekRange.dlna.org header: " + ValidUtf8(req.get_header_value("TimeSeekRange.dlna.org")));
            if (!profile.timeSeekable) return Error(res, 406, "this profile cannot be sought by time");
        }
        // Several ranges: the whole stream, as a server may answer any Range.
        const std::optional<ByteRangeSpec> range =
            ranges && ranges->size() == 1 ? std::optional<ByteRangeSpec>((*ranges)[0]) : std::nullopt;

        if (g_stopping) {
            res.set_header("Retry-After", "10");
            return Error(res, 503, "the server is stopping");
        }
        if (!head && !TakeSlot()) {
            m_counters.refused++;
            res.set_header("Retry-After", "2");
            return Error(res, 503, "all " + std::to_string(m_options.maxStreams) + " streams are busy");
        }
        const std::string what = req.method + " " + file->entry.relative + " " + ProfileLabel(profile);
        std::unique_ptr<TranscodeStream> stream;
        try {
            stream = std::make_unique<TranscodeStream>(m_server, file->entry.path.string(), profile);
        } catch (const ComFailure& f) {
            if (!head) m_counters.activeStreams--;
            std::error_code ec;
            if (!fs::exists(file->entry.path, ec)) return Error(res, 404, ValidUtf8(file->entry.relative) + " is gone");
            m_log.Line(what + ": " + f.what());
            return Error(res, 500, f.what());
        }
        m_counters.openTranscoders++;
        auto job = std::make_shared<StreamJob>(m_counters, m_log, std::move(stream), !head, what);
        try {
            Respond(req, res, job, profile, range, npt, mode, head);
        } catch (const ComFailure& f) {
            job->Finish(Outcome::Aborted, f.what());
            Error(res, 500, f.what());
        }
    }

    static void Refuse(httplib::Response& res, StreamJob& job, int status, const std::string& why) {
        job.Finish(Outcome::NotStarted, {});
        Error(res, status, why);
    }

    // Positions the stream as the request asks, writes the headers, starts
    // the stream and hands it to the library's writer.
    void Respond(const httplib::Request& req, httplib::Response& res, const std::shared_ptr<StreamJob>& job, const Profile& profile,
                 const std::optional<ByteRangeSpec>& range, const std::optional<NptRange>& npt, TransferModeAnswer mode, bool head) {
        TranscodeStream& s = job->stream();
        res.set_header("contentFeatures.dlna.org", ContentFeatures(profile));
        res.set_header("transferMode.dlna.org", mode == TransferModeAnswer::Background ? "Background" : "Streaming");
        res.set_header("Cache-Control", "no-cache");
        const int64_t duration = s.durationMs();
        const std::string total = duration >= 0 ? FormatNpt(duration) : "*";
        std::optional<uint64_t> exactLength;
        std::optional<uint64_t> limit;
        uint32_t chunk = std::max<uint32_t>(m_options.chunkBytes, 16);
        int status = 200;
        if (!s.pcm()) {
            res.set_header("Accept-Ranges", "bytes");
            const int64_t size = s.size();
            int64_t first = 0, last = size - 1;
            if (range) {
                // The server's own last byte of the stream (a time range to the end).
                const int64_t end = s.RangeEnd(static_cast<int32_t>(std::max<int64_t>(duration, 0)));
                const std::optional<ByteSpan> span = ResolveRange(*range, std::min(size, end + 1));
                if (!span) {
                    res.set_header("Content-Range", "bytes */" + std::to_string(size));
                    return Refuse(res, *job, 416, "the range lies beyond the file's " + std::to_string(size) + " bytes");
                }
                first = span->first;
                last = span->last;
                s.Seek(StartPoint::AtByte(first));
                status = 206;
                res.set_header("Content-Range",
                               "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
            } else if (npt) {
                if (duration >= 0 && npt->startMs > duration)
                    return Refuse(res, *job, 416, "the time lies beyond the file's duration " + total);
                first = s.Seek(StartPoint::AtTime(npt->startMs)).byteOffset;
                const int64_t endMs = npt->endMs.value_or(duration >= 0 ? duration : npt->startMs);
                last = s.RangeEnd(static_cast<int32_t>(endMs));
                if (first < 0 || first > last) return Refuse(res, *job, 416, "the time lies beyond the file's audio");
                // The stored bytes always run to the end of the file.
                const std::string end = duration >= 0 ? total : npt->endMs ? FormatNpt(*npt->endMs) : "";
                res.set_header("TimeSeekRange.dlna.org", "npt=" + FormatNpt(npt->startMs) + "-" + end + "/" + total + " bytes=" +
                                                             std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                             std::to_string(size));
            }
            exactLength = static_cast<uint64_t>(last - first + 1);
            limit = exactLength;
        } else {
            // Byte seeks are not offered (DLNA.ORG_OP=10), though a byte
            // range is answered as the time seek to the sample it names.
            res.set_header("Accept-Ranges", "none");
            const PcmFormat f = *s.pcmFormat();
            const int64_t frameBytes = f.FrameBytes();
            chunk = std::max<uint32_t>(chunk / static_cast<uint32_t>(frameBytes), 1) * static_cast<uint32_t>(frameBytes);
            // The decoded stream's exact length is known only at its end; the
            // parser's duration is whole milliseconds cut short, so one more
            // millisecond bounds it. A range without an end ends there.
            std::optional<int64_t> expected;
            if (duration >= 0) expected = ((duration + 1) * f.sampleRate + 999) / 1000 * frameBytes;
            const bool wholeStream = !range || (range->first == 0 && range->last < 0) || (range->last < 0 && !expected);
            if (!wholeStream) {
                if (range->suffix())
                    return Refuse(res, *job, 416, "a suffix range needs the stream's length, which is known only at its end");
                if (expected && range->first >= *expected)
                    return Refuse(res, *job, 416, "the range lies beyond the stream's " + std::to_string(*expected) + " bytes");
                const int64_t last = range->last >= 0 ? range->last : *expected - 1;
                s.Seek(StartPoint::AtByte(range->first));
                status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(last) + "/*");
                limit = static_cast<uint64_t>(last - range->first + 1);
            } else if (npt) {
                if (duration >= 0 && npt->startMs > duration)
                    return Refuse(res, *job, 416, "the time lies beyond the file's duration " + total);
                s.Seek(StartPoint::AtTime(npt->startMs));
                std::string end = duration >= 0 ? total : "";
                if (npt->endMs) {
                    const int64_t frames = *npt->endMs * f.sampleRate / 1000 - npt->startMs * f.sampleRate / 1000;
                    limit = static_cast<uint64_t>(frames * frameBytes);
                    end = FormatNpt(*npt->endMs);
                }
                res.set_header("TimeSeekRange.dlna.org", "npt=" + FormatNpt(npt->startMs) + "-" + end + "/" + total);
            }
        }
        res.status = status;
        const std::string type = profile.mediaType;
        if (head) {
            job->Finish(Outcome::NotStarted, {});
            if (exactLength)
                res.set_content_provider(*exactLength, type, [](size_t, size_t, httplib::DataSink&) { return false; });
            else
                res.set_chunked_content_provider(type, [](size_t, httplib::DataSink&) { return false; });
            return;
        }
        job->Watch(ConnectionSocket(req));
        s.Start();
        job->Limit(limit);
        auto release = [job](bool written) { job->Finish(written ? Outcome::Completed : Outcome::Aborted, "response not written"); };
        if (exactLength)
            res.set_content_provider(
                *exactLength, type, [job, chunk](size_t, size_t, httplib::DataSink& sink) { return job->Pump(sink, chunk, true); },
                release);
        else
            res.set_chunked_content_provider(
                type, [job, chunk](size_t, httplib::DataSink& sink) { return job->Pump(sink, chunk, false); }, release);
    }

    const ServeOptions& m_options;
    const ServerClient& m_server;
    MediaLibrary m_library;
    Log m_log;
    Counters m_counters;
};

bool IsLoopback(const std::string& address) {
    return address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

}  // namespace

class StreamingServer::Impl {
public:
    Impl(const ServeOptions& options, const ServerClient& server) : options(options), media(options, server) {}

    const ServeOptions options;
    MediaServer media;
    httplib::Server svr;
    std::thread listener;
    int port = 0;
    bool started = false;
};

StreamingServer::StreamingServer(const ServeOptions& options, const ServerClient& server)
    : m_impl(std::make_unique<Impl>(options, server)) {}

StreamingServer::~StreamingServer() { Stop(); }

void StreamingServer::Start() {
    Impl& m = *m_impl;
    const ServeOptions& options = m.options;
    httplib::Server& svr = m.svr;
    const size_t workers = static_cast<size_t>(options.maxStreams) + 8;
    svr.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    svr.set_keep_alive_timeout(2);
    svr.set_read_timeout(10);
    svr.set_write_timeout(options.writeTimeoutSeconds);
    svr.set_payload_max_length(64 * 1024);
    // Set on the listening socket; every accepted connection inherits it.
    const int sendBuffer = options.sendBufferBytes;
    svr.set_socket_options([sendBuffer](socket_t sock) {
        httplib::default_socket_options(sock);
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    });
    m.media.Install(svr);

    int port = options.port;
    const bool bound = port == 0 ? (port = svr.bind_to_any_port(options.bind)) > 0 : svr.bind_to_port(options.bind, port);
    if (!bound) throw std::runtime_error("cannot listen on " + options.bind + " port " + std::to_string(options.port));
    m.port = port;
    m.started = true;
    m.listener = std::thread([&svr] { svr.listen_after_bind(); });
}

void StreamingServer::Stop() {
    Impl& m = *m_impl;
    if (!m.started) return;
    m.started = false;
    g_stopping = true;
    // stop() before the listener runs would be lost: repeat until it ends.
    while (!m.svr.is_running() && m.listener.joinable()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    m.svr.stop();
    g_streamSockets.ShutdownAll();
    m.listener.join();
}

int StreamingServer::port() const { return m_impl->port; }

std::string StreamingServer::BaseUrl() const { return BaseUrlFor(m_impl->options.bind); }

std::string StreamingServer::BaseUrlFor(const std::string& address) const {
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return "http://" + host + ":" + std::to_string(m_impl->port);
}

MediaLibrary& StreamingServer::library() { return m_impl->media.library(); }

int Serve(const ServeOptions& options, const ServerClient& server, const BesideServer& beside) {
    std::unique_ptr<StreamingServer> streaming;
    try {
        streaming = std::make_unique<StreamingServer>(options, server);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "kvohost: serve: %s\n", e.what());
        return 3;
    }
    const auto listed = streaming->library().List();

    // Every thread started from here on leaves SIGINT and SIGTERM to this
    // one, which waits for them.
    sigset_t stopSignals, previous;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
    try {
        streaming->Start();
    } catch (const std::runtime_error& e) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        std::fprintf(stderr, "kvohost: serve: %s\n", e.what());
        return 1;
    }
    const std::string base = streaming->BaseUrl();
    std::printf("kvohost: serving %zu file(s) from %s at %s/ (at most %d streams; Ctrl-C stops)\n", listed.size(),
                options.root.string().c_str(), base.c_str(), options.maxStreams);
    // The streams of the first files, for a person to hand to a player.
    constexpr size_t kShown = 10;
    for (size_t i = 0; i < listed.size() && i < kShown; ++i) {
        std::string line = "  " + ValidUtf8(listed[i]->entry.relative) + ":";
        for (const ProfileView& p : listed[i]->profiles)
            line += "  " + ProfileLabel(p.profile) + " " + base + StreamPath(listed[i]->entry.id, p.profile);
        if (listed[i]->profiles.empty()) line += "  not served";
        std::printf("%s\n", line.c_str());
    }
    if (listed.size() > kShown) std::printf("  ... and %zu more on %s/\n", listed.size() - kShown, base.c_str());
    std::fflush(stdout);
    if (!IsLoopback(options.bind))
        std::fprintf(stderr, "kvohost: serve: listening beyond this machine on %s: anyone who can reach it can read the files\n",
                     options.bind.c_str());

    const std::function<void()> stopBeside = beside ? beside(*streaming) : nullptr;

    int signal = 0;
    sigwait(&stopSignals, &signal);
    if (stopBeside) stopBeside();
    streaming->Stop();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    std::fprintf(stderr, "kvohost: serve: stopped\n");
    return 0;
}

}  // namespace kvo::host
