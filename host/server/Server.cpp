/*
 * Answers HTTP requests for the audio files of one folder and runs that service until a stop
 * signal. A request goes from the daemon through MediaServer::Handle, which admits it and picks a
 * page, a JSON list or a media stream. For a stream, Media takes a slot and opens a transcoder,
 * Respond seeks it and writes the headers, and a StreamJob then feeds the daemon chunk by chunk.
 * The atomic counters and the stopping flag are shared by all jobs. Seek comes before Start on a
 * transcoder, and routes are set before the server starts.
 */
#include "Server.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "HttpDaemon.h"
#include "HttpHeaders.h"
#include "MediaLibrary.h"
#include "Registration.h"
#include "Text.h"

namespace kvo::host {

namespace {

namespace fs = std::filesystem;

// Shared by the request threads without a lock. activeStreams counts the slots held by GETs and is
// what the limit is tested against; openTranscoders also counts the sessions a HEAD opens, so it
// can be the larger of the two.
struct Counters {
    std::atomic<int> activeStreams{0};
    std::atomic<int> peakStreams{0};
    std::atomic<int> openTranscoders{0};
    std::atomic<uint64_t> completed{0};
    std::atomic<uint64_t> aborted{0};
    std::atomic<uint64_t> refused{0};
};

// Daemon threads log at the same time; the lock keeps their lines whole and is mutable so that a
// const Log can be written to.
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

// NotStarted ends a job that sent no body on purpose, such as a HEAD or a refused range: it frees
// the session but is neither counted nor logged.
enum class Outcome { Completed, Aborted, NotStarted };

// One transcoder session from the request to its last byte. Whoever sees
// the end (the last chunk, a client gone, a failed read, the server
// stopping) closes it at once.
class StreamJob : public ResponseBody {
public:
    // The caller has already raised openTranscoders, and activeStreams too when holdsSlot is true;
    // from here on the job owes both decrements, which Release makes.
    StreamJob(Counters& counters, const Log& log, const std::atomic<bool>& stopping, std::unique_ptr<TranscodeStream> stream,
              bool holdsSlot, std::string what)
        : m_counters(counters),
          m_log(log),
          m_stopping(stopping),
          m_stream(std::move(stream)),
          m_holdsSlot(holdsSlot),
          m_what(std::move(what)) {}
    // A backstop for a job dropped without a Close. After an earlier end both halves of Finish do
    // nothing, so a completed stream is not counted again as aborted.
    ~StreamJob() override { Finish(Outcome::Aborted, "response abandoned"); }

    // The reference is good until Release resets the stream, which any Finish does, and so does a
    // Refill that reaches the end.
    TranscodeStream& stream() { return *m_stream; }
    // The body: at most bytes of the stream (nullopt: to its end), in reads
    // of chunk bytes. fixedLength: the response promised exactly bytes.
    void Plan(std::optional<uint64_t> bytes, uint32_t chunk, bool fixedLength) {
        // Written without the lock, so this has to run before the job is handed out as a response
        // body.
        m_limit = bytes;
        m_chunk = chunk;
        m_fixedLength = fixedLength;
    }

    // Reads the first chunk now: false when the stream has nothing to give
    // (it ended at once, or failed, recorded either way).
    bool Prefetch() {
        // With recordEnd false an empty stream is released but left unrecorded, so the caller can
        // tell it from a failure through failed() and still choose its own outcome.
        std::lock_guard lock(m_lock);
        return Refill(false);
    }
    // m_outcome starts as Aborted, so it means nothing until m_recorded is set.
    bool failed() const { return m_recorded && m_outcome == Outcome::Aborted; }

    std::ptrdiff_t Read(uint8_t* out, size_t max) override {
        std::lock_guard lock(m_lock);
        // Offset and size are equal both before the first chunk and once a chunk is used up. After
        // a Prefetch they differ, so the chunk already read goes out first. A false Refill becomes
        // 0 after a clean end and -1 after anything else.
        if (m_offset == m_buffer.size() && !Refill()) return m_recorded && m_outcome == Outcome::Completed ? 0 : -1;
        // A chunk larger than max goes out over several calls: 65536 bytes with a max of 32768
        // take two, and the stream is read again on the third.
        const size_t n = std::min(max, m_buffer.size() - m_offset);
        std::memcpy(out, m_buffer.data() + m_offset, n);
        m_offset += n;
        m_sent += n;
        // Success is recorded as the last byte is handed over, without waiting for Close. A Close
        // that then reports a dropped connection no longer changes the outcome.
        if (m_offset == m_buffer.size() && m_last) Record(Outcome::Completed, {});
        return static_cast<std::ptrdiff_t>(n);
    }

    void Close(bool completed, const std::string& why) override {
        std::lock_guard lock(m_lock);
        // Usually the outcome is known by now when the body ran to its end; for a client that left
        // early this is what frees the transcoder and the slot.
        Finish(completed ? Outcome::Completed : Outcome::Aborted, why);
    }

