/*
 * Turns a raw dictation into polished text by one of two pipelines, chosen by the polish_source
 * setting. The cloud pipeline polishes, optionally translates, then asks the service to validate,
 * and falls back to the raw text; a failed first cloud call hands the whole job to the local
 * pipeline. The local pipeline loads the model on demand and runs punctuation, then polish or
 * translation, then local validation with one guarded retry. Every outside call goes through
 * PolishCalls, and each step logs its output and timing.
 */
#include "polish/polish.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "cloud/cloud.h"
#include "common/debug_text.h"
#include "common/log.h"
#include "common/unicode.h"
#include "db/database.h"
#include "polish/replace.h"
#include "polish/validator.h"

namespace mx {
namespace {

// Captures the steady-clock time when constructed, so each stopwatch times from the line that
// declares it.
class Stopwatch {
  public:
    // Seconds since construction as a 32-bit float with one decimal ("0.8", "12.0").
    std::string seconds() const {
        const std::chrono::duration<float> d = std::chrono::steady_clock::now() - start_;
        return fmt::format("{:.1f}", d.count());
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The log lines of a step's three outcomes; "{}" stands for the error or the answer.
struct StepLines {
    std::string_view error;
    std::string_view empty;
    std::string_view output;
};

// The step's answer, or `fallback` when it failed or came back empty, each with its line.
std::string step_text(Result<std::string> answer, const std::string& fallback,
                      const StepLines& lines) {
    // The log lines are runtime format strings with one "{}" slot, filled with the error or the
    // answer; the empty-answer line is logged as it stands.
    if (!answer) {
        log_line(fmt::format(fmt::runtime(lines.error), answer.error()));
        return fallback;
    }
    if (answer->empty()) {
        log_line(lines.empty);
        return fallback;
    }
    log_line(fmt::format(fmt::runtime(lines.output), *answer));
    return std::move(answer).value();
}

// Only the exact value "cloud" selects the cloud pipeline; a missing or different value means
// local.
bool cloud_source() {
    const auto source = read_setting("polish_source");
    return source && *source == "cloud";
}

Result<std::string> run_cloud_pipeline(PolishState& state, const std::string& raw,
                                       const std::optional<std::string>& target,
                                       const std::string& preset, const Stopwatch& total,
                                       const PolishCalls& calls) {
    logf("[polish] Cloud input: {}", raw);
    // Step 1's prompt is the preset prompt, two line breaks, then the same-language instruction.
    const std::string step1_prompt =
        load_preset_prompt(preset) + "\n\n" + load_prompt("lang_same.txt");

    log_line("[polish] Step 1: polish only (preserve language)");
    const Stopwatch step1_time;
    auto step1 = calls.cloud_polish(raw, step1_prompt);
    // A cloud failure here abandons the cloud entirely: the local pipeline reruns from the raw
    // text with the same target and preset.
    if (!step1) {
        logf("[polish] Step 1 cloud error: {}, falling back to local", step1.error());
        return run_local_polish_pipeline(state, raw, target, preset, calls);
    }
    const std::string step1_text = step_text(
        std::move(step1), raw,
        {"", "[polish] Step 1 returned empty, using raw text", "[polish] Step 1 output: {}"});
    logf("[perf] Step 1 (polish): {}s", step1_time.seconds());

    // Without a target the translation step is skipped, and validation sees the step 1 text.
    std::string step2_text = step1_text;
    if (target) {
        const std::string prompt = replace_target_language(load_prompt("translate.txt"), *target);
        logf("[polish] Step 2: translate to {}", *target);
        const Stopwatch step2_time;
        step2_text = step_text(calls.cloud_polish(step1_text, prompt), step1_text,
                               {"[polish] Step 2 translate failed: {}, keeping polished text",
                                "[polish] Step 2 returned empty, keeping polished text",
                                "[polish] Step 2 output: {}"});
        logf("[perf] Step 2 (translate): {}s", step2_time.seconds());
    }

    // Chosen by the target, also when the translation fell back to the untranslated text.
    const std::string validate_prompt =
        target ? replace_target_language(load_prompt("validate_translate.txt"), *target)
               : load_prompt("validate_same.txt");
    const Stopwatch validate_time;
    std::string result;
    // Validation compares the raw input with the final text; a rejection discards both steps and
    // returns the raw text.
    if (calls.cloud_validate(raw, step2_text, validate_prompt)) {
        log_line("[polish] Validation passed");
        result = std::move(step2_text);
    } else {
        log_line("[polish] Validation FAILED \u2014 falling back to raw text");
        result = raw;
    }
    logf("[perf] Validation: {}s", validate_time.seconds());
    logf("[perf] Total cloud pipeline: {}s", total.seconds());
    return result;
}

}  // namespace

// Examples: 100 bytes at 1.5 gives 150 + 200 = 350; 2000 bytes at 1.5 gives 3200, capped to 2048.
std::uint64_t step_token_limit(std::size_t bytes, float factor) {
    const auto scaled = static_cast<std::uint64_t>(static_cast<float>(bytes) * factor);
    return std::min<std::uint64_t>(scaled + 200, 2048);
}

PolishCalls real_polish_calls() {
    // Each function is wrapped in the matching std::function field, in declaration order.
    return PolishCalls{cloud_polish, cloud_validate, load_polish_model, generate_with_llm};
}

Result<std::string> polish_text(PolishState& state, const std::string& text,
                                const std::optional<std::string>& translate_to,
                                const std::optional<std::string>& preset) {
    return polish_text(state, text, translate_to, preset, real_polish_calls());
}

Result<std::string> polish_text(PolishState& state, const std::string& text,
                                const std::optional<std::string>& translate_to,
                                const std::optional<std::string>& preset,
                                const PolishCalls& calls) {
    // The check uses a trimmed copy but returns the original, so blank input keeps its surrounding
    // white space and no setting is read.
    if (trim_unicode(text).empty()) return text;
    const Stopwatch total;
    const std::string chosen = preset.value_or("general");
    logf("[polish] translate_to={}, preset={}", debug_optional_text(translate_to), chosen);
    // The cloud pipeline takes the state and calls because it may fall back to the local one.
    if (cloud_source()) return run_cloud_pipeline(state, text, translate_to, chosen, total, calls);
    return run_local_polish_pipeline(state, text, translate_to, chosen, calls);
}

Result<std::string> run_local_polish_pipeline(PolishState& state, const std::string& raw,
                                              const std::optional<std::string>& target,
                                              const std::string& preset) {
    return run_local_polish_pipeline(state, raw, target, preset, real_polish_calls());
}

Result<std::string> run_local_polish_pipeline(PolishState& state, const std::string& raw,
                                              const std::optional<std::string>& target,
                                              const std::string& preset, const PolishCalls& calls) {
    const Stopwatch total;
    // Only presence is read under the lock; the load runs after the lock is released.
    bool loaded = false;
    {
        MX_TRY_ASSIGN(auto lock, state.llm_model.lock());
        loaded = static_cast<bool>(*lock);
    }
    if (!loaded) {
        const Stopwatch load_time;
        log_line("[polish] Model not loaded, loading on demand...");
        // A load failure returns its error from the whole call instead of falling back to the raw
        // text.
        MX_TRY(calls.load_model(state));
        logf("[perf] Polish model load: {}s", load_time.seconds());
    }

    // Copying the handles lets generation run without holding either lock, while the copies keep
    // the model and backend alive.
    LlmModelHandle model;
    LlmBackendHandle backend;
    {
        MX_TRY_ASSIGN(auto lock, state.llm_model.lock());
        model = *lock;
    }
    {
        MX_TRY_ASSIGN(auto lock, state.llm_backend.lock());
        backend = *lock;
    }
    // If either handle is still empty after loading, the raw text comes back unchanged.
    if (!model || !backend) {
        log_line("[polish] Model load failed, returning raw text");
        return raw;
    }

    // Every step of this dictation runs on the same catalogue entry.
    GenerateParams params = generate_default_params();
    params.config = load_models_config().polish;
    // Each call overwrites the four per-step fields of the shared params; the catalogue config
    // stays set.
    auto generate = [&](const std::string& system_prompt, const std::string& user_text,
                        std::uint64_t max_tokens, float temperature) {
        params.system_prompt = system_prompt;
        params.user_text = user_text;
        params.max_tokens = max_tokens;
        params.temperature = temperature;
        return calls.generate(model, backend, params);
    };

    // Step 1: punctuation.
    const std::string punctuation_prompt = load_prompt("punctuation.txt");
    logf("[polish] Step 1 input: {}", raw);
    const Stopwatch step1_time;
    // Step 1 allows 1.5 tokens per input byte plus 200, at temperature 0.1, and falls back to the
    // raw text.
    const std::string step1_text =
        step_text(generate(punctuation_prompt, raw, step_token_limit(raw.size(), 1.5f), 0.1f), raw,
                  {"[polish] Step 1 error: {}", "[polish] Step 1 empty, using raw",
                   "[polish] Step 1 output: {}"});
    logf("[perf] Step 1 (punctuation): {}s", step1_time.seconds());

    // Step 2: polish, or translate when a target is set.
    const std::string step2_prompt =
        target ? replace_target_language(load_prompt("polish_translate.txt"), *target)
               : load_preset_prompt(preset);
    // Translation gets a larger budget: 400 bytes give 1200 tokens when translating and 800
    // otherwise.
    const std::uint64_t step2_limit = step_token_limit(step1_text.size(), target ? 2.5f : 1.5f);
    logf("[polish] Step 2 input: {} (translate_to: {}, preset: {})", step1_text,
         debug_optional_text(target), preset);
    const Stopwatch step2_time;
    // On an error or empty answer, step 2 falls back to the step 1 text, and validation then
    // checks that text against itself.
    std::string step2_text =
        step_text(generate(step2_prompt, step1_text, step2_limit, 0.1f), step1_text,
                  {"[polish] Step 2 error: {}, using Step 1 result",
                   "[polish] Step 2 empty, using Step 1 result", "[polish] Step 2 output: {}"});
    logf("[perf] Step 2 (polish): {}s", step2_time.seconds());

    // Step 3: validation, with one guarded retry.
    const bool translating = target.has_value();
    std::string result;
    // An empty reason means the output passed; a reason is logged and triggers the retry.
    if (const auto reason = validate_polish_output(step1_text, step2_text, preset, translating);
        !reason) {
        log_line("[polish] Step 3 passed");
        result = std::move(step2_text);
    } else {
        logf("[polish] Step 3 REJECTED (attempt 1): {} \u2014 retrying with guarded prompt",
             *reason);
        // The retry puts the guard text in front of step 2's prompt and wraps the step 1 text in
        // the start and end markers, one per line.
        const std::string guarded_prompt = std::string(kRetryGuard) + "\n\n" + step2_prompt;
        const std::string delimited =
            fmt::format("{}\n{}\n{}", kTranscriptionStart, step1_text, kTranscriptionEnd);
        // Uses the same token limit as step 2, at a lower temperature of 0.05.
        auto retry = generate(guarded_prompt, delimited, step2_limit, 0.05f);
        std::string cleaned;
        if (!retry) {
            logf("[polish] Step 2 retry error: {}", retry.error());
        } else if (!retry->empty()) {
            logf("[polish] Step 2 retry output: {}", *retry);
            // Every occurrence of either marker is removed before trimming, so an answer holding
            // only the markers counts as empty.
            cleaned = trim_unicode(
                replace_all(replace_all(*retry, kTranscriptionStart, ""), kTranscriptionEnd, ""));
        }
        // A failed or empty retry falls back to step 1, not to the rejected step 2 text.
        if (cleaned.empty()) {
            log_line("[polish] Step 3: retry empty \u2014 falling back to Step 1");
            result = step1_text;
        } else if (const auto again =
                       validate_polish_output(step1_text, cleaned, preset, translating);
                   !again) {
            log_line("[polish] Step 3: retry passed");
            result = std::move(cleaned);
        } else {
            // A second rejection also returns the step 1 text.
            logf("[polish] Step 3 REJECTED (attempt 2): {} \u2014 falling back to Step 1", *again);
            result = step1_text;
        }
    }
    logf("[perf] Total polish: {}s", total.seconds());
    return result;
}

}  // namespace mx
