// The dictation worker over every result path: what the microphone heard is given (so lengths
// are exact), everything after the capture is real: the settings database, the loopback
// stand-in of the web service, whisper.cpp on the generated model, the archive folder.
#include "asr/dictation_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include "../cloud/quick_retries.h"
#include "asr/asr_result.h"
#include "asr_events.h"
#include "child_process.h"
#include "cloud/retry_history.h"
#include "config/models_config.h"
#include "db/database.h"
#include "db/history_store.h"
#include "db/settings_store.h"
#include "fixtures.h"
#include "load_from_fifo.h"
#include "log_capture.h"
#include "model_manager/model_manager.h"
#include "recording/audio_archive.h"
#include "standin_client.h"
#include "test_support.h"

using namespace mx;
using namespace mx::test;
using namespace std::chrono_literals;

namespace {

std::vector<float> tone(size_t n, float amplitude) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        s[i] = amplitude * float(std::sin(2.0 * M_PI * 440.0 * double(i) / 16000.0));
    }
    return s;
}

std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> names;
    const fs::path dir = fs::path(std::getenv("HOME")) / ".murmelix" / folder;
    if (!fs::is_directory(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}
std::vector<std::string> archive_files() { return files_in("audio"); }
// The recordings marked as awaiting their history rows.
std::vector<std::string> awaiting_rows() { return files_in("awaiting-rows"); }

// The worker's own lines: "[asr] ..." and its "[perf] dictation" line.
std::vector<std::string> worker_lines(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
        if (l.rfind("[asr]", 0) == 0 || l.rfind("[perf] dictation", 0) == 0) out.push_back(l);
    }
    return out;
}

// The real steps, with short pauses between the web service's attempts.
DictationSteps quick_steps() {
    DictationSteps steps;
    steps.cloud = quick_retries();
    return steps;
}

class Dictation : public testing::Test {
  protected:
    void SetUp() override {
        service.reset();
        auto opened = try_init_database();
        ASSERT_TRUE(opened) << opened.error();
        db = std::move(opened).value();
        set("auth_token", "tok-worker");
        set("api_base_url", service.base_url());
        set("language", "en");
        set("auto_polish", "false");
    }
    void set(std::string_view key, std::string_view value) {
        ASSERT_TRUE(set_setting(*db, key, value));
    }
    void load_model() {
        const ModelsConfig config = load_models_config();
        auto p = model_path(config.asr.model_id, config.asr.model_file);
        ASSERT_TRUE(p);
        fs::create_directories(p->parent_path());
        fs::create_symlink(fixture_path(kWhisperSmall), *p);
        ASSERT_TRUE(load_asr_model(state, "whisper"));
    }

    // One dictation through start_recording: the microphone "hears" `heard`; `end` stops or
    // cancels it; `after_end` runs once the recording has ended but before the capture
    // returns, as a page's late call would.
    void dictate(
        std::vector<float> heard, DictationSteps steps,
        const std::function<Status(RecordingState&)>& end,
        const std::function<void()>& after_end = [] {},
        const std::function<void()>& after_capture = [] {}) {
        auto release = std::make_shared<std::promise<void>>();
        auto done = std::make_shared<std::promise<void>>();
        steps.capture = [heard = std::move(heard), released = release->get_future().share()](
                            const SharedFlag& stop, const SampleSink& sink) {
            while (!flag_raised(*stop)) std::this_thread::sleep_for(1ms);
            released.wait();
            // Handed over as the capture's ticks would: 50 ms at a time.
            for (size_t at = 0; at < heard.size(); at += 800)
                sink(std::span<const float>(heard).subspan(
                    at, std::min<size_t>(800, heard.size() - at)));
            return heard;
        };
        DictationWorker worker = [steps, done](DictationJob job) {
            run_dictation(std::move(job), steps);
            done->set_value();
        };
        ASSERT_TRUE(start_recording(state, *db, worker));
        ASSERT_TRUE(end(state));
        after_end();
        release->set_value();
        after_capture();
        ASSERT_EQ(done->get_future().wait_for(60s), std::future_status::ready);
    }

    LogCapture log;
    TempHome home;
    StandIn& service = shared_standin();
    std::unique_ptr<Database> db;
    RecordingState state;
    AsrEvents events;
};

const std::string kHello(kWhisperText.substr(1));  // the fixture's text, trimmed
const std::string kEmpty =
    R"({"text":"","raw_text":"","needs_polish":false,"is_final":true,"audio_duration_secs":0.0})";
