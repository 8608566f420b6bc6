// 16 kHz mono samples to an in-memory Ogg Opus stream (uploads and the audio archive).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"

struct OpusEncoder;

namespace mx {

using Bytes = std::vector<std::uint8_t>;

class OggPageWriter;

// Float sample to 16 bits: ×32767, clamped to [-32768, 32767], truncated toward zero.
// NaN gives 0. Every sample is converted this way before it is encoded.
std::int16_t sample_to_i16(float sample);
std::vector<std::int16_t> samples_to_i16(std::span<const float> samples);

// The complete Ogg Opus stream of 16 kHz mono samples: a page with "OpusHead", a page with
// "OpusTags", then one 20 ms packet per 320 samples (the last frame zero-filled), packed into
// pages of up to 255 lacing values, the last page marked end-of-stream. The serial number is
// the process id. Errors: "Opus init error: {}", "Opus bitrate error: {}",
// "Opus encode error: {}", "ogg write error: {}".
Result<Bytes> encode_ogg_opus(std::span<const std::int16_t> samples, std::int32_t bitrate);

// The same stream built while the samples arrive, so that little is left to do once the last
// ones are in: the bytes of finish() are exactly those of encode_ogg_opus over everything
// pushed, however it was split. The first error is kept; later pushes do nothing and finish()
// returns it.
class OggOpusStream {
  public:
    explicit OggOpusStream(std::int32_t bitrate);
    ~OggOpusStream();
    OggOpusStream(const OggOpusStream&) = delete;
    OggOpusStream& operator=(const OggOpusStream&) = delete;

    // Encodes every whole 20 ms frame available; a shorter rest waits for the next push.
    void push(std::span<const std::int16_t> samples);
    void push(std::span<const float> samples);

    // How many samples were pushed so far.
    std::size_t samples_pushed() const { return pushed_; }

    // Encodes the rest (zero-filled to a frame), marks the end of the stream and hands it over.
    // The stream takes no samples afterwards.
    Result<Bytes> finish();

  private:
    static constexpr int kFrame = 320;  // 20 ms at 16 kHz
    static constexpr int kMaxPacket = 4000;

    void encode_frame(const std::int16_t* pcm);
    void fail(std::string message);

    std::unique_ptr<OpusEncoder, void (*)(OpusEncoder*)> encoder_;
    std::int32_t lookahead_ = 0;
    Bytes out_;
    std::unique_ptr<OggPageWriter> ogg_;
    std::optional<Error> error_;
    std::size_t pushed_ = 0;
    std::int64_t frames_ = 0;  // encoded so far
    // The newest packet is held back until the next one or finish() tells whether it ends the
    // stream; the two buffers take turns.
    std::array<std::array<std::uint8_t, kMaxPacket>, 2> packets_{};
    int held_ = -1;  // index into packets_, -1 when none is held
    int held_bytes_ = 0;
    std::array<std::int16_t, kFrame> partial_{};  // a frame's first samples, waiting for more
    int partial_len_ = 0;
    bool finished_ = false;
};

}  // namespace mx
