// The recording state and its commands on a real settings database, with a stand-in
// dictation worker that records what it was handed.
#include "asr/recording_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "config/models_config.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "fixtures.h"
#include "load_from_fifo.h"
#include "log_capture.h"
#include "model_manager/model_manager.h"
#include "test_support.h"

using namespace mx;
using namespace std::chrono_literals;

namespace {

// Exact error text the commands are expected to return when a field they need was left poisoned by
// a failure inside its lock.
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";
constexpr const char* kNoModel =
    "No model loaded. Please load a model first or switch to cloud mode.";

// Poisons a Guarded field by throwing from inside with(); the throw must come back out to the
// caller, and the tests below then expect commands that need that field to answer kPoisoned.
template <class T>
void poison(Guarded<T>& g) {
    EXPECT_THROW((void)g.with([](T&) { throw std::runtime_error("holder failed"); }),
                 std::runtime_error);
}

// What the worker threads were handed, and what they saw. Shared with the detached threads,
// which may still be returning when a test ends.
struct Workers : std::enable_shared_from_this<Workers> {
    // m guards both vectors; every push notifies cv so a waiting wait_for wakes and rechecks its
    // counts.
    std::mutex m;
    std::condition_variable cv;
    std::vector<DictationJob> jobs;
    std::vector<bool> cancel_seen_at_stop;

    // Records the job and returns at once.
    DictationWorker recorder() {
        // Captures a shared owner rather than this, so the record outlives the fixture if the
        // detached thread is still returning when the test ends.
        return [self = shared_from_this()](DictationJob job) {
            std::lock_guard<std::mutex> g(self->m);
            self->jobs.push_back(std::move(job));
            self->cv.notify_all();
        };
    }
    // Like the real worker: waits for the end of capture, then looks at the cancel flag.
    DictationWorker capturing() {
        // Copies the job into jobs instead of moving it, because its flags are still read after
        // the push.
        return [self = shared_from_this()](DictationJob job) {
            {
                std::lock_guard<std::mutex> g(self->m);
                self->jobs.push_back(job);
                self->cv.notify_all();
            }
            while (!flag_raised(*job.stop_flag)) std::this_thread::yield();
            const bool cancelled = flag_raised(*job.cancel_flag);
            std::lock_guard<std::mutex> g(self->m);
            self->cancel_seen_at_stop.push_back(cancelled);
            self->cv.notify_all();
        };
    }
    // Returns false on timeout. jobs_n counts handed jobs and seen_n counts workers that saw their
    // stop, so wait_for(1, 1) waits for one job whose worker has also read its cancel flag.
    bool wait_for(size_t jobs_n, size_t seen_n = 0, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, limit, [&] {
            return jobs.size() >= jobs_n && cancel_seen_at_stop.size() >= seen_n;
        });
    }
    // A worker that was refused must never come: waits for one more job than `started` for a
    // while, under the lock the workers write it with, and says whether none came.
    bool none_after(size_t started) { return !wait_for(started + 1, 0, 200ms); }
};

class RecordingStateTest : public testing::Test {
  protected:
    void SetUp() override {
        auto opened = try_init_database();
        ASSERT_TRUE(opened) << opened.error();
        db = std::move(opened).value();
    }

    // An ASSERT here returns only from the helper; the failure is recorded but the calling test
    // goes on.
    void set(std::string_view key, std::string_view value) {
        ASSERT_TRUE(set_setting(*db, key, value));
    }
    // Deletes the row outright, so start_recording sees the setting as missing rather than empty.
    void remove_setting(std::string_view key) {
        auto conn = db->conn.lock();
        ASSERT_TRUE(sqlite::execute_batch(
            **conn, "DELETE FROM settings WHERE key = '" + std::string(key) + "'"));
    }
    // Links the fixture model at the path the catalogue gives the speech model, then loads it
    // under the id whisper.
    void load_model() {
        const ModelsConfig config = load_models_config();
        auto p = model_path(config.asr.model_id, config.asr.model_file);
        ASSERT_TRUE(p);
        fs::create_directories(p->parent_path());
        fs::create_symlink(test::fixture_path(test::kWhisperSmall), *p);
        ASSERT_TRUE(load_asr_model(state, "whisper"));
    }
    // These readers copy the value out and release the lock before the test asserts on it.
    SpeechModelHandle model() {
        auto l = state.asr_model.lock();
        return **l;
    }
    bool recording() {
        auto l = state.is_recording.lock();
        return **l;
    }
    SharedFlag stored(Guarded<SharedFlag>& f) {
        auto l = f.lock();
        return **l;
    }

