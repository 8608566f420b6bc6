/*
 * Wraps llama.cpp for the polish steps: one process-wide backend guarded by an atomic flag, a
 * model that keeps that backend alive, and one-shot generation. load_polish_model checks the file,
 * initialises the backend, loads the model while capturing llama.cpp's error lines, then publishes
 * both handles in PolishState. generate_with_llm builds the templated prompt, creates a fresh
 * context and decodes the tokenized prompt in one batch. It then samples one token at a time,
 * feeding each back, until end-of-sequence, a stop token or the token limit.
 */
#include "polish/llm.h"

#include <llama.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "model_manager/model_manager.h"
#include "polish/generated_text.h"
#include "polish/prompts.h"

namespace mx {
namespace {

// Capacity of both the prompt batch and the one-token batch; a prompt that tokenizes to more than
// this many tokens fails in Batch::add.
constexpr std::int32_t kBatchTokens = 4096;
constexpr std::int32_t kPieceBuffer = 32;

// Set by LlmBackend::init and cleared by its destructor, so at most one backend exists at a time.
std::atomic<bool> g_backend_alive{false};

// While a model loads, llama.cpp's error lines are kept here to explain a failure.
std::mutex g_load_errors_mutex;
bool g_collect_load_errors = false;
std::vector<std::string> g_load_errors;

// ggml continues a message with GGML_LOG_LEVEL_CONT; those pieces follow the level before.
thread_local ggml_log_level g_last_level = GGML_LOG_LEVEL_INFO;

// Passes only error-level text, continuation pieces included, to the app log. Trailing newlines
// are stripped, so a text ending in two newlines loses both, and a text of only newlines is
// dropped.
void error_only_log(ggml_log_level level, const char* text, void*) {
    if (level != GGML_LOG_LEVEL_CONT) g_last_level = level;
    if (g_last_level != GGML_LOG_LEVEL_ERROR || !text) return;
    std::string_view line(text);
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (line.empty()) return;
    log_line(line);
    std::lock_guard<std::mutex> g(g_load_errors_mutex);
    if (g_collect_load_errors) g_load_errors.emplace_back(line);
}

void quiet_llama_log() {
    static std::once_flag once;
    // call_once stops the callback from being installed again when a later backend is initialised
    // after an earlier one was freed.
    std::call_once(once, [] { llama_log_set(error_only_log, nullptr); });
}

// llama.cpp's own account of a failed load: its first error line (the root cause), without
// the reporting function's name and llama's "error loading model: " lead-in.
std::string load_failure_description() {
    std::lock_guard<std::mutex> g(g_load_errors_mutex);
    // Used when nothing was logged at error level during the load.
    if (g_load_errors.empty()) return "llama.cpp could not read the file as a model";
    std::string_view line = g_load_errors.front();
    constexpr std::string_view kMarker = "error loading model: ";
    // Example: "llama_model_load: error loading model: truncated file" gives "truncated file".
    if (auto at = line.find(kMarker); at != std::string_view::npos)
        return std::string(line.substr(at + kMarker.size()));
    // Otherwise a leading "name: " is cut when name holds only lowercase letters, digits and
    // underscores: "load_tensors: out of memory" gives "out of memory", while "Bad: x" is returned
    // whole.
    const auto colon = line.find(": ");
    const bool named = colon != std::string_view::npos &&
                       line.substr(0, colon).find_first_not_of(
                           "abcdefghijklmnopqrstuvwxyz0123456789_") == std::string_view::npos;
    return std::string(named ? line.substr(colon + 2) : line);
}

struct ContextFree {
    void operator()(llama_context* c) const { llama_free(c); }
};
struct SamplerFree {
    void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};

class Batch {
  public:
    explicit Batch(std::int32_t capacity)
        : b_(llama_batch_init(capacity, 0, 1)), capacity_(capacity) {}
    ~Batch() { llama_batch_free(b_); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    void clear() { b_.n_tokens = 0; }
    // Refuses a token when the batch is full rather than writing past the arrays; every token goes
    // to sequence 0, and logits marks whether its output is kept for sampling.
    bool add(llama_token token, llama_pos pos, bool logits) {
        if (b_.n_tokens >= capacity_) return false;
        const std::int32_t i = b_.n_tokens++;
        b_.token[i] = token;
        b_.pos[i] = pos;
        b_.n_seq_id[i] = 1;
        b_.seq_id[i][0] = 0;
        b_.logits[i] = logits ? 1 : 0;
        return true;
    }
    // Decodes the batch in pieces of at most `n_batch` tokens (the context's batch size).
    int decode(llama_context* ctx, std::int32_t n_batch) {
        // Each piece is a view into the same arrays shifted by at. For example, 3000 tokens with
        // n_batch 2048 decode as 2048, then 952; the first nonzero return code stops the loop.
        for (std::int32_t at = 0; at < b_.n_tokens; at += n_batch) {
            llama_batch view = b_;
            view.n_tokens = std::min(n_batch, b_.n_tokens - at);
            view.token += at;
            view.pos += at;
            view.n_seq_id += at;
            view.seq_id += at;
            view.logits += at;
            if (int rc = llama_decode(ctx, view); rc != 0) return rc;
        }
        return 0;
    }

  private:
    llama_batch b_;
    std::int32_t capacity_;
};

Result<std::vector<llama_token>> tokenize(const llama_vocab* vocab, const std::string& prompt) {
    if (prompt.find('\0') != std::string::npos) return err("the prompt contains a NUL character");
    if (prompt.size() > kLlmPromptMaxBytes)
        return err(fmt::format("the prompt has {} bytes, more than {} tokens can hold",
                               prompt.size(), kLlmContextTokens));
    // Sized for one token per byte plus two special tokens. When that is too small, llama_tokenize
    // returns the needed count negated, and the vector is resized and tokenized again.
    std::vector<llama_token> tokens(prompt.size() + 2);
    auto run = [&] {
        return llama_tokenize(vocab, prompt.data(), std::int32_t(prompt.size()), tokens.data(),
                              std::int32_t(tokens.size()), /*add_special=*/true,
                              /*parse_special=*/true);
    };
    std::int32_t n = run();
    if (n < 0) {
        // INT32_MIN cannot be negated into a size, so it is reported instead of retried.
        if (n == INT32_MIN) return err("the prompt gives too many tokens");
        tokens.resize(std::size_t(-n));
        n = run();
    }
    if (n < 0) return err(fmt::format("llama_tokenize returned {}", n));
    if (n == 0) return err("the prompt gives no tokens");
    tokens.resize(std::size_t(n));
    return tokens;
}

}  // namespace

class LlmBackend {
  public:
    // The compare-exchange flips the flag from false to true atomically, so of two concurrent
    // callers only one initialises llama.cpp; the other, and any call while a handle is still
    // held, fails without side effects.
    static Result<LlmBackendHandle> init() {
        bool expected = false;
        if (!g_backend_alive.compare_exchange_strong(expected, true))
            return err("LLM backend init: the llama.cpp backend is already initialised");
        quiet_llama_log();
        llama_backend_init();
        return LlmBackendHandle(new LlmBackend());
    }
    ~LlmBackend() {
        llama_backend_free();
        g_backend_alive.store(false);
    }
    LlmBackend(const LlmBackend&) = delete;
    LlmBackend& operator=(const LlmBackend&) = delete;

