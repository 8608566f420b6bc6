// The program's commands through the real bridge: a page of the running shell (Xvfb) posts
// the raw JSON of each call and sees the exact answer; the download with its progress; the
// bytes payload; the two forms of AppError.
#include "lib/commands.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../model_manager/catalogue_fixture.h"
#include "common/json.h"
#include "config/models_config.h"
#include "db/database.h"
#include "harness.h"
#include "lib/app_error.h"
#include "lib/hotkeys.h"
#include "model_manager/model_manager.h"
#include "shell/command_args.h"
#include "shell/state_registry.h"
#include "standin_client.h"

namespace mx::test {
namespace {

// Shares one running app across the suite: settings, history and recording state set by one test
// are seen by the next. Tests that change the catalogue, the models folder or the speech source
// put them back before they end.
class CommandsTest : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, not before each test, so the shell and its
    // pages are started a single time.
    static void SetUpTestSuite() { start_test_app(); }
};

// Posts {"kind":"invoke",...} with `raw_args` as written (5.0 stays a float) from the page and
// returns the answer as {"ok":…,"value":…} text.
std::string call_raw(const std::string& cmd, const std::string& raw_args,
                     const char* label = "settings") {
    // The command name and the argument text are each spliced in as JSON string literals, and the
    // page pastes the argument text into the message unchanged, so the bridge decodes exactly what
    // the case wrote. The id lies between 1000000 and 1999999. A reply carrying any other id turns
    // into a text naming that id, which fails every comparison against an expected answer.
    const std::string js = R"(
      const ipc = window.__MURMELIX_IPC__;
      const id = 1000000 + Math.floor(Math.random() * 1000000);
      const m = JSON.parse(await ipc.post('{"kind":"invoke","id":' + id + ',"cmd":' + JSON.stringify()" +
                           dump_json(json(cmd)) + R"() + ',"args":' + )" +
                           dump_json(json(raw_args)) + R"( + '}'));
      return m.id === id ? { ok: m.ok, value: m.value } : `a reply to call ${m.id}`;)";
    // Runs the script in the page of the window named by label and gives back its result as JSON
    // text, which the cases compare byte for byte.
    return page_js(label, js);
}

// Takes value as JSON text already, so ok("null") expects a null and ok(R"("v7")") expects a
// string.
std::string ok(const std::string& value) { return R"({"ok":true,"value":)" + value + "}"; }
// A refusal whose value is a bare JSON string, unlike app_error, whose value is an object with a
// message member.
std::string refused(const std::string& text) {
    return R"({"ok":false,"value":)" + dump_json(json(text)) + "}";
}
std::string app_error(const std::string& text) {
    return R"({"ok":false,"value":{"message":)" + dump_json(json(text)) + "}}";
}
// For example invalid("limit", "get_history", r) gives the text: invalid args `limit` for command
// `get_history`: r.
std::string invalid(const std::string& key, const std::string& cmd, const std::string& reason) {
    return refused("invalid args `" + key + "` for command `" + cmd + "`: " + reason);
}
// missing("value", "set_setting") ends in the reason: command set_setting missing required key
// value.
std::string missing(const std::string& key, const std::string& cmd) {
    return invalid(key, cmd, "command " + cmd + " missing required key " + key);
}

struct Case {
    // args is the raw argument text sent as written; expected is the whole answer text, ok flag
    // and value together.
    std::string cmd, args, expected;
};

// Compares whole answer texts, so member order, escapes and number spelling all have to match.
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd + " " + c.args);
        EXPECT_EQ(call_raw(c.cmd, c.args), c.expected);
    }
}

