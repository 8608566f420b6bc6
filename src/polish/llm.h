// The process-wide local-model state, loading the polish model and the llama.cpp generation
// of the polish steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/guarded.h"
#include "common/result.h"
#include "config/models_config.h"

namespace mx {

// The context a generation runs in: the prompt and the answer together.
inline constexpr std::uint32_t kLlmContextTokens = 4096;
// More bytes than any prompt that fits the context: no text averages 16 bytes a token. A
// longer prompt is refused before it is tokenized, which for megabytes takes seconds and
// gigabytes.
inline constexpr std::size_t kLlmPromptMaxBytes = std::size_t{kLlmContextTokens} * 16;

// Owns the initialised llama.cpp backend: llama_backend_free runs when the last holder lets
// go. At most one is alive per process.
class LlmBackend;
// Owns a loaded llama.cpp model (and keeps its backend alive while it exists).
class LlmModel;

using LlmBackendHandle = std::shared_ptr<LlmBackend>;
using LlmModelHandle = std::shared_ptr<LlmModel>;

// Empty at start, filled by the first successful load_polish_model for the rest of the process.
// Each lock is held only to read or replace a handle, never while loading or generating.
struct PolishState {
    Guarded<LlmBackendHandle> llm_backend;
    Guarded<LlmModelHandle> llm_model;
};

// True while a backend is initialised (some handle to it is still held).
bool llm_backend_alive();

// Loads the catalogue's polish model models/<model_id>/<model_file> into the state.
// "Polish model not downloaded", "LLM backend init: {}" (a backend is already alive),
// "Failed to load polish model: {}", the models folder's error, or the poisoned-lock text.
// A failed load leaves the state as it was.
Status load_polish_model(PolishState& state);

// What one generation is asked: the prompts, the catalogue entry's template and stop tokens,
// and the sampling. Start from generate_default_params() and set what the step needs.
struct GenerateParams {
    std::string system_prompt;
    std::string user_text;
    PolishModelConfig config;  // the template and stop tokens; the rest is not used
    std::uint64_t max_tokens = 0;
    float temperature = 0;
};

// Empty prompts and template, 2048 tokens at most (a step's limit), temperature 0.1.
GenerateParams generate_default_params();

// One generation: system_prefix, system prompt, system_suffix, template_prefix, user text,
// template_suffix, evaluated in a fresh 4096-token context; temperature then greedy sampling
// until the end-of-sequence token, a stop token or `max_tokens`. Returns the text without stop
// tokens, trimmed (possibly empty), or "Context creation failed: {}", "Tokenization failed: {}"
// (a prompt of more than kLlmPromptMaxBytes bytes among them, refused before it is tokenized),
// "Batch add failed: {}", "Decode failed: {}", "Token decode failed: {}".
Result<std::string> generate_with_llm(const LlmModelHandle& model, const LlmBackendHandle& backend,
                                      const GenerateParams& params);

}  // namespace mx
