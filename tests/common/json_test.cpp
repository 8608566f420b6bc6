// The strict JSON reader against a conformance table of our own (the cases of the public test
// suites that matter here, y_ accepted and n_ refused, each with its answer), the readers built
// on it, the limits, and the shortest float writer.
#include "common/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "common/json_strict.h"
#include "db/settings_store.h"

using namespace mx;

namespace {

// One row of the conformance table: the name shown by `SCOPED_TRACE`, the raw text and whether the
// strict reader must accept it. The text is a `std::string` so it can hold NUL bytes.
struct Conformance {
    const char* name;
    std::string text;
    bool accepted;
};

// Gives `depth` opening brackets followed by as many closing ones, so depth 3 yields "[[[]]]",
// which nests three levels.
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

const std::vector<Conformance>& conformance_cases() {
    using namespace std::string_literals;
    // Built once, on the first call. The `s` suffix keeps the bytes after an embedded NUL, which a
    // plain character literal would cut off at the NUL. The cases at `kJsonMaxDepth` and one past
    // it pin the depth limit exactly.
    static const std::vector<Conformance> cases = {
        {"y_array_empty", "[]", true},
        {"y_structure_whitespace_around", " \t\r\n[1] \t\r\n", true},
        {"y_structure_lonely_int", "42", true},
        {"y_structure_lonely_string", R"("asd")", true},
        {"y_structure_lonely_null", "null", true},
        {"y_number_negative_zero", "[-0]", true},
        {"y_number_real_capital_e", "[1E22]", true},
        {"y_number_huge_negative_exponent", "[123.456e-789]", true},
        {"y_object_empty_key", R"({"":0})", true},
        {"y_object_duplicated_key", R"({"a":"b","a":"c"})", true},
        {"y_object_duplicated_key_and_value", R"({"a":"b","a":"b"})", true},
        {"y_string_escaped_nul", R"(["\u0000"])", true},
        {"y_string_surrogate_pair", R"(["\uD834\uDd1e"])", true},
        {"y_string_utf8", "[\"\xE2\x82\xAC\xF0\x9D\x84\x9E\"]", true},
        {"y_string_noncharacter_uffff", "[\"\xEF\xBF\xBF\"]", true},
        {"y_string_escapes", R"(["\"\\\/\b\f\n\r\t"])", true},
        {"y_structure_nested_to_the_limit", nested_arrays(kJsonMaxDepth), true},
        {"n_structure_no_data", "", false},
        {"n_structure_whitespace_only", " \n", false},
        {"n_structure_utf8_bom_no_data", "\xEF\xBB\xBF", false},
        {"n_structure_utf8_bom_before_value", "\xEF\xBB\xBF[]", false},
        {"n_structure_nul_in_array", "[\0]"s, false},
        {"n_number_then_nul", "123\0"s, false},
        {"n_structure_array_then_nul_and_junk", "[\"a\"]\0junk"s, false},
        {"n_string_raw_nul", "[\"a\0a\"]"s, false},
        {"n_string_raw_tab", "[\"\t\"]", false},
        {"n_string_raw_line_feed", "[\"a\nb\"]", false},
        {"n_string_invalid_utf8", "[\"\xFF\"]", false},
        {"n_string_overlong_utf8", "[\"\xC0\xAF\"]", false},
        {"n_string_escape_x", R"(["\x00"])", false},
        {"n_string_single_quote", "['a']", false},
        {"n_string_lone_surrogate", R"(["\uD800"])", false},
        {"n_array_extra_comma", R"(["",])", false},
        {"n_array_extra_close", "[1]]", false},
        {"n_structure_double_array", "[][]", false},
        {"n_structure_trailing_garbage", "[1] x", false},
        {"n_structure_comment", R"({"a":/*c*/"b"})", false},
        {"n_structure_formfeed_as_space", "[\f]", false},
        {"n_number_leading_zero", "[012]", false},
        {"n_number_plus", "[+1]", false},
        {"n_number_hex", "[0x1]", false},
        {"n_number_nan", "[NaN]", false},
        {"n_number_infinity", "[Infinity]", false},
        {"n_number_minus_only", "[-]", false},
        {"n_number_no_fraction_digits", "[1.]", false},
        {"n_number_starting_with_dot", "[.1]", false},
        {"n_object_single_quote", "{'a':0}", false},
        {"n_object_trailing_comma", R"({"id":0,})", false},
        {"n_object_missing_colon", R"({"a" b})", false},
        {"n_structure_unclosed_array", R"(["a")", false},
        {"n_structure_100000_opening_arrays", std::string(100000, '['), false},
        {"n_structure_nested_past_the_limit", nested_arrays(kJsonMaxDepth + 1), false},
        {"n_structure_500_nested_arrays", nested_arrays(500), false},
    };
    return cases;
}

