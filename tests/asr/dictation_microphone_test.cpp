// One cloud dictation from end to end with nothing replaced: espeak-ng speech played into the
// test environment's virtual microphone (scripts/testenv), start_recording with the real
// worker, stop, the loopback stand-in of the web service, the archive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "asr/dictation_worker.h"
#include "asr_events.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "log_capture.h"
#include "microphone.h"
#include "standin_client.h"
#include "test_support.h"

using namespace mx;
using namespace mx::test;

namespace {

// Root mean square of the samples of a decoded s16le stream.
double rms_s16(const std::string& raw) {
    double sum = 0;
    const size_t n = raw.size() / 2;
    for (size_t i = 0; i < n; ++i) {
        std::int16_t v;
        std::memcpy(&v, raw.data() + 2 * i, 2);
        sum += double(v) * double(v);
    }
    return n ? std::sqrt(sum / double(n)) / 32768.0 : 0.0;
}

// Decodes an Ogg Opus file with opusdec to raw 16 kHz samples (the ".raw" name asks for raw); ""
// when it does not decode.
std::string opus_to_raw(const TempDir& dir, const fs::path& file) {
    const auto raw = dir.path() / (file.filename().string() + ".raw");
    if (run_command({"opusdec", "--quiet", "--rate", "16000", file.string(), raw.string()})
            .exit_code != 0) {
        return {};
    }
    return read_text(raw);
}

}  // namespace

TEST(DictationFromTheMicrophone, CloudResultIsTheServiceReplyAndTheArchiveDecodes) {
    ASSERT_FALSE(mic_input().empty()) << "run inside scripts/testenv";
    TempHome home;
    TempDir dir;
    StandIn service;
    auto opened = try_init_database();
    ASSERT_TRUE(opened) << opened.error();
    std::unique_ptr<Database> db = std::move(opened).value();
    for (auto [k, v] :
         {std::pair{"asr_source", "cloud"}, {"language", "en"}, {"auth_token", "tok-mic"}}) {
        ASSERT_TRUE(set_setting(*db, k, v));
    }
    ASSERT_TRUE(set_setting(*db, "api_base_url", service.base_url()));
    const std::string speech = say(dir, "please write this sentence down for me");
    const double speech_secs = double(speech.size() / 2) / 16000.0;

    LogCapture log;
    AsrEvents events;
    RecordingState state;
    wait_mic_idle();
    ASSERT_TRUE(start_recording(state, *db, dictation_worker));
    // The stream runs: ten ticks of the level meter before the speech starts.
    ASSERT_TRUE(events.wait_levels([](const std::vector<double>& l) { return l.size() >= 10; }))
        << "no level ticks";
    speak(speech);
    wait_mic_idle();
    // Heard out: the speech's levels, then ten quiet ticks.
    ASSERT_TRUE(events.wait_levels([](const std::vector<double>& l) {
        const auto last = std::find_if(l.rbegin(), l.rend(), [](double v) { return v > 0.01; });
        return last != l.rend() && last - l.rbegin() >= 10;
    })) << "the speech was not heard out";
    set_dictate_options(state, "faithful", std::nullopt);
    ASSERT_TRUE(stop_recording(state));

    ASSERT_TRUE(events.wait_for(1)) << testing::PrintToString(log.lines());
    const auto got = events.all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].event, "asr:result");
    const json result = json::parse(got[0].json);
    EXPECT_EQ(result["text"], "Hello world.");
    EXPECT_EQ(result["raw_text"], "hello world");
    EXPECT_EQ(result["needs_polish"], false);
    EXPECT_EQ(result["is_final"], true);
    EXPECT_GT(result["audio_duration_secs"].get<double>(), speech_secs);
    EXPECT_FALSE(result.contains("error_kind"));
    ASSERT_TRUE(result.contains("audio_file"));

    // The archive: the recording, decodable, with the speech in it.
    const fs::path archive =
        home.path() / ".murmelix" / "audio" / result["audio_file"].get<std::string>();
    const std::string decoded = opus_to_raw(dir, archive);
    ASSERT_FALSE(decoded.empty()) << "opusdec could not decode " << archive;
    EXPECT_NEAR(double(decoded.size() / 2) / 16000.0, result["audio_duration_secs"].get<double>(),
                0.05);
    EXPECT_GT(rms_s16(decoded), 0.01);

    // The service heard the same recording, with the preset set before the stop and the
    // language setting.
    const json reqs = service.requests("/api/v1/dictate", "POST");
    ASSERT_EQ(reqs.size(), 1u);
    const json& parts = reqs[0]["parts"];
    ASSERT_EQ(parts.size(), 4u) << parts.dump();
    EXPECT_EQ(parts[0]["name"], "audio");
    EXPECT_EQ(base64_decode(parts[0]["base64"].get<std::string>()), read_text(archive));
    EXPECT_EQ(parts[1]["name"], "polish_preset");
    EXPECT_EQ(parts[1]["text"], "faithful");
    EXPECT_EQ(parts[2]["name"], "auto_polish");
    EXPECT_EQ(parts[2]["text"], "true");
    EXPECT_EQ(parts[3]["name"], "input_language");
    EXPECT_EQ(parts[3]["text"], "en");
    EXPECT_EQ(log.matching("[asr] cloud dictate ("),
              std::vector<std::string>{
                  R"([asr] cloud dictate (lang=Some("en"), preset=faithful, translate=None))"});
    EXPECT_EQ(log.matching("[perf] dictation (cloud): ").size(), 1u);
}