TEST_F(CommandsTest, DecodingRefusalsNameTheKeyTheCommandAndTheValueFound) {
    // Each refusal quotes the value as decoded: 1e3 is reported as `1000.0`, and
    // 9223372036854775808, one past the largest i64, is an invalid value rather than an invalid
    // type. Keys match by exact case, so newhotkey is not newHotkey. An array or a string in place
    // of the object counts as the first required key missing. An object where a channel is
    // expected gets its own text without the key prefix.
    run_cases({
        {"set_setting", R"({"key":"hotkey"})", missing("value", "set_setting")},
        {"set_setting", "{}", missing("key", "set_setting")},
        {"get_history", R"({"limit":5.0})",
         invalid("limit", "get_history", "invalid type: floating point `5.0`, expected i64")},
        {"get_history", R"({"limit":1e3})",
         invalid("limit", "get_history", "invalid type: floating point `1000.0`, expected i64")},
        {"get_history", R"({"offset":{"a":1}})",
         invalid("offset", "get_history", "invalid type: map, expected i64")},
        {"get_history", R"({"limit":[1]})",
         invalid("limit", "get_history", "invalid type: sequence, expected i64")},
        {"delete_history", R"({"id":"5"})",
         invalid("id", "delete_history", R"(invalid type: string "5", expected i64)")},
        {"delete_history", R"({"id":9223372036854775808})",
         invalid("id", "delete_history",
                 "invalid value: integer `9223372036854775808`, expected i64")},
        {"delete_history", R"({"id":null})",
         invalid("id", "delete_history", "invalid type: null, expected i64")},
        {"delete_history", R"({"id":true})",
         invalid("id", "delete_history", "invalid type: boolean `true`, expected i64")},
        {"set_proper_nouns", R"({"nouns":["a",1]})",
         invalid("nouns", "set_proper_nouns", "invalid type: integer `1`, expected a string")},
        {"set_proper_nouns", R"({"nouns":"a"})",
         invalid("nouns", "set_proper_nouns", R"(invalid type: string "a", expected a sequence)")},
        {"update_hotkey", R"({"newhotkey":"F5"})", missing("newHotkey", "update_hotkey")},
        {"save_history", R"({"rawText":null})",
         invalid("rawText", "save_history", "invalid type: null, expected a string")},
        {"save_history", R"(["hello"])", missing("rawText", "save_history")},
        {"save_history", R"("hello")", missing("rawText", "save_history")},
        {"save_history", R"({"rawText":"x","sourceApp":7})",
         invalid("sourceApp", "save_history", "invalid type: integer `7`, expected a string")},
        {"set_dictate_options", R"({"translateTo":"English"})",
         missing("polishPreset", "set_dictate_options")},
        {"polish_text", R"({"translateTo":null})", missing("text", "polish_text")},
        {"resize_recorder", R"({"height":"120"})",
         invalid("height", "resize_recorder", R"(invalid type: string "120", expected f64)")},
        {"update_tray_language",
         R"({"settingsText":"a","historyText":"b","accountText":"c","aboutText":"d","quitText":"f"})",
         missing("checkUpdatesText", "update_tray_language")},
        {"download_model", R"({"modelId":1})",
         invalid("modelId", "download_model", "invalid type: integer `1`, expected a string")},
        {"download_model", R"({"modelId":"x"})", missing("onProgress", "download_model")},
        {"download_model", R"({"modelId":"x","onProgress":5})",
         invalid("onProgress", "download_model", "invalid type: integer `5`, expected a channel")},
        {"download_model", R"({"modelId":"x","onProgress":{"id":5}})",
         refused(
             R"(invalid channel value `{"id":5}`, expected an object in the `{"__channel__": ID}` format)")},
        {"load_asr_model", "{}", missing("modelType", "load_asr_model")},
        {"write_prompt_file", R"({"key":"prompt_chat"})", missing("content", "write_prompt_file")},
    });
}

TEST_F(CommandsTest, OnlyTheWholeExactNameIsACommand) {
    // Case changes, a trailing blank, a prefix, a longer name and the empty name are all refused
    // with the same text pattern.
    for (std::string name : {"Get_settings", "get_settings ", "get_setting", "", "get_settingsx"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call_raw(name, "{}"), refused("Command " + name + " not found"));
    }
    // Pins the number of registered commands, so adding or removing one means changing this count.
    EXPECT_EQ(command_names().size(), 46u);
}

