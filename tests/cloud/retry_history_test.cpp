#include "cloud/retry_history.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "db/history_store.h"
#include "db/settings_store.h"
#include "quick_retries.h"
#include "recording/audio_archive.h"
#include "standin_client.h"

using namespace mx;
using namespace mx::test;
using namespace std::chrono_literals;

namespace {

class RetryHistory : public ::testing::Test {
  protected:
    void SetUp() override {
        service.reset();
        auto d = try_init_database();
        ASSERT_TRUE(d) << d.error();
        db = std::move(d).value();
        ASSERT_TRUE(set_setting(*db, "auth_token", "tok"));
        ASSERT_TRUE(set_setting(*db, "api_base_url", service.base_url()));
        // 16000 samples of a 440 Hz tone at amplitude 0.3: one second at 16 kHz.
        std::vector<float> sine(16000);
        for (size_t i = 0; i < sine.size(); ++i)
            sine[i] = 0.3f * std::sin(2 * M_PI * 440 * i / 16000.0);
        auto name = save_recording(sine);
        ASSERT_TRUE(name) << name.error();
        audio = *name;
    }

    // Scans only the first 100 history rows. An unknown id records a failure and returns an empty
    // entry, so the caller's checks fail instead of reading garbage.
    HistoryEntry entry(std::int64_t id) {
        for (const auto& e : get_history(*db, 100, 0).value())
            if (e.id == id) return e;
        ADD_FAILURE() << "no entry " << id;
        return {};
    }

    TempHome home;
    StandIn& service = shared_standin();
    std::unique_ptr<Database> db;
    std::string audio;
};

}  // namespace

TEST_F(RetryHistory, RewritesTextsFromTheArchivedRecording) {
    auto id =
        save_history(*db, "old raw", std::string("old polished"), std::string("Editor"), audio)
            .value();
    service.script("/api/v1/dictate",
                   json::array({{{"body", {{"raw_text", "new raw"}, {"final_text", "New raw."}}}},
                                {{"body", {{"raw_text", "same"}, {"final_text", "same"}}}}}));
    // Returns the final text. raw_text takes the reply's raw text and polished_text its final
    // text, while the audio path and source app stay unchanged.
    EXPECT_EQ(retry_history(*db, id).value(), "New raw.");
    auto e = entry(id);
    EXPECT_EQ(e.raw_text, "new raw");
    EXPECT_EQ(e.polished_text, "New raw.");
    EXPECT_EQ(e.audio_path, audio);
    EXPECT_EQ(e.source_app, "Editor");

    // Equal texts leave no polished text.
    EXPECT_EQ(retry_history(*db, id).value(), "same");
    EXPECT_FALSE(entry(id).polished_text);

    // The archived file itself was uploaded, with the fixed options.
    auto reqs = service.requests("/api/v1/dictate");
    ASSERT_EQ(reqs.size(), 2u);
    const auto& parts = reqs[0]["parts"];
    ASSERT_EQ(parts.size(), 3u);  // language "auto": none sent, no translation
    auto bytes = read_audio(audio).value();
    // The uploaded bytes are exactly the archived file's bytes.
    EXPECT_EQ(base64_decode(parts[0]["base64"]), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(parts[1]["text"], "refined");
    EXPECT_EQ(parts[2]["text"], "true");

    // The upload is a real Ogg Opus stream.
    TempDir tmp;
    write_text(tmp.path() / "up.opus", base64_decode(parts[0]["base64"]));
    // Needs opusinfo on the path; exit code 0 means it parsed the stream.
    EXPECT_EQ(run_command({"opusinfo", (tmp.path() / "up.opus").string()}).exit_code, 0);
}

TEST_F(RetryHistory, SendsTheLanguageSettingWhenItIsACode) {
    auto id = save_history(*db, "raw", std::nullopt, std::nullopt, audio).value();
    // A language code adds an input_language part after the three fixed ones; an empty setting
    // adds none.
    for (const char* lang : {"de", ""}) {
        ASSERT_TRUE(set_setting(*db, "language", lang));
        ASSERT_TRUE(retry_history(*db, id));
    }
    auto reqs = service.requests("/api/v1/dictate");
    ASSERT_EQ(reqs.size(), 2u);
    ASSERT_EQ(reqs[0]["parts"].size(), 4u);
    EXPECT_EQ(reqs[0]["parts"][3]["name"], "input_language");
    EXPECT_EQ(reqs[0]["parts"][3]["text"], "de");
    EXPECT_EQ(reqs[1]["parts"].size(), 3u);
}

TEST_F(RetryHistory, FailuresLeaveTheRowAsItWas) {
    auto no_audio = save_history(*db, "raw", std::nullopt, std::nullopt, std::nullopt).value();
    // These fail before any request: an entry with no audio path, and an unknown id, which returns
    // the database's no-rows error.
    EXPECT_EQ(retry_history(*db, no_audio).error(), "This entry has no archived audio to retry.");
    EXPECT_EQ(retry_history(*db, 9999).error(), "Query returned no rows");

    auto missing =
        save_history(*db, "raw", std::nullopt, std::nullopt, std::string("1.opus")).value();
    auto r = retry_history(*db, missing);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("(os error 2)"), std::string::npos) << r.error();

    auto id = save_history(*db, "keep", std::string("Keep."), std::nullopt, audio).value();
    // Three 401 replies use up the retries. The resulting message still counts as a sign-in
    // refusal, and the row keeps its old texts.
    service.script("/api/v1/dictate", json::array({{{"status", 401}, {"repeat", 3}}}));
    r = retry_history(*db, id, quick_retries());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Cloud dictation failed after 3 attempts.", 0), 0u) << r.error();
    EXPECT_TRUE(cloud_sign_in_refused(r.error()));
    EXPECT_EQ(entry(id).raw_text, "keep");
    EXPECT_EQ(entry(id).polished_text, "Keep.");
    EXPECT_EQ(service.requests("/api/v1/dictate").size(),
              3u);  // none for the entries without audio
}