  private:
    LlmBackend() = default;
};

class LlmModel {
  public:
    LlmModel(llama_model* model, LlmBackendHandle backend)
        : model_(model), backend_(std::move(backend)) {}
    ~LlmModel() { llama_model_free(model_); }
    LlmModel(const LlmModel&) = delete;
    LlmModel& operator=(const LlmModel&) = delete;
    llama_model* get() const { return model_; }

  private:
    llama_model* model_;
    LlmBackendHandle backend_;  // freed after the model
};

bool llm_backend_alive() { return g_backend_alive.load(); }

// Steps run in this order: catalogue and models folder, file existence, default prompt, backend,
// model load, publishing. Because init fails while a backend is alive, calling this again after a
// successful load returns an error.
Status load_polish_model(PolishState& state) {
    const PolishModelConfig polish = load_models_config().polish;
    MX_TRY(models_dir());
    MX_TRY_ASSIGN(const fs::path path, model_path(polish.model_id, polish.model_file));
    struct stat st {};
    // Only existence is checked here; an unreadable or corrupt file fails later, in the load.
    if (::stat(path.c_str(), &st) != 0) return err("Polish model not downloaded");

    (void)load_prompt("punctuation.txt");  // writes its default when missing or unreadable

    MX_TRY_ASSIGN(LlmBackendHandle backend, LlmBackend::init());

    llama_model_params params = llama_model_default_params();
    {
        std::lock_guard<std::mutex> g(g_load_errors_mutex);
        g_collect_load_errors = true;
        g_load_errors.clear();
    }
    llama_model* raw = llama_model_load_from_file(path.c_str(), params);
    std::string why;
    // The description must be read before collection is switched off, because the list is cleared
    // then.
    if (!raw) why = load_failure_description();
    {
        std::lock_guard<std::mutex> g(g_load_errors_mutex);
        g_collect_load_errors = false;
        g_load_errors.clear();
    }
    if (!raw) return err(fmt::format("Failed to load polish model: {}", why));  // frees the backend
    // The model keeps its own copy of the backend handle, so the backend outlives the model even
    // after the state drops its handle.
    auto model = std::make_shared<LlmModel>(raw, backend);

    {
        // The backend is published before the model, each under its own lock, held only for the
        // assignment.
        MX_TRY_ASSIGN(auto lock, state.llm_backend.lock());
        *lock = backend;
    }
    MX_TRY_ASSIGN(auto lock, state.llm_model.lock());
    *lock = std::move(model);
    return {};
}

GenerateParams generate_default_params() {
    GenerateParams p;
    p.max_tokens = 2048;
    p.temperature = 0.1f;
    return p;
}

Result<std::string> generate_with_llm(const LlmModelHandle& model, const LlmBackendHandle& backend,
                                      const GenerateParams& params) {
    if (!model || !backend) return err("Context creation failed: no model is loaded");
    const PolishModelConfig& config = params.config;
    const std::string prompt = config.system_prefix + params.system_prompt + config.system_suffix +
                               config.template_prefix + params.user_text + config.template_suffix;

    llama_context_params cparams = llama_context_default_params();
    cparams.n_ctx = kLlmContextTokens;
    std::unique_ptr<llama_context, ContextFree> ctx(llama_init_from_model(model->get(), cparams));
    if (!ctx)
        return err("Context creation failed: llama.cpp could not create a context for the model");
    const llama_vocab* vocab = llama_model_get_vocab(model->get());
    // The context's batch size; Batch::decode splits larger batches into pieces of this many
    // tokens.
    const auto n_batch = static_cast<std::int32_t>(llama_n_batch(ctx.get()));

    auto tokens = tokenize(vocab, prompt);
    if (!tokens) return err(fmt::format("Tokenization failed: {}", tokens.error()));

    Batch batch(kBatchTokens);
    // Prompt tokens take positions 0 to n-1, and only the last one asks for logits, which the
    // first sample reads.
    for (std::size_t i = 0; i < tokens->size(); ++i) {
        if (!batch.add((*tokens)[i], llama_pos(i), i + 1 == tokens->size()))
            return err(fmt::format(
                "Batch add failed: the prompt has {} tokens, more than the {} a batch holds",
                tokens->size(), kBatchTokens));
    }
    if (int rc = batch.decode(ctx.get(), n_batch); rc != 0)
        return err(fmt::format("Decode failed: llama_decode returned {} for the prompt", rc));

    std::unique_ptr<llama_sampler, SamplerFree> chain(
        llama_sampler_chain_init(llama_sampler_chain_default_params()));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(params.temperature));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());

