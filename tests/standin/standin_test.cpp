/*
 * Drives a local HTTP server through StandIn and checks its canned replies, its scripted reply
 * queues, its request records, its cross-origin headers, its file serving and its answers to
 * CONNECT tunnels. Each test starts its own StandIn and calls it with http_call or directly
 * through libcurl. It then reads back what the server recorded with requests(path, method), whose
 * entries carry fields such as path, query, headers, json, parts and reply. script() queues
 * replies under a path, or under a method and a path, and add_file and add_file_path register
 * downloads; reset() empties the records, drops the queues and releases held files.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "standin_client.h"

using namespace mx;
using namespace mx::test;

namespace {

// Header list for the JSON posts; the records are expected to show it again as
// headers.content-type.
const std::vector<std::string> kJson = {"Content-Type: application/json"};

// Parses a reply body as JSON, which throws if the body is not JSON, so it is only used on routes
// whose reply is JSON.
json body_json(const HttpReply& r) { return json::parse(r.body); }

// Every byte value, and the sequences a careless multipart reader would split on.
std::string awkward_bytes() {
    std::string s;
    // The 256 values from 0 to 255 in order, so a NUL, CR, LF or high byte that the multipart
    // reader loses or changes shows as a mismatch.
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    s += "\r\n--boundary\r\n\r\n--\r\n";
    // The length 6 is given because the literal starts with two NULs; built from the pointer
    // alone, the string would end at the first NUL and be empty.
    s += std::string("\0\0OggS", 6);
    return s;
}

// Byte i is (i*31 + i/251) & 0xFF: byte 1 is 31, byte 9 is 279 & 255 = 23, and byte 251 is (7781 +
// 1) & 255 = 102. A range served from the wrong offset therefore gives different bytes.
std::string numbered_bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
    return s;
}

}  // namespace

// Each fixed route answers in the form its caller parses: dictate gives JSON strings, polish
// echoes the text, a polish call carrying an original and polished pair gets PASS, the token poll
// gives ok with a token, and unknown paths get 404.
TEST(StandIn, DefaultRepliesHaveTheShapesTheCallersRead) {
    StandIn s;
    const std::string b = s.base_url();

    auto dictate = http_call("POST", b + "/api/v1/dictate", "x", {"Content-Type: text/plain"});
    ASSERT_EQ(dictate.status, 200) << dictate.error;
    EXPECT_TRUE(body_json(dictate)["raw_text"].is_string());
    EXPECT_TRUE(body_json(dictate)["final_text"].is_string());
    EXPECT_EQ(dictate.headers["content-type"], "application/json");

    auto polish =
        http_call("POST", b + "/api/v1/polish", R"({"system_prompt":"b","text":"a b"})", kJson);
    EXPECT_EQ(body_json(polish), json({{"text", "a b"}}));
    auto validate = http_call(
        "POST", b + "/api/v1/polish",
        R"({"system_prompt":"v","text":"Text A (original): x\n\nText B (polished): y"})", kJson);
    EXPECT_EQ(body_json(validate), json({{"text", "PASS"}}));

    auto token = body_json(http_call("GET", b + "/auth/token?session_id=0123abcd"));
    EXPECT_EQ(token["status"], "ok");
    EXPECT_FALSE(token["token"].get<std::string>().empty());
    EXPECT_TRUE(body_json(http_call("GET", b + "/api/v1/user/status"))["config"].is_object());
    EXPECT_TRUE(body_json(http_call("GET", b + "/api/v1/config")).is_object());
    auto feed = body_json(http_call("GET", b + "/version.json"));
    // The update feed points at the server's own /files/ route, so a test can serve the download
    // itself through add_file.
    EXPECT_EQ(feed["version"], "1.0.19");
    EXPECT_EQ(feed["url"], b + "/files/murmelix-update");
    EXPECT_EQ(http_call("GET", b + "/nowhere").status, 404);

    // The dictionary keeps what is added until it is deleted.
    auto add = http_call("POST", b + "/api/v1/vocab",
                         R"({"kind":"replacement","from":"论色","to":"润色"})", kJson);
    // ASSERT, because the id returned by this add is needed below.
    ASSERT_EQ(add.status, 200);
    auto term = http_call("POST", b + "/api/v1/vocab", R"({"kind":"term","from":"MCP"})", kJson);
    auto list = body_json(http_call("GET", b + "/api/v1/vocab"));
    // The replacement list must equal exactly one entry with the returned id, so the term added
    // afterwards must not appear in it and no extra fields may be present.
    EXPECT_EQ(list["replacements"], json::parse(R"([{"id":)" + body_json(add)["id"].dump() +
                                                R"(,"from":"论色","to":"润色"}])"));
    EXPECT_EQ(list["terms"][0]["word"], "MCP");
    // dump() gives the id's JSON text, which becomes the path segment; the second DELETE of the
    // same id gets 404 because the entry is gone.
    const std::string id = body_json(term)["id"].dump();
    EXPECT_EQ(http_call("DELETE", b + "/api/v1/vocab/" + id).status, 200);
    EXPECT_EQ(http_call("DELETE", b + "/api/v1/vocab/" + id).status, 404);
    EXPECT_TRUE(body_json(http_call("GET", b + "/api/v1/vocab"))["terms"].empty());
    // A term without a from field is refused with 400 and a JSON error string.
    auto bad = http_call("POST", b + "/api/v1/vocab", R"({"kind":"term"})", kJson);
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(body_json(bad)["error"].is_string());

    // The query and the recorded reply status.
    auto polls = s.requests("/auth/token");
    // Only the one token call is recorded under /auth/token, and its record keeps the parsed query
    // and the numeric status that was sent.
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0]["query"]["session_id"], "0123abcd");
    EXPECT_EQ(polls[0]["reply"], 200);
    // Seven vocab calls: two adds, the first list, two deletes, the second list and the refused
    // add.
    EXPECT_EQ(s.requests("/api/v1/vocab").size(), 7u);  // the deletes sit below the path
}

// A path's queue is used one entry per request, repeat lets one entry answer that many requests,
// and once the queue is empty the default reply returns.
TEST(StandIn, ScriptedRepliesAreUsedInOrderThenTheDefault) {
    StandIn s;
    const std::string url = s.base_url() + "/api/v1/polish";
    const std::string body = R"({"system_prompt":"b","text":"a"})";
    s.script("/api/v1/polish", json::parse(R"([
        {"status": 502, "body": "upstream timeout"},
        {"drop": true},
        {"delay_ms": 3000},
        {"status": 201, "headers": {"X-Extra": "1", "Content-Type": "text/x-mine"}, "body": "raw"},
        {"status": 401, "body": {"error": "no"}, "repeat": 2}
    ])"));

    auto r1 = http_call("POST", url, body, kJson);
    EXPECT_EQ(r1.status, 502);
    EXPECT_EQ(r1.body, "upstream timeout");
    auto r2 = http_call("POST", url, body, kJson);
    // A dropped entry closes the connection with no reply, which http_call reports as status 0
    // with an error text.
    EXPECT_EQ(r2.status, 0);
    EXPECT_FALSE(r2.error.empty());
    auto r3 = http_call("POST", url, body, kJson, 300);  // gives up before the late answer
    EXPECT_EQ(r3.status, 0);
    auto r4 = http_call("POST", url, body, kJson);
    // The scripted Content-Type takes the place of the default application/json; the header names
    // are read back here in lower case.
    EXPECT_EQ(r4.status, 201);
    EXPECT_EQ(r4.headers["x-extra"], "1");
    EXPECT_EQ(r4.headers["content-type"], "text/x-mine");
    // repeat 2 answers the 401 twice, and the next request falls back to the default echo of the
    // text.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(http_call("POST", url, body, kJson).status, 401);
    EXPECT_EQ(body_json(http_call("POST", url, body, kJson)), json({{"text", "a"}}));

    auto recs = s.requests("/api/v1/polish");
    // Seven records: the delayed request is recorded even though the client gave up on it, and the
    // drop is recorded as the string dropped instead of a status.
    ASSERT_EQ(recs.size(), 7u);
    EXPECT_EQ(recs[1]["reply"], "dropped");
    EXPECT_EQ(recs[0]["json"], json::parse(body));
    EXPECT_EQ(recs[0]["body_text"], body);
    EXPECT_EQ(recs[0]["headers"]["content-type"], "application/json");
    EXPECT_LT(recs[0]["seq"].get<int>(), recs[1]["seq"].get<int>());

    // One client handle for every attempt, as the cloud client keeps it: curl would retry a
    // dropped request on a reused connection unnoticed, so the drop must still show.
    s.script("/api/v1/polish",
             json::parse(R"([{"status": 500}, {"drop": true}, {"status": 503}])"));
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    // The unary + turns the captureless lambda into a plain function pointer, which curl's
    // variadic setopt needs; the reply body is thrown away.
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char*, size_t sz, size_t n, void*) { return sz * n; });
    std::vector<long> seen;
    for (int i = 0; i < 3; ++i) {
        long status = 0;
        // A failed perform leaves status at 0, so the dropped middle attempt must show as 0 and
        // not as the 503 that the next entry holds.
        if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        seen.push_back(status);
    }
    curl_easy_cleanup(c);
    EXPECT_EQ(seen, (std::vector<long>{500, 0, 503}));

    // A method-qualified queue on a parent path; a redirect on a file; a reply kept for good.
    s.script("DELETE /api/v1/vocab", json::parse(R"([{"status": 500}])"));
    // repeat -1 keeps the redirect for every request, as the three GETs below check.
    s.script("/files/old", json::parse(R"([{"status": 302, "headers": {"Location": "/files/new"},
                                             "repeat": -1}])"));
    // The queue key names DELETE, so a GET on the same path keeps its default 200, while a DELETE
    // below the path takes the 500.
    EXPECT_EQ(http_call("GET", s.base_url() + "/api/v1/vocab").status, 200);
    EXPECT_EQ(http_call("DELETE", s.base_url() + "/api/v1/vocab/9").status, 500);
    for (int i = 0; i < 3; ++i) {
        auto moved = http_call("GET", s.base_url() + "/files/old");
        EXPECT_EQ(moved.status, 302);
        EXPECT_EQ(moved.headers["location"], "/files/new");
    }

    // Mistakes in a script are refused, not silently ignored.
    for (const char* bad : {R"([{"stauts": 500}])", R"([{"delay_ms": "soon"}])",
                            R"([{"status": "500"}])", R"([{"repeat": 0}])", R"({"status": 500})"})
        EXPECT_THROW(s.script("/api/v1/polish", json::parse(bad)), std::runtime_error) << bad;
    // A path without its leading slash is refused as well.
    EXPECT_THROW(s.script("api/v1/polish", json::array()), std::runtime_error);
    // A chunk size of zero, and a name that climbs out of the file area, are refused when the file
    // is added.
    EXPECT_THROW(s.add_file("x.bin", "x", {{"chunk_size", 0}}), std::runtime_error);
    EXPECT_THROW(s.add_file("../x.bin", "x"), std::runtime_error);

    // After reset() the DELETE falls back to its default 404 for an unknown id, and the redirect's
    // path has nothing left to serve.
    s.reset();
    EXPECT_TRUE(s.requests().empty());
    EXPECT_EQ(http_call("DELETE", s.base_url() + "/api/v1/vocab/9").status, 404);
    EXPECT_EQ(http_call("GET", s.base_url() + "/files/old").status, 404);
}

// The record must hold the audio's exact bytes in base64, together with its name, filename, type
// and size. The text parts also come as text, and where a part has no filename or type the record
// holds null.
TEST(StandIn, RecordsMultipartPartsByteExact) {
    StandIn s;
    const std::string audio = awkward_bytes();
    CURL* c = curl_easy_init();
    curl_mime* form = curl_mime_init(c);
    curl_mimepart* p = curl_mime_addpart(form);
    curl_mime_name(p, "audio");
    // The size is passed because the data holds NULs, at which CURL_ZERO_TERMINATED would stop.
    curl_mime_data(p, audio.data(), audio.size());
    curl_mime_filename(p, "audio.ogg");
    curl_mime_type(p, "audio/ogg");
    for (auto [name, value] :
         {std::pair{"polish_preset", "refined"}, {"auto_polish", "false"}, {"translate_to", ""}}) {
        p = curl_mime_addpart(form);
        curl_mime_name(p, name);
        curl_mime_data(p, value, CURL_ZERO_TERMINATED);
    }
    curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer tok");
    const std::string url = s.base_url() + "/api/v1/dictate";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, form);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    std::string reply;
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t sz, size_t n, void* u) {
            static_cast<std::string*>(u)->append(d, sz * n);
            return sz * n;
        });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
    // The header list and the form are freed only after perform, because the handle reads them
    // during the transfer.
    curl_slist_free_all(headers);
    curl_mime_free(form);
    curl_easy_cleanup(c);

    auto recs = s.requests("/api/v1/dictate");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["headers"]["authorization"], "Bearer tok");
    const json& parts = recs[0]["parts"];
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0]["name"], "audio");
    EXPECT_EQ(parts[0]["filename"], "audio.ogg");
    EXPECT_EQ(parts[0]["content_type"], "audio/ogg");
    EXPECT_EQ(parts[0]["size"], audio.size());
    EXPECT_EQ(base64_decode(parts[0]["base64"]), audio);
    EXPECT_TRUE(parts[0]["text"].is_null());  // not UTF-8
    EXPECT_EQ(parts[1]["name"], "polish_preset");
    EXPECT_TRUE(parts[1]["filename"].is_null());
    EXPECT_TRUE(parts[1]["content_type"].is_null());
    EXPECT_EQ(parts[2]["text"], "false");
    EXPECT_EQ(parts[3]["name"], "translate_to");
    EXPECT_EQ(parts[3]["size"], 0);
}

// A preflight gets 204, with the Origin echoed and the asked-for headers allowed, and it never
// takes a scripted reply. Every other reply, including 404 and scripted ones, carries the allowed
// origin: the Origin sent, or * when none is sent.
TEST(StandIn, AnswersPreflightsAndMarksEveryReplyForThePages) {
    StandIn s;
    const std::string origin = "Origin: murmelix://localhost";
    auto pre = http_call("OPTIONS", s.base_url() + "/api/v1/vocab/3", {},
                         {origin, "Access-Control-Request-Method: DELETE",
                          "Access-Control-Request-Headers: authorization,content-type"});
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.headers["access-control-allow-origin"], "murmelix://localhost");
    EXPECT_NE(pre.headers["access-control-allow-methods"].find("DELETE"), std::string::npos);
    EXPECT_EQ(pre.headers["access-control-allow-headers"], "authorization,content-type");
    // The preflight is recorded with its full path and is found through its parent path and the
    // OPTIONS method.
    auto pres = s.requests("/api/v1/vocab", "OPTIONS");
    ASSERT_EQ(pres.size(), 1u);
    EXPECT_EQ(pres[0]["path"], "/api/v1/vocab/3");
    // The preflight used no scripted reply meant for the request itself.
    s.script("/api/v1/config", json::parse(R"([{"status": 503, "body": "down"}])"));
    // The 503 stays queued through this OPTIONS; the first GET of config in the loop below takes
    // it, and that reply must still carry the origin header.
    EXPECT_EQ(http_call("OPTIONS", s.base_url() + "/api/v1/config", {}, {origin}).status, 204);
    for (const char* path : {"/api/v1/config", "/auth/token", "/api/v1/user/status",
                             "/api/v1/vocab", "/version.json", "/nowhere"}) {
        auto r = http_call("GET", s.base_url() + path, {}, {origin, "Authorization: Bearer t"});
        EXPECT_EQ(r.headers["access-control-allow-origin"], "murmelix://localhost") << path;
    }
    EXPECT_EQ(
        http_call("GET", s.base_url() + "/api/v1/config").headers["access-control-allow-origin"],
        "*");
}

TEST(StandIn, ServesFilesWithLengthRangesAndChunks) {
    TempDir dir;
    // 1 << 20 is 1048576 bytes.
    const std::string big = numbered_bytes(1 << 20);
    write_text(dir.path() / "model.bin", big);
    StandIn s(dir.path());
    const std::string files = s.base_url() + "/files/";

    auto whole = http_call("GET", files + "model.bin");
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.headers["content-length"], std::to_string(big.size()));
    EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
    // EXPECT_TRUE on == keeps gtest from printing a megabyte of bytes if the check fails.
    EXPECT_TRUE(whole.body == big);

    struct RangeCase {
        const char* range;
        long status;
        size_t from, to;  // inclusive
    };
    const size_t n = big.size();
    // Worked: bytes=1048000- runs to n-1 = 1048575, bytes=-10 is the last ten bytes (1048566 to
    // 1048575), and an end past the file is cut to n-1.
    for (const RangeCase& c : std::vector<RangeCase>{{"bytes=100-199", 206, 100, 199},
                                                     {"bytes=1048000-", 206, 1048000, n - 1},
                                                     {"bytes=-10", 206, n - 10, n - 1},
                                                     {"bytes=5-999999999", 206, 5, n - 1}}) {
        auto r = http_call("GET", files + "model.bin", {}, {std::string("Range: ") + c.range});
        ASSERT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.headers["content-range"], "bytes " + std::to_string(c.from) + "-" +
                                                  std::to_string(c.to) + "/" + std::to_string(n))
            << c.range;
        EXPECT_TRUE(r.body == big.substr(c.from, c.to - c.from + 1)) << c.range;
    }
    auto beyond = http_call("GET", files + "model.bin", {}, {"Range: bytes=2000000-"});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.headers["content-range"], "bytes */" + std::to_string(n));
    EXPECT_EQ(http_call("GET", files + "missing.bin").status, 404);
    // %2F is an encoded slash, so this path leads through the parent back into the same directory,
    // and it must still be refused.
    EXPECT_EQ(
        http_call("GET", files + "..%2F" + dir.path().filename().string() + "%2Fmodel.bin").status,
        404);

    // Registered bytes, delivered in paced chunks of the given size.
    s.add_file("ten.bin", "0123456789", {{"chunk_size", 6}, {"chunk_delay_ms", 200}});
    // Each call of the write callback records its size, so ten bytes with a chunk size of 6 must
    // show 6 then 4; the 200 ms pace keeps the two chunks apart as separate writes.
    std::vector<size_t> chunks;
    CURL* c = curl_easy_init();
    const std::string url = files + "ten.bin";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char*, size_t sz, size_t k, void* u) {
            static_cast<std::vector<size_t>*>(u)->push_back(sz * k);
            return sz * k;
        });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &chunks);
    ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
    // Starts at -2 so it stays distinct from the -1 that curl gives when the length is unknown.
    curl_off_t announced = -2;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    curl_easy_cleanup(c);
    EXPECT_EQ(chunks, (std::vector<size_t>{6, 4}));
    EXPECT_EQ(announced, 10);

    // No announced length; a connection that drops part way; an empty file.
    s.add_file("open.bin", "0123456789", {{"no_length", true}, {"chunk_size", 3}});
    // With no length, the body ends when the connection closes; all ten bytes must still arrive,
    // and no content-length header may be sent.
    auto open = http_call("GET", files + "open.bin");
    EXPECT_EQ(open.status, 200);
    EXPECT_EQ(open.body, "0123456789");
    EXPECT_EQ(open.headers.count("content-length"), 0u);
    s.add_file_path("cut.bin", dir.path() / "model.bin", {{"drop_after", 70000}});
    // drop_after 70000 cuts the 1 MiB file part way, so the client sees an error and status 0.
    auto cut = http_call("GET", files + "cut.bin");
    EXPECT_EQ(cut.status, 0);
    EXPECT_FALSE(cut.error.empty());
    s.add_file("empty.bin", "");
    auto empty = http_call("GET", files + "empty.bin");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.headers["content-length"], "0");
    EXPECT_TRUE(empty.body.empty());

    // A file on disk sent in large chunks.
    s.add_file_path("model.bin", dir.path() / "model.bin", {{"chunk_size", 1 << 18}});
    // model.bin registered by path with 256 KiB chunks must still deliver all 1048576 bytes
    // unchanged.
    EXPECT_TRUE(http_call("GET", files + "model.bin").body == big);
    // The cut transfer is recorded with the 200 it sent before the drop, not as dropped.
    EXPECT_EQ(s.requests("/files/cut.bin").at(0)["reply"], 200);
}