TEST_F(CommandsTest, BodiesAnswerTheirResultsAndTheirErrors) {
    // The catalogue on disk gives the expected answers for the model commands, so these cases
    // follow it rather than fixed texts.
    const ModelsConfig catalogue = load_models_config();
    const std::string unknown_model = "no-such-model";
    // The cases run in order and some rely on earlier ones. get_proper_nouns answers the list set
    // just before, its extra key ignored. get_prompts_version answers the version written just
    // before it, trimmed of its blanks and newline. Arguments a command doesn't read, even an
    // array or null, are accepted. Recording and model commands answer AppError objects because
    // nothing is recording or downloaded at this point.
    run_cases({
        {"get_platform_key", "{}", ok(R"("linux-x86_64")")},
        {"check_accessibility_permission", R"({"x":1})", ok("true")},
        {"check_microphone_permission", "[1,2]", ok(R"("unknown")")},
        {"set_setting", R"({"key":"language","value":" de "})", ok("null")},
        {"set_proper_nouns", R"({"nouns":["Zürich","a\"b"],"extra":1})", ok("null")},
        {"get_proper_nouns", "{}", ok(R"(["Zürich","a\"b"])")},
        {"set_dictate_options", R"({"polishPreset":"faithful","translateTo":null})", ok("null")},
        {"cancel_recording", "{}", ok("null")},
        {"stop_recording", "{}", app_error("Not recording")},
        {"start_recording_stream", "{}", app_error("No model loaded. Please load a model first.")},
        {"load_asr_model", R"({"modelType":"base"})", app_error("Model not downloaded: base")},
        {"load_polish_model", "{}", app_error("Polish model not downloaded")},
        {"polish_text", R"({"text":"  \n "})", ok(R"("  \n ")")},
        {"write_prompt_file", R"({"key":"nope","content":"x"})",
         refused("unknown prompt key: nope")},
        {"write_prompt_file", R"({"key":"prompts_version","content":" v7 \n"})", ok("null")},
        {"get_prompts_version", "{}", ok(R"("v7")")},
        {"get_model_status", R"({"modelId":")" + catalogue.asr.model_id + R"("})",
         ok(R"("not_downloaded")")},
        {"get_model_status", R"({"modelId":")" + unknown_model + R"("})",
         app_error("Unknown model: " + unknown_model)},
        {"get_models_config", "null", ok(serialize_models_config(catalogue))},
        {"get_available_models", "{}", ok(serialize_model_infos(get_available_models()))},
        {"show_recorder", "{}", ok("null")},
        {"resize_recorder", R"({"height":120})", ok("null")},
        {"hide_recorder", "{}", ok("null")},
        {"open_microphone_settings", "{}", ok("null")},
        {"open_accessibility_settings", "{}", ok("null")},
        // A shortcut's refusal carries its reason and the shortcut, for the page's words.
        {"update_hotkey", R"({"newHotkey":"Nonsense+Key"})",
         R"({"ok":false,"value":{"message":"Invalid dictate hotkey: Nonsense+Key",)"
         R"("reason":"invalid_dictate","args":{"shortcut":"Nonsense+Key"}}})"},
        {"update_paste_hotkey", R"({"newPasteHotkey":"Nonsense+Key"})",
         R"({"ok":false,"value":{"message":"Invalid paste hotkey: Nonsense+Key",)"
         R"("reason":"invalid_paste","args":{"shortcut":"Nonsense+Key"}}})"},
        {"update_tray_language",
         R"({"settingsText":"Einstellungen","historyText":"Verlauf","accountText":"Konto",)"
         R"("aboutText":"Über","checkUpdatesText":"Nach Updates suchen","quitText":"Beenden"})",
         ok("null")},
    });
    // The stored text is taken unchanged, blanks included.
    json settings =
        json::parse(page_js("settings", "return (await t.invoke('get_settings', {x: 1})).value;"));
    // Read back through the page's own helper: the value set with blanks above is stored with
    // them.
    EXPECT_EQ(settings["language"], " de ");
    // No case above changed the dictation shortcut; the refused update_hotkey left it as it was.
    EXPECT_EQ(settings["hotkey"], "CmdOrCtrl+Shift+Space");
    // The frontmost window's title is text; "Unknown" when there is none.
    json front = json::parse(call_raw("get_frontmost_app", "{}"));
    EXPECT_TRUE(front["ok"].get<bool>());
    EXPECT_TRUE(front["value"].is_string());
    // The device list depends on the machine, so only its success and its type are checked.
    json devices = json::parse(call_raw("list_audio_devices", "{}"));
    EXPECT_TRUE(devices["ok"].get<bool>()) << devices;
    EXPECT_TRUE(devices["value"].is_array());
}

