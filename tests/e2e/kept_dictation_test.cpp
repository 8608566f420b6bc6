// A dictation that the program's end cut off while the web service was still answering, with the
// real program under openbox: ended by a kill, and by a SIGTERM as at logout. The recording was
// on disk before it was sent, so the next start lists the dictation in the history as failed,
// kept for a retry, with its audio, and a retry through the service gives it its text. And a
// dictation whose row another program's hold on the database kept from being written.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>

#include "child_process.h"
#include "cloud/retry_history.h"
#include "database_holder.h"
#include "db/database.h"
#include "db/history_store.h"
#include "db/settings_store.h"
#include "desktop_session.h"
#include "keyboard.h"
#include "main_loop.h"
#include "microphone.h"
#include "private_servers.h"
#include "signed_in_program.h"
#include "standin_client.h"
#include "target_window.h"
#include "test_support.h"
#include "x11_windows.h"

namespace mx::test {
namespace {

using namespace std::chrono_literals;

const std::string kLastText = "Zuletzt diktiert.";
const std::string kDictated = "Gerade diktiert.";

class KeptDictation : public OpenboxDesktopTest {
  protected:
    std::string state_of() {
        return "overlay " + std::string(window_viewable(recorder_) ? "shown" : "hidden") +
               "\n--- program log ---\n" + program_->err();
    }

    // One dictation, stopped; returns once the service has it and holds back its answer.
    void dictate_until_sent() {
        wait_mic_idle();
        ASSERT_TRUE(pump_until([&] { return !capturing(program_->pid()); }, 30s)) << state_of();
        ASSERT_TRUE(press({{"ctrl", "shift"}, "space"}));
        ASSERT_TRUE(pump_until([&] { return capturing(program_->pid()); }, 30s)) << state_of();
        speak(speech_);
        wait_mic_idle();
        ASSERT_TRUE(press({{"ctrl", "shift"}, "space"}));
        ASSERT_TRUE(pump_until(
            [&] { return service_.requests("/api/v1/dictate", "POST").size() == 1; }, 30s))
            << state_of();
    }

    // A signed-in program started in the home of the test, its last dictation pasted once it
    // listens.
    void start_with_last_pasted() {
        service_.reset();
        ASSERT_NO_FATAL_FAILURE(
            start_signed_in(service_, {kLastText, kDictated}, program_, recorder_));
        target_.emplace();
        ASSERT_TRUE(target_->focus());
        ASSERT_TRUE(paste_last_once_listening(*target_, kLastText)) << state_of();
    }

    TempDir dir_;
    StandIn service_;
    std::optional<ChildProcess> program_;
    std::optional<TargetWindow> target_;
    std::string recorder_;
    std::string speech_;
};

TEST_F(KeptDictation, AProgramEndedDuringTheAnswerListsTheDictationAsFailedWithItsAudio) {
    speech_ = say(dir_, "noch ein satz");
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal == SIGKILL ? "killed" : "ended with SIGTERM");
        TempHome home;
        ASSERT_NO_FATAL_FAILURE(start_with_last_pasted());
        // The answer would come far later than the program lives.
        service_.script(
            "POST /api/v1/dictate",
            json::array({{{"delay_ms", 120000},
                          {"body", {{"raw_text", "zu spät"}, {"final_text", "Zu spät."}}}}}));
        ASSERT_NO_FATAL_FAILURE(dictate_until_sent());
        pump_for(500ms);  // well into the wait
        program_->kill(signal);
        ASSERT_TRUE(program_->wait_exit(30s)) << "the program did not end";
        const std::string sent =
            base64_decode(service_.requests("/api/v1/dictate", "POST")[0]["parts"][0]["base64"]
                              .get<std::string>());
        ASSERT_EQ(history().size(), 1u) << "no row can have been written yet";

        // The next start: the dictation is the newest entry, failed and kept with what was sent.
        service_.script("POST /api/v1/dictate", json::array({{{"body",
                                                               {{"raw_text", "gerade diktiert"},
                                                                {"final_text", kDictated},
                                                                {"language", "de"}}}}}));
        program_.emplace(ChildOptions{.args = {"--autostart"}});
        ASSERT_TRUE(program_->wait_for_line("[hotkeys] Registered", 30s)) << program_->err();
        EXPECT_TRUE(program_->has_line("[history] Dictations kept for a retry")) << program_->err();
        std::vector<HistoryEntry> rows = history();
        ASSERT_EQ(rows.size(), 2u) << program_->err();
        const HistoryEntry kept = rows[0];
        EXPECT_EQ(kept.raw_text, "");
        EXPECT_EQ(kept.polished_text, std::nullopt);
        ASSERT_TRUE(kept.audio_path.has_value());
        EXPECT_EQ(read_text(home.path() / ".murmelix" / "audio" / *kept.audio_path), sent);
        EXPECT_EQ(rows[1].polished_text.value_or(""), kLastText);