const std::string kFailed =
    R"({"text":"","raw_text":"","needs_polish":false,"is_final":true,"audio_duration_secs":0.0,"error_kind":"asr_failed"})";
const std::string kSignIn =
    "Cloud dictation requires sign-in. Please sign in to use cloud features.";
const std::string kCloudLine =
    R"([asr] cloud dictate (lang=Some("en"), preset=faithful, translate=Some("Eng\"lish")))";

std::string local_result(const std::string& text, const char* secs, bool file) {
    return R"({"text":")" + text + R"(","raw_text":")" + text +
           R"(","needs_polish":true,"is_final":true,"audio_duration_secs":)" + secs +
           (file ? R"(,"audio_file":"@FILE"})" : "}");
}
// A cloud failure that nothing took over: the recording is kept for a retry.
std::string failed_result(const char* secs, const char* kind, bool file = true) {
    return std::string(
               R"({"text":"","raw_text":"","needs_polish":false,"is_final":true,"audio_duration_secs":)") +
           secs + (file ? R"(,"audio_file":"@FILE")" : "") + R"(,"error_kind":")" + kind + "\"}";
}
std::string perf(const char* source, const char* secs) {
    return std::string("~\\[perf\\] dictation \\(") + source +
           "\\): \\d+\\.\\ds \\(audio: " + secs + "s\\)";
}

struct WorkerCase {
    const char* name;
    size_t samples = 20800;  // 1.3 s
    float amplitude = 0.1f;  // 0: digital silence
    bool cloud = false;
    bool model = true;
    bool signed_in = true;
    json dictate_replies = nullptr;    // scripted replies of the service, else its default
    const char* transcript = nullptr;  // forces the local model's text
    const char* encode_error = nullptr;
    bool cancel = false;
    bool archive_blocked = false;
    bool options_poisoned = false;
    std::vector<RecordedEvent> events = {};  // "@FILE" stands for the archive file's name
    std::vector<std::string> lines = {};     // a line beginning with "~" is a pattern
    size_t requests = 0;
};

std::ostream& operator<<(std::ostream& os, const WorkerCase& c) { return os << c.name; }

const json kServerDown = json::array({{{"status", 500}, {"body", "down"}, {"repeat", 3}}});
const std::string kServerDownError =
    "Cloud dictation failed after 3 attempts. Please check your network connection. Last error: "
    "HTTP 500 Internal Server Error: down";
const json kEmptyFinalText =
    json::array({{{"body", {{"raw_text", "hello world"}, {"final_text", ""}}}}});
const json kThankYou =
    json::array({{{"body", {{"raw_text", "Thank You"}, {"final_text", "Thank you."}}}}});

