// Screens a local model's answer before the local pipeline accepts it: assistant openers,
// greetings, Markdown, questions back, excessive length and lost content. Pure: no files,
// settings, locks or log lines.
#pragma once

#include <optional>
#include <string_view>

namespace mx {

inline constexpr std::string_view kReasonTooLong = "output too long vs input";
inline constexpr std::string_view kReasonAssistantZh = "starts with assistant pattern (zh)";
inline constexpr std::string_view kReasonAssistantEn = "starts with assistant pattern (en)";
inline constexpr std::string_view kReasonGreeting = "starts with greeting pattern";
inline constexpr std::string_view kReasonCodeBlocks = "output contains code blocks";
inline constexpr std::string_view kReasonHeaders = "output contains multiple markdown headers";
inline constexpr std::string_view kReasonQuestion = "output asks user a question";
inline constexpr std::string_view kReasonNoOverlap = "output shares almost no content with input";

// None: accepted. Otherwise one of the reasons above. `input` is the text the model was
// given, `translating` whether a translation target is set.
std::optional<std::string_view> validate_polish_output(std::string_view input,
                                                       std::string_view output,
                                                       std::string_view preset, bool translating);

}  // namespace mx