// A file held after its first bytes sends the rest only once released; a reset releases it too.
TEST(StandIn, HeldFileSendsTheRestOnceReleased) {
    StandIn s;
    // Shared by the fetching thread's write callback and the test thread: chunks and done are
    // touched only under m, and cv wakes the waits after each chunk and at the end.
    struct Fetch {
        std::mutex m;
        std::condition_variable cv;
        std::vector<size_t> chunks;
        bool done = false;
    };
    auto fetch = [&](Fetch& f, const std::string& name) {
        // The thread holds f by reference, so each pass joins it before its Fetch goes out of
        // scope.
        return std::thread([&f, url = s.base_url() + "/files/" + name] {
            CURL* c = curl_easy_init();
            curl_easy_setopt(c, CURLOPT_URL, url.c_str());
            curl_easy_setopt(
                c, CURLOPT_WRITEFUNCTION, +[](char*, size_t sz, size_t k, void* u) {
                    auto* f = static_cast<Fetch*>(u);
                    std::lock_guard<std::mutex> g(f->m);
                    f->chunks.push_back(sz * k);
                    f->cv.notify_all();
                    return sz * k;
                });
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &f);
            curl_easy_perform(c);
            curl_easy_cleanup(c);
            std::lock_guard<std::mutex> g(f.m);
            f.done = true;
            f.cv.notify_all();
        });
    };
    // The 30 s bound turns a hold that is never released into a failed expectation, not a hung
    // test.
    auto wait = [](Fetch& f, const std::function<bool()>& ready, const char* what) {
        std::unique_lock<std::mutex> g(f.m);
        EXPECT_TRUE(f.cv.wait_for(g, std::chrono::seconds(30), ready)) << what << " after 30 s";
    };
    for (bool by_reset : {false, true}) {
        SCOPED_TRACE(by_reset ? "released by a reset" : "released by name");
        // hold_after 6 sends the first six of the ten bytes and then waits for a release.
        s.add_file("held.bin", "0123456789", {{"hold_after", 6}});
        Fetch f;
        std::thread t = fetch(f, "held.bin");
        wait(
            f, [&] { return !f.chunks.empty(); }, "the first bytes");
        {
            std::lock_guard<std::mutex> g(f.m);
            // Exactly one 6-byte chunk, with the transfer not done, shows that the transfer is
            // paused and not finished.
            EXPECT_EQ(f.chunks, std::vector<size_t>{6});
            EXPECT_FALSE(f.done);
        }
        if (by_reset)
            s.reset();
        else
            s.release("held.bin");
        wait(
            f, [&] { return f.done; }, "the rest");
        t.join();
        // The last four bytes arrive only after the release.
        EXPECT_EQ(f.chunks, (std::vector<size_t>{6, 4}));
    }
    // Releasing a name that was never added throws.
    EXPECT_THROW(s.release("never-added.bin"), std::runtime_error);
}

