/*
 * Runs generation through llama.cpp on small generated GGUF fixtures installed into a temporary
 * home. The LocalModel fixture keeps one PolishState and loads a fixture into it. It builds
 * GenerateParams from a system prompt, user text, token limit and model config, then calls
 * generate_with_llm with the handles held in the state. Its tear-down destroys the state and
 * requires the llama backend to be gone, so every handle taken during a test must go away with the
 * state. The tests cover the loader's failures, the ways generation ends and the limits on prompt
 * size.
 */
#include "polish/llm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "log_capture.h"
#include "model_install.h"
#include "polish/prompts.h"

using namespace mx;
using namespace mx::test;

namespace {

class LocalModel : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_FALSE(state_alive_after()) << "a handle outlived its state"; }
    // The state is reset first, so the check shows whether anything else still keeps the backend
    // alive.
    bool state_alive_after() {
        state.reset();
        return llm_backend_alive();
    }

    // True only when the model lock can be taken and the handle inside it is set.
    bool loaded() {
        auto l = state->llm_model.lock();
        return l && static_cast<bool>(*l.value());
    }
    Result<std::string> generate(const std::string& system, const std::string& user,
                                 std::uint64_t max_tokens, const PolishModelConfig& config) {
        LlmModelHandle model = *state->llm_model.lock().value();
        LlmBackendHandle backend = *state->llm_backend.lock().value();
        GenerateParams params = generate_default_params();
        params.system_prompt = system;
        params.user_text = user;
        params.config = config;
        params.max_tokens = max_tokens;
        return generate_with_llm(model, backend, params);
    }
    Result<std::string> generate(std::uint64_t max_tokens, const PolishModelConfig& config) {
        return generate("Fix this.", "hello world", max_tokens, config);
    }
    // Uses the polish config loaded from the models config.
    Result<std::string> generate(std::uint64_t max_tokens) {
        return generate(max_tokens, load_models_config().polish);
    }
    // Copies the fixture over the model path before loading, so a later call replaces an earlier
    // model file.
    void load(std::string_view fixture) {
        install_polish_model(fixture);
        auto r = load_polish_model(*state);
        ASSERT_TRUE(r) << r.error();
    }

    TempHome home;
    LogCapture log;
    std::unique_ptr<PolishState> state = std::make_unique<PolishState>();
};

}  // namespace

// The order matters here. A missing file is reported before any prompt file is written. A damaged
// file writes the default prompts and frees its backend. A second load while the first backend
// lives is refused without harming the loaded model.
TEST_F(LocalModel, MissingThenUnloadableThenLoadedThenRefusedAgain) {
    auto missing = load_polish_model(*state);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Polish model not downloaded");
    EXPECT_FALSE(fs::exists(prompts_dir() / "punctuation.txt"))
        << "nothing read before the file check";

    fs::create_directories(polish_model_path().parent_path());
    write_text(polish_model_path(), "this is not a GGUF file");
    auto broken = load_polish_model(*state);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().rfind("Failed to load polish model: ", 0), 0u) << broken.error();
    EXPECT_NE(broken.error().find("GGUF"), std::string::npos) << "llama.cpp's reason is passed on";
    EXPECT_FALSE(llm_backend_alive()) << "the attempt's backend was not freed";
    EXPECT_FALSE(loaded());
    EXPECT_EQ(read_text(prompts_dir() / "punctuation.txt"), *default_prompt("punctuation.txt"));

    install_polish_model(kGgufStop);
    auto ok = load_polish_model(*state);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(loaded());
    EXPECT_TRUE(llm_backend_alive());

    // The backend from the successful load is still alive, so this attempt fails at backend init.
    auto again = load_polish_model(*state);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().rfind("LLM backend init: ", 0), 0u) << again.error();
    auto still = generate(4);
    ASSERT_TRUE(still) << still.error();
    EXPECT_EQ(*still, "Done.") << "the first model stays usable";
    EXPECT_TRUE(log.matching("[polish]").empty()) << "the loader writes no line of its own";
}