    // Takes no lock itself: Read and Close reach it with m_lock held, and the mutex is not
    // recursive. Other callers use it while no other thread has the job.
    void Finish(Outcome outcome, const std::string& why) {
        Record(outcome, why);
        Release();
    }

private:
    // The next chunk of the stream into m_buffer; false when there is none
    // (a failure, recorded, or the end, recorded as completed unless
    // recordEnd is false: a stream that never began is not recorded).
    bool Refill(bool recordEnd = true) {
        // Release may already have reset m_stream in both cases, so reading on would go through a
        // null pointer.
        if (m_last || m_recorded) return false;
        // Checked once per chunk, so a running stream ends at its next refill after the server
        // begins to stop.
        if (m_stopping) return Fail("server stopping");
        // m_produced never passes the limit because each chunk is cut to this room, so the
        // subtraction cannot wrap. With a limit of 100000 and chunks of 65536, the second pass has
        // room for 34464.
        const uint64_t room = m_limit ? *m_limit - m_produced : m_chunk;
        m_buffer.clear();
        m_offset = 0;
        // A Read may deliver nothing and still not be the end; a stream that
        // does so for ever is given up on.
        bool more = true;
        for (int empty = 0; m_buffer.empty() && more; ++empty) {
            // Gives up after 10001 empty reads in a row; the count starts afresh with the next
            // chunk.
            if (empty > 10000) return Fail("the server delivers no data and does not end the stream");
            try {
                more = m_stream->Read(m_chunk, m_buffer);
            } catch (const ComFailure& f) {
                // Read is called by the HTTP layer, so a COM failure is turned into a recorded
                // abort and a -1 instead of an exception leaving the body.
                return Fail(f.what());
            }
        }
        // The stream is asked for a full chunk even when less is wanted, and the surplus is
        // dropped here.
        if (m_buffer.size() > room) m_buffer.resize(static_cast<size_t>(room));
        m_produced += m_buffer.size();
        // A limit of 0 is full at once: the chunk was cut to nothing, and the stream ends below as
        // completed.
        const bool full = m_limit && m_produced >= *m_limit;
        // The file ended before the length it had when the request came.
        if (m_fixedLength && !full && !more) return Fail("the stream ended early (the file changed while served)");
        // Set along with the final chunk, not after it, so Read can record completion with the
        // last bytes and needs no further read of the stream.
        m_last = full || !more;
        // The stream and its slot go before the client can see the end, so
        // that the request it sends next finds the slot free.
        if (m_last) Release();
        // Reached only at the end of the stream or with a limit of 0, since the loop above goes on
        // while there is neither data nor an end.
        if (m_buffer.empty()) {
            if (recordEnd) Record(Outcome::Completed, {});
            return false;
        }
        return true;
    }

    // Returns false so that Refill can report and leave in one statement.
    bool Fail(const std::string& why) {
        Finish(Outcome::Aborted, why);
        return false;
    }

    void Release() {
        // Refill, Finish and the destructor can each come here for the same job; the flag keeps
        // the counters from being lowered twice.
        if (m_released) return;
        m_released = true;
        // The session is closed before the counts drop, so a request that takes the freed slot
        // does not overlap with this transcoder.
        m_stream.reset();
        m_counters.openTranscoders--;
        if (m_holdsSlot) m_counters.activeStreams--;
    }

    void Record(Outcome outcome, const std::string& why) {
        // The first outcome stands; later ones, such as the destructor's, are ignored.
        if (m_recorded) return;
        m_recorded = true;
        m_outcome = outcome;
        // Returns after marking the job recorded, which is what keeps its later destruction from
        // being counted as an abort.
        if (outcome == Outcome::NotStarted) return;
        const bool aborted = outcome == Outcome::Aborted;
        (aborted ? m_counters.aborted : m_counters.completed)++;
        m_log.Line(m_what + (aborted ? ": stopped after " + std::to_string(m_sent) + " bytes: " + why
                                     : ": " + std::to_string(m_sent) + " bytes"));
    }

