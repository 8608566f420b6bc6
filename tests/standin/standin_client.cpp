#include "standin_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace mx::test {

namespace {

void curl_once() {
    // curl_global_init must run once before any easy handle is made, and it is not thread-safe;
    // call_once makes simultaneous first calls from several threads initialise only once.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl may call this many times per response, each with size*n bytes; returning any other count
// makes curl abort the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// Called once per header line, including the status line and the final blank line, which have no
// colon and are skipped. For example, "Content-Type:  text/plain\r\n" is stored as "content-type"
// → "text/plain".
size_t on_header(char* data, size_t size, size_t n, void* user) {
    std::string line(data, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string value = line.substr(colon + 1);
        // An all-blank value becomes empty: find_first_not_of gives npos, so erase clears it, and
        // on the next line npos+1 wraps to 0.
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t\r\n") + 1);
        (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
    }
    return size * n;
}

}  // namespace

// A fresh easy handle per call. Transport failures leave status at 0 and fill error; HTTP error
// statuses are returned, not thrown.
HttpReply http_call(const std::string& method, const std::string& url, const std::string& body,
                    const std::vector<std::string>& headers, long timeout_ms) {
    curl_once();
    HttpReply reply;
    CURL* c = curl_easy_init();
    if (!c) throw std::runtime_error("curl_easy_init failed");
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // HEAD needs NOBODY, or curl would wait for a body that never comes.
    if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    // An explicit size sends bodies holding NUL bytes whole. An empty POST still sets the fields,
    // so curl sends Content-Length: 0. body outlives curl_easy_perform because it is the caller's
    // reference.
    if (!body.empty() || method == "POST") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    // Keeps curl from using signals for its timeouts, which would be unsafe in a multi-threaded
    // test process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK)
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    else
        reply.error = curl_easy_strerror(rc);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return reply;
}

StandIn::StandIn(const fs::path& files_dir, bool tls) {
    std::vector<std::string> args = {
        "python3", (source_dir() / "tests/standin/standin.py").string(), "--watch-parent"};
    if (!files_dir.empty()) {
        args.push_back("--files");
        args.push_back(files_dir.string());
    }
    if (tls) {
        fs::create_directory(dir_.path() / "tls");
        args.push_back("--tls");
        args.push_back((dir_.path() / "tls").string());
    }
    // argv points into the strings of args, so args must stay alive until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The server prints its port on standard output once it listens.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe for the stand-in");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 onto fd 1 clears close-on-exec for the child's stdout, while both original pipe ends
    // still close at exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end is closed above before this check, so a child that dies gives
    // read_port end-of-file instead of a hang.
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start python3 for the stand-in server");
    }

    try {
        port_ = read_port(out[0]);
        ::close(out[0]);
        base_url_ = "http://127.0.0.1:" + std::to_string(port_);
        if (tls)  // written before the plain port
            https_base_url_ =
                "https://127.0.0.1:" +
                std::to_string(std::atoi(read_text(dir_.path() / "tls" / "port").c_str()));
        // Checks that the control endpoint answers before the constructor returns.
        control("GET", "ping", nullptr);
    } catch (...) {
        ::close(out[0]);
        // The destructor does not run for a constructor that throws, so the child is killed and
        // reaped here.
        stop();
        throw;
    }
}

int StandIn::read_port(int fd) {
    // One deadline for the whole wait, not per read; each poll gets only the time still left.
    const auto deadline = std::chrono::steady_clock::now() + kServerStartLimit;
    std::string line;
    // The port line may arrive split across reads, so reading goes on until a newline. atoi then
    // reads the leading digits, for example "8123\n" gives 8123.
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0)
            throw std::runtime_error(fmt::format(
                "the stand-in server (tests/standin/standin.py, process {}) did not start within "
                "{} s",
                pid_, kServerStartLimit.count()));
        char buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End-of-file means the child closed its stdout. It is reaped here, and pid_ is set to -1
        // so that stop does not signal a reaped pid.
        if (n <= 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            throw std::runtime_error(fmt::format(
                "the stand-in server (tests/standin/standin.py) exited at start ({})",
                WIFSIGNALED(status) ? fmt::format("signal {}", WTERMSIG(status))
                                    : fmt::format("exit status {}", WEXITSTATUS(status))));
        }
        line.append(buf, static_cast<size_t>(n));
    }
    return std::atoi(line.c_str());
}

StandIn::~StandIn() { stop(); }

// Sends SIGTERM, then polls 200 times at 10 ms (about 2 s) before SIGKILL and a blocking wait. A
// pid_ of -1 makes repeated calls do nothing.
void StandIn::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

json StandIn::control(const std::string& method, const std::string& call, const json& body) {
    const std::string url = base_url_ + "/__control/" + call;
    // A null body sends no body, so with GET curl makes a plain GET.
    HttpReply r = http_call(method, url, body.is_null() ? std::string() : dump_json(body),
                            {"Content-Type: application/json"});
    if (r.status != 200)
        throw std::runtime_error("stand-in control " + call + " failed: " +
                                 (r.status ? std::to_string(r.status) + " " + r.body : r.error));
    return json::parse(r.body);
}

void StandIn::script(const std::string& endpoint, const json& replies) {
    control("POST", "script", {{"endpoint", endpoint}, {"replies", replies}});
}

json StandIn::requests(const std::string& path, const std::string& method) {
    std::string query;
    // Only non-empty filters are added, escaped by curl. For example, path "/a b" with no method
    // gives "?path=%2Fa%20b".
    for (const auto& [key, value] : {std::pair{"path", &path}, {"method", &method}}) {
        if (value->empty()) continue;
        char* q = curl_easy_escape(nullptr, value->c_str(), static_cast<int>(value->size()));
        query += std::string(query.empty() ? "?" : "&") + key + "=" + q;
        curl_free(q);
    }
    return control("GET", "requests" + query, nullptr);
}

void StandIn::reset() { control("POST", "reset", nullptr); }

// options is taken by value, so the caller's JSON is unchanged; name and base64 overwrite keys of
// the same name.
void StandIn::add_file(const std::string& name, const std::string& bytes, json options) {
    options["name"] = name;
    options["base64"] = base64_encode(bytes);
    control("POST", "files", options);
}

void StandIn::release(const std::string& name) { control("POST", "release", {{"name", name}}); }

void StandIn::add_file_path(const std::string& name, const fs::path& path, json options) {
    options["name"] = name;
    options["path"] = fs::absolute(path).string();
    control("POST", "files", options);
}

StandIn& shared_standin() {
    // A function-local static is built once, thread-safely, at the first call; its destructor
    // stops the server at process exit.
    static StandIn shared;
    return shared;
}

static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Whole 3-byte groups give 4 characters each, and a tail of 1 or 2 bytes is padded with '='. For
// example, "abcd" gives "YWJj" then "ZA==".
std::string base64_encode(const std::string& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v =
            (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    if (i < bytes.size()) {
        uint32_t v = uint8_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= uint8_t(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Any character outside the alphabet is skipped, not only padding. A byte is emitted whenever 8
// bits have gathered, and leftover bits are dropped. For example, "ZA==" gives 12 bits, then 0x64
// ('d'), with 4 bits left over.
std::string base64_decode(const std::string& text) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        const char* p = std::find(kAlphabet, kAlphabet + 64, ch);
        if (p == kAlphabet + 64) continue;  // padding and line breaks
        acc = (acc << 6) | uint32_t(p - kAlphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace mx::test
