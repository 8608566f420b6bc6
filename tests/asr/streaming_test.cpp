// Streaming transcription on the test environment's virtual microphone (scripts/testenv),
// which hears silence: the capture is real; the transcription is the generated model or a
// stand-in of controllable duration and text, to see the cadence of the partial results.
#include "asr/streaming.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>

#include "asr_events.h"
#include "db/database.h"
#include "fixtures.h"
#include "log_capture.h"
#include "test_support.h"
#include "without_device.h"

using namespace mx;
using namespace mx::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kWait = std::chrono::seconds(30);

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Settles when the last copy of the transcription step is released: the streaming thread,
// which owns one, has ended and emits nothing more.
class ThreadGone {
  public:
    ThreadGone() : token_(std::make_shared<Token>()), gone_(token_->done.get_future()) {}
    std::shared_ptr<void> token() const { return token_; }
    // Lets go of its own copy and waits; false after kWait.
    bool wait() {
        token_.reset();
        return gone_.wait_for(kWait) == std::future_status::ready;
    }

  private:
    struct Token {
        std::promise<void> done;
        ~Token() { done.set_value(); }
    };
    std::shared_ptr<Token> token_;
    std::future<void> gone_;
};

// A transcription that takes `duration` (the real model when `texts` is none) and answers
// texts[i] on its i-th call ("" past the end).
class SlowTranscriber {
  public:
    struct Call {
        Clock::time_point start, end;
        size_t samples;
        std::optional<std::string> language;
        std::string text;
    };
    SlowTranscriber(Clock::duration duration, std::optional<std::vector<std::string>> texts)
        : duration_(duration), texts_(std::move(texts)) {}

    Transcriber fn() {
        return [this, token = gone_.token()](const SpeechModel& model, std::span<const float> s,
                                             const std::optional<std::string>& lang) {
            const auto start = Clock::now();
            std::this_thread::sleep_for(duration_);  // the work a slow transcription does
            std::lock_guard<std::mutex> g(m_);
            const size_t i = calls_.size();
            std::string text = !texts_              ? transcribe_samples(model, s, lang)
                               : i < texts_->size() ? (*texts_)[i]
                                                    : std::string();
            calls_.push_back({start, Clock::now(), s.size(), lang, text});
            return text;
        };
    }
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> g(m_);
        return calls_;
    }
    // The streaming thread has ended (see ThreadGone).
    bool thread_gone() { return gone_.wait(); }

  private:
    Clock::duration duration_;
    std::optional<std::vector<std::string>> texts_;
    std::mutex m_;
    std::vector<Call> calls_;
    ThreadGone gone_;
};

std::string stream_result(const std::string& text, bool final) {
    const char* mark = final ? "true" : "false";
    return R"({"text":")" + text + R"(","raw_text":")" + text + R"(","needs_polish":)" + mark +
           R"(,"is_final":)" + mark + R"(,"audio_duration_secs":0.0})";
}

class Streaming : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("MURMELIX_MIC_INPUT"), nullptr) << "run inside scripts/testenv";
        auto model = load_speech_model(fixture_path(kWhisperSmall));
        ASSERT_TRUE(model) << model.error();
        ASSERT_TRUE(state.asr_model.with([&](SpeechModelHandle& m) { m = *model; }));
    }
    bool recording() {
        auto l = state.is_recording.lock();
        return **l;
    }

    TempHome home;
    LogCapture log;
    AsrEvents events;
    RecordingState state;
};

}  // namespace

TEST_F(Streaming, PartialsComeThreeSecondsAfterThePreviousTranscriptionEnded) {
    // The first partial transcription hears nothing to say: no partial result for it.
    SlowTranscriber slow(500ms, std::vector<std::string>{"", "two", "three"});
    const auto started = Clock::now();
    ASSERT_TRUE(start_recording_stream(state, slow.fn()));
    ASSERT_TRUE(recording());
    ASSERT_TRUE(events.wait_for(1, kWait)) << "no partial result";
    ASSERT_TRUE(stop_recording(state));
    ASSERT_TRUE(slow.thread_gone()) << "the streaming thread did not end after the stop";

    // Nothing follows the final result.
    EXPECT_EQ(events.all(),
              (std::vector<RecordedEvent>{result_event(stream_result("two", false)),
                                          result_event(stream_result("three", true))}));
    const auto calls = slow.calls();
    ASSERT_EQ(calls.size(), 3u);
    // The first partial waits its interval from the start; each later one counts it from the
    // end of the previous transcription, not from its start (which would be 0.5 s sooner).
    EXPECT_GE(secs(calls[0].start - started), 3.0);
    EXPECT_GE(secs(calls[1].start - calls[0].end), 3.0);
    // Each run hears the whole recording so far, and no language is given.
    EXPECT_GT(calls[0].samples, 0u);
    EXPECT_GT(calls[1].samples, calls[0].samples);
    EXPECT_GE(calls[2].samples, calls[1].samples);
    for (const auto& c : calls) EXPECT_EQ(c.language, std::nullopt);
    EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
}

