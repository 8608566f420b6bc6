/*
 * Table-driven check of filter_hallucination: each case passes one input string and expects either
 * that text trimmed at both ends or an empty string. The table expects a listed phrase standing
 * alone, in any letter case and with ASCII or Unicode white space around it, to give nothing. A
 * near miss, such as the phrase with a full stop or inside a sentence, must come back trimmed with
 * its case kept. Input made only of white space and ASCII punctuation must give nothing.
 */
#include "asr/hallucination_filter.h"

#include <gtest/gtest.h>

#include <string>

using mx::filter_hallucination;

// name becomes the generated test name, so each must be unique and hold only letters, digits and
// underscores; expected is compared byte for byte.
struct FilterCase {
    const char* name;
    std::string input;
    std::string expected;
};

class HallucinationFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(HallucinationFilter, GivesTrimmedTextOrNothing) {
    EXPECT_EQ(filter_hallucination(GetParam().input), GetParam().expected);
}

// The last argument turns each case's name into its test name, so a failure reads e.g.
// Table/HallucinationFilter.GivesTrimmedTextOrNothing/full_stop.
INSTANTIATE_TEST_SUITE_P(
    Table, HallucinationFilter,
    testing::Values(
        // Every phrase, as a whole, in any case.
        FilterCase{"full_stop", ".", ""}, FilterCase{"comma", ",", ""},
        FilterCase{"bye", "Bye", ""}, FilterCase{"you", "you", ""},
        FilterCase{"goodbye", "GOODBYE", ""}, FilterCase{"the_end", "The End", ""},
        FilterCase{"thank_you_padded", "  thank you  ", ""},
        FilterCase{"please_subscribe", "Please subscribe", ""},
        FilterCase{"like_and_subscribe", "Like and subscribe", ""},
        FilterCase{"thanks_for_watching", "Thanks for watching", ""},
        FilterCase{"thanks_for_listening", "thanks for listening", ""},
        FilterCase{"thank_you_for_watching_caps", "THANK YOU FOR WATCHING", ""},
        FilterCase{"thank_you_for_listening", "Thank you for listening", ""},
        // Unicode white space around a phrase: full-width space, no-break space, line breaks.
        FilterCase{"full_width_space", "\u3000thank you\u3000", ""},
        FilterCase{"nbsp_and_newlines", "\u00a0\n\tbye\r\n\u2028", ""},
        // Near misses stay, trimmed and in their case.
        FilterCase{"phrase_with_full_stop", "Thank you.", "Thank you."},
        FilterCase{"phrase_inside_sentence", "I said thank you to her", "I said thank you to her"},
        FilterCase{"you_twice", "you you", "you you"},
        FilterCase{"inner_full_width_space", "thank\u3000you", "thank\u3000you"},
        FilterCase{"hello_world", "  Hello, world.  ", "Hello, world."},
        // Only white space and ASCII punctuation.
        FilterCase{"empty", "", ""}, FilterCase{"blanks", " \t\n ", ""},
        FilterCase{"three_stops", "...", ""}, FilterCase{"question_exclamation", "?!", ""},
        FilterCase{"punctuation_with_inner_wide_space", ". \u3000 - ~", ""},
        FilterCase{"all_ascii_punctuation", "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", ""},
        // Not ASCII punctuation: kept.
        FilterCase{"inverted_question_mark", "\u00bf", "\u00bf"},
        FilterCase{"ideographic_full_stop", "\u3002", "\u3002"}, FilterCase{"digits", "42", "42"},
        FilterCase{"next_line_around", "\u0085you\u0085", ""},
        FilterCase{"non_ascii_letters_kept", " Grüße ", "Grüße"}),
    [](const testing::TestParamInfo<FilterCase>& i) { return std::string(i.param.name); });
