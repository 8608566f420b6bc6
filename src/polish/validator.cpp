/*
 * Screens a model's answer against its input by choosing a Profile from the preset and the
 * translation flag, then running fixed checks in order and returning the reason of the first that
 * fails. The checks are length ratio, Chinese then English assistant openers, greetings, Markdown,
 * questions back and, last, trigram overlap. Lengths and trigrams count code points, decoded by
 * code_points, not bytes. All helpers are stateless.
 */
#include "polish/validator.h"

#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/unicode.h"

namespace mx {
namespace {

// max_length_ratio bounds output code points per input code point; a min_trigram_overlap of none
// skips the overlap check; each flag lifts one check.
struct Profile {
    float max_length_ratio;
    std::optional<float> min_trigram_overlap;
    bool greetings_allowed = false;
    bool code_fences_allowed = false;
    bool several_headers_allowed = false;
    bool questions_allowed = false;
};

// Translating wins over any preset. An unknown preset, "general" included, gets ratio 2.5, overlap
// 0.1 and every flag false.
Profile profile_for(std::string_view preset, bool translating) {
    if (translating) return {4.0f, std::nullopt};
    if (preset == "chat") return {2.0f, 0.1f, false, false, false, true};
    if (preset == "email") return {3.0f, 0.08f, true, false, false, false};
    if (preset == "coding") return {2.5f, 0.08f, false, true, false, false};
    if (preset == "article") return {3.0f, 0.08f, false, false, true, false};
    return {2.5f, 0.1f};
}

// Openers, greetings and questions are matched byte for byte and case-sensitively. Openers and
// greetings are matched only at the start of the trimmed text.
constexpr std::array<std::string_view, 22> kZhOpeners = {
    "好的",   "当然", "以下是", "以下为",     "没问题",   "根据你的", "根据您的", "我来",
    "我可以", "请看", "下面是", "很高兴",     "非常乐意", "让我",     "抱歉",     "对不起",
    "很遗憾", "无法", "作为AI", "作为一个AI", "我是AI",   "我是一个"};
constexpr std::array<std::string_view, 23> kEnOpeners = {
    "Sure",        "Of course",     "Here is",      "Here's",    "Here are",  "I can",
    "I'll",        "I will",        "I'd be",       "Let me",    "Certainly", "Absolutely",
    "No problem",  "Based on your", "As requested", "Below is",  "Sorry",     "I'm sorry",
    "I apologize", "Unfortunately", "As an AI",     "I'm an AI", "I cannot"};
// The trailing comma or space keeps words such as "History" from counting as "Hi".
constexpr std::array<std::string_view, 6> kGreetings = {"您好",     "你好", "Hello",
                                                        "Hi there", "Hi,",  "Hi "};
constexpr std::array<std::string_view, 8> kQuestions = {"Do you want", "Would you like", "Shall I",
                                                        "你想要",      "您想要",         "需要我",
                                                        "要我帮你",    "是否需要"};
constexpr std::string_view kCodeFence = "```";
constexpr std::string_view kHeader = "## ";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(std::string_view s, std::string_view p) {
    return s.find(p) != std::string_view::npos;
}

// The code points of a text; a byte that does not start a valid sequence counts as one.
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = p[i];
        // The lead byte gives the length: 0xC3 >> 5 is 0x6, so 2 bytes. A stray continuation byte
        // or 0xF8 and above gives 0 and becomes U+FFFD.
        std::size_t len = b < 0x80           ? 1
                          : (b >> 5) == 0x6  ? 2
                          : (b >> 4) == 0xE  ? 3
                          : (b >> 3) == 0x1E ? 4
                                             : 0;
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07. For 0xC3 0xA9 the result is
        // (0x03 << 6) | 0x29 = 0xE9.
        char32_t c = len == 1 ? b : b & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (p[i + k] & 0x3F);
        out.push_back(c);
        i += len;
    }
    return out;
}

// Three code points (21 bits each) in one key.
std::uint64_t trigram(const std::vector<char32_t>& v, std::size_t i) {
    // A decoded value is at most 21 bits, since a 4-byte lead carries 3 bits plus 18, so the three
    // fields never overlap.
    return (std::uint64_t(v[i]) << 42) | (std::uint64_t(v[i + 1]) << 21) | std::uint64_t(v[i + 2]);
}

// Some phrase of `list` opens `out` but not `in` (a phrase opening both is excused).
template <std::size_t N>
bool opens_with_unexcused(const std::array<std::string_view, N>& list, std::string_view out,
                          std::string_view in) {
    for (std::string_view phrase : list)
        if (starts_with(out, phrase) && !starts_with(in, phrase)) return true;
    return false;
}

// "## " is counted anywhere in the text, not only at line starts.
std::size_t count_non_overlapping(std::string_view s, std::string_view p) {
    std::size_t n = 0;
    for (std::size_t at = s.find(p); at != std::string_view::npos; at = s.find(p, at + p.size()))
        ++n;
    return n;
}

}  // namespace

std::optional<std::string_view> validate_polish_output(std::string_view input,
                                                       std::string_view output,
                                                       std::string_view preset, bool translating) {
    const Profile profile = profile_for(preset, translating);
    const std::vector<char32_t> a = code_points(input);
    const std::vector<char32_t> b = code_points(output);

    // Inputs of 5 code points or fewer are never too long. With 10 input code points and chat's
    // ratio of 2.0, an output of 21 is rejected and one of 20 passes.
    if (a.size() > 5 &&
        static_cast<float>(b.size()) > profile.max_length_ratio * static_cast<float>(a.size()))
        return kReasonTooLong;

    const std::string in_trimmed = trim_unicode(input);
    const std::string out_trimmed = trim_unicode(output);
    // If the input opens with "Sure", so may the output.
    if (opens_with_unexcused(kZhOpeners, out_trimmed, in_trimmed)) return kReasonAssistantZh;
    if (opens_with_unexcused(kEnOpeners, out_trimmed, in_trimmed)) return kReasonAssistantEn;
    if (!profile.greetings_allowed && opens_with_unexcused(kGreetings, out_trimmed, in_trimmed))
        return kReasonGreeting;

    // A fence or header anywhere in the input turns both Markdown checks off.
    if (!contains(input, kCodeFence) && !contains(input, kHeader)) {
        if (!profile.code_fences_allowed && contains(output, kCodeFence)) return kReasonCodeBlocks;
        if (!profile.several_headers_allowed && count_non_overlapping(output, kHeader) >= 2)
            return kReasonHeaders;
    }

    if (!profile.questions_allowed)
        for (std::string_view q : kQuestions)
            if (contains(output, q) && !contains(input, q)) return kReasonQuestion;

    // b.size() >= 3 keeps windows at 1 or more, so the division never divides by zero. Repeated
    // output trigrams each count. With 50 windows and 5 found, overlap is 0.1, which passes at
    // both 0.1 and 0.08.
    if (profile.min_trigram_overlap && a.size() >= 21 && b.size() >= 3) {
        std::unordered_set<std::uint64_t> grams;
        grams.reserve(a.size());
        for (std::size_t i = 0; i + 2 < a.size(); ++i) grams.insert(trigram(a, i));
        std::size_t found = 0;
        const std::size_t windows = b.size() - 2;
        for (std::size_t i = 0; i < windows; ++i) found += grams.count(trigram(b, i));
        const float overlap = static_cast<float>(found) / static_cast<float>(windows);
        if (overlap < *profile.min_trigram_overlap) return kReasonNoOverlap;
    }
    return std::nullopt;
}

}  // namespace mx