const WorkerCase kCases[] = {
    // The gates say why nothing was transcribed: a cut recording is told from a lost one.
    {.name = "TooShort",
     .samples = 7999,
     .events = {result_event(kEmpty)},
     .lines = {"[asr] Recording too short to transcribe (0.4999s, under 0.5s)"}},
    {.name = "Silent",
     .samples = 48000,
     .amplitude = 0.0f,
     .cloud = true,
     .events = {result_event(kEmpty)},
     .lines = {"[asr] Recording too quiet to transcribe (level 0.0000, under 0.005)"}},
    {.name = "TooQuiet",
     .samples = 48000,
     .amplitude = 0.0069f,  // RMS 0.0049
     .events = {result_event(kEmpty)},
     .lines = {"[asr] Recording too quiet to transcribe (level 0.0049, under 0.005)"}},
    {.name = "LocalShortestLength",
     .samples = 8000,
     .events = {result_event(local_result(kHello, "0.5", true))},
     .lines = {perf("local", "0.5")}},
    {.name = "LocalEmptyAfterFilter",
     .transcript = " Thank you ",
     .events = {result_event(local_result("", "1.3", false))},
     .lines = {perf("local", "1.3")}},
    {.name = "CloudSuccess",
     .cloud = true,
     .model = false,
     .events = {result_event(
         R"({"text":"Hello world.","raw_text":"hello world","needs_polish":false,"is_final":true,"audio_duration_secs":1.3,"audio_file":"@FILE"})")},
     .lines = {kCloudLine, perf("cloud", "1.3")},
     .requests = 1},
    {.name = "CloudRawTextFiltered",
     .cloud = true,
     .dictate_replies = kThankYou,
     .events = {result_event(
         R"({"text":"Thank you.","raw_text":"","needs_polish":false,"is_final":true,"audio_duration_secs":1.3})")},
     .lines = {kCloudLine, perf("cloud", "1.3")},
     .requests = 1},
    {.name = "CloudFailedFallsBackToTheModel",
     .cloud = true,
     .dictate_replies = kServerDown,
     .events = {result_event(local_result(kHello, "1.3", true))},
     .lines = {kCloudLine, "[asr] Cloud dictate failed: " + kServerDownError,
               "[asr] Falling back to local transcription", perf("cloud", "1.3")},
     .requests = 3},
    // The service never heard it: kept for a retry, whatever the local model made of it.
    {.name = "CloudFailedAndTheModelMadeNothingOfIt",
     .cloud = true,
     .dictate_replies = kServerDown,
     .transcript = " Thank you ",
     .events = {error_event(json("Cloud dictation failed: " + kServerDownError).dump()),
                result_event(failed_result("1.3", "asr_failed"))},
     .lines = {kCloudLine, "[asr] Cloud dictate failed: " + kServerDownError,
               "[asr] Falling back to local transcription", perf("cloud", "1.3"),
               "[asr] Local transcription gave no text; the recording is kept for a retry"},
     .requests = 3},
    // The page stores nothing without a text, so nothing is kept for a row.
    {.name = "CloudFinalTextEmpty",
     .cloud = true,
     .dictate_replies = kEmptyFinalText,
     .events = {result_event(
         R"({"text":"","raw_text":"hello world","needs_polish":false,"is_final":true,"audio_duration_secs":1.3})")},
     .lines = {kCloudLine, perf("cloud", "1.3")},
     .requests = 1},
    // Kept for a retry once signed in.
    {.name = "CloudFailedWithoutModel",
     .cloud = true,
     .model = false,
     .signed_in = false,
     .events = {error_event(json("Cloud dictation failed: " + kSignIn).dump()),
                result_event(failed_result("1.3", "auth_failed"))},
     .lines = {kCloudLine, "[asr] Cloud dictate failed: " + kSignIn}},
    {.name = "EncodeFailed",
     .cloud = true,
     .encode_error = "Opus encode error: OPUS_BAD_ARG",
     .events = {error_event(R"("Audio encode failed: Opus encode error: OPUS_BAD_ARG")"),
                result_event(kFailed)},
     .lines = {"[asr] opus encode failed: Opus encode error: OPUS_BAD_ARG"}},
    {.name = "Cancelled", .cloud = true, .cancel = true},
    {.name = "ArchiveCannotBeWritten",
     .archive_blocked = true,
     .events = {result_event(local_result(kHello, "1.3", false))},
     .lines = {perf("local", "1.3"), "~\\[asr\\] audio archive failed: .+ \\(os error \\d+\\)"}},
    {.name = "OptionsLockPoisoned",
     .cloud = true,
     .model = false,
     .options_poisoned = true,
     .events = {result_event(
         R"({"text":"Hello world.","raw_text":"hello world","needs_polish":false,"is_final":true,"audio_duration_secs":1.3,"audio_file":"@FILE"})")},
     .lines = {R"([asr] cloud dictate (lang=Some("en"), preset=refined, translate=None))",
               perf("cloud", "1.3")},
     .requests = 1},
};

class WorkerPaths : public Dictation, public testing::WithParamInterface<WorkerCase> {};

}  // namespace