    test::TempHome home;
    std::unique_ptr<Database> db;
    RecordingState state;
    // Held by shared_ptr because recorder and capturing call shared_from_this, which needs an
    // owning shared_ptr; workers is a plain alias for the tests.
    std::shared_ptr<Workers> shared_workers = std::make_shared<Workers>();
    Workers& workers = *shared_workers;
};

}  // namespace

struct SettingsCase {
    const char* name;
    // A std::nullopt here makes apply delete that row; the fields after it are what the job must
    // carry.
    std::optional<std::string> asr_source, language, auto_polish;  // none: row removed
    bool use_cloud;
    std::optional<std::string> job_language;
    bool auto_polish_on;
};

class StartRecordingSettings : public RecordingStateTest,
                               public testing::WithParamInterface<SettingsCase> {};

TEST_P(StartRecordingSettings, ReadsTheThreeSettingsIntoTheJob) {
    const SettingsCase& c = GetParam();
    load_model();
    auto apply = [&](const char* key, const std::optional<std::string>& v) {
        if (v)
            set(key, *v);
        else
            remove_setting(key);
    };
    apply("asr_source", c.asr_source);
    apply("language", c.language);
    apply("auto_polish", c.auto_polish);

    // recorder returns at once, so wait_for(1) only waits for the worker thread to push the job.
    ASSERT_TRUE(start_recording(state, *db, workers.recorder()));
    ASSERT_TRUE(workers.wait_for(1));
    const DictationJob& job = workers.jobs[0];
    EXPECT_EQ(job.use_cloud, c.use_cloud);
    EXPECT_EQ(job.language, c.job_language);
    EXPECT_EQ(job.auto_polish, c.auto_polish_on);
    EXPECT_EQ(job.asr_model, model()) << "a loaded model goes along, also to the cloud";
    EXPECT_EQ(job.state, &state);
}

// Expected readings: asr_source picks the cloud only when it is exactly cloud, so Cloud, whatever
// and a missing row run locally; language auto or empty gives no language, while anything else,
// including " auto" and DE, passes through unchanged; auto_polish is off only for exactly false,
// so FALSE, empty or a missing row leave it on.
INSTANTIATE_TEST_SUITE_P(
    Table, StartRecordingSettings,
    testing::Values(
        SettingsCase{"fresh_defaults", "cloud", "auto", "true", true, std::nullopt, true},
        SettingsCase{"rows_missing", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt,
                     true},
        SettingsCase{"cloud_capitalised_is_local", "Cloud", "en", "false", false, "en", false},
        SettingsCase{"language_kept_verbatim", "local", " auto", "FALSE", false, " auto", true},
        SettingsCase{"empty_language_is_automatic", "cloud", "", "", true, std::nullopt, true},
        SettingsCase{"language_case_kept", "whatever", "DE", "true", false, "DE", true}),
    [](const testing::TestParamInfo<SettingsCase>& i) { return std::string(i.param.name); });

// start_recording must make two distinct lowered flags, store them in the state and hand the same
// pointers to the worker.
TEST_F(RecordingStateTest, StartMakesFreshFlagsSharedWithTheWorker) {
    load_model();
    set("asr_source", "local");
    ASSERT_TRUE(start_recording(state, *db, workers.recorder()));
    ASSERT_TRUE(workers.wait_for(1));
    EXPECT_TRUE(recording());
    const DictationJob& job = workers.jobs[0];
    ASSERT_NE(job.stop_flag, nullptr);
    ASSERT_NE(job.cancel_flag, nullptr);
    EXPECT_NE(job.stop_flag, job.cancel_flag);
    EXPECT_EQ(stored(state.stop_flag), job.stop_flag);
    EXPECT_EQ(stored(state.cancel_flag), job.cancel_flag);
    EXPECT_FALSE(flag_raised(*job.stop_flag));
    EXPECT_FALSE(flag_raised(*job.cancel_flag));

    // A second start is refused; the worker ran once.
    Status again = start_recording(state, *db, workers.recorder());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Already recording");
    // A refused start must not spawn a worker, so only the first job may ever appear.
    EXPECT_TRUE(workers.none_after(1)) << "a worker started for the refused start";
}

