// How long the recorder page waits for start_recording to be answered: with nothing else
// running, while a retry_history waits about 40 s on a slow service, and while local polishes
// run one after another on the generated model, each after the shell's first calls. The real
// shell runs in this process with the test pages; the page itself times each call, to the
// millisecond that WebKit's clock gives a page.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench_report.h"
#include "common/json.h"
#include "common/paths.h"
#include "config/models_config.h"
#include "fixtures.h"
#include "harness.h"
#include "model_manager/model_manager.h"
#include "shell_in_process.h"
#include "standin_client.h"
#include "test_support.h"

namespace {

using mx::json;

struct Figures {
    std::size_t n = 0;
    double min = 0, median = 0, p90 = 0, p99 = 0, max = 0;
    // The slowest calls, slowest first, as (call number from 0, ms): shows whether the slow
    // ones are the first, periodic or scattered.
    std::vector<std::pair<std::size_t, double>> slowest;
};

Figures figures(const std::vector<double>& times) {
    Figures f;
    if (times.empty()) return f;
    std::vector<double> v = times;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size() - 1) + 0.5))];
    };
    f = {v.size(), v.front(), at(0.5), at(0.9), at(0.99), v.back(), {}};
    for (std::size_t i = 0; i < times.size(); ++i) f.slowest.emplace_back(i, times[i]);
    const auto keep = std::min<std::size_t>(5, f.slowest.size());
    std::partial_sort(f.slowest.begin(), f.slowest.begin() + static_cast<std::ptrdiff_t>(keep),
                      f.slowest.end(), [](auto& a, auto& b) { return a.second > b.second; });
    f.slowest.resize(keep);
    return f;
}

// Runs `js` (the body of an async function) in the recorder page; its JSON result.
// As long as the tests wait for a page: on a loaded machine 200 timed calls take tens of seconds.
json page(const std::string& js, std::chrono::seconds timeout = mx::test::kServerStartLimit) {
    const std::string text = mx::test::page_js("recorder", js, timeout);
    json r = json::parse(text, nullptr, false);
    if (r.is_discarded()) throw std::runtime_error("the page answered " + text);
    return r;
}

// start_recording → answered, in ms, then cancel_recording, until `busy` (a page expression)
// turns false or `count` were timed. Each start's answer is timed from the page, and after each
// one the round trip of get_settings, a quick command that records nothing: the floor that the
// machine's load gives every call at that moment.
const char* kSampler = R"(
    window.sampleStarts = async (busy, count, gapMs) => {
        const times = [], floor = [];
        while (busy() && times.length < count) {
            const t0 = performance.now();
            const r = await t.invoke("start_recording");
            times.push(performance.now() - t0);
            if (!r.ok) return {error: JSON.stringify(r.value), times, floor};
            await t.invoke("cancel_recording");
            const t1 = performance.now();
            if (!(await t.invoke("get_settings")).ok) return {error: "get_settings", times, floor};
            floor.push(performance.now() - t1);
            await new Promise((ok) => setTimeout(ok, gapMs));
        }
        return {times, floor};
    };
    return true;)";

struct Round {
    Figures starts, floor;
};
Round round_of(const json& r) {
    if (r.contains("error"))
        throw std::runtime_error("start_recording failed: " + r["error"].dump());
    return {figures(r["times"].get<std::vector<double>>()),
            figures(r["floor"].get<std::vector<double>>())};
}