TEST_F(LocalModel, TokenZeroVariantsEndTheGenerationAsTheyShould) {
    const PolishModelConfig defaults = load_models_config().polish;
    PolishModelConfig no_stops = defaults;
    no_stops.stop_tokens.clear();
    PolishModelConfig empty_stop = defaults;
    empty_stop.stop_tokens = {"<eos>", ""};
    const std::string stop(kGgufStopPiece);
    const std::string replacement = "\xEF\xBF\xBD";

    // The eos fixture ends at once with nothing. The stop fixture gives Done. under the default
    // stop tokens. With no stop tokens and a limit of 3, the stop piece is kept three times. The
    // empty stop token ends with nothing, a limit of 0 generates nothing, and the long fixture
    // fails at decode.
    const struct {
        std::string_view fixture;
        const PolishModelConfig& config;
        std::uint64_t max_tokens;
        bool ok;
        std::string text;  // the text, or the start of the error
    } cases[] = {
        {kGgufEos, defaults, 50, true, ""},
        {kGgufStop, defaults, 50, true, "Done."},
        {kGgufStop, no_stops, 3, true, stop + stop + stop},
        {kGgufStop, empty_stop, 50, true, ""},
        {kGgufStop, defaults, 0, true, ""},
        {kGgufLong, defaults, 50, false, "Token decode failed: "},
        // Each byte 0xE2 opens a character that never completes: one replacement each.
        {kGgufSplitUtf8, defaults, 3, true, replacement + replacement + replacement},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " max " + std::to_string(c.max_tokens));
        // Each case gets a fresh state and first asserts that no backend is alive, because a load
        // is refused while another backend lives.
        state = std::make_unique<PolishState>();
        ASSERT_FALSE(llm_backend_alive());
        load(c.fixture);
        auto r = generate(c.max_tokens, c.config);
        ASSERT_EQ(r.ok(), c.ok) << (r ? *r : r.error());
        if (c.ok)
            EXPECT_EQ(*r, c.text);
        else
            EXPECT_EQ(r.error().rfind(c.text, 0), 0u) << r.error();
    }
}

TEST_F(LocalModel, PromptsAreTokenizedWholeAndLongOnesDecodedInPieces) {
    load(kGgufStop);
    // Every character of this fixture's vocabulary is a token of its own.
    auto nul = generate(std::string("Fix\0this", 8), "hello", 4, load_models_config().polish);
    // A NUL inside the system prompt makes tokenization fail.
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().rfind("Tokenization failed: ", 0), 0u) << nul.error();

    // More tokens than one decode takes (2048), fewer than the batch holds (4096).
    auto long_prompt = generate("Fix.", std::string(3000, 'x'), 2, load_models_config().polish);
    ASSERT_TRUE(long_prompt) << long_prompt.error();
    EXPECT_EQ(*long_prompt, "Done.");

    // 5000 tokens overflow the 4096-token batch, so adding them fails.
    auto too_long = generate("Fix.", std::string(5000, 'x'), 2, load_models_config().polish);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().rfind("Batch add failed: ", 0), 0u) << too_long.error();

    // A prompt of more bytes than any text that fits the context is refused before it is
    // tokenized (megabytes took seconds and gigabytes there).
    auto no_fit =
        generate(std::string(kLlmPromptMaxBytes, 'x'), "y", 2, load_models_config().polish);
    // A prompt of kLlmPromptMaxBytes bytes is refused by its size alone. The message compares the
    // byte count against the 4096-token context.
    ASSERT_FALSE(no_fit);
    EXPECT_EQ(no_fit.error().rfind("Tokenization failed: the prompt has ", 0), 0u)
        << no_fit.error();
    EXPECT_TRUE(no_fit.error().ends_with(" bytes, more than 4096 tokens can hold"))
        << no_fit.error();
}
