// Real capture through the test environment's virtual microphone (scripts/testenv).
#include "asr/capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "asr/recording_state.h"
#include "common/events.h"
#include "test_support.h"
#include "without_device.h"

using namespace mx;
namespace fs = std::filesystem;

namespace {

constexpr auto kWait = std::chrono::seconds(30);

struct LevelEvent {
    double level;
    bool after_stop;  // the capture's stop flag was already raised when it was emitted
};

// Records the `audio:level` events of the process, and whether the stop flag of the capture
// was raised when each was emitted (events are emitted on the capturing thread).
class LevelRecorder {
  public:
    explicit LevelRecorder(SharedFlag stop = make_flag()) : stop_(std::move(stop)) {
        set_event_sink([this](const std::string& target, const std::string& event,
                              const ordered_json& payload) {
            std::lock_guard<std::mutex> g(m_);
            if (event == "audio:level")
                events_.push_back({payload.get<double>(), flag_raised(*stop_)});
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

  private:
    SharedFlag stop_;
    std::mutex m_;
    std::vector<LevelEvent> events_;
    std::vector<std::string> targets_;
};

// A capture running on its own thread, as the dictation worker runs it, keeping what it
// hands over while it runs.
class RunningCapture {
  public:
    explicit RunningCapture(SharedFlag stop) : stop_(std::move(stop)) {
        result_ = std::async(std::launch::async, [this] {
            return capture_audio(stop_, [this](std::span<const float> s) {
                std::lock_guard<std::mutex> g(m_);
                heard_.insert(heard_.end(), s.begin(), s.end());
                cv_.notify_all();
            });
        });
    }
    ~RunningCapture() {
        raise_flag(*stop_);
        if (result_.valid()) result_.wait();
    }

    // Waits until what was handed over so far satisfies `done`; false after kWait.
    bool wait_until(const std::function<bool(const std::vector<float>&)>& done) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, kWait, [&] { return done(heard_); });
    }
    std::vector<float> heard() {
        std::lock_guard<std::mutex> g(m_);
        return heard_;
    }
    // Raises the stop flag and returns the recording; empty with a failure after kWait.
    std::vector<float> stop() {
        raise_flag(*stop_);
        if (result_.wait_for(kWait) != std::future_status::ready) {
            ADD_FAILURE() << "the capture did not return after its stop flag was raised";
            return {};
        }
        return result_.get();
    }

  private:
    SharedFlag stop_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<float> heard_;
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

// The microphone has played everything written to it (scripts/mic-feeder.py keeps the count).
bool microphone_queue_empty() { return test::read_text(mic_input() + ".queued") == "0"; }

bool audible(float x) { return std::fabs(x) > 0.02f; }

// The sound was heard out: something audible, then at least `quiet` samples of silence, and
// nothing left to play.
std::function<bool(const std::vector<float>&)> heard_out(size_t quiet) {
    return [quiet](const std::vector<float>& s) {
        const auto last = std::find_if(s.rbegin(), s.rend(), audible);
        return last != s.rend() && size_t(last - s.rbegin()) >= quiet && microphone_queue_empty();
    };
}

std::function<bool(const std::vector<float>&)> at_least(size_t n) {
    return [n](const std::vector<float>& s) { return s.size() >= n; };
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

TEST_F(MicrophoneCapture, SineGivesItsLevelAndItsLengthAt16kHz) {
    constexpr double kAmplitude = 0.5;
    constexpr double kToneSecs = 1.5;
    const auto raw_path = dir.path() / "sine.raw";
    ASSERT_EQ(test::run_command({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", "-e",
                                 "signed-integer", "-t", "raw", raw_path.string(), "synth", "1.5",
                                 "sine", "440", "vol", "0.5"})
                  .exit_code,
              0);

    const SharedFlag stop = make_flag();
    LevelRecorder levels(stop);
    RunningCapture capture(stop);
    // The stream runs before the tone starts, so the whole tone is inside the recording.
    ASSERT_TRUE(capture.wait_until(at_least(4800))) << "the microphone delivered nothing";
    speak(test::read_text(raw_path));
    ASSERT_TRUE(capture.wait_until(heard_out(8000))) << "the tone was not heard out";
    const std::vector<float> samples = capture.stop();
    const auto events = levels.events();

    // What was handed over on the way is the recording, in order.
    EXPECT_TRUE(capture.heard() == samples) << capture.heard().size() << " vs " << samples.size();
    for (const auto& t : levels.targets()) EXPECT_EQ(t, "") << "level goes to every window";

    // A tick inside the tone carries its RMS (A / sqrt 2); silence around it carries about 0.
    std::vector<double> quiet;
    double loudest = 0;
    for (const auto& e : events) {
        loudest = std::max(loudest, e.level);
        if (e.level < 0.1) quiet.push_back(e.level);
    }
    EXPECT_NEAR(loudest, kAmplitude / std::sqrt(2.0), 0.01);
    ASSERT_FALSE(quiet.empty());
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

    // The loop looks at the stop flag before every tick: at most the tick in progress
    // follows the stop.
    const auto after_stop = std::count_if(events.begin(), events.end(),
                                          [](const LevelEvent& e) { return e.after_stop; });
    EXPECT_LE(after_stop, 1);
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

    RunningCapture capture(make_flag());
    ASSERT_TRUE(capture.wait_until(at_least(4800))) << "the microphone delivered nothing";
    speak(raw);
    ASSERT_TRUE(capture.wait_until(heard_out(16000))) << "the sentence was not heard out";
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

TEST_F(MicrophoneCapture, StopRaisedBeforeTheLoopGivesNoLevelEventAndNoSamples) {
    auto stop = make_flag();
    LevelRecorder levels(stop);
    raise_flag(*stop);
    std::vector<float> handed;
    const std::vector<float> samples = capture_audio(
        stop, [&](std::span<const float> s) { handed.insert(handed.end(), s.begin(), s.end()); });
    EXPECT_TRUE(levels.events().empty());
    // Every block is ignored once the flag is up.
    EXPECT_TRUE(samples.empty()) << samples.size();
    EXPECT_TRUE(handed.empty());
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

TEST(CaptureAfterTheMicrophoneWentAway, ReturnsEmptyAtOnce) {
    // A fresh process: its first capture opens the microphone and leaves the devices probed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto stopped = make_flag();
            raise_flag(*stopped);
            capture_audio(stopped);
            // The sound server is gone: what was probed before no longer opens, and the devices
            // probed again are none.
            ::setenv("PULSE_SERVER", "unix:/nonexistent", 1);
            const auto samples = capture_audio(make_flag());
            std::fprintf(stderr, "samples=%zu\n", samples.size());
            std::fflush(stderr);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "\nNo input device available\nsamples=0\n$");
}
