#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/settings_store.h"
#include "fixtures.h"
#include "log_capture.h"
#include "model_install.h"
#include "polish/polish.h"
#include "polish/prompts.h"
#include "standin_client.h"

using namespace mx;
using namespace mx::test;

namespace {

// kRaw is 26 bytes of raw input. kStep1, 28 bytes, is the scripted step-1 answer. kSure opens with
// an assistant phrase, which step 3 rejects.
const std::string kRaw = "hello world this is a test";
const std::string kStep1 = "Hello world, this is a test.";
const std::string kSure = "Sure, here it is: Hello world, this is a test.";

// The log lines with the seconds of "[perf]" lines written as "N" (they vary).
std::vector<std::string> normalized(const LogCapture& log) {
    // Replaces the seconds of perf lines with N, so that "[perf] Step 1 (punctuation): 0.3s"
    // becomes "[perf] Step 1 (punctuation): Ns". Only values with exactly one decimal digit match.
    static const std::regex seconds(R"(^(\[perf\] .*): \d+\.\ds$)");
    std::vector<std::string> out;
    for (const auto& l : log.lines()) out.push_back(std::regex_replace(l, seconds, "$1: Ns"));
    return out;
}

// What the pipelines asked of the outside, in order.
struct Call {
    std::string kind;  // "polish", "validate", "generate"
    std::string system_prompt;
    std::string text;
    // Only generate calls fill these two fields; cloud calls leave them at zero.
    std::uint64_t max_tokens = 0;
    float temperature = 0;
};

// A scripted answer: a text or an error.
struct Reply {
    // Implicit constructors let one brace list mix C strings, strings and errors.
    Reply(const char* text) : r(std::string(text)) {}
    Reply(std::string text) : r(std::move(text)) {}
    Reply(Error e) : r(std::move(e)) {}
    Result<std::string> r;
};

// Scripted answers for the cloud calls and the generator; the model load stays real.
struct Script {
    std::deque<Reply> cloud;
    // One verdict is taken per cloud_validate call.
    std::deque<bool> verdicts;
    std::deque<Reply> generated;
    // Every call of the three kinds, in the order made.
    std::vector<Call> calls;

    PolishCalls polish_calls() {
        // Starts from the real calls, so load_model and anything else not replaced here runs for
        // real.
        PolishCalls c = real_polish_calls();
        c.cloud_polish = [this](const std::string& text,
                                const std::string& prompt) -> Result<std::string> {
            calls.push_back({"polish", prompt, text});
            // An unscripted call throws, so a pipeline that takes an unexpected path fails the
            // test instead of receiving an answer.
            if (cloud.empty()) throw std::logic_error("unexpected cloud_polish");
            // The front answer is copied out before pop_front destroys it.
            auto r = cloud.front().r;
            cloud.pop_front();
            return r;
        };
        c.cloud_validate = [this](const std::string& original, const std::string& polished,
                                  const std::string& prompt) {
            // The two texts are recorded joined by a bar, as original|polished.
            calls.push_back({"validate", prompt, original + "|" + polished});
            if (verdicts.empty()) throw std::logic_error("unexpected cloud_validate");
            bool v = verdicts.front();
            verdicts.pop_front();
            return v;
        };
        c.generate = [this](const LlmModelHandle& m, const LlmBackendHandle& b,
                            const GenerateParams& p) -> Result<std::string> {
            // Every generation must receive both handles and the catalogue's polish config. Its
            // prompt, text, limit and temperature are recorded for later checks.
            EXPECT_TRUE(m && b);
            EXPECT_TRUE(p.config == load_models_config().polish) << "the catalogue's template";
            calls.push_back(
                {"generate", p.system_prompt, p.user_text, p.max_tokens, p.temperature});
            if (generated.empty()) throw std::logic_error("unexpected generate");
            auto r = generated.front().r;
            generated.pop_front();
            return r;
        };
        return c;
    }
};

// Each test gets a temporary home, a database opened there, a log capture and an empty
// PolishState.
class Pipeline : public ::testing::Test {
  protected:
    void SetUp() override {
        auto d = try_init_database();
        ASSERT_TRUE(d) << d.error();
        db = std::move(d).value();
    }
    // polish_source is the setting that picks the route; the source test below shows which values
    // mean cloud.
    void source(const std::string& value) { ASSERT_TRUE(set_setting(*db, "polish_source", value)); }
    // Installs and loads the eos fixture, so the pipeline skips its on-demand load and logs no
    // load lines.
    void preload() {
        install_polish_model(kGgufEos);
        auto r = load_polish_model(state);
        ASSERT_TRUE(r) << r.error();
    }
    static std::string prompt(const char* name) { return load_prompt(name); }