TEST_F(CommandsTest, HistoryRoundTripWithOptionalArgumentsAbsentOrNull) {
    // A save answered at once gives the new entry's id as an integer.
    json id = json::parse(call_raw("save_history", R"({"rawText":"hello there"})"));
    ASSERT_TRUE(id["ok"].get<bool>()) << id;
    ASSERT_TRUE(id["value"].is_number_integer());
    // The id as decimal text, spliced into later argument texts and searched for in answer texts.
    const std::string n = std::to_string(id["value"].get<std::int64_t>());

    // Null for limit and offset is taken as absent, so the whole history is listed.
    json list = json::parse(call_raw("get_history", R"({"limit":null,"offset":null})"));
    ASSERT_TRUE(list["ok"].get<bool>());
    ASSERT_FALSE(list["value"].empty());
    // The first entry is the one just saved, the list giving the newest first. An absent sourceApp
    // comes back as an empty string, while the other optional fields are null.
    const json& e = list["value"][0];
    EXPECT_EQ(e["id"], id["value"]);
    EXPECT_EQ(e["raw_text"], "hello there");
    EXPECT_TRUE(e["polished_text"].is_null());
    EXPECT_EQ(e["source_app"], "");
    EXPECT_TRUE(e["audio_path"].is_null());
    // Members in the record's order.
    std::string text = call_raw("get_history", R"({"limit":1})");
    // Searched as raw text to pin the members' order; only the start of created_at is matched
    // because its value is a time stamp.
    EXPECT_NE(text.find(R"({"id":)" + n +
                        R"(,"raw_text":"hello there","polished_text":null,)"
                        R"("language":null,"duration_ms":null,"source_app":"","audio_path":null,)"
                        R"("created_at":")"),
              std::string::npos)
        << text;

    // The entry was saved without audio, so retrying it is refused with an AppError.
    EXPECT_EQ(call_raw("retry_history", R"({"id":)" + n + "}"),
              app_error("This entry has no archived audio to retry."));
    // Copying into a folder that does not exist fails; only the presence of a message is checked,
    // not its text.
    json copy = json::parse(call_raw(
        "save_history_audio", R"({"fileName":"1.opus","targetPath":"/nonexistent/x.opus"})"));
    EXPECT_FALSE(copy["ok"].get<bool>());
    EXPECT_TRUE(copy["value"]["message"].is_string());
    EXPECT_EQ(call_raw("delete_history", R"({"id":)" + n + "}"), ok("null"));
    // After the delete the id no longer appears in the newest entry.
    EXPECT_EQ(call_raw("get_history", R"({"limit":1,"offset":0})").find(R"("id":)" + n + ","),
              std::string::npos);
    EXPECT_EQ(call_raw("clear_history", "{}"), ok("null"));
    // An emptied history answers an empty array, not null.
    EXPECT_EQ(call_raw("get_history", "{}"), ok("[]"));
}