    // These three refer to members of the MediaServer, which therefore has to outlive every job
    // the HTTP layer still holds.
    Counters& m_counters;
    const Log& m_log;
    const std::atomic<bool>& m_stopping;
    // Guards everything below: the HTTP layer reads the body on one thread
    // and may close it on another.
    std::mutex m_lock;
    // Null once released.
    std::unique_ptr<TranscodeStream> m_stream;
    bool m_holdsSlot;
    std::string m_what;
    // Counts bytes from the position the stream was sought to, not from the start of the file;
    // empty means to the stream's end.
    std::optional<uint64_t> m_limit;
    uint32_t m_chunk = 64 * 1024;
    bool m_fixedLength = false;
    uint64_t m_produced = 0;  // read from the stream
    uint64_t m_sent = 0;      // handed to the connection
    // The chunk in m_buffer is the final one; some of it may still be unsent.
    bool m_last = false;
    bool m_released = false;
    bool m_recorded = false;
    Outcome m_outcome = Outcome::Aborted;
    std::vector<uint8_t> m_buffer;
    // The next unsent byte of m_buffer; equal to its size when a refill is due.
    size_t m_offset = 0;
};

// The body of a HEAD answer: its length is GET's, but nothing is ever read.
class NoBody : public ResponseBody {
public:
    // Should the HTTP layer ask for bytes after all, -1 ends the exchange instead of passing off
    // an empty body as complete.
    std::ptrdiff_t Read(uint8_t*, size_t) override { return -1; }
    void Close(bool, const std::string&) override {}
};

// Strips spaces and tabs alone, so " 1 " compares equal to "1" and a value of blanks becomes
// empty.
std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

// Leaves body unset, which makes content the whole answer.
HttpResponse Content(std::string content, std::string type, int status = 200) {
    HttpResponse r;
    r.status = status;
    r.content = std::move(content);
    r.contentType = std::move(type);
    return r;
}

HttpResponse Error(int status, const std::string& message) { return Content(message + "\n", "text/plain; charset=utf-8", status); }

// Matched against the whole path, so a trailing slash or an upper-case id is a 404. The id has the
// form FileCatalog::IdFor gives: 16 lower-case hex digits.
const std::regex kMediaPath(R"(/media/([0-9a-f]{16})/([a-z0-9]{1,16}))");

// Handle runs on several daemon threads at once. What belongs to one request lives in locals and
// its StreamJob; the members they share are atomic, carry their own lock, or stay unchanged once
// serving has begun.
class MediaServer {
public:
    // Keeps references to options and server, so both must outlive it. Building the library throws
    // std::runtime_error when the root is not a readable folder.
    MediaServer(const ServeOptions& options, const ServerClient& server, std::vector<std::string> ownNames)
        : m_options(options), m_server(server), m_library(options.root, server), m_log(options.quiet), m_ownNames(std::move(ownNames)) {}

    MediaLibrary& library() { return m_library; }
    // From now on new media requests get a 503 and running bodies abort at their next refill.
    void Stopping() { m_stopping = true; }
    // Handle reads m_route without a lock, so it has to be set before the daemon starts.
    void SetRoute(StreamingServer::Route route) { m_route = std::move(route); }

    // Admission comes before any routing. The added route is asked next and may take over a
    // built-in path; nullopt from it falls through. An unknown path is a 404 whatever the method,
    // so a 405 means that the path exists: POST / gets 405, POST /x gets 404.
    HttpResponse Handle(const HttpRequest& req) {
        const Admission admitted = AdmitRequest(req, m_ownNames);
        if (admitted.status) return Error(admitted.status, admitted.why);
        // A reference into admitted, and match below holds iterators into the same string, so
        // admitted must stay alive until the answer is made.
        const std::string& path = admitted.path;
        if (m_route && (req.method == "GET" || req.method == "HEAD"))
            if (std::optional<HttpResponse> answer = m_route(path, req)) return std::move(*answer);
        std::smatch match;
        const bool media = std::regex_match(path, match, kMediaPath);
        const bool page = path == "/" || path == "/index.html";
        if (!media && !page && path != "/index.json" && path != "/status.json") return Error(404, "not found: " + ValidUtf8(path));
        if (req.method != "GET" && req.method != "HEAD") {
            HttpResponse r = Error(405, ValidUtf8(req.method) + " is not served here; GET and HEAD are");
            r.Set("Allow", "GET, HEAD");
            return r;
        }
        if (media) return Media(req, match[1], match[2]);
        if (page) return Page();
        return path == "/index.json" ? Index() : Status();
    }

private:
    // Lists the folder afresh on each request. Names, errors and properties come from files and
    // may hold markup characters, hence HtmlEscape around them; ids are hex digits and go in bare.
    HttpResponse Page() {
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
            // A file without a directly playable profile gets an empty cell, and the script below,
            // which starts from the audio elements, passes it by.
            if (const ProfileView* p = f->Playable()) {
                const std::string url = "/media/" + f->entry.id + "/" + ProfileToken(p->profile);
                html += "<audio controls preload=\"metadata\" src=\"" + url + "\" data-id=\"" + f->entry.id +
                        "\"></audio><br>duration: <output class=\"duration\" data-id=\"" + f->entry.id + "\">?</output>";
            }
            html += "</td></tr>\n";
        }
        // The script finds each player's output by data-id, so the id must be the same on both
        // elements. show() is also called once directly, for metadata that arrived before the
        // listeners were added; until the duration is finite the "?" stays.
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
        return Content(html, "text/html; charset=utf-8");
    }