    TempHome home;
    LogCapture log;
    std::unique_ptr<Database> db;
    PolishState state;
};

// Builds an Error that a Reply can carry, for scripting failed calls.
Error fail(const std::string& text) { return err(text); }

}  // namespace

// Answers are consumed in order. Generated ones go to steps 1 and 2 and then the retry. Cloud ones
// go to the polish call and then the translation. Verdicts go to validation.
TEST_F(Pipeline, EachPathGivesItsResultAndItsLogLines) {
    // The retry answer comes back inside the delimiters, and only the text between them becomes
    // the result.
    const std::string retry_passed_raw =
        "===TRANSCRIPTION START===\nHello world, this is a test!\n===TRANSCRIPTION END===";
    // Delimiters with nothing between them count as an empty retry, which falls back to Step 1.
    const std::string delimiters_only = "===TRANSCRIPTION START===\n\n===TRANSCRIPTION END===";
    const std::string sign_in =
        "Cloud polish requires sign-in. Please sign in to use cloud features.";
    const std::string rejected1 =
        "[polish] Step 3 REJECTED (attempt 1): starts with assistant pattern (en) \u2014 retrying "
        "with guarded prompt";
    const std::string retry_empty = "[polish] Step 3: retry empty \u2014 falling back to Step 1";

    struct Case {
        const char* what;
        const char* source;
        std::string text;
        std::optional<std::string> target;
        std::optional<std::string> preset;
        std::vector<Reply> cloud;
        std::vector<bool> verdicts;
        std::vector<Reply> generated;
        std::string result;
        std::vector<std::string> logs;
    };
    // The local lines up to the end of step 2, for the raw text and the step-1 answer kStep1.
    auto local_head = [&](const std::string& step2_line) {
        return std::vector<std::string>{
            "[polish] Step 1 input: " + kRaw,
            "[polish] Step 1 output: " + kStep1,
            "[perf] Step 1 (punctuation): Ns",
            "[polish] Step 2 input: " + kStep1 + " (translate_to: None, preset: general)",
            step2_line,
            "[perf] Step 2 (polish): Ns",
        };
    };
    // Takes a by value, so the vectors passed in are left unchanged.
    auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The first line of every run; None and general appear when no target or preset is given.
    const std::string head = "[polish] translate_to=None, preset=general";

    // When step 1 fails or is empty, step 2 polishes the raw text. A failed or empty step 2 then
    // keeps step 1's result, which here is the raw text. A cloud step-1 error hands over to the
    // local pipeline and uses no verdict. A failed validation returns the raw input untrimmed,
    // with its leading space and newline.
    const std::vector<Case> cases = {
        {"local: step 3 passes",
         "local",
         kRaw,
         {},
         {},
         {},
         {},
         {kStep1, "Hello world. This is a test."},
         "Hello world. This is a test.",
         join(join({head}, local_head("[polish] Step 2 output: Hello world. This is a test.")),
              {"[polish] Step 3 passed", "[perf] Total polish: Ns"})},
        {"local: step 1 fails, step 2 empty",
         "local",
         kRaw,
         {},
         {},
         {},
         {},
         {fail("Token decode failed: token 7 has no text"), ""},
         kRaw,
         {head, "[polish] Step 1 input: " + kRaw,
          "[polish] Step 1 error: Token decode failed: token 7 has no text",
          "[perf] Step 1 (punctuation): Ns",
          "[polish] Step 2 input: " + kRaw + " (translate_to: None, preset: general)",
          "[polish] Step 2 empty, using Step 1 result", "[perf] Step 2 (polish): Ns",
          "[polish] Step 3 passed", "[perf] Total polish: Ns"}},
        {"local: step 1 empty, step 2 fails",
         "local",
         kRaw,
         {},
         {},
         {},
         {},
         {"", fail("Decode failed: full")},
         kRaw,
         {head, "[polish] Step 1 input: " + kRaw, "[polish] Step 1 empty, using raw",
          "[perf] Step 1 (punctuation): Ns",
          "[polish] Step 2 input: " + kRaw + " (translate_to: None, preset: general)",
          "[polish] Step 2 error: Decode failed: full, using Step 1 result",
          "[perf] Step 2 (polish): Ns", "[polish] Step 3 passed", "[perf] Total polish: Ns"}},
        {"local: retry passes",
         "local",
         kRaw,
         {},
         {},
         {},
         {},
         {kStep1, kSure, retry_passed_raw},
         "Hello world, this is a test!",
         join(join({head}, local_head("[polish] Step 2 output: " + kSure)),
              {rejected1, "[polish] Step 2 retry output: " + retry_passed_raw,
               "[polish] Step 3: retry passed", "[perf] Total polish: Ns"})},
        {"local: retry still starts with Sure",
         "local",
         kRaw,
         {},
         {},
         {},
         {},
         {kStep1, kSure, "Sure thing: Hello world, this is a test."},
         kStep1,
         join(join({head}, local_head("[polish] Step 2 output: " + kSure)),
              {rejected1, "[polish] Step 2 retry output: Sure thing: Hello world, this is a test.",
               "[polish] Step 3 REJECTED (attempt 2): starts with assistant pattern (en) \u2014 "
               "falling back to Step 1",
               "[perf] Total polish: Ns"})},
        {"local: retry of only the delimiters",
         "local",
         kRaw,
         {},
         {},
         {},
         {},
         {kStep1, kSure, delimiters_only},
         kStep1,
         join(join({head}, local_head("[polish] Step 2 output: " + kSure)),
              {rejected1, "[polish] Step 2 retry output: " + delimiters_only, retry_empty,
               "[perf] Total polish: Ns"})},
        {"local: retry fails",
         "local",
         kRaw,
         {},
         {},
         {},
         {},
         {kStep1, kSure, fail("Decode failed: late")},
         kStep1,
         join(join({head}, local_head("[polish] Step 2 output: " + kSure)),
              {rejected1, "[polish] Step 2 retry error: Decode failed: late", retry_empty,
               "[perf] Total polish: Ns"})},
        {"local: retry empty",
         "local",
         kRaw,
         {},
         {},
         {},
         {},
         {kStep1, kSure, ""},
         kStep1,
         join(join({head}, local_head("[polish] Step 2 output: " + kSure)),
              {rejected1, retry_empty, "[perf] Total polish: Ns"})},
        {"local: translation",
         "local",
         kRaw,
         "De\"utsch",
         "chat",
         {},
         {},
         {kStep1, "Hallo Welt, das ist ein Test."},
         "Hallo Welt, das ist ein Test.",
         {"[polish] translate_to=Some(\"De\\\"utsch\"), preset=chat",
          "[polish] Step 1 input: " + kRaw, "[polish] Step 1 output: " + kStep1,
          "[perf] Step 1 (punctuation): Ns",
          "[polish] Step 2 input: " + kStep1 +
              " (translate_to: Some(\"De\\\"utsch\"), preset: chat)",
          "[polish] Step 2 output: Hallo Welt, das ist ein Test.", "[perf] Step 2 (polish): Ns",
          "[polish] Step 3 passed", "[perf] Total polish: Ns"}},
        {"cloud: validation passes",
         "cloud",
         kRaw,
         {},
         {},
         {kStep1},
         {true},
         {},
         kStep1,
         {head, "[polish] Cloud input: " + kRaw, "[polish] Step 1: polish only (preserve language)",
          "[polish] Step 1 output: " + kStep1, "[perf] Step 1 (polish): Ns",
          "[polish] Validation passed", "[perf] Validation: Ns",
          "[perf] Total cloud pipeline: Ns"}},
        {"cloud: validation fails, raw text untrimmed",
         "cloud",
         " " + kRaw + "\n",
         {},
         {},
         {kStep1},
         {false},
         {},
         " " + kRaw + "\n",
         {head, "[polish] Cloud input:  " + kRaw + "\n",
          "[polish] Step 1: polish only (preserve language)", "[polish] Step 1 output: " + kStep1,
          "[perf] Step 1 (polish): Ns",
          "[polish] Validation FAILED \u2014 falling back to raw text", "[perf] Validation: Ns",
          "[perf] Total cloud pipeline: Ns"}},
        {"cloud: step 1 empty",
         "cloud",
         kRaw,
         {},
         "email",
         {""},
         {true},
         {},
         kRaw,
         {"[polish] translate_to=None, preset=email", "[polish] Cloud input: " + kRaw,
          "[polish] Step 1: polish only (preserve language)",
          "[polish] Step 1 returned empty, using raw text", "[perf] Step 1 (polish): Ns",
          "[polish] Validation passed", "[perf] Validation: Ns",
          "[perf] Total cloud pipeline: Ns"}},
        {"cloud: translation",
         "cloud",
         kRaw,
         "English",
         {},
         {kStep1, "Hello, world."},
         {true},
         {},
         "Hello, world.",
         {"[polish] translate_to=Some(\"English\"), preset=general",
          "[polish] Cloud input: " + kRaw, "[polish] Step 1: polish only (preserve language)",
          "[polish] Step 1 output: " + kStep1, "[perf] Step 1 (polish): Ns",
          "[polish] Step 2: translate to English", "[polish] Step 2 output: Hello, world.",
          "[perf] Step 2 (translate): Ns", "[polish] Validation passed", "[perf] Validation: Ns",
          "[perf] Total cloud pipeline: Ns"}},
        {"cloud: translation fails",
         "cloud",
         kRaw,
         "English",
         {},
         {kStep1, fail("HTTP 500: down")},
         {true},
         {},
         kStep1,
         {"[polish] translate_to=Some(\"English\"), preset=general",
          "[polish] Cloud input: " + kRaw, "[polish] Step 1: polish only (preserve language)",
          "[polish] Step 1 output: " + kStep1, "[perf] Step 1 (polish): Ns",
          "[polish] Step 2: translate to English",
          "[polish] Step 2 translate failed: HTTP 500: down, keeping polished text",
          "[perf] Step 2 (translate): Ns", "[polish] Validation passed", "[perf] Validation: Ns",
          "[perf] Total cloud pipeline: Ns"}},
        {"cloud: translation empty, validation fails",
         "cloud",
         kRaw,
         "English",
         {},
         {kStep1, ""},
         {false},
         {},
         kRaw,
         {"[polish] translate_to=Some(\"English\"), preset=general",
          "[polish] Cloud input: " + kRaw, "[polish] Step 1: polish only (preserve language)",
          "[polish] Step 1 output: " + kStep1, "[perf] Step 1 (polish): Ns",
          "[polish] Step 2: translate to English",
          "[polish] Step 2 returned empty, keeping polished text", "[perf] Step 2 (translate): Ns",
          "[polish] Validation FAILED \u2014 falling back to raw text", "[perf] Validation: Ns",
          "[perf] Total cloud pipeline: Ns"}},
        {"cloud: step 1 fails, local takes over",
         "cloud",
         kRaw,
         {},
         {},
         {fail(sign_in)},
         {},
         {kStep1, "Hello world. This is a test."},
         "Hello world. This is a test.",
         join(join({head, "[polish] Cloud input: " + kRaw,
                    "[polish] Step 1: polish only (preserve language)",
                    "[polish] Step 1 cloud error: " + sign_in + ", falling back to local"},
                   local_head("[polish] Step 2 output: Hello world. This is a test.")),
              {"[polish] Step 3 passed", "[perf] Total polish: Ns"})},
    };

    // Loaded once for all cases, so no case logs an on-demand load.
    preload();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set for each case, since the cases switch between local and cloud.
        source(c.source);
        Script s;
        s.cloud.assign(c.cloud.begin(), c.cloud.end());
        s.verdicts.assign(c.verdicts.begin(), c.verdicts.end());
        s.generated.assign(c.generated.begin(), c.generated.end());
        // Cleared so that each case's lines start with its own head line.
        log.clear();
        auto r = polish_text(state, c.text, c.target, c.preset, s.polish_calls());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.result);
        EXPECT_EQ(normalized(log), c.logs);
        // Leftover answers mean the pipeline stopped earlier than the case expects.
        EXPECT_TRUE(s.cloud.empty() && s.verdicts.empty() && s.generated.empty())
            << "answers left unused";
    }
}

