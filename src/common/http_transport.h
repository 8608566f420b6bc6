// The one HTTP transport of the program (libcurl): the web service's calls, the model download
// and the updater all go through it, so each gets the same limits. TLS is always verified (and
// never left for plain http by a redirect), the proxy settings of the environment are honoured, no
// transfer can wait for ever (a total time-out, or else a low-speed limit) and no reply body is
// kept beyond a cap. Each caller keeps its own time-outs, attempts and texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace mx::http {

// Where plain http may go; https may go anywhere.
enum class PlainHttp { Never, ToLoopback, Anywhere };

struct FormPart {
    std::string name;
    std::string_view data;  // read during the call only
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};

// The head of the server's final reply.
struct Head {
    long status = 0;
    std::optional<std::uint64_t> content_length;
};

inline constexpr std::uint64_t kNoBodyLimit = ~std::uint64_t{0};

struct Request {
    std::string url;
    bool post = false;                 // a POST of `body`, or of `form` when that is not empty
    std::vector<std::string> headers;  // "Name: value"
    std::string_view body;             // read during the call only
    std::vector<FormPart> form;        // multipart/form-data
    std::string user_agent;            // none by default

    PlainHttp plain_http = PlainHttp::Never;  // for `url` itself
    // Whether a redirect may lead to http. Never from https: that redirect is refused.
    bool plain_http_redirects = false;
    long max_redirects = 10;  // 0: redirects are not followed

    long timeout_ms = 0;  // the whole transfer; 0: none, the low-speed limit bounds it instead
    long connect_timeout_ms = 30000;
    long stall_timeout_secs = 60;  // without timeout_ms: < 1 byte/s for this long ends it

    // Bytes of the body kept (or handed to on_data); more ends the transfer with an error, and a
    // reply in 200-299 that announces more is refused as soon as its head is in.
    std::uint64_t max_body_bytes = 16u << 20;
    // Of a reply outside 200-299 only this much is kept; then the reading stops (body_cut).
    std::size_t max_error_body_bytes = 4096;
    long receive_buffer_bytes = 0;  // 0: libcurl's default

    // Streaming callers. Returning false from any of them stops the transfer (`stopped`).
    // on_head: once, before the first body bytes, or after a whole reply without a body.
    std::function<bool(const Head&)> on_head;
    // on_data: the body in the chunks it arrives in, instead of keeping it.
    std::function<bool(std::string_view)> on_data;
    // on_tick: between reads, at least every tick_ms; `quiet` when nothing arrived meanwhile.
    std::function<bool(bool quiet)> on_tick;
    long tick_ms = 50;
};

struct Response {
    // The server's final head arrived. A redirect that was followed is not final, and a
    // proxy's answer to CONNECT is never taken for the server's.
    bool responded = false;
    long status = 0;
    std::optional<std::uint64_t> content_length;
    std::chrono::steady_clock::time_point head_at{};
    std::string body;        // the kept body (no on_data)
    bool body_cut = false;   // a reply outside 200-299 longer than max_error_body_bytes
    bool stopped = false;    // a callback of the caller stopped the transfer
    bool too_large = false;  // the body passed max_body_bytes (`error` says so too)
    // The transport's error text: no response, or the body could not be read whole. Empty
    // when the transfer completed, or was stopped by the caller.
    std::string error;
};

// Initialises libcurl once; perform does it too. Safe to call from several threads.
void global_init();

// Runs one transfer to its end on the calling thread. Never throws from inside libcurl: an
// exception of a callback ends the transfer with its text as the error.
Response perform(const Request& request);

// localhost, [::1] or a dotted quad in 127.0.0.0/8.
bool is_loopback_host(std::string_view host);

// Whether `url` may be fetched: an http or https address with a host, plain http as `plain`
// allows. The error text names what is wrong.
Status check_url(std::string_view url, PlainHttp plain);

}  // namespace mx::http
