// Download of a 64 MiB model file from the loopback stand-in: time against a bare libcurl
// transfer into a file with the same final fsync, each iteration both in both orders, so that
// neither order decides it (vs_bare_curl: the median of the iterations' ratios, with their
// minimum and maximum); progress messages per download, and how far the peak resident memory
// grew (the body must never be held whole).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_report.h"
#include "config/models_config.h"
#include "model_manager/model_manager.h"
#include "standin_client.h"
#include "test_support.h"

namespace {

constexpr std::size_t kFileBytes = 64u << 20;

long peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

size_t to_file(char* data, size_t size, size_t nmemb, void* f) {
    return std::fwrite(data, size, nmemb, static_cast<FILE*>(f)) * size;
}

// The same disk work without our pipeline: stream into a file, then fsync.
bool bare_curl(const std::string& url, const std::filesystem::path& target) {
    FILE* f = std::fopen(target.c_str(), "wb");
    if (!f) return false;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, to_file);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, f);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
    bool ok = curl_easy_perform(c) == CURLE_OK;
    curl_easy_cleanup(c);
    ok = std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0 && ok;
    return std::fclose(f) == 0 && ok;
}

void BM_DownloadModel(benchmark::State& state) {
    mx::test::TempHome home;
    mx::test::TempDir files;
    {
        std::ofstream out(files.path() / "model.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 >> 3);
        for (std::size_t n = 0; n < kFileBytes; n += block.size())
            out.write(block.data(), block.size());
    }
    mx::test::StandIn server;
    server.add_file_path("model.bin", files.path() / "model.bin");
    const std::string url = server.base_url() + "/files/model.bin";
    mx::ModelsConfig c = mx::default_models_config();
    c.asr.url = url;
    std::filesystem::create_directories(home.path() / ".murmelix");
    mx::test::write_text(home.path() / ".murmelix/models.json",
                         mx::serialize_models_config_pretty(c));

    using Clock = std::chrono::steady_clock;
    const auto model = mx::model_path(c.asr.model_id, c.asr.model_file);
    if (!model) {
        state.SkipWithError(model.error().c_str());
        return;
    }
    const auto bare_file = files.path() / "bare.bin";
    long rss_before = peak_rss_kib();
    std::size_t messages = 0;
    std::vector<double> ratios, ours_first, bare_first;
    // Each transfer writes a new file: replacing the last one would add its removal to one side.
    auto ours = [&] {
        std::filesystem::remove(*model);
        auto t0 = Clock::now();
        mx::Status s = mx::download_model(c.asr.model_id, [&](const mx::DownloadEvent&) {
            ++messages;
            return true;
        });
        if (!s) state.SkipWithError(s.error().c_str());
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    auto bare = [&] {
        std::filesystem::remove(bare_file);
        auto t0 = Clock::now();
        if (!bare_curl(url, bare_file)) state.SkipWithError("bare transfer failed");
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    // Each iteration runs both in both orders (bare, ours, ours, bare, and the mirror of it in
    // the next one): the one that goes second was up to twice as fast or slow as when it went
    // first, and a pair in one order only measured that.
    bool bare_goes_first = true;
    for (auto _ : state) {
        double o1, b1, o2, b2;  // the first pair, then the second in the other order
        if (bare_goes_first) {
            b1 = bare();
            o1 = ours();
            o2 = ours();
            b2 = bare();
        } else {
            o1 = ours();
            b1 = bare();
            b2 = bare();
            o2 = ours();
        }
        ratios.push_back((o1 + o2) / (b1 + b2));
        (bare_goes_first ? bare_first : ours_first).push_back(o1 / b1);
        (bare_goes_first ? ours_first : bare_first).push_back(o2 / b2);
        bare_goes_first = !bare_goes_first;
    }
    long rss_after = peak_rss_kib();

    auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes * 2));
    state.counters["messages_per_download"] =
        static_cast<double>(messages) / static_cast<double>(state.iterations() * 2);
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(rss_after - rss_before) / 1024.0;
    state.counters["vs_bare_curl"] = median(ratios);
    state.counters["vs_bare_curl_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["vs_bare_curl_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["vs_bare_bare_first"] = median(bare_first);
    state.counters["vs_bare_ours_first"] = median(ours_first);
}
BENCHMARK(BM_DownloadModel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    return mx::bench::run_with_summary(argc, argv, [](const mx::bench::TimingReporter& r) {
        const auto d = r.times("BM_DownloadModel");
        if (!d) return;
        const auto& k = d->counters;
        mx::bench::report(
            "download_model vs bare libcurl transfer, 64 MiB, time (median, both orders each)",
            k.at("vs_bare_curl"), "x", mx::bench::at_most(1.0));
        mx::bench::report_text(
            "download vs bare: min / max; pairs with the bare transfer first / second",
            fmt::format("{:.2f}x / {:.2f}x; {:.2f}x / {:.2f}x", k.at("vs_bare_curl_min"),
                        k.at("vs_bare_curl_max"), k.at("vs_bare_bare_first"),
                        k.at("vs_bare_ours_first")));
        mx::bench::report("download_model throughput", d->counters.at("bytes_per_second") / 1e6,
                          " MB/s", {}, 0);
        mx::bench::report("progress messages per download", d->counters.at("messages_per_download"),
                          "", {}, 0);
        // Well below the file's 64 MiB: the body is never held whole.
        mx::bench::report("peak resident memory growth over the downloads",
                          d->counters.at("peak_rss_growth_MiB"), " MiB", mx::bench::at_most(16), 1);
    });
}