    GeneratedText text(config.stop_tokens);
    const llama_token eos = llama_vocab_eos(vocab);
    auto pos = static_cast<llama_pos>(tokens->size());
    // count grows only for tokens whose text was appended; the end-of-sequence token ends the loop
    // uncounted.
    for (std::uint64_t count = 0; count < params.max_tokens;) {
        const llama_token token = llama_sampler_sample(chain.get(), ctx.get(), -1);
        if (token == eos) break;
        char piece[kPieceBuffer];
        // The final true renders special tokens as their text, so a stop token that is a special
        // token can be matched by GeneratedText.
        const std::int32_t n = llama_token_to_piece(vocab, token, piece, kPieceBuffer, 0, true);
        if (n <= 0)
            return err(
                n == 0 ? fmt::format("Token decode failed: token {} has no text", token)
                       : fmt::format("Token decode failed: token {} needs {} bytes, more than {}",
                                     token, -n, kPieceBuffer));
        ++count;
        // A stop token ends the loop before its token is decoded.
        if (text.append(std::string_view(piece, std::size_t(n)))) break;

        // Each sampled token is decoded alone at the next position, so the following sample sees
        // its logits.
        batch.clear();
        if (!batch.add(token, pos, true)) return err("Batch add failed: the batch is full");
        if (int rc = batch.decode(ctx.get(), n_batch); rc != 0)
            return err(
                fmt::format("Decode failed: llama_decode returned {} at position {}", rc, pos));
        ++pos;
    }
    return text.finish();
}

}  // namespace mx