TEST_F(Streaming, StopWithinThreeSecondsGivesOnlyTheFinalResult) {
    SlowTranscriber model(0ms, std::nullopt);
    ASSERT_TRUE(start_recording_stream(state, model.fn()));
    ASSERT_TRUE(stop_recording(state));
    ASSERT_TRUE(model.thread_gone()) << "the streaming thread did not end after the stop";

    // No partial run; the final one, when anything was heard, is the model's text.
    const auto calls = model.calls();
    ASSERT_LE(calls.size(), 1u);
    const std::string text = calls.empty() ? std::string() : calls[0].text;
    if (!calls.empty()) {
        EXPECT_EQ(text, kWhisperText.substr(1));
    }
    EXPECT_EQ(events.all(), (std::vector<RecordedEvent>{result_event(stream_result(text, true))}));
}

TEST_F(Streaming, RefusesASecondRecordingAndCannotBeCancelled) {
    auto opened = try_init_database();
    ASSERT_TRUE(opened) << opened.error();
    Database& db = *opened.value();
    const SharedFlag earlier_cancel = make_flag();
    (void)state.cancel_flag.with([&](SharedFlag& f) { f = earlier_cancel; });

    SlowTranscriber slow(0ms, std::vector<std::string>{"partial", "final"});
    ASSERT_TRUE(start_recording_stream(state, slow.fn()));
    auto again = start_recording_stream(state, slow.fn());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Already recording");
    bool worker_ran = false;
    auto dictation = start_recording(state, db, [&](DictationJob) { worker_ran = true; });
    ASSERT_FALSE(dictation);
    EXPECT_EQ(dictation.error(), "Already recording");
    // The streaming recording made no cancel flag of its own.
    EXPECT_EQ(*state.cancel_flag.with([](SharedFlag& f) { return f; }), earlier_cancel);

    // A cancel ends the capture like a stop: the final result of what was heard still comes.
    ASSERT_TRUE(events.wait_for(1, kWait)) << "no partial result";
    ASSERT_TRUE(cancel_recording(state));
    EXPECT_FALSE(recording());
    ASSERT_TRUE(slow.thread_gone()) << "the streaming thread did not end after the cancel";
    EXPECT_EQ(events.all(),
              (std::vector<RecordedEvent>{result_event(stream_result("partial", false)),
                                          result_event(stream_result("final", true))}));
    EXPECT_FALSE(worker_ran);
}

TEST(StreamingRefusal, WithoutModelOrWithAPoisonedLock) {
    RecordingState empty;
    auto r = start_recording_stream(empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No model loaded. Please load a model first.");
    EXPECT_FALSE(*empty.is_recording.with([](bool& b) { return b; }));
    EXPECT_EQ(*empty.stop_flag.with([](SharedFlag& f) { return f; }), nullptr);

    RecordingState poisoned;
    EXPECT_THROW(
        (void)poisoned.is_recording.with([](bool&) -> int { throw std::runtime_error("x"); }),
        std::runtime_error);
    auto p = start_recording_stream(poisoned);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "poisoned lock: another task failed inside");
}

TEST(StreamingWithoutDevice, FinalEmptyResultAtOnceAndNothingOnStandardError) {
    if (machine_has_sound_card()) GTEST_SKIP() << "this machine has a sound card";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            route_audio_nowhere();
            AsrEvents events;
            // The flag is never raised: the loop must end by itself. No model is needed.
            streaming_transcription_loop(nullptr, make_flag());
            const auto got = events.all();
            std::fprintf(stderr, "events=%zu %s\n", got.size(),
                         got.empty() ? "" : got[0].json.c_str());
            std::fflush(stderr);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0),
        "^events=1 \\{\"text\":\"\",\"raw_text\":\"\",\"needs_polish\":true,\"is_final\":true,"
        "\"audio_duration_secs\":0.0\\}\n$");
}
