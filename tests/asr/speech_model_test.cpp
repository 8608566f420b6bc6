// Local recognition on the generated whisper models: a random encoder and a scripted decoder
// that turns every 30 s window into one segment " Hello from the fixture.".
#include "asr/speech_model.h"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <cmath>
#include <future>
#include <thread>
#include <vector>

#include "asr/recording_state.h"
#include "config/models_config.h"
#include "fixtures.h"
#include "log_capture.h"
#include "model_manager/model_manager.h"
#include "test_support.h"

using namespace mx;

namespace {

// U8_NEXT advances i past one code point and sets c negative on an ill-formed sequence, so the
// first bad byte ends the walk with false. An empty string counts as valid.
bool valid_utf8(const std::string& s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t i = 0, len = static_cast<int32_t>(s.size());
    while (i < len) {
        UChar32 c;
        U8_NEXT(p, i, len, c);
        if (c < 0) return false;
    }
    return true;
}

// A voiced-like signal: a few harmonics with a slow swell (two seconds by default).
std::vector<float> test_signal(size_t n = 32000) {
    // Samples are taken at 16 kHz, so the default 32000 samples last two seconds.
    std::vector<float> s(n);
    for (size_t i = 0; i < s.size(); ++i) {
        const double t = double(i) / 16000.0;
        // The envelope rises from 0 at t = 0 s to 1 at t = 1 s and falls back to 0 at t = 2 s. The
        // harmonic amplitudes sum to 0.53, so the signal stays well inside full scale.
        const double env = 0.5 - 0.5 * std::cos(2 * M_PI * t / 2.0);
        s[i] =
            float(env * (0.3 * std::sin(2 * M_PI * 180 * t) + 0.15 * std::sin(2 * M_PI * 360 * t) +
                         0.08 * std::sin(2 * M_PI * 720 * t)));
    }
    return s;
}

class SpeechModelTest : public testing::Test {
  protected:
    // Clears the capture after reading it, so a later check sees only lines logged since this
    // call.
    std::vector<std::string> take_log() {
        auto lines = log.lines();
        log.clear();
        return lines;
    }

    // The catalogue's speech model file, here a link to a generated model.
    fs::path catalogue_model_path() {
        const ModelsConfig config = load_models_config();
        auto p = model_path(config.asr.model_id, config.asr.model_file);
        EXPECT_TRUE(p) << p.error();
        // The parent directories are made here so that install can create its link even in a fresh
        // home.
        fs::create_directories(p->parent_path());
        return *p;
    }
    void install(std::string_view fixture) {
        // fs::create_symlink throws if the path already exists, so a test installs at most once.
        fs::create_symlink(test::fixture_path(fixture), catalogue_model_path());
    }

    test::TempHome home;
    test::LogCapture log;
    RecordingState state;
};

// Copies the shared handle out under the lock. The copy keeps that model alive after the lock is
// released, even if a reload replaces it.
SpeechModelHandle loaded_model(RecordingState& state) {
    auto l = state.asr_model.lock();
    return **l;
}

}  // namespace

TEST_F(SpeechModelTest, LoadRefusesAMissingFileNamingTheModelType) {
    // Nothing is installed here, so the load fails with the requested name in its message and no
    // model is set.
    Status s = load_asr_model(state, "any-name");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Model not downloaded: any-name");
    EXPECT_EQ(loaded_model(state), nullptr);
}

TEST_F(SpeechModelTest, LoadOfAFileThatIsNoModelKeepsThePreviousModel) {
    install(test::kWhisperSmall);
    ASSERT_TRUE(load_asr_model(state, "first"));
    const SpeechModelHandle first = loaded_model(state);
    ASSERT_NE(first, nullptr);

    const fs::path p = catalogue_model_path();
    // The link is removed first so that write_text creates a regular file instead of writing
    // through the link into the fixture.
    fs::remove(p);
    test::write_text(p, "this is not a whisper model");
    Status s = load_asr_model(state, "second");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Failed to load Whisper model: Failed to create a new whisper context.");
    // A failed load leaves both the model handle and the recorded id exactly as the earlier
    // successful load set them.
    EXPECT_EQ(loaded_model(state), first);
    auto id = state.asr_model_id.lock();
    EXPECT_EQ(**id, std::optional<std::string>("first"));
}

