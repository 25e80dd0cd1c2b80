// A request and its answer as the streaming server sees them, apart from the
// HTTP library that carries them (HttpDaemon).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvo::host {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;  // the path as sent, without the query
    HeaderList query;    // the query's arguments, decoded, in the order sent
    std::string version;  // "HTTP/1.1"
    HeaderList headers;  // in the order sent
    // The address of this machine the request came to ("127.0.0.1", "::1").
    std::string localAddress;

    bool Has(std::string_view name) const;
    // The first value of a header (names compare without case); empty when absent.
    std::string Header(std::string_view name) const;
    bool Http10() const { return version == "HTTP/1.0"; }
    // HTTP/1.0, or "Connection: close": the connection ends with this answer.
    bool ClosesAfter() const;
};

// The body of a streamed answer, pulled by the HTTP layer as the client
// takes it in.
class ResponseBody {
public:
    virtual ~ResponseBody() = default;
    // Up to max bytes into out: the count; 0 at the end of the body; -1 when
    // the body cannot go on (the connection is then closed).
    virtual std::ptrdiff_t Read(uint8_t* out, size_t max) = 0;
    // The exchange is over: completed when the whole body went out. Called
    // once, whatever ended it (the client gone, a stall, the server stopping).
    virtual void Close(bool completed, const std::string& why) = 0;
};

struct HttpResponse {
    int status = 200;
    HeaderList headers;
    std::string contentType;
    // The whole body, unless body is set.
    std::string content;
    std::shared_ptr<ResponseBody> body;
    // The length of body; without it the body goes chunked (HTTP/1.1) or is
    // ended by closing the connection (HTTP/1.0, "Connection: close").
    std::optional<uint64_t> length;

    void Set(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
    std::string Header(std::string_view name) const;
};

// ASCII case-insensitive equality, as header names and tokens compare.
bool IEquals(std::string_view a, std::string_view b);

}  // namespace kvo::host