// Another program holds the database's write lock (a sqlite3 shell in BEGIN IMMEDIATE with a
// write): the page's save is answered at once instead of failing, and its entry is in the
// history once the lock is gone.
TEST_F(CommandsTest, ASaveWhileAnotherProgramHoldsTheDatabaseIsWrittenOnceItIsFree) {
    // The database the running app uses, opened a second time below as another program would open
    // it.
    auto path = database_path();
    ASSERT_TRUE(path) << path.error();
    auto other = sqlite::open_database(*path, sqlite::kReadWriteFlags);
    ASSERT_TRUE(other) << other.error();
    // BEGIN IMMEDIATE with a write keeps the write lock on this second connection until the
    // ROLLBACK below.
    ASSERT_TRUE(sqlite::execute_batch(*other,
                                      "BEGIN IMMEDIATE; INSERT OR REPLACE INTO settings (key, "
                                      "value) VALUES ('held_by_another_program', 'x')"));
    // While the lock is held the save is answered with null rather than with an id, unlike the
    // save in HistoryRoundTrip.
    EXPECT_EQ(call_raw("save_history", R"({"rawText":"said while the database was held"})"),
              ok("null"));
    // Ending the transaction drops the lock and the row it wrote, so nothing of it stays in
    // settings.
    ASSERT_TRUE(sqlite::execute_batch(*other, "ROLLBACK"));

    // Polls every 50 ms for up to 60 s. The test returns as soon as the newest entry holds the
    // held save's text, and fails with the last answer otherwise.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    json newest;
    do {
        newest = json::parse(call_raw("get_history", R"({"limit":1})"));
        ASSERT_TRUE(newest["ok"].get<bool>()) << newest;
        if (!newest["value"].empty() &&
            newest["value"][0]["raw_text"] == "said while the database was held")
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    FAIL() << "not in the history 60 s after the lock's end: " << newest;
}

// The default source is the web service, so no local model is needed to start.
TEST_F(CommandsTest, ARecordingStartsOnceAndACancelEndsIt) {
    // Order matters. The second start and the stream start are refused while the first recording
    // runs, the cancel ends it, and stop is then refused. Deleting an id that can't exist, here
    // -5, is answered like any delete.
    run_cases({
        {"start_recording", "{}", ok("null")},
        {"start_recording", "{}", app_error("Already recording")},
        {"start_recording_stream", "{}", app_error("Already recording")},
        {"cancel_recording", "{}", ok("null")},
        {"stop_recording", "{}", app_error("Not recording")},
        {"delete_history", R"({"id":-5})", ok("null")},
    });
}

// A press while the speech model loads, with the local source: start_recording is answered at
// once, not refused and not held up behind the load, which still waits for its file.
TEST_F(CommandsTest, ARecordingStartsWhileTheSpeechModelLoads) {
    const ModelsConfig c = load_models_config();
    // The file the local load opens: models folder, then model id, then model file name, all from
    // the catalogue.
    const fs::path model = models_folder() / c.asr.model_id / c.asr.model_file;
    fs::create_directories(model.parent_path());
    // A FIFO at the model's path. Opening it for reading waits for a writer and opening it for
    // writing waits for a reader, so the test decides when the load sees its bytes.
    ASSERT_EQ(::mkfifo(model.c_str(), 0600), 0);
    // The other tests see the web service as the source and nothing downloaded.
    struct Restore {
        const fs::path& model;
        std::future<int> writer;
        ~Restore() {
            // A reader of our own lets a writer's open that still waits return.
            const int r = ::open(model.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            // After the get in the test body the future is no longer valid and this step is
            // skipped.
            if (writer.valid()) {
                if (int w = writer.get(); w >= 0) ::close(w);
            }
            if (r >= 0) ::close(r);
            // Removes the FIFO with the rest of the folder before the source goes back to cloud.
            fs::remove_all(models_folder());
            call_raw("set_setting", R"({"key":"asr_source","value":"cloud"})");
        }
    } restore{model, {}};
    // With the local source the load reads its file from the models folder.
    ASSERT_EQ(call_raw("set_setting", R"({"key":"asr_source","value":"local"})"), ok("null"));

    // Started without await; the promise is kept on the window so the last step can wait for its
    // answer.
    ASSERT_EQ(page_js("settings",
                      "window.loadingModel = t.invoke('load_asr_model', {modelType: 'whisper'}); "
                      "return true;"),
              "true");
    // This open returns only once the load has opened the FIFO for reading, which shows the load
    // is under way and blocked on its bytes.
    restore.writer =
        std::async(std::launch::async, [&] { return ::open(model.c_str(), O_WRONLY | O_CLOEXEC); });
    ASSERT_EQ(restore.writer.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the load never opened the model file";
    // Takes the descriptor, leaving the future invalid for Restore.
    const int fd = restore.writer.get();
    ASSERT_GE(fd, 0);

    // Sent from the recorder window while the load still waits. It is answered at once, and the
    // second start shows the first one took.
    EXPECT_EQ(call_raw("start_recording", "{}", "recorder"), ok("null"));
    EXPECT_EQ(call_raw("start_recording", "{}", "recorder"), app_error("Already recording"));
    EXPECT_EQ(call_raw("cancel_recording", "{}", "recorder"), ok("null"));

    // Only now the file gets its bytes: not a model, so the load fails and nothing stays loaded.
    const std::string bytes = "not a speech model";
    // The bytes and then the close give the load its whole file and then end of file, so the load
    // can finish, and it fails.
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(fd);
    // The stored promise resolves to the load's AppError with the speech library's own reason.
    EXPECT_EQ(page_js("settings", "return await window.loadingModel;"),
              R"({"ok":false,"value":{"message":"Failed to load Whisper model: Failed to create a )"
              R"(new whisper context."}})");
}