// True for an array whose elements are all strings, and also for an empty array.
bool array_of_strings(const json& v) {
    if (!v.is_array()) return false;
    for (const auto& e : v)
        if (!e.is_string()) return false;
    return true;
}

}  // namespace

TEST(JsonConformance, StrictReaderAndTheProperNounReaderAnswerEveryCase) {
    for (const auto& c : conformance_cases()) {
        SCOPED_TRACE(c.name);
        auto r = parse_json_strict(c.text);
        // A refused case prints the reader's error message, and each refusal must carry a
        // non-empty message.
        EXPECT_EQ(r.ok(), c.accepted) << (r ? "accepted" : r.error());
        if (!r) {
            EXPECT_FALSE(r.error().empty());
        }
        // The proper-noun list reads the same grammar; it keeps only arrays of strings.
        auto nouns = parse_proper_nouns(c.text);
        // The proper-noun reader must accept exactly when the strict reader accepts and the value
        // is an array of strings. Because of `&&`, `*r` is only read when the case is one to be
        // accepted.
        EXPECT_EQ(nouns.ok(), c.accepted && array_of_strings(*r))
            << (nouns ? "accepted" : nouns.error());
    }
}

// With the default reader a repeated name does not fail the parse. Only a lookup of that name
// fails. "n" is found even though a "k" deeper inside it repeats, because repeats are checked only
// in the object being asked.
TEST(JsonStrict, RepeatedNamesFailOnlyTheReaderOfThatMember) {
    auto doc = parse_json_strict(
        R"({"text":"a","text":"b","x":1,"x":{"text":1,"text":2},"n":{"m":[1,{"k":0,"k":0}]}})");
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(json_required_string(*doc, "text").error(), "duplicate field `text`");
    EXPECT_EQ(json_optional_string(*doc, "text").error(), "duplicate field `text`");
    EXPECT_EQ(json_find_member(*doc, "x").error(), "duplicate field `x`");
    // The result holds a pointer that is null for an absent member (see the check on "absent"), so
    // `n && *n` checks both success and presence.
    auto n = json_find_member(*doc, "n");
    ASSERT_TRUE(n && *n);
    EXPECT_TRUE((**n)["m"][0] == 1);
    EXPECT_EQ(json_find_member((**n)["m"][1], "k").error(), "duplicate field `k`");
    EXPECT_EQ(json_find_member(*doc, "absent").value(), nullptr);

    // Three times is still a repeat; one member repeated leaves its neighbours readable.
    auto thrice = parse_json_strict(R"({"a":1,"a":2,"a":3,"b":"ok"})");
    ASSERT_TRUE(thrice);
    EXPECT_EQ(json_find_member(*thrice, "a").error(), "duplicate field `a`");
    EXPECT_EQ(json_required_string(*thrice, "b").value(), "ok");
}

TEST(JsonStrict, WhereEveryMemberCountsARepeatedNameFailsTheWholeText) {
    for (const char* text : {R"({"a":1,"a":2})", R"({"x":{"b":[1,{"k":0,"k":{"k":1}}]}})",
                             R"([{"a":{}},{"b":1,"b":[]}])"}) {
        // With `Duplicates::refuse` the parse itself fails on a repeat at any depth, including
        // objects inside arrays. `rfind(prefix, 0) == 0` is a starts-with test.
        auto r = parse_json_strict(text, {}, Duplicates::refuse);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().rfind("duplicate field `", 0), 0u) << r.error();
    }
    // The same name in different objects is no repeat.
    auto ok = parse_json_strict(R"({"a":{"a":1},"b":[{"a":2},{"a":3}]})", {}, Duplicates::refuse);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((*ok)["b"][1]["a"], 3);
}

TEST(JsonStrict, LimitsAreRefusedWithAClearErrorNeverACrash) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        JsonLimits limits;
        const char* error;
    } cases[] = {
        {nested_arrays(1000000), {}, "JSON nested deeper than 128 levels"},
        {std::string(1000000, '{'), {}, "parse error at line 1, column 2"},
        {std::string("[").append(1000000, '{').append("]"), {}, "parse error at line 1, column 3"},
        {R"({"a":{"b":[1]}})", {2, kJsonMaxBytes}, "JSON nested deeper than 2 levels"},
        {R"(["abcdef"])",
         {kJsonMaxDepth, 8},
         "JSON text of 10 bytes is larger than the limit of 8 bytes"},
        {"123\0"s, {}, "syntax error at line 1, column 4: unexpected NUL byte"},
        {"{\n \"a\": \"b\"\0}"s, {}, "syntax error at line 2, column 10: unexpected NUL byte"},
    };
    for (const auto& c : cases) {
        auto r = parse_json_strict(c.text, c.limits);
        ASSERT_FALSE(r) << c.text.substr(0, 40);
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    }
    // The enclosing object counts as a level, so 1 + 200 levels goes past 128. "{"a":{"b":[1]}}"
    // has three levels: it is refused with a limit of 2 and accepted with a limit of 3.
    std::string deep_in_object = R"({"a":)" + nested_arrays(200) + "}";
    EXPECT_EQ(parse_json_strict(deep_in_object).error(), "JSON nested deeper than 128 levels");
    EXPECT_TRUE(parse_json_strict(R"({"a":{"b":[1]}})", {3, kJsonMaxBytes}));
}

