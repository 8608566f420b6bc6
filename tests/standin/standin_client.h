// Test client for the loopback stand-in of the web service (tests/standin/standin.py).
// Each StandIn runs its own server process on a free port, so tests can run in parallel.
// Every call throws std::runtime_error when the server cannot be reached or refuses it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "test_support.h"

namespace mx::test {

struct HttpReply {
    long status = 0;    // 0 when no response arrived
    std::string error;  // curl's text when no response arrived
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names; the last value wins
};

// One plain HTTP exchange through libcurl (no redirects followed). `headers` are "Name: value".
HttpReply http_call(const std::string& method, const std::string& url, const std::string& body = {},
                    const std::vector<std::string>& headers = {}, long timeout_ms = 30000);

class StandIn {
  public:
    // `files_dir`, when given, is served under /files/<name>. With `tls`, everything is served
    // over https too, on a port of its own (https_base_url), with the certificate `certificate`.
    explicit StandIn(const fs::path& files_dir = {}, bool tls = false);
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    const std::string& base_url() const { return base_url_; }  // "http://127.0.0.1:<port>"
    int port() const { return port_; }
    // "https://127.0.0.1:<port>", or empty without tls.
    const std::string& https_base_url() const { return https_base_url_; }
    // The server's certificate, its own issuer (PEM).
    fs::path certificate() const { return dir_.path() / "tls" / "cert.pem"; }

    // Replaces the reply queue of `endpoint` ("/path" or "METHOD /path") with `replies`, a JSON
    // list of {status, headers, body, body_base64, delay_ms, drop, repeat}.
    void script(const std::string& endpoint, const json& replies);
    // Recorded requests, oldest first; `path` keeps those at or below it, `method` those of that
    // method (preflights, OPTIONS, are recorded too).
    json requests(const std::string& path = {}, const std::string& method = {});
    void reset();
    // Serves `bytes` under /files/<name>; `options` may hold chunk_size, chunk_delay_ms,
    // no_length, drop_after, hold_after, content_type.
    void add_file(const std::string& name, const std::string& bytes, json options = json::object());
    // Lets a file added with hold_after send the rest of its body.
    void release(const std::string& name);
    // Serves the file at `path` (read at each request) under /files/<name>.
    void add_file_path(const std::string& name, const fs::path& path,
                       json options = json::object());

  private:
    // The port the server prints once it listens, waited for on `fd` (its standard output).
    int read_port(int fd);
    void stop();
    json control(const std::string& method, const std::string& call, const json& body);

    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string base_url_;
    std::string https_base_url_;
};

// One stand-in for the whole test process, started at the first call and left running: a test
// that shares it resets it first, so each test costs no server start of its own.
StandIn& shared_standin();

std::string base64_encode(const std::string& bytes);
std::string base64_decode(const std::string& text);

}  // namespace mx::test