TEST_F(CommandsTest, ResetHotkeyStateClearsTheShortcutFlag) {
    // The state the app registered, changed here directly to check the command's effect.
    auto* s = shell::try_state<HotkeyState>();
    ASSERT_NE(s, nullptr);
    // Sets the flag as if a shortcut press had started a dictation.
    s->recording->store(true);
    EXPECT_EQ(call_raw("reset_hotkey_state", "{}", "recorder"), ok("null"));
    EXPECT_FALSE(s->recording->load());
    // Unused arguments and the settings window, the default label, give the same answer, and the
    // flag stays clear.
    EXPECT_EQ(call_raw("reset_hotkey_state", R"({"x":1})"), ok("null"));
    EXPECT_FALSE(s->recording->load());
}

TEST_F(CommandsTest, DownloadIsAnsweredAfterItsLastMessageWhileOtherCommandsGoOn) {
    StandIn server;
    // 16384 bytes, served as four chunks of 4096 bytes 250 ms apart. The download lasts about a
    // second, long enough for another command to be answered during it.
    const std::string body(4 * 4096, 'm');
    server.add_file("asr.bin", body, {{"chunk_size", 4096}, {"chunk_delay_ms", 250}});
    ModelsConfig c = default_models_config();
    c.asr.url = server.base_url() + "/files/asr.bin";
    write_catalogue(c);
    // The other tests see the built-in catalogue with nothing downloaded, whatever the order.
    struct Restore {
        ~Restore() {
            write_catalogue(default_models_config());
            fs::remove_all(models_folder());
        }
    } restore;

    // The channel callback records each message. order logs progress, the settings answer and the
    // download answer as they arrive. get_settings is awaited before the download.
    const std::string js = R"(
      const order = [];
      const msgs = [];
      const ch = t.channel((m) => { msgs.push(m); order.push("progress"); });
      const download = t.invoke("download_model", {modelId: )" +
                           dump_json(json(c.asr.model_id)) + R"(, onProgress: ch})
        .then((r) => { order.push("answer"); return r; });
      const settings = await t.invoke("get_settings", {});
      order.push("settings:" + settings.ok);
      const answer = await download;
      return {answer, order, msgs};)";
    json r = json::parse(page_js("settings", js));
    EXPECT_EQ(r["answer"], json::parse(R"({"ok":true,"value":null})"));
    const auto& order = r["order"];
    ASSERT_FALSE(order.empty());
    // The settings answer comes before any progress message, so the download doesn't hold up other
    // commands.
    EXPECT_EQ(order[0], "settings:true") << order;  // answered while the download ran
    // Nothing follows the download's answer: its last message arrived before it.
    EXPECT_EQ(order.back(), "answer") << order;
    const auto& msgs = r["msgs"];
    // At least one Progress message, then the closing Complete.
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs.back(), json::parse(R"({"event":"Complete"})"));
    std::uint64_t last = 0;
    // Every message but the last is Progress, with a downloaded count that grows strictly. The
    // last count must equal the body's 16384 bytes.
    for (size_t i = 0; i + 1 < msgs.size(); ++i) {
        ASSERT_EQ(msgs[i]["event"], "Progress") << msgs[i];
        auto d = msgs[i]["data"]["downloaded"].get<std::uint64_t>();
        EXPECT_GT(d, last);
        last = d;
    }
    EXPECT_EQ(last, body.size());
    // The downloaded file on disk is the served body byte for byte.
    EXPECT_EQ(read_text(models_folder() / c.asr.model_id / c.asr.model_file), body);

    // A failed download is answered with the AppError object.
    EXPECT_EQ(page_js("settings",
                      "return await t.invoke('download_model', {modelId: 'nope', "
                      "onProgress: t.channel(() => {})});"),
              R"({"ok":false,"value":{"message":"Unknown model: nope"}})");
}

