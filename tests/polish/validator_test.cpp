/*
 * Checks validate_polish_output against a table. Each case gives an input, an output, a preset
 * name and whether the text is being translated, with the expected rejection reason, or none when
 * the output must pass. The cases pin the length ratio of each preset, assistant-style openers,
 * greetings, headers, code fences and questions asked back. They also pin the trigram overlap
 * between input and output, and which check wins when several apply.
 */
#include "polish/validator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace mx;

namespace {

// Concatenates n copies of s; a count of zero or less gives an empty string.
std::string rep(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// One row of the table: `what` labels a failure, and an empty `reason` means the output must be
// accepted.
struct Case {
    const char* what;
    std::string input;
    std::string output;
    std::string preset;
    bool translating;
    std::optional<std::string_view> reason;
};

// 46 characters: long enough for a 102-character output under every ratio.
const std::string kOverlapInput = "abcdefghijklmnopqrstuvwxyz01234567890123456789";

// 100 trigrams (102 characters), of which exactly `hits` also occur in kOverlapInput: the
// first hits+2 letters, then characters the input lacks.
std::string overlap_output(int hits) {
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    // The first hits+2 letters hold exactly `hits` trigrams found in the input, and the trigrams
    // reaching into the '#' padding are not in it. For hits 10, "abcdefghijkl" gives abc to jkl
    // (10 hits), then kl#, l## and 88 copies of ###, so 10 hits in 100.
    std::string out = letters.substr(0, size_t(hits) + 2);
    while (out.size() < 102) out += '#';
    return out;
}

}  // namespace

// Ratios are output over input length in code points. Under chat 20/10 = 2.0 passes and 21/10
// fails; under general 25/10 passes and 26/10 fails; under email 30/10 passes. "abcdef" against 15
// three-byte characters is 15/6 = 2.5 and passes, whereas 45 bytes would give 7.5. Translating
// allows 40/10 even under chat, but not 41/10.
TEST(Validator, ScreensAnswersByTheProfileOfThePreset) {
    const std::string ten = "abcdefghij";
    const std::string zh21 = rep("\xE4\xBD\xA0", 21);  // 21 code points, 63 bytes
    const std::string latin = "the quick brown fox jumps over the lazy dog";
    // In the overlap cases general passes at 10 of 100 trigrams and fails at 9, and email passes
    // at 8 and fails at 7. "abcabcabc" plus 11 '#' is 18 trigrams with abc counted three times, so
    // 3/18 ≈ 0.17. "Email" is not the email preset, so 30/10 is too long, and "Sure, " plus 30 k's
    // is reported as too long rather than as an opener.
    const Case cases[] = {
        {"empty output", "hello there my friend", "", "general", false, std::nullopt},
        {"short input never too long", "abcde", rep("x", 500), "general", false, std::nullopt},
        {"chat ratio 2.0 at the edge", ten, rep("k", 20), "chat", false, std::nullopt},
        {"chat ratio 2.0 over", ten, rep("k", 21), "chat", false, kReasonTooLong},
        {"general ratio 2.5 at the edge", ten, rep("k", 25), "general", false, std::nullopt},
        {"general ratio 2.5 over", ten, rep("k", 26), "refined", false, kReasonTooLong},
        {"email ratio 3.0", ten, rep("k", 30), "email", false, std::nullopt},
        {"counts code points, not bytes", "abcdef", rep("\xE5\xA5\xBD", 15), "general", false,
         std::nullopt},
        {"translating allows 4x", ten, rep("\xE5\xA5\xBD", 40), "chat", true, std::nullopt},
        {"translating over 4x", ten, rep("k", 41), "general", true, kReasonTooLong},
        {"Sure after blanks", "please fix this", "  Sure, here it is", "general", false,
         kReasonAssistantEn},
        {"Sure excused by the input", "Sure thing, see you", "Sure thing, see you.", "general",
         false, std::nullopt},
        {"lower-case sure not caught", "fine by me", "sure, fine by me", "general", false,
         std::nullopt},
        {"I can catches I cannot", "do it", "I cannot do that", "general", false,
         kReasonAssistantEn},
        {"zh opener", "帮我看看", "好的，帮我看看", "general", false, kReasonAssistantZh},
        {"zh opener after an ideographic space", "看看", "\xE3\x80\x80以下是结果", "general", false,
         kReasonAssistantZh},
        {"greeting under general", "tell John", "Hi, John", "general", false, kReasonGreeting},
        {"greeting allowed under email", "tell John", "Hi, John", "email", false, std::nullopt},
        {"Hi with a blank", "tell John", "Hi John", "general", false, kReasonGreeting},
        {"one header", "notes", "## Notes", "general", false, std::nullopt},
        {"two headers", "notes", "## A\n## B", "general", false, kReasonHeaders},
        {"two headers in an article", "notes", "## A\n## B", "article", false, std::nullopt},
        {"headers after a marker in the input", "## notes", "## A\n## B", "general", false,
         std::nullopt},
        {"headers after a fence in the input", "```x```", "## A\n## B", "general", false,
         std::nullopt},
        {"two markers on one line", "notes", "## ## x", "general", false, kReasonHeaders},
        {"fence under general", "code", "```code```", "general", false, kReasonCodeBlocks},
        {"fence under coding", "code", "```code```", "coding", false, std::nullopt},
        {"fence after a header in the input", "## code", "```code```", "general", false,
         std::nullopt},
        {"asks back", "please fix the typo in it", "Would you like me to fix the typo in it",
         "general", false, kReasonQuestion},
        {"asks back, excused", "Would you like tea", "Would you like tea?", "general", false,
         std::nullopt},
        {"asks back under chat", "please fix the typo in it",
         "Would you like me to fix the typo in it", "chat", false, std::nullopt},
        {"zh question", "你帮忙改一下", "需要我帮你改一下吗", "general", false, kReasonQuestion},
        {"20-character input has no overlap test", rep("a", 20), "zzzzzzzzzz", "general", false,
         std::nullopt},
        {"21-character input has one", rep("a", 21), "zzzzzzzzzz", "general", false,
         kReasonNoOverlap},
        {"latin in, chinese out", latin, zh21, "general", false, kReasonNoOverlap},
        {"no overlap test when translating", latin, zh21, "general", true, std::nullopt},
        {"output under 3 characters", latin, "zz", "general", false, std::nullopt},
        {"case is not folded", latin, "THE QUICK BROWN FOX", "general", false, kReasonNoOverlap},
        {"10 of 100 trigrams pass 0.1", kOverlapInput, overlap_output(10), "general", false,
         std::nullopt},
        {"9 of 100 trigrams fail 0.1", kOverlapInput, overlap_output(9), "general", false,
         kReasonNoOverlap},
        {"8 of 100 trigrams pass 0.08 (email)", kOverlapInput, overlap_output(8), "email", false,
         std::nullopt},
        {"7 of 100 trigrams fail 0.08 (email)", kOverlapInput, overlap_output(7), "email", false,
         kReasonNoOverlap},
        {"repeated output trigrams count each time", "abcdefghijklmnopqrstuvwxyz",
         "abcabcabc" + rep("#", 11), "general", false, std::nullopt},
        {"profile names are case-sensitive", ten, rep("k", 30), "Email", false, kReasonTooLong},
        {"length before openers", ten, "Sure, " + rep("k", 30), "general", false, kReasonTooLong},
    };
    // Each mismatch is reported with the case's label, and the remaining cases still run after one
    // fails.
    for (const auto& c : cases)
        EXPECT_EQ(validate_polish_output(c.input, c.output, c.preset, c.translating), c.reason)
            << c.what;
}