TEST_F(Pipeline, StepsUseTheirPromptsLimitsAndTemperatures) {
    preload();
    source("local");
    Script s;
    // Step 1 answers kStep1 and step 2 answers kSure, which is rejected. The retry's answer is
    // accepted, giving three generate calls.
    s.generated = {kStep1, kSure, "Hello world, this is a test!"};
    ASSERT_TRUE(polish_text(state, kRaw, std::nullopt, std::string("chat"), s.polish_calls()));
    ASSERT_EQ(s.calls.size(), 3u);
    const std::string chat = prompt("polish_chat.txt");
    EXPECT_EQ(s.calls[0].system_prompt, prompt("punctuation.txt"));
    EXPECT_EQ(s.calls[0].text, kRaw);
    EXPECT_EQ(s.calls[0].max_tokens, 239u);  // 26 bytes * 1.5 + 200
    EXPECT_FLOAT_EQ(s.calls[0].temperature, 0.1f);
    EXPECT_EQ(s.calls[1].system_prompt, chat);
    EXPECT_EQ(s.calls[1].text, kStep1);
    EXPECT_EQ(s.calls[1].max_tokens, 242u);  // 28 bytes * 1.5 + 200
    // The retry puts kRetryGuard and a blank line before the preset prompt; 216 is the guard's
    // length plus those two newlines.
    EXPECT_EQ(s.calls[2].system_prompt, std::string(kRetryGuard) + "\n\n" + chat);
    EXPECT_EQ(std::string(kRetryGuard).size() + 2, 216u);
    // The retry wraps the step-1 text in the delimiters that the pipeline strips from its answer.
    EXPECT_EQ(s.calls[2].text,
              "===TRANSCRIPTION START===\n" + kStep1 + "\n===TRANSCRIPTION END===");
    // The retry keeps step 2's limit of 242 and lowers the temperature to 0.05.
    EXPECT_EQ(s.calls[2].max_tokens, 242u);
    EXPECT_FLOAT_EQ(s.calls[2].temperature, 0.05f);

    // A local translation reads polish_translate.txt, which is created with the generic
    // instruction, so the text is polished, not translated, unless the file is provided.
    Script t;
    t.generated = {kStep1, "Hallo Welt."};
    ASSERT_TRUE(
        polish_text(state, kRaw, std::string("Deutsch"), std::string("refined"), t.polish_calls()));
    EXPECT_EQ(t.calls[1].system_prompt, kGenericInstruction);
    EXPECT_EQ(read_text(prompts_dir() / "polish_translate.txt"), kGenericInstruction);
    EXPECT_EQ(t.calls[1].max_tokens, 270u);  // 28 bytes * 2.5 + 200
    // Both placeholders are replaced, as the expected prompt below shows.
    write_text(prompts_dir() / "polish_translate.txt",
               "Translate into {{target_language}}, keep {{target_language}}.");
    Script u;
    u.generated = {kStep1, "Hallo Welt."};
    ASSERT_TRUE(polish_text(state, kRaw, std::string("Deutsch"), std::nullopt, u.polish_calls()));
    EXPECT_EQ(u.calls[1].system_prompt, "Translate into Deutsch, keep Deutsch.");

    // The cloud steps: preset prompt and lang_same.txt, translate.txt and the validation prompt
    // with the target, also when the translation fell back.
    source("cloud");
    Script v;
    v.cloud = {kStep1, fail("HTTP 502: bad gateway")};
    v.verdicts = {true};
    ASSERT_TRUE(
        polish_text(state, kRaw, std::string("English"), std::string("refined"), v.polish_calls()));
    ASSERT_EQ(v.calls.size(), 3u);
    // With the preset refined, the first cloud prompt starts with kGenericInstruction.
    EXPECT_EQ(v.calls[0].system_prompt,
              std::string(kGenericInstruction) + "\n\n" + prompt("lang_same.txt"));
    EXPECT_EQ(v.calls[1].system_prompt,
              replace_target_language(prompt("translate.txt"), "English"));
    EXPECT_EQ(v.calls[1].text, kStep1);
    EXPECT_EQ(v.calls[2].system_prompt,
              replace_target_language(prompt("validate_translate.txt"), "English"));
    // The validator receives the raw text and the kept step-1 text, because the translation
    // failed.
    EXPECT_EQ(v.calls[2].text, kRaw + "|" + kStep1);
    Script w;
    w.cloud = {kStep1};
    w.verdicts = {true};
    // With no target and no preset, polish.txt and validate_same.txt are used.
    ASSERT_TRUE(polish_text(state, kRaw, std::nullopt, std::nullopt, w.polish_calls()));
    EXPECT_EQ(w.calls[0].system_prompt, prompt("polish.txt") + "\n\n" + prompt("lang_same.txt"));
    EXPECT_EQ(w.calls[1].system_prompt, prompt("validate_same.txt"));
}