namespace {

// The shortest round-trip digits of `v`, as the standard library finds them.
std::string shortest_digits(double v) {
    char buf[64];
    // Scientific format with no precision gives the shortest digits that read back to the same
    // value. For example, 0.1 becomes "1e-01", and then "1" once the exponent and point are
    // dropped. `fabs` removes the sign.
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string s(buf, end);
    std::string digits = s.substr(0, s.find('e'));
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    return digits;
}

// The significant digits of a JSON number text: no sign, point, exponent or zeros at the ends.
std::string digits_of(const std::string& text) {
    std::string d;
    // Only the part before any exponent is scanned. For "0.0001", "00001" becomes "1" after the
    // leading zeros go. For "100000000000000.0", the trailing zeros leave "1".
    for (char c : text.substr(0, text.find('e')))
        if (c >= '0' && c <= '9') d += c;
    // For an all-zero string, `find_first_not_of` returns npos, and `min` caps it at the size, so
    // the whole string is erased.
    d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
    while (!d.empty() && d.back() == '0') d.pop_back();
    return d;
}

// Each digit becomes '#', so two texts compare only by layout. For example, "1e+15" and "2e+15"
// are equal here.
std::string skeleton(std::string text) {
    for (char& c : text)
        if (c >= '0' && c <= '9') c = '#';
    return text;
}

}  // namespace

// The cases show where the layout changes. Plain notation is used down to 0.0001 and up to 1e14.
// Exponent form starts at 0.00001 and at 1e15, with a sign and at least two exponent digits. Whole
// numbers keep a ".0". NaN and infinity are written as null.
TEST(JsonWriter, FloatsInTheirShortestFormWithTheUsualLayout) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {60.0, "60.0"},
        {100.0, "100.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0 / 3.0 * 100.0, "33.33333333333333"},
        {0.1, "0.1"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1e14, "100000000000000.0"},
        {123456789012345.6, "123456789012345.6"},
        {1e15, "1e+15"},
        {1e16, "1e+16"},
        {1e20, "1e+20"},
        {-2.5e-300, "-2.5e-300"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {std::nan(""), "null"},
        {HUGE_VAL, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(shortest_double_text(c.v), c.text) << c.text;
    // Keys come out sorted ("a" before "p") because the plain `json` object keeps its members
    // sorted. The indent is 2 spaces per level.
    EXPECT_EQ(dump_json(json{{"p", 47.09296629684113}, {"a", {1.5, "x"}}}, 2),
              "{\n  \"a\": [\n    1.5,\n    \"x\"\n  ],\n  \"p\": 47.09296629684113\n}");
}

TEST(JsonWriter, DownloadPercentagesAndRandomDoublesAreShortestAndReadBack) {
    // A fixed seed makes each run draw the same values. Even iterations are percentages computed
    // as the download computes them. Odd iterations are random bit patterns, so any finite double,
    // subnormals included, can appear.
    std::mt19937_64 rng(20261215);
    std::uniform_int_distribution<std::uint64_t> total_of(1, 6000000000ULL);
    int longer_than_needed = 0;
    for (int i = 0; i < 200000; ++i) {
        double v;
        if (i % 2 == 0) {
            // As the download computes its percent.
            std::uint64_t total = total_of(rng);
            std::uint64_t done = std::uniform_int_distribution<std::uint64_t>(0, total)(rng);
            v = static_cast<double>(done) / static_cast<double>(total) * 100.0;
        } else {
            std::uint64_t bits = rng();
            std::memcpy(&v, &bits, sizeof v);
            // NaN and infinity are skipped, since they are written as null and cannot read back.
            if (!std::isfinite(v)) continue;
        }
        const std::string text = dump_json(json(v));
        // Reading the text back must give exactly the same double.
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
        // Zero is left out because `digits_of("0.0")` is empty while `shortest_digits(0.0)` is
        // "0".
        if (v != 0 && digits_of(text) != shortest_digits(v)) ++longer_than_needed;
        // Where nlohmann's own writer is already shortest, the layout is the same (the last of
        // 17 digits may differ: several texts read back then, and we take the nearest).
        const std::string theirs = json(v).dump();
        // Layout is compared only when both texts have the same length, that is, when both writers
        // used the same number of digits.
        if (theirs.size() == text.size()) {
            EXPECT_EQ(skeleton(theirs), skeleton(text));
        }
    }
    // Mismatches are counted rather than failed one by one, so the loop runs to the end and
    // reports a single total.
    EXPECT_EQ(longer_than_needed, 0);
}