TEST_P(WorkerPaths, EventsArchiveAndLogLines) {
    const WorkerCase& c = GetParam();
    set("asr_source", c.cloud ? "cloud" : "local");
    if (!c.signed_in) set("auth_token", "");
    if (c.model) load_model();
    if (!c.dictate_replies.is_null()) service.script("/api/v1/dictate", c.dictate_replies);
    if (c.archive_blocked) write_text(home.path() / ".murmelix" / "audio", "not a folder");
    if (c.options_poisoned) {
        EXPECT_THROW((void)state.dictate_options.with(
                         [](DictateOptions&) { throw std::runtime_error("holder failed"); }),
                     std::runtime_error);
    }
    DictationSteps steps = quick_steps();
    if (c.transcript) {
        steps.transcribe = [t = std::string(c.transcript)](
                               const SpeechModel&, std::span<const float>,
                               const std::optional<std::string>&) { return t; };
    }
    if (c.encode_error) {
        steps.finish_stream = [e = std::string(c.encode_error)](OggOpusStream&) -> Result<Bytes> {
            return err(e);
        };
    }
    log.clear();
    dictate(tone(c.samples, c.amplitude), steps, c.cancel ? cancel_recording : stop_recording,
            // Set after the stop, before the worker reads them: they still apply.
            [&] { set_dictate_options(state, "faithful", "Eng\"lish"); });

    // The archive: one file, named in the result, or none.
    const std::vector<std::string> files = archive_files();
    std::vector<RecordedEvent> expected = c.events;
    const bool archived = std::any_of(expected.begin(), expected.end(), [](const auto& e) {
        return e.json.find("@FILE") != std::string::npos;
    });
    // What is archived awaits the row the page writes for it; nothing else is left behind.
    EXPECT_EQ(awaiting_rows(), archived ? files : std::vector<std::string>{});
    if (archived) {
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(read_text(home.path() / ".murmelix" / "audio" / files[0]).rfind("OggS", 0), 0u);
        for (auto& e : expected) {
            if (auto at = e.json.find("@FILE"); at != std::string::npos) {
                e.json.replace(at, 5, files[0]);
            }
        }
    } else if (!c.archive_blocked) {
        EXPECT_TRUE(files.empty());
    }
    EXPECT_EQ(events.all(), expected);

    const std::vector<std::string> lines = worker_lines(log);
    ASSERT_EQ(lines.size(), c.lines.size()) << testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (c.lines[i].rfind('~', 0) == 0) {
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.lines[i].substr(1)))) << lines[i];
        } else {
            EXPECT_EQ(lines[i], c.lines[i]);
        }
    }
    if (c.cancel) {
        EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
    }
    EXPECT_EQ(service.requests("/api/v1/dictate").size(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(AllPaths, WorkerPaths, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dictation, CloudRequestCarriesTheRecordingAndTheOptionsReadAfterTheStop) {
    set("asr_source", "cloud");
    set_dictate_options(state, "refined", std::nullopt);
    dictate(tone(20800, 0.3f), quick_steps(), stop_recording,
            [&] { set_dictate_options(state, "faithful", "English"); });
    ASSERT_TRUE(events.wait_for(1));

    const json reqs = service.requests("/api/v1/dictate", "POST");
    ASSERT_EQ(reqs.size(), 1u);
    const json& parts = reqs[0]["parts"];
    ASSERT_EQ(parts.size(), 5u) << parts.dump();
    const char* names[] = {"audio", "polish_preset", "auto_polish", "input_language",
                           "translate_to"};
    const char* texts[] = {nullptr, "faithful", "false", "en", "English"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(parts[i]["name"], names[i]);
        if (texts[i]) {
            EXPECT_EQ(parts[i]["text"], texts[i]);
        }
    }
    EXPECT_EQ(parts[0]["filename"], "audio.ogg");
    EXPECT_EQ(parts[0]["content_type"], "audio/ogg");

    // The upload is the recording as 16-bit samples at 16 kbit/s: the same stream the
    // archive keeps of the same samples.
    const std::string uploaded = base64_decode(parts[0]["base64"].get<std::string>());
    const std::vector<std::string> files = archive_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(uploaded, read_text(home.path() / ".murmelix" / "audio" / files[0]));
    auto expected = encode_ogg_opus(samples_to_i16(tone(20800, 0.3f)), 16000);
    ASSERT_TRUE(expected);
    EXPECT_EQ(uploaded, std::string(expected->begin(), expected->end()));
}

// The recording is on disk, awaiting its history row, before the web service or the local model
// is asked: a program that ends while it waits for the text leaves it for the next start. Once
// the page has written its row, it no longer awaits one.
TEST_F(Dictation, TheRecordingIsOnDiskBeforeTheServiceOrTheLocalModelIsAsked) {
    load_model();
    const fs::path audio = home.path() / ".murmelix" / "audio";
    for (const char* source : {"cloud", "local"}) {
        SCOPED_TRACE(source);
        set("asr_source", source);
        const size_t before = events.all().size();
        std::vector<std::string> marked;  // when asked
        std::string kept, asked;
        const auto look = [&](std::string stream) {
            marked = awaiting_rows();
            if (marked.size() == 1) kept = read_text(audio / marked[0]);
            asked = std::move(stream);
        };
        DictationSteps steps = quick_steps();
        steps.dictate = [&](const std::string& stream, const CloudDictateOptions& options,
                            const CloudParams& params) {
            look(stream);
            return cloud_dictate(stream, options, params);
        };
        steps.transcribe = [&](const SpeechModel& model, std::span<const float> samples,
                               const std::optional<std::string>& language) {
            auto stream = encode_recording(std::vector<float>(samples.begin(), samples.end()));
            look(stream ? std::string(stream->begin(), stream->end()) : stream.error());
            return transcribe_samples(model, samples, language);
        };
        dictate(tone(20800, 0.2f), steps, stop_recording);
        ASSERT_EQ(events.all().size(), before + 1);
        const json result = json::parse(events.all().back().json);
        ASSERT_TRUE(result.contains("audio_file")) << result.dump();
        const std::string name = result["audio_file"];
        EXPECT_EQ(marked, std::vector<std::string>{name}) << "not kept before it was sent";
        EXPECT_FALSE(asked.empty());
        EXPECT_TRUE(kept == asked) << "the kept recording is not what was sent (" << kept.size()
                                   << " bytes kept, " << asked.size() << " sent)";

        ASSERT_TRUE(save_history(*db, result["raw_text"].get<std::string>(), std::nullopt,
                                 std::nullopt, name));
        EXPECT_TRUE(awaiting_rows().empty());
    }
}

TEST_F(Dictation, LocalRecognitionGetsTheLanguageAndTheWholeRecording) {
    load_model();
    set("asr_source", "local");
    set("language", "de");
    std::vector<std::optional<std::string>> languages;
    std::vector<size_t> lengths;
    DictationSteps steps = quick_steps();
    steps.transcribe = [&](const SpeechModel& m, std::span<const float> s,
                           const std::optional<std::string>& lang) {
        languages.push_back(lang);
        lengths.push_back(s.size());
        return transcribe_samples(m, s, lang);
    };
    dictate(tone(24000, 0.2f), steps, stop_recording);
    EXPECT_EQ(languages, (std::vector<std::optional<std::string>>{"de"}));
    EXPECT_EQ(lengths, (std::vector<size_t>{24000}));
    ASSERT_EQ(events.all().size(), 1u);
    const json result = json::parse(events.all()[0].json);
    EXPECT_EQ(result["text"], kHello);
    // Encoded while the model ran: the same file as archiving afterwards would write.
    auto expected = encode_recording(tone(24000, 0.2f));
    ASSERT_TRUE(expected);
    EXPECT_EQ(
        read_text(home.path() / ".murmelix" / "audio" / result["audio_file"].get<std::string>()),
        std::string(expected->begin(), expected->end()));
}

namespace {

// The ways the web service fails a dictation, with no local model to take over.
struct FailureCase {
    const char* name;
    json replies = nullptr;           // scripted replies of /api/v1/dictate
    bool service_down = false;        // nothing listens at the address
    bool short_timeout = false;       // the client gives up before the reply comes
    const char* kind = "asr_failed";  // the result's error_kind
    bool archive_blocked = false;
    const char* token = nullptr;  // replaces the signed-in token
    int requests = 3;             // -1: not counted
};

std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }

json times(json reply, int n) {
    reply["repeat"] = n;
    return reply;
}

const FailureCase kFailures[] = {
    {.name = "ServiceDown", .service_down = true, .requests = -1},
    {.name = "ServerError", .replies = kServerDown},
    {.name = "Unavailable", .replies = json::array({times({{"status", 503}}, -1)})},
    {.name = "TokenRefused",
     .replies = json::array({times({{"status", 401}, {"body", "bad token"}}, -1)}),
     .kind = "auth_failed",
     .requests = -1},  // the client may give up on a refused token before its last attempt
    {.name = "TokenRefusedAtTheLastAttempt",
     .replies = json::array({times({{"status", 500}}, 2), {{"status", 401}}}),
     .kind = "auth_failed"},
    {.name = "RefusalQuotedInAServerErrorsBody",
     .replies = json::array({times({{"status", 500}, {"body", "HTTP 401 Unauthorized"}}, -1)})},
    {.name = "ReplyNotJson",
     .replies = json::array({{{"body", "<html>oops</html>"}}}),
     .requests = 1},
    {.name = "ReplyWithoutItsText",
     .replies = json::array({{{"body", {{"raw_text", "hello"}}}}}),
     .requests = 1},
    {.name = "ReplyDropped", .replies = json::array({times({{"drop", true}}, -1)})},
    {.name = "ReplyTooLate",
     .replies = json::array({times({{"delay_ms", 3000}}, -1)}),
     .short_timeout = true},
    {.name = "KeptNothingOnAFullDisk", .replies = kServerDown, .archive_blocked = true},
    // Nobody signed in, or a token that cannot be sent: as with a refused one, sign in again.
    {.name = "NotSignedIn", .kind = "auth_failed", .token = "", .requests = 0},
    {.name = "TokenDamaged", .kind = "auth_failed", .token = "tok\r\nX-Evil: 1", .requests = 0},
};

class CloudFailures : public Dictation, public testing::WithParamInterface<FailureCase> {};

}  // namespace

// Nothing took over: the recording is still kept, and the result names it.
TEST_P(CloudFailures, KeepTheRecordingAndSayWhatFailed) {
    const FailureCase& c = GetParam();
    set("asr_source", "cloud");
    if (c.service_down) set("api_base_url", "http://127.0.0.1:1");
    if (!c.replies.is_null()) service.script("/api/v1/dictate", c.replies);
    DictationSteps steps = quick_steps();
    if (c.short_timeout) steps.cloud.dictate_timeout_ms = 300;
    if (c.archive_blocked) write_text(home.path() / ".murmelix" / "audio", "not a folder");
    if (c.token) set("auth_token", c.token);
    const std::vector<float> heard = tone(20800, 0.2f);
    log.clear();
    dictate(heard, steps, stop_recording);

    const std::vector<RecordedEvent> got = events.all();
    ASSERT_EQ(got.size(), 2u) << testing::PrintToString(got);
    // The message event as before: the client's own text.
    EXPECT_EQ(got[0].event, "asr:error");
    const std::string message = json::parse(got[0].json).get<std::string>();
    const std::string prefix = "Cloud dictation failed: ";
    ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
    const std::vector<std::string> lines = worker_lines(log);
    ASSERT_GE(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "[asr] Cloud dictate failed: " + message.substr(prefix.size()));

    std::string expected = failed_result("1.3", c.kind, !c.archive_blocked);
    if (c.archive_blocked) {
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_TRUE(std::regex_match(lines[2], std::regex("\\[asr\\] audio archive failed: .+")))
            << lines[2];
    } else {
        // The kept file is the stream the service was sent.
        const std::vector<std::string> files = archive_files();
        ASSERT_EQ(files.size(), 1u);
        const std::string kept = read_text(home.path() / ".murmelix" / "audio" / files[0]);
        auto stream = encode_ogg_opus(samples_to_i16(heard), 16000);
        ASSERT_TRUE(stream);
        EXPECT_EQ(kept, std::string(stream->begin(), stream->end()));
        for (const json& r : service.requests("/api/v1/dictate", "POST"))
            EXPECT_EQ(base64_decode(r["parts"][0]["base64"].get<std::string>()), kept);
        expected.replace(expected.find("@FILE"), 5, files[0]);
        EXPECT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    }
    EXPECT_EQ(got[1], result_event(expected));
    if (c.requests >= 0) {
        EXPECT_EQ(service.requests("/api/v1/dictate", "POST").size(), size_t(c.requests));
    }
}

INSTANTIATE_TEST_SUITE_P(WithoutLocalModel, CloudFailures, testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The words are kept with the recording when the result goes to the page, so a program ended
// while the page polishes or saves them leaves them for the row of the next start; a quit
// meanwhile waits for them, within its bound.
TEST_F(Dictation, TheWordsAreKeptWithTheRecordingBeforeTheResultAndAQuitWaitsForThem) {
    load_model();
    const fs::path marks = home.path() / ".murmelix" / "awaiting-rows";
    for (const char* source : {"local", "cloud"}) {
        SCOPED_TRACE(source);
        set("asr_source", source);
        std::promise<void> transcribing, go;
        std::shared_future<void> released = go.get_future().share();
        DictationSteps steps = quick_steps();
        steps.transcribe = [&, released](const SpeechModel& model, std::span<const float> samples,
                                         const std::optional<std::string>& language) {
            transcribing.set_value();
            released.wait();
            return transcribe_samples(model, samples, language);
        };
        const bool local = std::string_view(source) == "local";
        if (!local) go.set_value();
        auto run = std::async(std::launch::async,
                              [&] { dictate(tone(20800, 0.2f), steps, stop_recording); });
        if (local) {
            ASSERT_EQ(transcribing.get_future().wait_for(60s), std::future_status::ready)
                << "never transcribed";
            std::size_t told = 0;
            EXPECT_FALSE(wait_for_dictation_words(0ms, [&](std::size_t n) { told = n; }))
                << "its words are still to come";
            EXPECT_EQ(told, 1u);
            go.set_value();
        }
        EXPECT_TRUE(wait_for_dictation_words(60s)) << "no words within 60 s";
        ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
        run.get();

        // What the page has before it polishes and saves.
        const json result = json::parse(events.all().back().json);
        ASSERT_TRUE(result.contains("audio_file")) << result.dump();
        ASSERT_EQ(awaiting_rows(), std::vector<std::string>{result["audio_file"]});
        const std::string kept = read_text(marks / result["audio_file"].get<std::string>());
        const json words = json::parse(kept, nullptr, false);
        ASSERT_TRUE(words.is_object()) << "no words kept with the recording: " << kept;
        EXPECT_EQ(words["raw_text"], result["raw_text"]);
        if (local)
            EXPECT_TRUE(words["polished_text"].is_null()) << words;
        else
            EXPECT_EQ(words["polished_text"], "Hello world.");
        ASSERT_TRUE(save_history(*db, result["raw_text"].get<std::string>(), std::nullopt,
                                 std::nullopt, result["audio_file"].get<std::string>()));
        EXPECT_TRUE(awaiting_rows().empty());
    }
}

TEST_F(Dictation, AKeptRecordingIsRetriedFromTheHistoryOnceTheServiceIsBack) {
    set("asr_source", "cloud");
    service.script("/api/v1/dictate", kServerDown);
    dictate(tone(20800, 0.2f), quick_steps(), stop_recording);
    ASSERT_EQ(events.all().size(), 2u);
    const json failed = json::parse(events.all()[1].json);
    ASSERT_TRUE(failed.contains("audio_file")) << failed.dump();

    // What the recorder page stores for it: empty texts and the recording.
    auto id =
        save_history(*db, "", std::nullopt, std::nullopt, failed["audio_file"].get<std::string>());
    ASSERT_TRUE(id) << id.error();
    auto text = retry_history(*db, *id);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "Hello world.");
    const json retried = service.requests("/api/v1/dictate", "POST").back();
    EXPECT_EQ(
        base64_decode(retried["parts"][0]["base64"].get<std::string>()),
        read_text(home.path() / ".murmelix" / "audio" / failed["audio_file"].get<std::string>()));
}

// However the capture handed the recording over while it ran (all of it, none, a part, or
// more than it returned), the service gets the stream of exactly the recording it returned.
TEST_F(Dictation, TheUploadIsTheStreamOfTheReturnedRecordingHoweverItWasHandedOver) {
    set("asr_source", "cloud");
    const std::vector<float> recording = tone(20813, 0.3f);  // ends mid-frame
    auto whole = encode_ogg_opus(samples_to_i16(recording), 16000);
    ASSERT_TRUE(whole);
    const std::string expected(whole->begin(), whole->end());
    const std::vector<float> longer = tone(30000, 0.1f);
    const struct {
        const char* name;
        std::span<const float> handed;
    } ways[] = {
        {"all", recording},
        {"none", {}},
        {"a part ending mid-frame", std::span<const float>(recording).first(10007)},
        {"more than returned", longer},
    };
    for (const auto& w : ways) {
        SCOPED_TRACE(w.name);
        service.reset();
        DictationSteps steps = quick_steps();
        steps.capture = [&](const SharedFlag& stop, const SampleSink& sink) {
            for (size_t at = 0; at < w.handed.size(); at += 333)
                sink(w.handed.subspan(at, std::min<size_t>(333, w.handed.size() - at)));
            while (!flag_raised(*stop)) std::this_thread::sleep_for(1ms);
            return recording;
        };
        auto done = std::make_shared<std::promise<void>>();
        ASSERT_TRUE(start_recording(state, *db, [&, done](DictationJob job) {
            run_dictation(std::move(job), steps);
            done->set_value();
        }));
        ASSERT_TRUE(stop_recording(state));
        ASSERT_EQ(done->get_future().wait_for(60s), std::future_status::ready);
        const json reqs = service.requests("/api/v1/dictate", "POST");
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(base64_decode(reqs[0]["parts"][0]["base64"].get<std::string>()), expected);
    }
}

namespace {}  // namespace

// A press in the first seconds after login, while the speech model still loads: the recording
// starts at once, and its transcription waits for the load and uses the model it loaded.
TEST_F(Dictation, APressWhileTheModelLoadsRecordsAndTranscribesWithTheLoadedModel) {
    set("asr_source", "local");
    LoadFromFifo loading;
    loading.start(state);
    if (HasFatalFailure()) return;

    std::vector<const SpeechModel*> used;
    DictationSteps steps = quick_steps();
    steps.transcribe = [&](const SpeechModel& m, std::span<const float> s,
                           const std::optional<std::string>& lang) {
        used.push_back(&m);
        return transcribe_samples(m, s, lang);
    };
    log.clear();
    // Pressed again (stopped) while the load still runs: nothing can have been transcribed, and
    // the recording is kept while it waits.
    dictate(
        tone(20800, 0.2f), steps, stop_recording, [] {},
        [&] {
            EXPECT_TRUE(wait_until([] { return awaiting_rows().size() == 1; }, 30s))
                << "the recording was not kept while the model loaded";
            EXPECT_EQ(archive_files(), awaiting_rows());
            EXPECT_TRUE(loading.running());
            EXPECT_TRUE(events.all().empty());
            loading.fill(read_text(fixture_path(kWhisperSmall)));
        });
    if (HasFatalFailure()) return;
    const Status loaded = loading.outcome();
    ASSERT_TRUE(loaded) << loaded.error();

    const std::vector<std::string> files = archive_files();
    ASSERT_EQ(files.size(), 1u);
    std::string expected = local_result(kHello, "1.3", true);
    expected.replace(expected.find("@FILE"), 5, files[0]);
    EXPECT_EQ(events.all(), std::vector<RecordedEvent>{result_event(expected)});
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0], state.asr_model.lock().value()->get());
    const std::vector<std::string> lines = worker_lines(log);
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(perf("local", "1.3").substr(1)))) << lines[0];
}