// The input times the factor is computed as a float and truncated, then 200 is added and the sum
// is capped at 2048. For example, 1231 * 1.5 = 1846.5 gives 1846 + 200 = 2046, while 1232 * 1.5 =
// 1848 reaches exactly 2048.
TEST(StepTokenLimit, FloatProductTruncatedPlus200CappedAt2048) {
    EXPECT_EQ(step_token_limit(100, 1.5f), 350u);
    EXPECT_EQ(step_token_limit(1000, 1.5f), 1700u);
    EXPECT_EQ(step_token_limit(1000, 2.5f), 2048u);
    EXPECT_EQ(step_token_limit(0, 1.5f), 200u);
    EXPECT_EQ(step_token_limit(3, 1.5f), 204u);  // 4.5 truncated
    EXPECT_EQ(step_token_limit(1232, 1.5f), 2048u);
    EXPECT_EQ(step_token_limit(1231, 1.5f), 2046u);
}

// Only the exact lowercase string cloud routes to the cloud. A different case, surrounding spaces,
// local or a missing row all go local.
TEST_F(Pipeline, PolishSourceMeansTheCloudOnlyWhenExactlyCloud) {
    preload();
    struct Case {
        const char* what;
        std::optional<std::string> value;  // none: no row
        bool cloud;
    } cases[] = {
        {"cloud", "cloud", true},    {"Cloud", "Cloud", false}, {" cloud", " cloud", false},
        {"cloud ", "cloud ", false}, {"local", "local", false}, {"no row", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.value) {
            source(*c.value);
        } else {
            // Deletes the row through the connection, so the setting is absent rather than empty.
            auto l = db->conn.lock();
            ASSERT_TRUE(l);
            ASSERT_TRUE(
                sqlite::execute(*l.value(), "DELETE FROM settings WHERE key = 'polish_source'"));
        }
        Script s;
        s.cloud = {kStep1};
        s.verdicts = {true};
        // Answers are given for both routes so either one can finish; only the kind of the first
        // call is checked.
        s.generated = {kStep1, kStep1};
        ASSERT_TRUE(polish_text(state, kRaw, std::nullopt, std::nullopt, s.polish_calls()));
        ASSERT_FALSE(s.calls.empty());
        EXPECT_EQ(s.calls[0].kind, c.cloud ? "polish" : "generate");
    }

    // Without a database at all the source is local too.
    TempHome empty;
    // The new temporary home has no database, so the model is installed into it before polishing.
    install_polish_model(kGgufEos);
    Script s;
    s.generated = {kStep1, kStep1};
    ASSERT_TRUE(polish_text(state, kRaw, std::nullopt, std::nullopt, s.polish_calls()));
    EXPECT_EQ(s.calls.at(0).kind, "generate");
}