// The page's transport only carries JSON text, so a bytes payload is handed over directly.
TEST_F(CommandsTest, ABytesPayloadHasNoKeysForAnyArgument) {
    // The page carries only JSON text, so these calls go straight to command_dispatch with a bytes
    // payload.
    struct Answer {
        bool ok = false;
        ordered_json value;
    };
    auto dispatch = [](const std::string& name) {
        auto got = std::make_shared<Answer>();
        shell::CommandCall call;
        call.name = name;
        // A two-byte payload in place of JSON arguments.
        call.bytes = std::string("\x01\x02");
        call.window_label = "settings";
        call.reply = std::make_shared<shell::Reply>([got](bool ok, const ordered_json& v) {
            *got = {ok, v};
        });
        // Returns true even when the answer is a refusal: the refusal travels through the reply
        // callback.
        EXPECT_TRUE(command_dispatch(call));
        return *got;
    };
    // Each command with the first key it would read; the refusal names that key.
    for (auto [name, key] : {std::pair("set_setting", "key"), std::pair("get_history", "limit"),
                             std::pair("save_history", "rawText")}) {
        Answer a = dispatch(name);
        EXPECT_FALSE(a.ok);
        // For set_setting this reads: invalid args `key` for command `set_setting`: command
        // set_setting expected a value for key key but the IPC call used a bytes payload.
        EXPECT_EQ(a.value, fmt::format("invalid args `{}` for command `{}`: command {} expected a "
                                       "value for key {} but the IPC call used a bytes payload",
                                       key, name, name, key));
    }
    // Commands without page arguments do not look at the payload.
    Answer a = dispatch("check_microphone_permission");
    // A command that reads no arguments answers normally despite the bytes.
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, "unknown");
}

TEST(AppErrorForms, JsonObjectAndDebugForm) {
    struct Case {
        std::string message, json_text, debug;
    };
    const Case cases[] = {
        {"Already recording", R"({"message":"Already recording"})",
         R"(AppError { message: "Already recording" })"},
        {"say \"hi\"\\now\nnext\ttab\r", R"({"message":"say \"hi\"\\now\nnext\ttab\r"})",
         R"(AppError { message: "say \"hi\"\\now\nnext\ttab\r" })"},
        {"", R"({"message":""})", R"(AppError { message: "" })"},
        {std::string("nul\0bell\x07", 9), R"({"message":"nul\u0000bell\u0007"})",
         R"(AppError { message: "nul\0bell\u{7}" })"},
        // Non-Latin text as it is; a combining mark, a zero-width space and a no-break space
        // escaped.
        {"Größe 語 e\u0301 a\u200bb\u00a0c",
         R"({"message":"Größe 語 e)"
         "\u0301"
         R"( a)"
         "\u200b"
         R"(b)"
         "\u00a0"
         R"(c"})",
         R"(AppError { message: "Größe 語 e\u{301} a\u{200b}b\u{a0}c" })"},
        // Invalid UTF-8 is replaced in both forms.
        {"bad \xff end",
         R"({"message":"bad )"
         "\xef\xbf\xbd"
         R"( end"})",
         R"(AppError { message: "bad )"
         "\xef\xbf\xbd"
         R"( end" })"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        ordered_json j = command_error_text(AppError{c.message});
        // The JSON error form is an object with message as its only member.
        ASSERT_EQ(j.size(), 1u);
        EXPECT_EQ(dump_json(j), c.json_text);
        // The debug form wraps the quoted, escaped message in AppError { message: ... }.
        EXPECT_EQ(app_error_debug(AppError{c.message}), c.debug);
    }
}

TEST(ValueNames, FloatsInTheirShortestDecimalFormWithAPoint) {
    // Shortest decimal digits, always with a point and never an exponent. 1e20 is written out in
    // full with .0, 1.5e-7 becomes 0.00000015, and 2^64 becomes 18446744073709552000.0.
    const std::pair<double, const char*> cases[] = {
        {5.0, "5.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e20, "100000000000000000000.0"},
        {1.5e-7, "0.00000015"},
        {123.456, "123.456"},
        {1.8446744073709552e19, "18446744073709552000.0"}};
    for (auto [v, text] : cases) EXPECT_EQ(shell::float_text(v), text) << v;
}

}  // namespace
}  // namespace mx::test