void show(const char* what, const Figures& f) {
    std::printf("%-40s n=%-4zu min %7.2f  median %7.2f  p90 %7.2f  p99 %8.2f  max %8.2f ms\n", what,
                f.n, f.min, f.median, f.p90, f.p99, f.max);
    std::string slow;
    for (const auto& [i, ms] : f.slowest) slow += fmt::format("  #{} {:.2f}", i, ms);
    std::printf("%-40s slowest calls (#call ms):%s\n", "", slow.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    if (!mx::bench::filter_runs(argc, argv, "start_recording_lanes")) return 0;
    try {
        mx::test::StandIn service;
        // The retried entry's audio is sent to a service that fails slowly once, then answers
        // slowly: about 40 s in all.
        service.script("/api/v1/dictate", json::array({{{"status", 503}, {"delay_ms", 20000}},
                                                       {{"delay_ms", 19500}}}));
        // The catalogue's polish model is the generated one that writes until its token limit.
        const mx::PolishModelConfig polish = mx::load_models_config().polish;
        const auto model = mx::model_path(polish.model_id, polish.model_file);
        if (!model) throw std::runtime_error(model.error());
        mx::fs::create_directories(model->parent_path());
        mx::fs::copy_file(mx::test::fixture_path(mx::test::kGgufRandom), *model,
                          mx::fs::copy_options::overwrite_existing);
        const auto audio = mx::home_dir().value() / ".murmelix/audio/1700000000000.opus";
        mx::fs::create_directories(audio.parent_path());
        mx::test::write_text(audio, "OggS recording");

        mx::bench::start_shell_with_test_pages();
        page(kSampler);
        const json setup = page(fmt::format(R"(
            for (const [key, value] of [["api_base_url", {}], ["auth_token", "bench"],
                                        ["polish_source", "local"]])
                if (!(await t.invoke("set_setting", {{key, value}})).ok) return "set_setting";
            if (!(await t.invoke("load_polish_model")).ok) return "load_polish_model";
            const row = await t.invoke("save_history", {{rawText: "old", audioPath: "1700000000000.opus"}});
            return row.ok ? row.value : "save_history";)",
                                            json(service.base_url()).dump()));
        if (!setup.is_number_integer())
            throw std::runtime_error("set-up failed at " + setup.dump());

        // The first calls of a fresh shell pay for what is made once: they are left out of every
        // figure and shown on their own, so the idle figure is not its warm-up.
        const Round warm_up = round_of(page("return await sampleStarts(() => true, 20, 20);"));
        show("the first calls (left out)", warm_up.starts);
        const Round idle = round_of(page("return await sampleStarts(() => true, 200, 20);"));
        show("nothing else running", idle.starts);
        show("  get_settings beside it", idle.floor);

        const auto retry_started = std::chrono::steady_clock::now();
        const Round retry = round_of(page("const id = " + setup.dump() + ";" + R"(
            let busy = true;
            const retry = t.invoke("retry_history", {id}).then((r) => { busy = false; return r; });
            const r = await sampleStarts(() => busy, 400, 80);
            window.retryAnswer = await retry;
            return r;)",
                                          300s));
        const double retry_secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - retry_started).count();
        std::printf("retry_history answered %s after %.1f s\n",
                    mx::test::page_js("recorder", "return window.retryAnswer;").c_str(),
                    retry_secs);
        show("while retry_history runs", retry.starts);
        show("  get_settings beside it", retry.floor);

        // One polish after another, for as long as the sampling runs.
        const json polished = page(R"(
            const text = "so we talked about the plan for next week and i think we should move the "
                .repeat(6);
            let busy = true, polishes = 0, failed = null;
            const polishing = (async () => {
                while (busy) {
                    const r = await t.invoke("polish_text", {text});
                    if (!r.ok) { failed = r.value; break; }
                    polishes += 1;
                }
            })();
            const t0 = performance.now();
            const r = await sampleStarts(() => polishes < 1 || performance.now() - t0 < 15000, 400, 40);
            busy = false;
            await polishing;
            r.polishes = polishes;
            r.polishMs = (performance.now() - t0) / Math.max(1, polishes);
            if (failed !== null) r.error = failed;
            return r;)",
                                   300s);
        const Round polish_round = round_of(polished);
        std::printf("%d local polishes, about %.0f ms each\n", polished["polishes"].get<int>(),
                    polished["polishMs"].get<double>());
        show("while local polishes run", polish_round.starts);
        show("  get_settings beside it", polish_round.floor);

        // On a loaded machine every call waits for the processor now and then; get_settings'
        // figure beside each row is that floor at the same moment.
        using mx::bench::below;
        for (const auto& [what, round, bound] :
             {std::tuple{"nothing else running", idle, 5.0},
              {"while a 40 s retry_history runs", retry, 50.0},
              {"while local polishes run", polish_round, 50.0}}) {
            mx::bench::report(fmt::format("start_recording answered, p99, {}", what),
                              round.starts.p99, " ms", below(bound));
            mx::bench::report_text(
                fmt::format("start_recording answered, {} (n, min/median/max)", what),
                fmt::format("{} calls, {:.2f} / {:.2f} / {:.2f} ms; get_settings beside it, p99 "
                            "{:.2f} ms",
                            round.starts.n, round.starts.min, round.starts.median, round.starts.max,
                            round.floor.p99));
        }
        std::fflush(stdout);
        // Worker and lane threads are still alive: leave without static destructors.
        std::quick_exit(0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_lanes: %s\n", e.what());
        mx::bench::report_failure(std::string("start_recording while long commands run: ") +
                                  e.what());
        std::fflush(stdout);
        std::quick_exit(1);
    }
}