// A load that fails leaves the recording kept for a retry through the web service; with the
// load over and still no model, the next press is refused as before.
TEST_F(Dictation, ALoadThatFailsKeepsTheRecordingWaitingForIt) {
    set("asr_source", "local");
    LoadFromFifo loading;
    loading.start(state);
    if (HasFatalFailure()) return;
    const std::vector<float> heard = tone(20800, 0.2f);
    log.clear();
    dictate(
        heard, quick_steps(), stop_recording, [] {}, [&] { loading.fill("not a speech model"); });
    if (HasFatalFailure()) return;
    const std::string load_error =
        "Failed to load Whisper model: Failed to create a new whisper context.";
    EXPECT_EQ(loading.outcome().error(), load_error);

    const std::vector<std::string> files = archive_files();
    ASSERT_EQ(files.size(), 1u);
    auto stream = encode_ogg_opus(samples_to_i16(heard), 16000);
    ASSERT_TRUE(stream);
    EXPECT_EQ(read_text(home.path() / ".murmelix" / "audio" / files[0]),
              std::string(stream->begin(), stream->end()));
    std::string expected = failed_result("1.3", "asr_failed");
    expected.replace(expected.find("@FILE"), 5, files[0]);
    EXPECT_EQ(events.all(), (std::vector<RecordedEvent>{error_event(json(load_error).dump()),
                                                        result_event(expected)}));
    EXPECT_EQ(worker_lines(log),
              std::vector<std::string>{"[asr] Speech model load failed: " + load_error});

    EXPECT_EQ(start_recording(state, *db, [](DictationJob) {}).error(),
              "No model loaded. Please load a model first or switch to cloud mode.");

    // What the recorder page stores for it can be retried from the history.
    auto id = save_history(*db, "", std::nullopt, std::nullopt, files[0]);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(retry_history(*db, *id).value_or("failed"), "Hello world.");
}