// Empty or whitespace-only text, including the last entry's bytes, comes back as given. There is
// no call, no log line and no prompts directory, even with cloud, a target and a preset set.
TEST_F(Pipeline, BlankTextComesBackUnchangedWithNothingDone) {
    source("cloud");
    for (const std::string blank : {"", "  ", " \r\n\t\n", "\xE3\x80\x80\n"}) {
        Script s;
        log.clear();
        auto r = polish_text(state, blank, std::string("English"), std::string("chat"),
                             s.polish_calls());
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, blank);
        EXPECT_TRUE(s.calls.empty());
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_FALSE(fs::exists(prompts_dir()));
}

// A missing model is the command's error, both locally and after a cloud failure hands over. Once
// the model is installed, it loads on the first request only, and the load's time counts toward
// the total.
TEST_F(Pipeline, TheLocalModelLoadsOnDemandOnceAndItsFailuresAreTheCommandsErrors) {
    source("local");
    Script s;
    {
        log.clear();
        auto r = polish_text(state, kRaw, std::nullopt, std::nullopt, s.polish_calls());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Polish model not downloaded");
        EXPECT_EQ(normalized(log),
                  (std::vector<std::string>{"[polish] translate_to=None, preset=general",
                                            "[polish] Model not loaded, loading on demand..."}));
    }
    {
        // The cloud's failure hands over to the local pipeline, which has no model either.
        source("cloud");
        // The cloud answer is a failure, so the pipeline hands over to local.
        s.cloud = {
            fail("Cloud polish failed after 3 attempts. Please check your network connection. Last "
                 "error: x")};
        auto r = polish_text(state, kRaw, std::nullopt, std::nullopt, s.polish_calls());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Polish model not downloaded");
        source("local");
    }

    install_polish_model(kGgufEos);
    int loads = 0;
    // Built from s, so setting s.generated below feeds this copy's generate.
    PolishCalls counting = s.polish_calls();
    counting.load_model = [&](PolishState& st) {
        ++loads;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // a load that takes time
        return load_polish_model(st);
    };
    {
        log.clear();
        s.generated = {kStep1, kStep1};
        ASSERT_TRUE(polish_text(state, kRaw, std::nullopt, std::nullopt, counting));
        const auto l = normalized(log);
        // Index 0 is the head line, and the two load lines come before step 1.
        ASSERT_GE(l.size(), 4u);
        EXPECT_EQ(l[1], "[polish] Model not loaded, loading on demand...");
        EXPECT_EQ(l[2], "[perf] Polish model load: Ns");
        EXPECT_EQ(l[3], "[polish] Step 1 input: " + kRaw);
        // The total counts from the pipeline's start, so it includes the load.
        const auto total = log.matching("[perf] Total polish: ");
        ASSERT_EQ(total.size(), 1u);
        // The 250 ms sleep makes the total at least 0.2 s only if the load is counted.
        EXPECT_GE(std::stof(total[0].substr(std::string("[perf] Total polish: ").size())), 0.2f);
    }
    s.generated = {kStep1, kStep1};
    ASSERT_TRUE(polish_text(state, kRaw, std::nullopt, std::nullopt, counting));
    // The second run finds the model already loaded and does not load it again.
    EXPECT_EQ(loads, 1);
}