        // The history's retry through the service gives it its text; the recording stays.
        auto opened = try_init_database();
        ASSERT_TRUE(opened) << opened.error();
        auto text = retry_history(**opened, kept.id);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, kDictated);
        rows = history();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].id, kept.id);
        EXPECT_EQ(rows[0].raw_text, "gerade diktiert");
        EXPECT_EQ(base64_decode(service_.requests("/api/v1/dictate", "POST")
                                    .back()["parts"][0]["base64"]
                                    .get<std::string>()),
                  sent);
        EXPECT_TRUE(fs::exists(home.path() / ".murmelix" / "audio" / *kept.audio_path));
        EXPECT_TRUE(program_->running()) << program_->err();
        program_.reset();
        target_.reset();
    }
}

// Ended with SIGTERM (as at logout) while the service's answer is still on its way, but within
// the quit's wait: the program waits for the words, and the next start lists the dictation with
// them.
TEST_F(KeptDictation, AQuitWhileTheServiceAnswersWaitsForTheWordsAndTheNextStartHasThem) {
    speech_ = say(dir_, "noch ein satz");
    TempHome home;
    ASSERT_NO_FATAL_FAILURE(start_with_last_pasted());
    service_.script("POST /api/v1/dictate", json::array({{{"delay_ms", 5000},
                                                          {"body",
                                                           {{"raw_text", "gerade diktiert"},
                                                            {"final_text", kDictated},
                                                            {"language", "de"}}}}}));
    ASSERT_NO_FATAL_FAILURE(dictate_until_sent());
    pump_for(500ms);
    program_->kill(SIGTERM);
    ASSERT_TRUE(program_->wait_exit(30s)) << "the program did not end";
    EXPECT_TRUE(
        program_->has_line("[asr] Quitting once the words of 1 dictation under way are kept"))
        << program_->err();
    EXPECT_FALSE(program_->has_line("[asr] Quitting without the words")) << program_->err();

    program_.emplace(ChildOptions{.args = {"--autostart"}});
    ASSERT_TRUE(program_->wait_for_line("[hotkeys] Registered", 30s)) << program_->err();
    EXPECT_TRUE(program_->has_line("[history] Dictations saved with their text"))
        << program_->err();
    const std::vector<HistoryEntry> rows = history();
    ASSERT_EQ(rows.size(), 2u) << program_->err();
    EXPECT_EQ(rows[0].raw_text, "gerade diktiert");
    EXPECT_EQ(rows[0].polished_text, kDictated);
    ASSERT_TRUE(rows[0].audio_path.has_value());
    EXPECT_TRUE(fs::exists(home.path() / ".murmelix" / "audio" / *rows[0].audio_path));
    program_.reset();
    target_.reset();
}

// Another program holds the database's write lock for the whole dictation (a sqlite3 shell in
// BEGIN IMMEDIATE with a write): the text is pasted all the same, and its entry is in the
// history once the lock is gone.
TEST_F(KeptDictation, ADictationWhileAnotherProgramHoldsTheDatabaseIsPastedAndSavedOnceItIsFree) {
    speech_ = say(dir_, "noch ein satz");
    TempHome home;
    ASSERT_NO_FATAL_FAILURE(start_with_last_pasted());

    auto other = hold_database();
    ASSERT_TRUE(other);
    ASSERT_NO_FATAL_FAILURE(dictate_until_sent());
    ASSERT_TRUE(
        pump_until([&] { return target_->text().find(kDictated) != std::string::npos; }, 60s))
        << "not pasted: " << target_->text() << "\n"
        << state_of();
    EXPECT_TRUE(program_->has_line("[history] The database is held by another program"))
        << program_->err();
    auto reader = sqlite::open_database(*database_path(), sqlite::kReadOnlyFlags);
    ASSERT_TRUE(reader) << reader.error();
    auto rows_meanwhile =
        sqlite::query_row(*reader, "SELECT count(*) FROM history", {},
                          [](const sqlite::Statement& st) { return st.int64(0); });
    ASSERT_TRUE(rows_meanwhile) << rows_meanwhile.error();
    EXPECT_EQ(*rows_meanwhile, 1) << "written under the other program's lock";

    ASSERT_TRUE(sqlite::execute_batch(*other, "ROLLBACK"));
    ASSERT_TRUE(program_->wait_for_line("[history] A dictation that waited", 60s))
        << program_->err();
    const std::vector<HistoryEntry> rows = history();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].polished_text, kDictated);
    ASSERT_TRUE(rows[0].audio_path.has_value());
    EXPECT_TRUE(fs::exists(home.path() / ".murmelix" / "audio" / *rows[0].audio_path));
    EXPECT_FALSE(fs::exists(home.path() / ".murmelix" / "awaiting-rows" / *rows[0].audio_path));
    EXPECT_TRUE(program_->running()) << program_->err();
    program_.reset();
    target_.reset();
}

}  // namespace
}  // namespace mx::test