// A local start with no model fails before any flag is made and stays idle; the same start with
// asr_source cloud succeeds and carries a null model.
TEST_F(RecordingStateTest, LocalWithoutModelIsRefusedAndCloudWithoutModelStarts) {
    set("asr_source", "local");
    Status s = start_recording(state, *db, workers.recorder());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), kNoModel);
    EXPECT_FALSE(recording());
    EXPECT_EQ(stored(state.stop_flag), nullptr) << "no flag is created";

    set("asr_source", "cloud");
    ASSERT_TRUE(start_recording(state, *db, workers.recorder()));
    ASSERT_TRUE(workers.wait_for(1));
    EXPECT_EQ(workers.jobs[0].asr_model, nullptr) << "no fallback for this dictation";
}

TEST_F(RecordingStateTest, StopRaisesOnlyTheStopFlagAndGoesIdleAtOnce) {
    // capturing blocks until the stop flag rises, so the worker is still waiting when
    // stop_recording runs.
    ASSERT_TRUE(start_recording(state, *db, workers.capturing()));
    ASSERT_TRUE(workers.wait_for(1));
    const DictationJob job = workers.jobs[0];

    ASSERT_TRUE(stop_recording(state));
    EXPECT_FALSE(recording());
    EXPECT_TRUE(flag_raised(*job.stop_flag));
    // Stop drops the stored stop flag but keeps the cancel flag, and the worker must read cancel
    // as lowered.
    EXPECT_EQ(stored(state.stop_flag), nullptr);
    EXPECT_EQ(stored(state.cancel_flag), job.cancel_flag) << "stop leaves the cancel flag";
    ASSERT_TRUE(workers.wait_for(1, 1));
    EXPECT_FALSE(workers.cancel_seen_at_stop[0]);

    Status twice = stop_recording(state);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "Not recording");
    // Cancel after the stop of the same recording: idle, so nothing happens.
    ASSERT_TRUE(cancel_recording(state));
    // The kept cancel flag stays lowered: an idle cancel succeeds without touching it.
    EXPECT_FALSE(flag_raised(*job.cancel_flag));
}

TEST_F(RecordingStateTest, CancelIsSeenByAWorkerThatSeesTheStop) {
    ASSERT_TRUE(cancel_recording(state)) << "cancel while idle succeeds";
    // Twenty start and cancel rounds repeat the race; in round i the worker is job i+1 and must
    // have read its flags before the next round, e.g. round 0 waits on wait_for(1, 1).
    for (size_t i = 0; i < 20; ++i) {
        ASSERT_TRUE(start_recording(state, *db, workers.capturing()));
        ASSERT_TRUE(workers.wait_for(i + 1));
        ASSERT_TRUE(cancel_recording(state));
        EXPECT_FALSE(recording());
        EXPECT_EQ(stored(state.stop_flag), nullptr);
        // Unlike stop, cancel clears both stored flags.
        EXPECT_EQ(stored(state.cancel_flag), nullptr);
        ASSERT_TRUE(workers.wait_for(i + 1, i + 1));
    }
    // Each worker read stop first and cancel after, so every entry must be true: cancel has to be
    // raised no later than the stop it causes.
    for (bool seen : workers.cancel_seen_at_stop) EXPECT_TRUE(seen);
}

TEST_F(RecordingStateTest, NewDictationMayStartWhileThePreviousWorkerStillRuns) {
    // recorder never waits on its flags, so the first worker may still be running when the second
    // start is made.
    ASSERT_TRUE(start_recording(state, *db, workers.recorder()));
    ASSERT_TRUE(stop_recording(state));
    ASSERT_TRUE(start_recording(state, *db, workers.recorder()));
    ASSERT_TRUE(workers.wait_for(2));
    // The two threads may report in either order; the state holds the newer flag.
    const SharedFlag current = stored(state.stop_flag);
    // The older flag is whichever job's flag is not the one now stored; stop raised it, and the
    // new one stays lowered.
    const SharedFlag older = workers.jobs[0].stop_flag == current ? workers.jobs[1].stop_flag
                                                                  : workers.jobs[0].stop_flag;
    ASSERT_NE(older, current);
    EXPECT_TRUE(workers.jobs[0].stop_flag == current || workers.jobs[1].stop_flag == current);
    EXPECT_TRUE(flag_raised(*older));
    EXPECT_FALSE(flag_raised(*current));
}