TEST_F(Pipeline, AbsentHandlesGiveTheRawTextAndPoisonedLocksAnError) {
    source("local");
    Script s;
    PolishCalls hollow = s.polish_calls();
    hollow.load_model = [](PolishState&) { return Status{}; };  // succeeds, fills nothing
    {
        log.clear();
        auto r = polish_text(state, kRaw, std::nullopt, std::nullopt, hollow);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, kRaw);
        // A load that reports success but leaves the handles empty gives back the raw text, not an
        // error.
        EXPECT_EQ(normalized(log),
                  (std::vector<std::string>{"[polish] translate_to=None, preset=general",
                                            "[polish] Model not loaded, loading on demand...",
                                            "[perf] Polish model load: Ns",
                                            "[polish] Model load failed, returning raw text"}));
    }

    preload();
    // Throwing inside with() poisons the backend lock, and the pipeline then returns the poisoned
    // lock as its error.
    try {
        (void)state.llm_backend.with(
            [](LlmBackendHandle&) { throw std::runtime_error("failed inside"); });
    } catch (const std::runtime_error&) {
    }
    auto r = polish_text(state, kRaw, std::nullopt, std::nullopt, s.polish_calls());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");

    // A second state with a poisoned model lock fails the same way.
    PolishState other;
    try {
        (void)other.llm_model.with(
            [](LlmModelHandle&) { throw std::runtime_error("failed inside"); });
    } catch (const std::runtime_error&) {
    }
    auto r2 = polish_text(other, kRaw, std::nullopt, std::nullopt, s.polish_calls());
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error(), "poisoned lock: another task failed inside");
    auto r3 = load_polish_model(other);
    ASSERT_FALSE(r3);
    EXPECT_EQ(r3.error().rfind("LLM backend init: ", 0), 0u)
        << "the first state still holds the backend";
}

