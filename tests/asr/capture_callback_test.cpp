/*
 * Checks the capture callbacks: the dual one mixes stereo frames to mono into a level buffer at
 * the device rate and resamples to 16 kHz into a recording buffer, the streaming one appends only
 * 16 kHz samples, and neither buffer grows once the stop flag is raised. It also checks that
 * float32 values are written to JSON as their shortest text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "asr/capture.h"
#include "asr/json_number.h"
#include "common/json.h"

using namespace mx;

namespace {

std::vector<float> contents(const SampleBuffer& b) {
    auto l = b->lock();
    // Copies the vector out while the lock is held, so each check sees a fixed snapshot.
    return **l;
}

}  // namespace

TEST(CaptureCallback, MixesToLevelBufferAndResamplesToRecordingUntilTheStop) {
    CaptureContext ctx{make_flag(), std::make_shared<Guarded<std::vector<float>>>(),
                       std::make_shared<Guarded<std::vector<float>>>(), 48000, 2};
    // Six stereo frames at 48 kHz: mono at the device rate for the meter, every third
    // sample at 16 kHz for the recording.
    const std::vector<float> block = {0.0f,  0.5f,  0.5f,  -1.0f, 1.0f,  0.0f,
                                      -0.5f, -0.5f, 0.25f, 0.75f, 0.75f, 0.75f};
    on_input_data_dual(ctx, block);
    // Each frame averages its two channels: (0, 0.5) gives 0.25 and (-0.5, -0.5) gives -0.5.
    EXPECT_EQ(contents(ctx.level_buffer),
              (std::vector<float>{0.25f, -0.25f, 0.5f, -0.5f, 0.5f, 0.75f}));
    // Going from 48 kHz to 16 kHz keeps frames 0 and 3 of the six, mixed to 0.25 and -0.5.
    EXPECT_EQ(contents(ctx.sample_buffer), (std::vector<float>{0.25f, -0.5f}));

    // A block after the stop is not recorded, though the stream still delivers it.
    raise_flag(*ctx.stop);
    on_input_data_dual(ctx, block);
    EXPECT_EQ(contents(ctx.level_buffer).size(), 6u);
    EXPECT_EQ(contents(ctx.sample_buffer).size(), 2u);
}

TEST(CaptureCallback, StreamingAppendsOnly16kHzSamplesUntilTheStop) {
    StreamContext ctx{make_flag(), std::make_shared<Guarded<std::vector<float>>>(), 8000, 1};
    on_input_data(ctx, std::vector<float>{0.0f, 1.0f});
    // Doubling 8 kHz to 16 kHz turns 0 and 1 into 0, 0.5, 1, 1: the midpoint is filled in and the
    // last sample is held.
    EXPECT_EQ(contents(ctx.buffer), (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}));
    raise_flag(*ctx.stop);
    on_input_data(ctx, std::vector<float>{0.0f, 1.0f});
    EXPECT_EQ(contents(ctx.buffer).size(), 4u);
}

TEST(EventNumbers, Float32IsWrittenAsItsShortestText) {
    EXPECT_EQ(dump_json(ordered_json(f32_for_json(0.1f))), "0.1");
    EXPECT_EQ(dump_json(ordered_json(f32_for_json(4.2f))), "4.2");
    EXPECT_EQ(dump_json(ordered_json(f32_for_json(1.0f))), "1.0");
    EXPECT_EQ(dump_json(ordered_json(f32_for_json(0.0f))), "0.0");
    EXPECT_EQ(dump_json(ordered_json(f32_for_json(0.35355338f))), "0.35355338");
    EXPECT_EQ(static_cast<float>(f32_for_json(1e-40f)), 1e-40f);  // subnormal round-trips
}