TEST_F(SpeechModelTest, ReloadReplacesTheModelWhileARunningTranscriptionKeepsTheOld) {
    install(test::kWhisperSmall);
    ASSERT_TRUE(load_asr_model(state, "whisper"));
    SpeechModelHandle held = loaded_model(state);  // as a worker holds it
    // The weak pointer observes the first model without owning it, so its expiry shows when the
    // last shared holder is gone.
    std::weak_ptr<const SpeechModel> old = held;

    ASSERT_TRUE(load_asr_model(state, "whisper"));
    EXPECT_NE(loaded_model(state), held) << "a reload makes a fresh context";
    // The replaced model must still transcribe while only this handle keeps it alive.
    const std::string text = transcribe_samples(*held, test_signal(), std::nullopt);
    EXPECT_TRUE(valid_utf8(text));
    EXPECT_FALSE(old.expired());
    held.reset();
    EXPECT_TRUE(old.expired()) << "the replaced model is freed by its last holder";
}

TEST_F(SpeechModelTest, TranscriptionGivesTrimmedValidText) {
    install(test::kWhisperSmall);
    ASSERT_TRUE(load_asr_model(state, "whisper"));
    const SpeechModelHandle model = loaded_model(state);
    // Automatic language detection and an explicit "en" must both give the same scripted text.
    for (const std::optional<std::string>& language :
         {std::optional<std::string>(), std::optional<std::string>("en")}) {
        const std::string text = transcribe_samples(*model, test_signal(), language);
        EXPECT_TRUE(valid_utf8(text)) << text;
        EXPECT_EQ(text, "Hello from the fixture.");
    }
    // Two windows, two segments: joined as they are (each brings its leading blank), trimmed.
    EXPECT_EQ(transcribe_samples(*model, test_signal(35 * 16000), std::nullopt),
              "Hello from the fixture. Hello from the fixture.");
    EXPECT_EQ(take_log(), std::vector<std::string>{}) << "nothing is logged on success";
}

TEST_F(SpeechModelTest, TwoTranscriptionsAtOnceOnOneModelEachGetTheirOwnState) {
    install(test::kWhisperSmall);
    ASSERT_TRUE(load_asr_model(state, "whisper"));
    const SpeechModelHandle model = loaded_model(state);
    const std::vector<float> samples = test_signal();
    const std::string alone = transcribe_samples(*model, samples, std::nullopt);
    ASSERT_EQ(alone, "Hello from the fixture.");

    // Both threads wait on one shared future, so setting the promise releases them together and
    // their runs overlap on the same model. Each result must still equal the run made alone.
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto run = [&] {
        start.wait();
        return transcribe_samples(*model, samples, std::nullopt);
    };
    auto a = std::async(std::launch::async, run);
    auto b = std::async(std::launch::async, run);
    go.set_value();
    EXPECT_EQ(a.get(), alone);
    EXPECT_EQ(b.get(), alone);
}

TEST_F(SpeechModelTest, EmptyInputGivesNothingAndItsLine) {
    install(test::kWhisperSmall);
    ASSERT_TRUE(load_asr_model(state, "whisper"));
    const SpeechModelHandle model = loaded_model(state);

    // An empty sample span returns the empty string and logs exactly one failure line.
    EXPECT_EQ(transcribe_samples(*model, {}, std::nullopt), "");
    EXPECT_EQ(take_log(), std::vector<std::string>{
                              "Whisper transcription failed: Input sample buffer was empty."});
}

TEST(WhisperErrorText, NamesEachFailureOfTheRun) {
    // Codes 7 and -7 map to the same text, as do 8 and -8. A code with no text of its own, such as
    // -3, gets the generic message with the code appended.
    EXPECT_EQ(whisper_error_text(-1), "Failed to calculate the spectrogram for some reason.");
    EXPECT_EQ(whisper_error_text(-7), "Failed to run the encoder.");
    EXPECT_EQ(whisper_error_text(7), "Failed to run the encoder.");
    EXPECT_EQ(whisper_error_text(-8), "Failed to run the decoder.");
    EXPECT_EQ(whisper_error_text(8), "Failed to run the decoder.");
    EXPECT_EQ(whisper_error_text(-3),
              "Generic whisper error. Varies depending on the function. Error code: -3");
}