// Signed out, as with a refused token: nothing is sent, the row and its recording wait for a
// sign-in, and the retry after it goes through.
TEST_F(RetryHistory, WithoutASignInTheEntryWaitsForOne) {
    auto id = save_history(*db, "", std::nullopt, std::nullopt, audio).value();
    ASSERT_TRUE(set_setting(*db, "auth_token", ""));
    auto r = retry_history(*db, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cloud dictation requires sign-in. Please sign in to use cloud features.");
    EXPECT_TRUE(cloud_sign_in_refused(r.error()));
    EXPECT_EQ(entry(id).raw_text, "");
    EXPECT_EQ(entry(id).audio_path, audio);
    EXPECT_TRUE(service.requests("/api/v1/dictate").empty());

    ASSERT_TRUE(set_setting(*db, "auth_token", "tok"));
    EXPECT_EQ(retry_history(*db, id).value_or("failed"), "Hello world.");
}

// What the entry names is read as it is, at once and within the bound: a FIFO would hold the
// command's lane for good, a link may lead anywhere, and a huge file would be read whole.
TEST_F(RetryHistory, ARecordingThatIsNoFileOrTooLargeIsRefusedAtOnce) {
    // A FIFO, a symbolic link to the real recording, and a sparse file one byte over
    // kMaxRecordingBytes. Each must be refused by its kind or size without being opened for
    // reading or read whole.
    const fs::path dir = audio_dir().value();
    const fs::path fifo = dir / "1001.opus";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(dir / audio, dir / "1002.opus");
    write_text(dir / "1003.opus", "");
    fs::resize_file(dir / "1003.opus", kMaxRecordingBytes + 1);  // sparse

    struct Case {
        const char* name;
        const char* error;
    };
    for (const Case& c : {Case{"1001.opus", "not a regular file: a FIFO"},
                          Case{"1002.opus", "not a regular file: a symbolic link"},
                          Case{"1003.opus", "larger than 32 MiB"}}) {
        SCOPED_TRACE(c.name);
        const auto id =
            save_history(*db, "as it was", std::nullopt, std::nullopt, std::string(c.name)).value();
        // The retry runs on a detached thread and reports through a shared promise. A retry stuck
        // on the FIFO then fails the test after 20 s instead of hanging it, and shared ownership
        // keeps the promise alive for the thread.
        auto answer = std::make_shared<std::promise<Result<std::string>>>();
        std::future<Result<std::string>> got = answer->get_future();
        std::thread([this, id, answer] { answer->set_value(retry_history(*db, id)); }).detach();
        if (got.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the retry waits on the recording";
            // A writer that comes and goes ends a reader's wait on the FIFO.
            if (const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); w >= 0) ::close(w);
            ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
        }
        const Result<std::string> r = got.get();
        ASSERT_FALSE(r) << *r;
        // The error texts are matched exactly, and the row text is unchanged.
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(entry(id).raw_text, "as it was");
    }
    EXPECT_TRUE(service.requests("/api/v1/dictate").empty());
}