// Defaults are preset refined and no translation; each call replaces both, so std::nullopt clears
// a translation set before.
TEST_F(RecordingStateTest, DictateOptionsAreStoredForTheNextDictation) {
    {
        auto l = state.dictate_options.lock();
        EXPECT_EQ((*l)->polish_preset, "refined");
        EXPECT_EQ((*l)->translate_to, std::nullopt);
    }
    set_dictate_options(state, "casual", std::string("English"));
    {
        auto l = state.dictate_options.lock();
        EXPECT_EQ((*l)->polish_preset, "casual");
        EXPECT_EQ((*l)->translate_to, std::optional<std::string>("English"));
    }
    set_dictate_options(state, "formal", std::nullopt);
    auto l = state.dictate_options.lock();
    EXPECT_EQ((*l)->polish_preset, "formal");
    EXPECT_EQ((*l)->translate_to, std::nullopt);
}

TEST_F(RecordingStateTest, PoisonedFieldsAnswerThePoisonText) {
    // Options: the call still succeeds and stores nothing.
    poison(state.dictate_options);
    set_dictate_options(state, "casual", std::nullopt);

    // stop_flag: start fails after reading the settings, and stays idle.
    RecordingState s1;
    poison(s1.stop_flag);
    Status r1 = start_recording(s1, *db, workers.recorder());
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error(), kPoisoned);
    {
        auto l = s1.is_recording.lock();
        EXPECT_FALSE(**l);
    }

    // cancel_flag: start fails; the new stop flag stays stored.
    RecordingState s2;
    poison(s2.cancel_flag);
    Status r2 = start_recording(s2, *db, workers.recorder());
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error(), kPoisoned);
    {
        auto l = s2.stop_flag.lock();
        EXPECT_NE(**l, nullptr);
    }

    // is_recording: every command that takes it.
    RecordingState s3;
    poison(s3.is_recording);
    EXPECT_EQ(start_recording(s3, *db, workers.recorder()).error(), kPoisoned);
    EXPECT_EQ(stop_recording(s3).error(), kPoisoned);
    EXPECT_EQ(cancel_recording(s3).error(), kPoisoned);

    // asr_model: start and load fail.
    RecordingState s4;
    poison(s4.asr_model);
    // asr_source still holds its fresh default, cloud, here, and even a cloud start reads the
    // model, so it fails.
    EXPECT_EQ(start_recording(s4, *db, workers.recorder()).error(), kPoisoned);

    // asr_model_load: a local start fails.
    RecordingState s5;
    poison(s5.asr_model_load);
    set("asr_source", "local");
    EXPECT_EQ(start_recording(s5, *db, workers.recorder()).error(), kPoisoned);
    // All five starts above failed, so none_after(0) checks that not even a first job arrives
    // within 200 ms.
    EXPECT_TRUE(workers.none_after(0)) << "a worker started for a refused start";
}

// With cancel_flag poisoned, cancel fails before raising stop and the recording runs on; with
// stop_flag poisoned, cancel raises the cancel flag, then fails, and stop fails too.
TEST_F(RecordingStateTest, PoisonedStopOrCancelFieldLeavesTheRecordingRunning) {
    ASSERT_TRUE(start_recording(state, *db, workers.recorder()));
    ASSERT_TRUE(workers.wait_for(1));
    const DictationJob job = workers.jobs[0];
    poison(state.cancel_flag);
    EXPECT_EQ(cancel_recording(state).error(), kPoisoned);
    EXPECT_TRUE(recording());
    EXPECT_FALSE(flag_raised(*job.stop_flag));
    ASSERT_TRUE(stop_recording(state)) << "stop does not touch the cancel flag";

    RecordingState other;
    ASSERT_TRUE(start_recording(other, *db, workers.recorder()));
    ASSERT_TRUE(workers.wait_for(2));
    const DictationJob job2 = workers.jobs[1];
    poison(other.stop_flag);
    EXPECT_EQ(cancel_recording(other).error(), kPoisoned);
    EXPECT_TRUE(flag_raised(*job2.cancel_flag)) << "the cancel was raised before";
    EXPECT_EQ(stop_recording(other).error(), kPoisoned);
    auto l = other.is_recording.lock();
    EXPECT_TRUE(**l);
}

TEST_F(RecordingStateTest, UnreadableSettingsGiveTheDefaults) {
    load_model();
    set("asr_source", "cloud");
    set("language", "fr");
    set("auto_polish", "false");
    // Poisoning the connection makes the settings reads fail; start must fall back to local,
    // automatic language and polish on, ignoring the rows written above, and the local start
    // succeeds only because load_model ran.
    poison(db->conn);
    ASSERT_TRUE(start_recording(state, *db, workers.recorder()));
    ASSERT_TRUE(workers.wait_for(1));
    EXPECT_FALSE(workers.jobs[0].use_cloud);
    EXPECT_EQ(workers.jobs[0].language, std::nullopt);
    EXPECT_TRUE(workers.jobs[0].auto_polish);
}

