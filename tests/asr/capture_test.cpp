// Real capture through the test environment's virtual microphone (scripts/testenv).
#include "asr/capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "asr/recording_state.h"
#include "common/events.h"
#include "test_support.h"
#include "without_device.h"

using namespace mx;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

struct LevelEvent {
    Clock::time_point at;
    double level;
};

// Records the `audio:level` events of the process.
class LevelRecorder {
  public:
    LevelRecorder() {
        set_event_sink([this](const std::string& target, const std::string& event,
                              const ordered_json& payload) {
            std::lock_guard<std::mutex> g(m_);
            if (event == "audio:level")
                events_.push_back({Clock::now(), payload.get<double>()});
            else
                others_.push_back(event);
            targets_.push_back(target);
        });
    }
    ~LevelRecorder() { set_event_sink(nullptr); }
    std::vector<LevelEvent> events() {
        std::lock_guard<std::mutex> g(m_);
        return events_;
    }
    std::vector<std::string> targets() {
        std::lock_guard<std::mutex> g(m_);
        return targets_;
    }
    bool wait_for_first(std::chrono::seconds limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (!events().empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

  private:
    std::mutex m_;
    std::vector<LevelEvent> events_;
    std::vector<std::string> others_;
    std::vector<std::string> targets_;
};

// A capture running on its own thread, as the dictation worker runs it.
class RunningCapture {
  public:
    RunningCapture() : stop_(make_flag()) {
        result_ = std::async(std::launch::async, [flag = stop_] { return capture_audio(flag); });
    }
    // Raises the stop flag and waits; returns the samples and when the stop was raised.
    std::vector<float> stop(Clock::time_point* raised = nullptr,
                            Clock::time_point* ended = nullptr) {
        if (raised) *raised = Clock::now();
        raise_flag(*stop_);
        auto samples = result_.get();
        if (ended) *ended = Clock::now();
        return samples;
    }

  private:
    SharedFlag stop_;
    std::future<std::vector<float>> result_;
};

std::string mic_input() {
    const char* p = std::getenv("MURMELIX_MIC_INPUT");
    return p ? p : "";
}

// Plays s16le 16 kHz mono samples into the virtual microphone.
void speak(const std::string& raw) {
    int fd = ::open(mic_input().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << "cannot open the microphone input";
    size_t done = 0;
    while (done < raw.size()) {
        ssize_t n = ::write(fd, raw.data() + done, raw.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

std::vector<float> raw_to_float(const std::string& raw) {
    std::vector<float> out(raw.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int16_t v;
        std::memcpy(&v, raw.data() + 2 * i, 2);
        out[i] = static_cast<float>(v) / 32768.0f;
    }
    return out;
}

double rms(std::span<const float> s) {
    double sum = 0;
    for (float x : s) sum += double(x) * x;
    return s.empty() ? 0.0 : std::sqrt(sum / double(s.size()));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

class MicrophoneCapture : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(mic_input().empty()) << "run inside scripts/testenv";
        // An earlier test's speech still queued for the microphone would land in this one.
        ASSERT_EQ(test::run_command({(test::source_dir() / "scripts" / "mic-wait-idle").string()})
                      .exit_code,
                  0);
    }
    test::TempDir dir;
};

}  // namespace

TEST_F(MicrophoneCapture, SineGivesItsLevelEveryTickAndItsLengthAt16kHz) {
    constexpr double kAmplitude = 0.5;
    constexpr double kToneSecs = 1.5;
    const auto raw_path = dir.path() / "sine.raw";
    ASSERT_EQ(test::run_command({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", "-e",
                                 "signed-integer", "-t", "raw", raw_path.string(), "synth", "1.5",
                                 "sine", "440", "vol", "0.5"})
                  .exit_code,
              0);

    LevelRecorder levels;
    const auto called = Clock::now();
    RunningCapture capture;
    ASSERT_TRUE(levels.wait_for_first(std::chrono::seconds(10)));
    const auto first_level = levels.events().front().at;
    // Let the first blocks arrive, so the whole tone is inside the recording.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    speak(test::read_text(raw_path));
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    Clock::time_point raised, ended;
    const std::vector<float> samples = capture.stop(&raised, &ended);
    const auto events = levels.events();

    // Ticks every 50 ms: never sooner, and on average not much later.
    ASSERT_GE(events.size(), 40u);
    std::vector<double> gaps;
    for (size_t i = 1; i < events.size(); ++i) {
        gaps.push_back(
            std::chrono::duration<double, std::milli>(events[i].at - events[i - 1].at).count());
    }
    const double mean_gap = std::accumulate(gaps.begin(), gaps.end(), 0.0) / double(gaps.size());
    EXPECT_GE(*std::min_element(gaps.begin(), gaps.end()), 45.0);
    EXPECT_GE(mean_gap, 50.0);
    EXPECT_LE(mean_gap, 70.0);
    for (const auto& t : levels.targets()) EXPECT_EQ(t, "") << "level goes to every window";

    // The tone's ticks carry its RMS (A / sqrt 2); silence around it carries about 0.
    std::vector<double> loud, quiet;
    for (const auto& e : events) (e.level > 0.1 ? loud : quiet).push_back(e.level);
    EXPECT_GE(loud.size(), 25u);
    EXPECT_NEAR(median(loud), kAmplitude / std::sqrt(2.0), 0.01);
    EXPECT_LT(median(quiet), 0.001);

    // The tone lasts 1.5 s of 16 kHz samples in the recording.
    auto loud_sample = [](float x) { return std::fabs(x) > 0.1f; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud_sample);
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud_sample);
    ASSERT_NE(first, samples.end());
    const double tone_len = double(std::distance(first, last.base()));
    EXPECT_NEAR(tone_len, kToneSecs * 16000, kToneSecs * 16000 * 0.015);
    const auto mid = first + static_cast<long>(tone_len / 4);
    EXPECT_NEAR(rms(std::span<const float>(&*mid, static_cast<size_t>(tone_len / 2))),
                kAmplitude / std::sqrt(2.0), 0.01);

    // The whole recording matches the time the stream ran, at 16000 samples per second, less
    // the sound server's start-up (a few hundred milliseconds before the first block).
    const double ran_at_most = std::chrono::duration<double>(raised - called).count();
    const double ran_at_least = std::chrono::duration<double>(raised - first_level).count();
    // The sound server may hand over audio from before the call that waited in the microphone's
    // pipe while the server was starved of CPU: at most the pipe's 64 KiB of 16-bit samples.
    EXPECT_LE(double(samples.size()), ran_at_most * 16000 * 1.01 + 65536 / 2);
    EXPECT_GE(double(samples.size()), (ran_at_least - 0.5) * 16000 * 0.98);

    // The loop notices the stop within one tick: at most the tick in progress follows it.
    const auto after_stop = std::count_if(events.begin(), events.end(),
                                          [&](const LevelEvent& e) { return e.at > raised; });
    EXPECT_LE(after_stop, 1);
    EXPECT_LT(std::chrono::duration<double>(ended - raised).count(), 1.0);
}

TEST_F(MicrophoneCapture, SpeechArrivesUnchangedAt16kHz) {
    const auto wav = dir.path() / "say.wav";
    const auto raw_path = dir.path() / "say.raw";
    ASSERT_EQ(test::run_command(
                  {"espeak-ng", "-w", wav.string(), "the quick brown fox jumps over the lazy dog"})
                  .exit_code,
              0);
    ASSERT_EQ(test::run_command({"sox", wav.string(), "-t", "raw", "-r", "16000", "-c", "1", "-b",
                                 "16", "-e", "signed-integer", raw_path.string()})
                  .exit_code,
              0);
    const std::string raw = test::read_text(raw_path);
    const std::vector<float> spoken = raw_to_float(raw);

    LevelRecorder levels;
    RunningCapture capture;
    ASSERT_TRUE(levels.wait_for_first(std::chrono::seconds(10)));
    speak(raw);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(static_cast<int>(spoken.size() / 16) + 1000));
    const std::vector<float> heard = capture.stop();

    // Each block is resampled by itself, so the recording drifts by a few samples over a
    // sentence: compare the 20 ms energy envelopes at the best lag.
    auto envelope = [](const std::vector<float>& s) {
        std::vector<double> e;
        for (size_t i = 0; i + 320 <= s.size(); i += 320) {
            e.push_back(rms(std::span<const float>(s.data() + i, 320)));
        }
        return e;
    };
    const auto said = envelope(spoken), got = envelope(heard);
    ASSERT_GT(got.size(), said.size());
    double best = 0;
    for (size_t lag = 0; lag + said.size() <= got.size(); ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = 0; i < said.size(); ++i) {
            xy += said[i] * got[i + lag];
            xx += said[i] * said[i];
            yy += got[i + lag] * got[i + lag];
        }
        if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
    }
    // And at the same loudness: the path neither amplifies nor attenuates.
    EXPECT_NEAR(rms(heard) * std::sqrt(double(heard.size())),
                rms(spoken) * std::sqrt(double(spoken.size())),
                0.05 * rms(spoken) * std::sqrt(double(spoken.size())));
    EXPECT_GT(best, 0.95) << "the recording should be the spoken sentence";
}

TEST_F(MicrophoneCapture, StopRaisedBeforeTheLoopGivesNoLevelEvent) {
    LevelRecorder levels;
    auto stop = make_flag();
    raise_flag(*stop);
    const std::vector<float> samples = capture_audio(stop);
    EXPECT_TRUE(levels.events().empty());
    EXPECT_LT(samples.size(), 16000u);
}

TEST_F(MicrophoneCapture, DefaultHostListsItsInputDevices) {
    auto devices = list_audio_devices();
    ASSERT_TRUE(devices) << devices.error();
    auto json = audio_devices_to_json(*devices);
    ASSERT_TRUE(json.is_array());
    bool has_default = false;
    for (const auto& d : json) {
        ASSERT_EQ(d.size(), 1u);
        has_default |= d.at("name") == "default";
    }
    EXPECT_TRUE(has_default) << json.dump();
}

TEST(CaptureWithoutDevice, ReturnsEmptyAtOnceWithItsMessage) {
    if (test::machine_has_sound_card()) GTEST_SKIP() << "this machine has a sound card";
    // A fresh process, so that neither ALSA nor PortAudio has read a configuration yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            test::route_audio_nowhere();
            LevelRecorder levels;
            // The flag is never raised: the capture must return by itself.
            const auto samples = capture_audio(make_flag());
            const auto devices = list_audio_devices();
            std::fprintf(stderr, "samples=%zu events=%zu devices=%s\n", samples.size(),
                         levels.events().size(),
                         devices ? audio_devices_to_json(*devices).dump().c_str() : "error");
            std::fflush(stderr);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0),
        "^No input device available\nsamples=0 events=0 devices=\\[\\]\n$");
}
