#include "audio/audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace mx;
using V = std::vector<float>;

TEST(MixToMono, AveragesWholeFramesInChannelOrder) {
    const struct {
        V in;
        std::uint16_t channels;
        V out;
    } cases[] = {
        {{1, 3, 5, 7, 9}, 2, {2, 6}},  // the lone trailing sample is dropped
        {{0.25f, -0.5f, 0.75f}, 1, {0.25f, -0.5f, 0.75f}},
        {{1, 2, 3, 4, 5, 6}, 3, {2, 5}},
        {{1, 2}, 3, {}},
        {{}, 2, {}},
        {{0.1f, 0.2f}, 2, {(0.1f + 0.2f) / 2.0f}},
        // Summed left to right in 32-bit floats: 1e8 + 1 is 1e8 again.
        {{1e8f, 1.0f, -1e8f}, 3, {0.0f}},
        {{1.0f, 1e8f, -1e8f}, 3, {0.0f}},
        {{1e8f, -1e8f, 1.0f}, 3, {1.0f / 3.0f}},
    };
    for (const auto& c : cases) EXPECT_EQ(mix_to_mono(c.in, c.channels), c.out) << c.in.size();
}

TEST(MixToMono, OneChannelIsACopyEvenOfOddValues) {
    const V in = {std::numeric_limits<float>::infinity(), -0.0f, 3.5f};
    const V out = mix_to_mono(in, 1);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(std::isinf(out[0]));
    EXPECT_TRUE(std::signbit(out[1]));
}

TEST(ResampleLinear, PerBlockInterpolation) {
    const float a = 0.25f, b = -0.75f;
    const struct {
        V in;
        std::uint32_t from, to;
        V out;
    } cases[] = {
        {{a, b, 0.5f}, 16000, 16000, {a, b, 0.5f}},
        {{}, 48000, 16000, {}},
        {{a, b}, 8000, 16000, {a, (a + b) / 2, b, b}},  // last positions hold the last sample
        {{a, b, 0.5f}, 48000, 16000, {a}},
        {{a, b}, 48000, 16000, {}},  // 2 / 3 rounds down to no output
        // Weights and sum in 64 bits, rounded once: 2/3 is 0.6666667f, not the 32-bit
        // 1 - 0.33333334f = 0.6666666f.
        {{1.0f, 0.0f},
         16000,
         48000,
         {1.0f, static_cast<float>(2.0 / 3.0), static_cast<float>(1.0 / 3.0), 0.0f, 0.0f, 0.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to << ", " << c.in.size());
        EXPECT_EQ(resample_linear(c.in, c.from, c.to), c.out);
    }
    EXPECT_NE(static_cast<float>(2.0 / 3.0), 1.0f - (1.0f / 3.0f));  // the case above matters
}

TEST(ResampleLinear, OutputCountsRoundDownPerBlock) {
    V block(1024);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i);
    EXPECT_EQ(resample_linear(block, 44100, 16000).size(), 371u);
    EXPECT_EQ(resample_linear(block, 48000, 16000).size(), 341u);
    EXPECT_EQ(resample_linear(block, 22050, 16000).size(), 743u);

    V in(480);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(static_cast<float>(i) * 0.1f);
    const V out = resample_linear(in, 48000, 16000);
    ASSERT_EQ(out.size(), 160u);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], in[3 * i]) << i;

    // 44.1 kHz: a ramp stays a ramp (positions i × 2.75625).
    const V ramp = resample_linear(block, 44100, 16000);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        EXPECT_FLOAT_EQ(ramp[i], static_cast<float>(static_cast<double>(i) * 2.75625)) << i;
}

TEST(ResampleLinear, ZeroWeightedNeighbourStillCounts) {
    // sample × 1 + next × 0 in IEEE arithmetic, at integer ratios as at any other: an
    // infinite neighbour gives NaN, and -0 + 0 is +0.
    const float inf = std::numeric_limits<float>::infinity();
    const V down = resample_linear(V{1.0f, inf, 0.0f, -0.0f, 0.0f, 0.0f}, 48000, 16000);
    ASSERT_EQ(down.size(), 2u);
    EXPECT_TRUE(std::isnan(down[0]));
    EXPECT_FALSE(std::signbit(down[1]));
    const V up = resample_linear(V{-0.0f, 0.0f}, 8000, 16000);
    EXPECT_FALSE(std::signbit(up[0]));
}

TEST(RmsLevel, RootMeanSquareClampedToFullScale) {
    const struct {
        V in;
        float level;
    } cases[] = {
        {{}, 0.0f},
        {V(800, 0.5f), 0.5f},
        {{0.3f, -0.4f}, std::sqrt((0.3f * 0.3f + 0.4f * 0.4f) / 2.0f)},
        {{2.0f, -2.0f}, 1.0f},  // louder than full scale
        {{3.0f, 4.0f}, 1.0f},
        {{std::numeric_limits<float>::quiet_NaN()}, 1.0f},
    };
    for (const auto& c : cases) EXPECT_EQ(rms_level(c.in), c.level) << c.in.size();
}