// A poisoned asr_model_id fails the load after the new model is stored, so the model is stored
// before the id; with asr_model_load poisoned the load fails and no model is stored.
TEST_F(RecordingStateTest, LoadWithPoisonedFieldsReportsIt) {
    load_model();
    const SpeechModelHandle first = model();
    poison(state.asr_model_id);
    EXPECT_EQ(load_asr_model(state, "again").error(), kPoisoned);
    EXPECT_NE(model(), first) << "the new model stays loaded";

    RecordingState other;
    poison(other.asr_model);
    EXPECT_EQ(load_asr_model(other, "whisper").error(), kPoisoned);
    RecordingState third;
    poison(third.asr_model_load);
    EXPECT_EQ(load_asr_model(third, "whisper").error(), kPoisoned);
    EXPECT_EQ(*third.asr_model.lock().value(), nullptr);
}

// A local start while a load runs hands the load to its worker only when no model is loaded
// yet; with a model, and for the web service, nothing waits for the load.
TEST_F(RecordingStateTest, AStartDuringALoadWaitsForItOnlyWithoutAModel) {
    set("asr_source", "local");
    // Reads the pending load handle: non-null while the FIFO load runs, null once it has finished.
    auto stored_load = [&] { return *state.asr_model_load.lock().value(); };
    {
        test::LoadFromFifo loading;
        loading.start(state);
        // ASSERT failures inside start only return from start, so the test checks for them here
        // and stops.
        if (HasFatalFailure()) return;
        ASSERT_NE(stored_load(), nullptr);
        // No model is loaded yet, so this local start must carry the pending load instead of a
        // model.
        ASSERT_TRUE(start_recording(state, *db, workers.recorder()));
        ASSERT_TRUE(cancel_recording(state));
        set("asr_source", "cloud");
        ASSERT_TRUE(start_recording(state, *db, workers.recorder()));
        ASSERT_TRUE(cancel_recording(state));
        ASSERT_TRUE(workers.wait_for(2));
        // The two workers may have begun in either order.
        const bool cloud_first = workers.jobs[0].use_cloud;
        const DictationJob& local = workers.jobs[cloud_first ? 1 : 0];
        const DictationJob& cloud = workers.jobs[cloud_first ? 0 : 1];
        EXPECT_EQ(local.asr_model, nullptr);
        EXPECT_EQ(local.asr_model_load, stored_load());
        EXPECT_EQ(cloud.asr_model_load, nullptr);

        // Writing the model bytes and closing the FIFO lets the load finish; afterwards the stored
        // load is cleared and the handle kept by the local job yields the now loaded model.
        loading.fill(test::read_text(test::fixture_path(test::kWhisperSmall)));
        ASSERT_TRUE(loading.outcome());
        EXPECT_EQ(stored_load(), nullptr);
        EXPECT_EQ(local.asr_model_load->wait().value(), model());
    }

    // Loaded again while a model is in place: the start takes that model.
    const SpeechModelHandle first = model();
    set("asr_source", "local");
    // With first already in place, the start must not wait: it takes first and no load handle, and
    // only after the reload does model() change.
    test::LoadFromFifo reloading;
    reloading.start(state);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(start_recording(state, *db, workers.recorder()));
    ASSERT_TRUE(workers.wait_for(3));
    EXPECT_EQ(workers.jobs[2].asr_model, first);
    EXPECT_EQ(workers.jobs[2].asr_model_load, nullptr);
    reloading.fill(test::read_text(test::fixture_path(test::kWhisperSmall)));
    ASSERT_TRUE(reloading.outcome());
    EXPECT_NE(model(), first);
}

TEST_F(RecordingStateTest, AnExceptionInTheWorkerEndsOnlyThatThread) {
    test::LogCapture log;
    // The worker throws on its own thread after start_recording has succeeded, so the failure
    // reaches the test only through the log.
    ASSERT_TRUE(
        start_recording(state, *db, [](DictationJob) { throw std::runtime_error("boom"); }));
    // The line comes from the thread's edge; poll for it, up to 30 s.
    for (int i = 0; i < 3000 && log.lines().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[asr] dictation worker failed: boom"});
    EXPECT_TRUE(recording()) << "only stop or cancel end a recording";
}
