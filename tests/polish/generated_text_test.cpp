/*
 * Tests GeneratedText, which collects generated pieces as bytes, cuts the text at a stop token and
 * trims it when finished. A helper feeds pieces until append reports a stop. Each case checks both
 * the final text and how many pieces were consumed.
 */
#include "polish/generated_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace mx;

namespace {

struct Fed {
    std::string text;
    size_t pieces_taken;
};

// The piece whose append returned true is counted, so a stop found in the second piece gives 2 and
// later pieces are never fed. finish is called in either case.
Fed feed(const std::vector<std::string>& stops, const std::vector<std::string>& pieces) {
    GeneratedText t(stops);
    size_t n = 0;
    for (const auto& p : pieces) {
        ++n;
        if (t.append(p)) break;
    }
    return {t.finish(), n};
}

}  // namespace

TEST(GeneratedText, CollectsBytesSoSplitCharactersStayWhole) {
    const std::vector<std::string> stops = {"<end_of_turn>", "<start_of_turn>", "<eos>"};
    const struct {
        const char* what;
        std::vector<std::string> pieces;
        std::string text;
        size_t taken;
    } cases[] = {
        {"euro sign across two tokens",
         {"Price: ", "\xE2", "\x82\xAC", "5"},
         "Price: \xE2\x82\xAC"
         "5",
         4},
        {"chinese across three tokens",
         {"\xE4", "\xBD", "\xA0\xE5\xA5\xBD"},
         "\xE4\xBD\xA0\xE5\xA5\xBD",
         3},
        {"a lone lead byte stays a replacement", {"ok ", "\xE2"}, "ok \xEF\xBF\xBD", 2},
        {"stop inside a piece keeps the text before it",
         {"Hi", " there<end_of_turn>more"},
         "Hi there",
         2},
        {"stop across two pieces", {"Done.<end_", "of_turn>", "never"}, "Done.", 2},
        {"first stop in list order decides the cut", {"a<eos>b<end_of_turn>c"}, "ab", 1},
        {"the text before the cut loses the other stop tokens",
         {"  x<eos>y<start_of_turn>z<end_of_turn>"},
         "xyz",
         1},
        {"trimmed at both ends", {"\n  Hello  ", "\xE3\x80\x80"}, "Hello", 2},
    };
    // With the stops listed as end_of_turn, start_of_turn, eos, the piece a<eos>b<end_of_turn>c is
    // cut at end_of_turn, the first in list order, and not at the earlier eos. The eos left before
    // the cut is then removed, giving ab.
    for (const auto& c : cases) {
        const Fed r = feed(stops, c.pieces);
        EXPECT_EQ(r.text, c.text) << c.what;
        EXPECT_EQ(r.pieces_taken, c.taken) << c.what;
    }
}

// An empty stop token matches at once, so the first piece already ends the feed and nothing is
// kept.
TEST(GeneratedText, AnEmptyStopTokenEndsAtOnceWithNothing) {
    const Fed r = feed({"<eos>", ""}, {"Hello", "world"});
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.pieces_taken, 1u);
}