namespace {

// Sends a proxy's CONNECT request on a plain socket and reads until the stand-in closes.
std::string connect_exchange(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{30, 0};  // a reply that never ends fails the read, not the whole run
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A raw socket is used because a CONNECT names a host:port target instead of a path.
    const std::string req = "CONNECT service.test:443 HTTP/1.1\r\nHost: service.test:443\r\n\r\n";
    EXPECT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    std::string got;
    char buf[4096];
    // Reads until the server closes or the receive timeout makes recv fail, so a drop yields an
    // empty string.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
    ::close(fd);
    return got;
}

}  // namespace

// Without a script, CONNECT gets 405. Under the key CONNECT / the queue answers tunnels in order:
// first 200 Connection established with nothing after it, then a close with no reply, then 403
// with its body. Records are found with an empty path and the CONNECT method, and they keep
// host:port as the path.
TEST(StandIn, AnswersProxyTunnelsAsScripted) {
    StandIn s;
    EXPECT_EQ(connect_exchange(s.port()).rfind("HTTP/1.1 405 ", 0), 0u);
    s.script("CONNECT /", json::parse(R"([
        {"status": 200},
        {"drop": true},
        {"status": 403, "body": "not you"}
    ])"));
    EXPECT_EQ(connect_exchange(s.port()), "HTTP/1.1 200 Connection established\r\n\r\n");
    EXPECT_EQ(connect_exchange(s.port()), "");
    std::string refused = connect_exchange(s.port());
    EXPECT_EQ(refused.rfind("HTTP/1.1 403 ", 0), 0u) << refused;
    EXPECT_NE(refused.find("\r\n\r\nnot you"), std::string::npos) << refused;

    auto recs = s.requests("", "CONNECT");
    // Four records: the unscripted 405 and the three scripted answers.
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0]["path"], "service.test:443");
    EXPECT_EQ(recs[0]["reply"], 405);
    EXPECT_EQ(recs[1]["reply"], 200);
    EXPECT_EQ(recs[2]["reply"], "dropped");
    // A tunnel's queue is its own: other requests keep their defaults.
    EXPECT_EQ(http_call("GET", s.base_url() + "/api/v1/config").status, 200);
}