// A recording cancelled while the load runs ends at once: it does not wait for the load.
TEST_F(Dictation, ACancelWhileTheModelLoadsEndsWithoutWaitingForIt) {
    set("asr_source", "local");
    LoadFromFifo loading;
    loading.start(state);
    if (HasFatalFailure()) return;
    log.clear();
    dictate(tone(20800, 0.2f), quick_steps(), cancel_recording);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(loading.running());
    loading.fill(read_text(fixture_path(kWhisperSmall)));
    ASSERT_TRUE(loading.outcome());
    EXPECT_TRUE(events.all().empty());
    EXPECT_TRUE(archive_files().empty());
    EXPECT_TRUE(worker_lines(log).empty());
}

TEST(AsrResultJson, KeysInOrderOptionalOnesLeftOutNumbersShortest) {
    AsrResult r;
    r.text = "A";
    r.raw_text = "a";
    r.needs_polish = true;
    r.audio_duration_secs = 4.2f;
    EXPECT_EQ(
        serialize_asr_result(r).dump(),
        R"({"text":"A","raw_text":"a","needs_polish":true,"is_final":true,"audio_duration_secs":4.2})");
    r.audio_file = "1765000000000.opus";
    r.error_kind = "asr_failed";
    r.audio_duration_secs = 0.1f;
    EXPECT_EQ(
        serialize_asr_result(r).dump(),
        R"({"text":"A","raw_text":"a","needs_polish":true,"is_final":true,"audio_duration_secs":0.1,"audio_file":"1765000000000.opus","error_kind":"asr_failed"})");
}