    // The JSON is put together by hand: each item but the first puts a comma before itself, so
    // empty lists come out as []. Text from files or the transcoder goes through JsonString, which
    // also supplies the quotes.
    HttpResponse Index() {
        const auto files = m_library.List();
        std::string json = "{\"folder\":" + JsonString(m_library.root().filename().string()) + ",\"files\":[";
        for (size_t i = 0; i < files.size(); ++i) {
            const FileView& f = *files[i];
            // A file counts as served as soon as it has one profile; the error key is present only
            // when there is a reason to give.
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
        return Content(json, "application/json");
    }

    // Each counter is read on its own, not as one snapshot, so a stream that ends in between can
    // show in one number and not yet in another.
    HttpResponse Status() {
        const std::string json = "{\"activeStreams\":" + std::to_string(m_counters.activeStreams.load()) +
                                 ",\"peakStreams\":" + std::to_string(m_counters.peakStreams.load()) +
                                 ",\"maxStreams\":" + std::to_string(m_options.maxStreams) +
                                 ",\"openTranscoders\":" + std::to_string(m_counters.openTranscoders.load()) +
                                 ",\"completed\":" + std::to_string(m_counters.completed.load()) +
                                 ",\"aborted\":" + std::to_string(m_counters.aborted.load()) +
                                 ",\"refused\":" + std::to_string(m_counters.refused.load()) +
                                 ",\"stallTimeoutSeconds\":" + std::to_string(m_options.writeTimeoutSeconds) + "}\n";
        return Content(json, "application/json");
    }

    // Claims a slot only while the count is below maxStreams. A failed exchange reloads n, and the
    // limit is tested again: with a maximum of 2 and n = 1, two threads may both try, one gets 2,
    // the other sees 2 and returns false. Whoever gets true must see that activeStreams is lowered
    // again.
    bool TakeSlot() {
        int n = m_counters.activeStreams.load();
        while (n < m_options.maxStreams) {
            if (m_counters.activeStreams.compare_exchange_weak(n, n + 1)) {
                // Raises the peak to this stream's count unless another thread has already
                // recorded one as high.
                int peak = m_counters.peakStreams.load();
                while (peak < n + 1 && !m_counters.peakStreams.compare_exchange_weak(peak, n + 1)) {
                }
                return true;
            }
        }
        return false;
    }

    // Checks what needs no transcoder first, then takes the slot, then opens the session, so a
    // malformed request costs neither. Once the StreamJob exists it owns slot and session; before
    // that this method gives the slot back itself.
    HttpResponse Media(const HttpRequest& req, const std::string& id, const std::string& token) {
        const bool head = req.method == "HEAD";
        // Holding the shared pointer keeps view and profile, which point into it, alive for the
        // whole call even if the library replaces its entry.
        const std::shared_ptr<const FileView> file = m_library.Find(id);
        if (!file) return Error(404, "no file with id " + id);
        const ProfileView* view = file->Find(token);
        // The token can be quoted as it is because the path pattern admits only lower-case letters
        // and digits; the file name needs ValidUtf8.
        if (!view) return Error(404, ValidUtf8(file->entry.relative) + " is not served in a profile \"" + token + "\"");
        const Profile& profile = view->profile;

        if (req.Has("getcontentFeatures.dlna.org") && Trimmed(req.Header("getcontentFeatures.dlna.org")) != "1")
            return Error(400, "getcontentFeatures.dlna.org must be 1");
        const TransferModeAnswer mode = ReadTransferMode(req.Header("transferMode.dlna.org"));
        if (mode == TransferModeAnswer::Malformed) return Error(400, "unknown transferMode.dlna.org");
        if (mode == TransferModeAnswer::NotOffered) return Error(406, "only Streaming and Background transfers are offered");
        // Ranges in another unit than bytes are not ours to answer: the whole stream.
        const bool hasRange = req.Has("Range") && IsByteRange(req.Header("Range"));
        const bool hasTime = req.Has("TimeSeekRange.dlna.org");
        // hasRange is already false for a Range in another unit, so such a header beside a time
        // seek is ignored, not refused.
        if (hasRange && hasTime) return Error(400, "Range and TimeSeekRange.dlna.org cannot be combined");
        std::optional<std::vector<ByteRangeSpec>> ranges;
        if (hasRange) {
            ranges = ParseRangeHeader(req.Header("Range"));
            if (!ranges) return Error(400, "malformed Range header: " + ValidUtf8(req.Header("Range")));
        }
        std::optional<NptRange> npt;
        if (hasTime) {
            // Parsed before the profile is looked at, so a malformed time is a 400 even where time
            // seeks are not offered, and a good one there is a 406.
            npt = ParseTimeSeekRange(req.Header("TimeSeekRange.dlna.org"));
            if (!npt) return Error(400, "malformed TimeSeekRange.dlna.org header: " + ValidUtf8(req.Header("TimeSeekRange.dlna.org")));
            if (!profile.timeSeekable) return Error(406, "this profile cannot be sought by time");
        }
        // Several ranges: the whole stream, as a server may answer any Range.
        const std::optional<ByteRangeSpec> range =
            ranges && ranges->size() == 1 ? std::optional<ByteRangeSpec>((*ranges)[0]) : std::nullopt;

        // Tested before a slot is taken, so these answers do not count as refused.
        if (m_stopping) {
            HttpResponse r = Error(503, "the server is stopping");
            r.Set("Retry-After", "10");
            return r;
        }
        // A HEAD sends no body and takes no slot, so it is answered even when the streams are all
        // busy.
        if (!head && !TakeSlot()) {
            m_counters.refused++;
            HttpResponse r = Error(503, "all " + std::to_string(m_options.maxStreams) + " streams are busy");
            r.Set("Retry-After", "2");
            return r;
        }
        const std::string what = req.method + " " + file->entry.relative + " " + ProfileLabel(profile);
        std::unique_ptr<TranscodeStream> stream;
        try {
            stream = std::make_unique<TranscodeStream>(m_server, file->entry.path.string(), profile);
        } catch (const ComFailure& f) {
            // No job exists yet to return the slot, so it is done by hand.
            if (!head) m_counters.activeStreams--;
            // The error_code overload of exists does not throw when the check itself fails. A file
            // that vanished since the library saw it becomes a 404; other failures to open it are
            // logged and become a 500.
            std::error_code ec;
            if (!fs::exists(file->entry.path, ec)) return Error(404, ValidUtf8(file->entry.relative) + " is gone");
            m_log.Line(what + ": " + f.what());
            return Error(500, f.what());
        }
        // Raised only after the session opened, to match the single decrement in the job's
        // Release.
        m_counters.openTranscoders++;
        auto job = std::make_shared<StreamJob>(m_counters, m_log, m_stopping, std::move(stream), !head, what);
        try {
            return Respond(job, profile, range, npt, mode, head);
        } catch (const ComFailure& f) {
            // Ends the job before the error answer goes out, so the failure is counted as aborted
            // and the slot is free for the client's next try.
            job->Finish(Outcome::Aborted, f.what());
            return Error(500, f.what());
        }
    }

    // Frees the transcoder and slot at once. The job may already be released, as after an empty
    // Prefetch; then this just marks it recorded.
    static HttpResponse Refuse(StreamJob& job, int status, const std::string& why, HeaderList headers = {}) {
        job.Finish(Outcome::NotStarted, {});
        HttpResponse r = Error(status, why);
        for (auto& h : headers) r.headers.push_back(std::move(h));
        return r;
    }

    // Positions the stream as the request asks, writes the headers and
    // starts the stream as the body of the answer.
    HttpResponse Respond(const std::shared_ptr<StreamJob>& job, const Profile& profile, const std::optional<ByteRangeSpec>& range,
                         const std::optional<NptRange>& npt, TransferModeAnswer mode, bool head) {
        // Not to be touched after the job is finished or prefetched, as either can destroy the
        // stream.
        TranscodeStream& s = job->stream();
        HttpResponse res;
        // An LPCM stream whose exact length the server knows is served as a
        // file is: with its length, and by byte ranges besides time seeks.
        const std::optional<int64_t> pcmSize = s.pcm() ? s.ExactSize() : std::nullopt;
        // A copy, because the profile belongs to the library's shared view and byte seeking holds
        // for this stream alone.
        ProfileFacts offered = profile;
        if (pcmSize) offered.byteSeekable = true;
        res.Set("contentFeatures.dlna.org", ContentFeatures(offered));
        res.Set("transferMode.dlna.org", mode == TransferModeAnswer::Background ? "Background" : "Streaming");
        res.Set("Cache-Control", "no-cache");
        const int64_t duration = s.durationMs();
        // A negative duration means unknown and is written as "*".
        const std::string total = duration >= 0 ? FormatNpt(duration) : "*";
        // exactLength is the length promised to the client; limit is where the body stops. A
        // decoded stream of unknown length can have a limit without a promise, and may then end
        // short of it without counting as failed.
        std::optional<uint64_t> exactLength;
        std::optional<uint64_t> limit;
        uint32_t chunk = std::max<uint32_t>(m_options.chunkBytes, 16);
        // Becomes 206 for byte ranges only; a time seek is answered with 200 and its own
        // TimeSeekRange header.
        int status = 200;
        if (!s.pcm()) {
            res.Set("Accept-Ranges", "bytes");
            const int64_t size = s.size();
            int64_t first = 0, last = size - 1;
            if (range) {
                // The server's own last byte of the stream (a time range to the end).
                const int64_t end = s.RangeEnd(static_cast<int32_t>(std::max<int64_t>(duration, 0)));
                // end is an inclusive position, so end + 1 is a size. With a file of 1000 bytes
                // and end 899, "bytes=500-" resolves against 900 bytes to 500-899, while
                // Content-Range still names the full 1000.
                const std::optional<ByteSpan> span = ResolveRange(*range, std::min(size, end + 1));
                if (!span)
                    return Refuse(*job, 416, "the range lies beyond the file's " + std::to_string(size) + " bytes",
                                  {{"Content-Range", "bytes */" + std::to_string(size)}});
                first = span->first;
                last = span->last;
                s.Seek(StartPoint::AtByte(first));
                status = 206;
                res.Set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
            } else if (npt) {
                if (duration >= 0 && npt->startMs > duration)
                    return Refuse(*job, 416, "the time lies beyond the file's duration " + total);
                // The offset is the one the seek reports, not one computed from the time, so the
                // headers name the byte the body really starts at.
                first = s.Seek(StartPoint::AtTime(npt->startMs)).byteOffset;
                // Without an end time the duration is used, and the start time itself when the
                // duration is unknown.
                const int64_t endMs = npt->endMs.value_or(duration >= 0 ? duration : npt->startMs);
                last = s.RangeEnd(static_cast<int32_t>(endMs));
                // Leaves at least one byte between first and last, so the length below is positive
                // for a time seek.
                if (first < 0 || first > last || first >= size) return Refuse(*job, 416, "the time lies beyond the file's audio");
                // The stored bytes always run to the end of the file.
                const std::string end = duration >= 0 ? total : npt->endMs ? FormatNpt(*npt->endMs) : "";
                res.Set("TimeSeekRange.dlna.org", "npt=" + FormatNpt(npt->startMs) + "-" + end + "/" + total + " bytes=" +
                                                      std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
            }
            // Both ends are inclusive. Without a seek they span 0 to size - 1, which gives size.
            exactLength = static_cast<uint64_t>(last - first + 1);
            limit = exactLength;
        } else if (pcmSize) {
            res.Set("Accept-Ranges", "bytes");
            const PcmFormat f = *s.pcmFormat();
            const int64_t frameBytes = f.FrameBytes();
            // Rounds the chunk down to whole sample frames, but to no less than one: 65536 bytes
            // with 6-byte frames become 10922 frames, 65532 bytes.
            chunk = std::max<uint32_t>(chunk / static_cast<uint32_t>(frameBytes), 1) * static_cast<uint32_t>(frameBytes);
            const int64_t size = *pcmSize;
            // The first byte of the sample at or after a time.
            auto byteAt = [&](int64_t ms) { return std::min(size, (ms * f.sampleRate + 999) / 1000 * frameBytes); };
            int64_t first = 0, last = size - 1;
            if (range) {
                const std::optional<ByteSpan> span = ResolveRange(*range, size);
                if (!span)
                    return Refuse(*job, 416, "the range lies beyond the stream's " + std::to_string(size) + " bytes",
                                  {{"Content-Range", "bytes */" + std::to_string(size)}});
                first = span->first;
                last = span->last;
                status = 206;
                res.Set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
            } else if (npt) {
                // The times of the exact stream, whose length the bytes give.
                const int64_t lengthMs = size / frameBytes * 1000 / f.sampleRate;
                const std::string exactTotal = FormatNpt(lengthMs);
                if (npt->startMs > lengthMs) return Refuse(*job, 416, "the time lies beyond the stream's duration " + exactTotal);
                // byteAt rounds up to a whole sample and stops at size. At 44100 Hz with 4-byte
                // frames, 15 ms is 661.5 samples, so it gives sample 662, byte 2648.
                first = byteAt(npt->startMs);
                // The end time is exclusive: from 10 to 20 ms at 44100 Hz and 4-byte frames the
                // bytes are 1764 to 3527, and a seek from 20 ms starts at 3528. When both times
                // fall on the same sample, last is first - 1.
                if (npt->endMs) last = std::max(first, byteAt(*npt->endMs)) - 1;
                const std::string end = npt->endMs ? FormatNpt(*npt->endMs) : exactTotal;
                res.Set("TimeSeekRange.dlna.org", "npt=" + FormatNpt(npt->startMs) + "-" + end + "/" + exactTotal + " bytes=" +
                                                      std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
            }
            // A time is the sample at or after it: one exact byte seek serves both.
            s.Seek(StartPoint::AtByte(first));
            // An empty time range, with last one below first, yields a length of 0.
            exactLength = static_cast<uint64_t>(std::max<int64_t>(last - first + 1, 0));
            limit = exactLength;
        } else {
            // Byte seeks are not offered (DLNA.ORG_OP=10), though a byte
            // range is answered as the time seek to the sample it names.
            res.Set("Accept-Ranges", "none");
            const PcmFormat f = *s.pcmFormat();
            const int64_t frameBytes = f.FrameBytes();
            chunk = std::max<uint32_t>(chunk / static_cast<uint32_t>(frameBytes), 1) * static_cast<uint32_t>(frameBytes);
            // The decoded stream's exact length is known only at its end; the
            // parser's duration is whole milliseconds cut short, so one more
            // millisecond bounds it. A range without an end ends there.
            std::optional<int64_t> expected;
            if (duration >= 0) expected = ((duration + 1) * f.sampleRate + 999) / 1000 * frameBytes;
            // Three cases get a plain 200 from the start: no range, "bytes=0-", and an open range
            // when no duration gives it an end. A suffix range is not among them, as its last is
            // the length asked for.
            const bool wholeStream = !range || (range->first == 0 && range->last < 0) || (range->last < 0 && !expected);
            if (!wholeStream) {
                // Must come before first is used as a position, since it is -1 for a suffix.
                if (range->suffix())
                    return Refuse(*job, 416, "a suffix range needs the stream's length, which is known only at its end");
                // expected is an upper bound: 1000 ms at 44100 Hz with 4-byte frames counts as
                // 1001 ms, 44145 samples, 176580 bytes. It can refuse a range but is not sent as
                // the length.
                if (expected && range->first >= *expected)
                    return Refuse(*job, 416, "the range lies beyond the stream's " + std::to_string(*expected) + " bytes");
                // expected has a value here, because an open range without one was taken as the
                // whole stream above.
                const int64_t last = range->last >= 0 ? range->last : *expected - 1;
                s.Seek(StartPoint::AtByte(range->first));
                status = 206;
                res.Set("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(last) + "/*");
                limit = static_cast<uint64_t>(last - range->first + 1);
            } else if (npt) {
                if (duration >= 0 && npt->startMs > duration)
                    return Refuse(*job, 416, "the time lies beyond the file's duration " + total);
                s.Seek(StartPoint::AtTime(npt->startMs));
                std::string end = duration >= 0 ? total : "";
                if (npt->endMs) {
                    // Each time is cut to a sample before subtracting, so adjoining ranges add up:
                    // at 44100 Hz, 0 to 15 ms gives 661 frames and 15 to 30 ms gives 662, together
                    // the 1323 of 0 to 30 ms.
                    const int64_t frames = *npt->endMs * f.sampleRate / 1000 - npt->startMs * f.sampleRate / 1000;
                    limit = static_cast<uint64_t>(frames * frameBytes);
                    end = FormatNpt(*npt->endMs);
                }
                // No bytes= part here, as the byte length of the stream is not known.
                res.Set("TimeSeekRange.dlna.org", "npt=" + FormatNpt(npt->startMs) + "-" + end + "/" + total);
            }
        }
        res.status = status;
        res.contentType = profile.mediaType;
        res.length = exactLength;
        // Reached after the same seeks and headers as a GET, so both report the same values.
        // NoBody is set because without a body the empty content would count as the whole answer
        // and hide the length.
        if (head) {
            job->Finish(Outcome::NotStarted, {});
            res.body = std::make_shared<NoBody>();
            return res;
        }
        // Comes after the seeks above, which set where the stream begins.
        s.Start();
        // Has to precede Prefetch, which already reads by the limit and chunk size set here.
        job->Plan(limit, chunk, exactLength.has_value());
        // Where the duration is unknown, only the decoded stream tells
        // whether a seek landed beyond its end.
        if (s.pcm() && !pcmSize && duration < 0 && (range || npt) && !job->Prefetch()) {
            // A failed Prefetch has recorded and logged its reason already. An empty one has
            // recorded nothing, so Refuse can mark it as not started.
            if (job->failed()) return Error(500, "the stream failed at its start");
            return Refuse(*job, 416, range ? "the range lies beyond the stream's end" : "the time lies beyond the file's audio");
        }
        // From here the HTTP layer shares ownership of the job and drives it through Read and
        // Close.
        res.body = job;
        return res;
    }

    const ServeOptions& m_options;
    const ServerClient& m_server;
    MediaLibrary m_library;
    Log m_log;
    const std::vector<std::string> m_ownNames;
    StreamingServer::Route m_route;
    Counters m_counters;
    std::atomic<bool> m_stopping{false};
};

// Compares text without resolving anything; rfind with position 0 is a prefix test that covers
// 127.x.x.x. It decides whether Serve prints its warning, not who is let in.
bool IsLoopback(const std::string& address) {
    return address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

// The names this machine goes by, besides its addresses.
std::vector<std::string> OwnNames(const std::string& bind) {
    // The bind address is included so that requests naming the server by the very text it was
    // configured with are admitted.
    std::vector<std::string> names = {"localhost", bind};
    char host[256] = {};
    // One byte less than the buffer is offered, so the last stays zero and a cut-off name is still
    // terminated. If the call fails, the first two names have to do.
    if (gethostname(host, sizeof host - 1) == 0 && host[0]) {
        names.emplace_back(host);
        names.push_back(std::string(host) + ".local");
    }
    return names;
}

}  // namespace

// The member order matters: media refers to options and the daemon's handler calls media, so the
// daemon is built last and destroyed first.
class StreamingServer::Impl {
public:
    // media gets this->options, the member copy, since the parameter may be gone while the server
    // lives. The handler captures this, so an Impl must not move; StreamingServer holds it by
    // pointer.
    Impl(const ServeOptions& options, const ServerClient& server)
        : options(options),
          media(this->options, server, OwnNames(options.bind)),
          http([this](const HttpRequest& r) { return media.Handle(r); }, Limits(options)) {}

    static HttpLimits Limits(const ServeOptions& o) {
        HttpLimits l;
        l.headTimeoutSeconds = o.headTimeoutSeconds;
        l.stallTimeoutSeconds = o.writeTimeoutSeconds;
        // A setting of 0 or less derives the cap from the streams: with 8 streams one client gets
        // 16 connections, enough to use every stream and still ask for pages.
        l.connectionsPerClient = static_cast<unsigned>(o.connectionsPerClient > 0 ? o.connectionsPerClient : o.maxStreams + 8);
        // Keeps the total from falling below what a single client is allowed.
        l.maxConnections = std::max(512u, l.connectionsPerClient);
        l.sendBufferBytes = o.sendBufferBytes;
        // A body is read on a daemon thread, which serves other connections
        // in between: enough of them that every stream may have its own.
        l.threads = static_cast<unsigned>(std::min(o.maxStreams + 4, 64));
        // What the library hands a body at once; a body reads the stream in
        // --chunk pieces whatever this is.
        l.blockBytes = std::max<size_t>(o.chunkBytes, 16 * 1024);
        return l;
    }

    const ServeOptions options;
    MediaServer media;
    HttpDaemon http;
    // 0 until Start succeeds, then the port really taken, which matters when port 0 was asked for.
    int port = 0;
    bool started = false;
};

StreamingServer::StreamingServer(const ServeOptions& options, const ServerClient& server)
    : m_impl(std::make_unique<Impl>(options, server)) {}

// Does nothing after an explicit Stop or when Start never succeeded.
StreamingServer::~StreamingServer() { Stop(); }

void StreamingServer::Start() {
    // If binding throws, started stays false and a later Stop has nothing to undo.
    m_impl->port = m_impl->http.Start(m_impl->options.bind, m_impl->options.port);
    m_impl->started = true;
}

void StreamingServer::Stop() {
    if (!m_impl->started) return;
    m_impl->started = false;
    // The flag goes up before the daemon closes its connections, so requests that still arrive
    // meanwhile open no new transcoder.
    m_impl->media.Stopping();
    m_impl->http.Stop();
}

int StreamingServer::port() const { return m_impl->port; }

std::string StreamingServer::BaseUrl() const { return BaseUrlFor(m_impl->options.bind); }

std::string StreamingServer::BaseUrlFor(const std::string& address) const {
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return "http://" + host + ":" + std::to_string(m_impl->port);
}

MediaLibrary& StreamingServer::library() { return m_impl->media.library(); }

void StreamingServer::SetRoute(Route route) { m_impl->media.SetRoute(std::move(route)); }

namespace {

// One definition for both the mask and sigwait, which must name the same signals: one that is
// waited for but not blocked could still end the process.
sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

}  // namespace

// Threads inherit the mask of the thread that creates them, so this must run before any are
// started. Returns the earlier mask for the caller to restore.
sigset_t BlockStopSignals() {
    const sigset_t stopSignals = StopSignals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
    return previous;
}

// Returns 0 after a stop signal, 3 when the server cannot be set up, as with an unreadable folder,
// and 1 when it cannot listen. Each of these exits puts the signal mask back as it was found.
int Serve(const ServeOptions& options, const ServerClient& server, const BesideServer& beside, const BeforeServing& before) {
    // Every thread started from here on leaves SIGINT and SIGTERM to this
    // one, which waits for them.
    const sigset_t stopSignals = StopSignals();
    const sigset_t previous = BlockStopSignals();
    std::unique_ptr<StreamingServer> streaming;
    try {
        streaming = std::make_unique<StreamingServer>(options, server);
    } catch (const std::runtime_error& e) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        std::fprintf(stderr, "kvohost: serve: %s\n", e.what());
        return 3;
    }
    // Runs before the library is first asked and before the port opens, which is the time to set
    // routes or known profiles.
    if (before) before(*streaming);
    // Only the files shown are asked about: a library beside the server
    // analyses the rest while it serves.
    const std::vector<CatalogEntry> entries = streaming->library().Entries();
    constexpr size_t kShown = 10;
    // Looked up before the port opens but printed afterwards, since the URLs need the port that
    // was really taken.
    std::vector<std::shared_ptr<const FileView>> listed;
    for (size_t i = 0; i < entries.size() && i < kShown; ++i) listed.push_back(streaming->library().View(entries[i]));

    try {
        streaming->Start();
    } catch (const std::runtime_error& e) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        std::fprintf(stderr, "kvohost: serve: %s\n", e.what());
        return 1;
    }
    const std::string base = streaming->BaseUrl();
    std::printf("kvohost: serving %zu file(s) from %s at %s/ (at most %d streams; Ctrl-C stops)\n", entries.size(),
                options.root.string().c_str(), base.c_str(), options.maxStreams);
    // The streams of the first files, for a person to hand to a player.
    for (size_t i = 0; i < listed.size(); ++i) {
        std::string line = "  " + ValidUtf8(listed[i]->entry.relative) + ":";
        for (const ProfileView& p : listed[i]->profiles)
            line += "  " + ProfileLabel(p.profile) + " " + base + StreamPath(listed[i]->entry.id, p.profile);
        if (listed[i]->profiles.empty()) line += "  not served";
        std::printf("%s\n", line.c_str());
    }
    if (entries.size() > kShown) std::printf("  ... and %zu more on %s/\n", entries.size() - kShown, base.c_str());
    // The thread sleeps in sigwait next, so when stdout is a pipe or a file the lines could
    // otherwise sit in its buffer until the server stops.
    std::fflush(stdout);
    if (!IsLoopback(options.bind))
        std::fprintf(stderr, "kvohost: serve: listening beyond this machine on %s: anyone who can reach it can read the files\n",
                     options.bind.c_str());

    const std::function<void()> stopBeside = beside ? beside(*streaming) : nullptr;

    int signal = 0;
    // The signals are blocked, so one that came during start-up is still pending and is taken here
    // at once.
    sigwait(&stopSignals, &signal);
    // What runs beside the server was given a reference to it, so it is stopped while the server
    // still works.
    if (stopBeside) stopBeside();
    streaming->Stop();
    // Restored only after the stop is done: a second Ctrl-C during it stays pending and takes
    // effect here, if the earlier mask let it through.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    std::fprintf(stderr, "kvohost: serve: stopped\n");
    return 0;
}

}  // namespace kvo::host