// The cloud pipeline against the loopback stand-in: real requests, real replies.
TEST_F(Pipeline, CloudPipelineThroughTheService) {
    StandIn service;
    ASSERT_TRUE(set_setting(*db, "auth_token", "tok-polish"));
    ASSERT_TRUE(set_setting(*db, "api_base_url", service.base_url()));
    source("cloud");
    service.script("/api/v1/polish", json::array({{{"body", {{"text", "  Hallo Welt.\n"}}}},
                                                  {{"body", {{"text", "Hello world."}}}},
                                                  {{"body", {{"text", "pass"}}}}}));
    // The calls are not replaced here, so real requests reach the service.
    auto r = polish_text(state, "hallo welt", std::string("English"), std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "Hello world.");

    // Each POST to the polish endpoint as received, in order.
    const json requests = service.requests("/api/v1/polish", "POST");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["json"]["system_prompt"],
              prompt("polish.txt") + "\n\n" + prompt("lang_same.txt"));
    EXPECT_EQ(requests[0]["json"]["text"], "hallo welt");
    EXPECT_EQ(requests[1]["json"]["system_prompt"],
              replace_target_language(prompt("translate.txt"), "English"));
    // The first reply's surrounding whitespace is trimmed before it goes to translation.
    EXPECT_EQ(requests[1]["json"]["text"], "Hallo Welt.");
    EXPECT_EQ(requests[2]["json"]["system_prompt"],
              replace_target_language(prompt("validate_translate.txt"), "English"));
    // The validator sends both texts, labelled A and B, in one text field.
    EXPECT_EQ(requests[2]["json"]["text"],
              "Text A (original): hallo welt\n\nText B (polished): Hello world.");
    // The service's pass reply is logged as PASS.
    EXPECT_EQ(log.matching("[validate] LLM result: "),
              std::vector<std::string>{"[validate] LLM result: PASS"});
    EXPECT_EQ(log.matching("[polish] Validation passed").size(), 1u);
}

// The local pipeline with llama.cpp on a generated model whose every token is
// "Done.<end_of_turn>": both steps answer "Done.", which the validator accepts.
TEST_F(Pipeline, LocalPipelineThroughLlama) {
    // There is no preload, so the pipeline loads the stop fixture itself, which puts the load
    // lines in the expected log.
    source("local");
    install_polish_model(kGgufStop);
    auto r = polish_text(state, "please tidy this up", std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "Done.");
    const std::vector<std::string> expected = {
        "[polish] translate_to=None, preset=general",
        "[polish] Model not loaded, loading on demand...",
        "[perf] Polish model load: Ns",
        "[polish] Step 1 input: please tidy this up",
        "[polish] Step 1 output: Done.",
        "[perf] Step 1 (punctuation): Ns",
        "[polish] Step 2 input: Done. (translate_to: None, preset: general)",
        "[polish] Step 2 output: Done.",
        "[perf] Step 2 (polish): Ns",
        "[polish] Step 3 passed",
        "[perf] Total polish: Ns",
    };
    EXPECT_EQ(normalized(log), expected);
}
