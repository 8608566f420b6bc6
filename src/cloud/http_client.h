// One blocking POST over libcurl: one easy handle per call, no signals, TLS checks always on.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace mx::cloud {

struct FormPart {
    std::string name;
    std::string data;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};

struct HttpRequest {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;                  // used when `form` is empty
    std::vector<FormPart> form;        // multipart/form-data when not empty
    long timeout_ms = 30000;
};

struct HttpOutcome {
    bool responded = false;  // a final response head arrived
    long status = 0;
    std::string body;
    std::string error;  // the client's error text: no response, or the body could not be read
    std::chrono::steady_clock::time_point head_at{};
};

// Replies larger than this end the read with an error.
inline constexpr size_t kMaxReplyBytes = 16u << 20;

void http_global_init();
HttpOutcome http_post(const HttpRequest& req);

}  // namespace mx::cloud
