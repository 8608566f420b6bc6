#include "opus_encode/ogg_opus.h"

#include <fmt/format.h>
#include <opus/opus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <new>
#include <string>

#include "opus_encode/ogg_writer.h"

namespace mx {

namespace {

constexpr opus_int32 kSampleRate = 16000;
constexpr int kFrameSamples = 320;  // 20 ms at 16 kHz
constexpr int kMaxPacket = 4000;
constexpr char kVendor[] = "murmelix opus 1.0.19";

std::string opus_error_name(int code) {
    switch (code) {
        case OPUS_BAD_ARG:
            return "OPUS_BAD_ARG";
        case OPUS_BUFFER_TOO_SMALL:
            return "OPUS_BUFFER_TOO_SMALL";
        case OPUS_INTERNAL_ERROR:
            return "OPUS_INTERNAL_ERROR";
        case OPUS_INVALID_PACKET:
            return "OPUS_INVALID_PACKET";
        case OPUS_UNIMPLEMENTED:
            return "OPUS_UNIMPLEMENTED";
        case OPUS_INVALID_STATE:
            return "OPUS_INVALID_STATE";
        case OPUS_ALLOC_FAIL:
            return "OPUS_ALLOC_FAIL";
        default:
            return fmt::format("opus error {}", code);
    }
}

void put_le(Bytes& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes opus_head(int lookahead) {
    Bytes h;
    h.reserve(19);
    for (char c : std::string_view("OpusHead")) h.push_back(static_cast<std::uint8_t>(c));
    h.push_back(1);                                           // version
    h.push_back(1);                                           // channels
    put_le(h, static_cast<std::uint16_t>(lookahead * 3), 2);  // pre-skip in 48 kHz samples
    put_le(h, kSampleRate, 4);
    put_le(h, 0, 2);  // output gain
    h.push_back(0);   // mapping family
    return h;
}

Bytes opus_tags() {
    Bytes t;
    t.reserve(36);
    for (char c : std::string_view("OpusTags")) t.push_back(static_cast<std::uint8_t>(c));
    constexpr std::string_view vendor(kVendor);
    put_le(t, vendor.size(), 4);
    for (char c : vendor) t.push_back(static_cast<std::uint8_t>(c));
    put_le(t, 0, 4);  // no user comments
    return t;
}

Status write(Status appended) {
    if (!appended) return err("ogg write error: " + appended.error());
    return {};
}

struct EncoderDeleter {
    void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};

}  // namespace

std::int16_t sample_to_i16(float sample) {
    float v = sample * 32767.0f;
    if (std::isnan(v)) return 0;
    v = std::clamp(v, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(v);
}

std::vector<std::int16_t> samples_to_i16(std::span<const float> samples) {
    std::vector<std::int16_t> out(samples.size());
    std::transform(samples.begin(), samples.end(), out.begin(), sample_to_i16);
    return out;
}

Result<Bytes> encode_ogg_opus(std::span<const std::int16_t> samples, std::int32_t bitrate) {
    int code = OPUS_OK;
    std::unique_ptr<OpusEncoder, EncoderDeleter> enc(
        opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_VOIP, &code));
    if (!enc || code != OPUS_OK) return err("Opus init error: " + opus_error_name(code));
    code = opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(bitrate));
    if (code != OPUS_OK) return err("Opus bitrate error: " + opus_error_name(code));
    opus_int32 lookahead = 0;
    if (opus_encoder_ctl(enc.get(), OPUS_GET_LOOKAHEAD(&lookahead)) != OPUS_OK) lookahead = 0;

    const std::size_t n = samples.size();
    const std::size_t frames = (n + kFrameSamples - 1) / kFrameSamples;
    Bytes out;
    try {
        // About 40 bytes per packet at 16 kbit/s plus page headers.
        out.reserve(128 + frames * 48);
        OggPageWriter ogg(static_cast<int>(::getpid()), out);
        const Bytes head = opus_head(lookahead);
        MX_TRY(write(ogg.append(head.data(), head.size(), 0, EndMark::EndOfPage)));
        const Bytes tags = opus_tags();
        MX_TRY(write(ogg.append(tags.data(), tags.size(), 0, EndMark::EndOfPage)));
        if (frames == 0) {
            MX_TRY(write(ogg.append(nullptr, 0, 0, EndMark::EndOfStream)));
            return out;
        }
        std::array<std::uint8_t, kMaxPacket> packet{};
        std::array<opus_int16, kFrameSamples> tail{};
        for (std::size_t i = 0; i < frames; ++i) {
            const std::size_t start = i * kFrameSamples;
            const opus_int16* pcm = samples.data() + start;
            if (n - start < kFrameSamples) {
                std::copy(samples.begin() + static_cast<std::ptrdiff_t>(start), samples.end(),
                          tail.begin());
                pcm = tail.data();
            }
            const opus_int32 k =
                opus_encode(enc.get(), pcm, kFrameSamples, packet.data(), kMaxPacket);
            if (k < 0) return err("Opus encode error: " + opus_error_name(k));
            const auto granule =
                (static_cast<std::int64_t>(kFrameSamples) * static_cast<std::int64_t>(i + 1) +
                 lookahead) *
                3;
            MX_TRY(write(ogg.append(packet.data(), static_cast<std::size_t>(k), granule,
                                    i + 1 == frames ? EndMark::EndOfStream : EndMark::Normal)));
        }
    } catch (const std::bad_alloc&) {
        return err("ogg write error: out of memory");
    }
    return out;
}

}  // namespace mx
