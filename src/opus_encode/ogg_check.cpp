/*
 * Checks and decodes Ogg Opus streams held in memory. OggReader hands the whole buffer to libogg's
 * sync layer at once and then pulls out pages. It binds to the serial number of the first page,
 * which must begin a stream, and splits the pages into packets. The first two packets must be the
 * Opus identification and comment headers, and each later packet goes to an optional callback.
 * check_ogg_opus runs a reader without a callback. decode_ogg_opus passes a callback that decodes
 * each packet at 16 kHz, then trims the pre-skip.
 */
#include "opus_encode/ogg_check.h"

#include <fmt/format.h>
#include <ogg/ogg.h>
#include <opus/opus.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

namespace mx {
namespace {

bool starts_with(const ogg_packet& p, std::string_view magic, long min_bytes) {
    // The length is checked before the comparison, so a short packet is rejected without reading
    // past its end. Each caller passes at least the magic's length.
    return p.bytes >= min_bytes && std::memcmp(p.packet, magic.data(), magic.size()) == 0;
}

// The identification header: magic, a version of the first major number, at least one channel.
bool is_opus_head(const ogg_packet& p) {
    // Byte 8 is the version (its upper four bits must be zero, so 0 to 15 pass) and byte 9 is the
    // channel count.
    return starts_with(p, "OpusHead", 19) && (p.packet[8] & 0xF0) == 0 && p.packet[9] != 0;
}

// Each packet after the two headers, in order.
using AudioPacket = std::function<Status(const ogg_packet&)>;

class OggReader {
  public:
    explicit OggReader(AudioPacket audio = {}) : audio_(std::move(audio)) { ogg_sync_init(&sync_); }
    ~OggReader() {
        // os_ is set up only once the first page arrives, so it is cleared only in that case.
        if (stream_) ogg_stream_clear(&os_);
        ogg_sync_clear(&sync_);
    }
    OggReader(const OggReader&) = delete;
    OggReader& operator=(const OggReader&) = delete;

    Status check(std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) return err("empty");
        if (bytes.size() < 4 || std::memcmp(bytes.data(), "OggS", 4) != 0)
            return err("not an Ogg stream");
        // All the bytes are copied in one go, so pageseek sees the whole stream and never needs
        // more data.
        char* buf = ogg_sync_buffer(&sync_, static_cast<long>(bytes.size()));
        if (!buf) return err("out of memory");
        std::memcpy(buf, bytes.data(), bytes.size());
        ogg_sync_wrote(&sync_, static_cast<long>(bytes.size()));

        std::size_t consumed = 0;
        bool ended = false;
        for (;;) {
            ogg_page page;
            // A positive result is the length of a returned page, a negative one is bytes skipped
            // over, and zero means no complete page remains.
            const long n = ogg_sync_pageseek(&sync_, &page);
            if (n == 0) break;  // no whole page left
            // Bytes that are no page, or a page whose checksum is wrong.
            if (n < 0) return err(consumed == 0 ? "not an Ogg stream" : "a damaged page");
            consumed += static_cast<std::size_t>(n);
            // Even a well-formed page is refused once the end-of-stream page has been seen.
            if (ended) return err("data after the end of the stream");
            MX_TRY(take(page));
            ended = ogg_page_eos(&page) != 0;
        }
        // consumed adds up page lengths only. Trailing bytes too few for a page leave it short of
        // the total and give "cut short", as does a stream with no end-of-stream page.
        if (consumed != bytes.size() || !ended) return err("cut short");
        if (packets_ < 2) return err("no Opus headers");
        return {};
    }

  private:
    Status take(ogg_page& page) {
        if (!stream_) {
            // The first page must carry the beginning-of-stream flag, and its serial number fixes
            // the logical stream.
            if (!ogg_page_bos(&page)) return err("not an Ogg stream");
            ogg_stream_init(&os_, ogg_page_serialno(&page));
            stream_ = true;
        }
        // pagein refuses a page whose serial number differs from the one bound above.
        if (ogg_stream_pagein(&os_, &page) != 0) return err("a page of another stream");
        ogg_packet packet;
        // packetout returns 1 for a packet and 0 when none is complete yet (the rest may be on the
        // next page). A negative result means a gap in the page sequence.
        for (int r; (r = ogg_stream_packetout(&os_, &packet)) != 0;) {
            if (r < 0) return err("a page is missing");
            if (packets_ == 0 && !is_opus_head(packet)) return err("not Opus");
            if (packets_ == 1 && !starts_with(packet, "OpusTags", 16)) return err("not Opus");
            // The pre-skip is the 16-bit little-endian value in bytes 10 and 11; is_opus_head has
            // already ensured 19 bytes. For example, bytes 0x38, 0x01 give 312.
            if (packets_ == 0) pre_skip_ = packet.packet[10] | (packet.packet[11] << 8);
            // A callback error stops the check and is returned as it stands.
            if (packets_ >= 2 && audio_) MX_TRY(audio_(packet));
            ++packets_;
        }
        return {};
    }

  public:
    // The pre-skip of "OpusHead", in 48 kHz samples.
    int pre_skip() const { return pre_skip_; }

  private:
    AudioPacket audio_;
    int pre_skip_ = 0;
    ogg_sync_state sync_{};
    ogg_stream_state os_{};
    bool stream_ = false;
    long packets_ = 0;
};

}  // namespace

Status check_ogg_opus(std::span<const std::uint8_t> stream) { return OggReader().check(stream); }

Result<std::vector<float>> decode_ogg_opus(std::span<const std::uint8_t> stream) {
    constexpr int kRate = 16000;
    // 16000 × 120 / 1000 = 1920 samples, room for the longest packet.
    constexpr int kMaxFrame = kRate * 120 / 1000;  // the longest Opus packet, 120 ms
    int error = 0;
    std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> decoder(
        opus_decoder_create(kRate, 1, &error), opus_decoder_destroy);
    if (!decoder || error != OPUS_OK)
        return err(fmt::format("Opus decode error: {}", opus_strerror(error)));
    std::vector<float> samples;
    OggReader reader([&](const ogg_packet& p) -> Status {
        const std::size_t at = samples.size();
        // Grows by the longest frame, then shrinks to the count actually decoded, so each packet
        // decodes straight into place.
        samples.resize(at + kMaxFrame);
        const int n = opus_decode_float(decoder.get(), p.packet, static_cast<opus_int32>(p.bytes),
                                        samples.data() + at, kMaxFrame, 0);
        if (n < 0) return err(fmt::format("Opus decode error: {}", opus_strerror(n)));
        samples.resize(at + static_cast<std::size_t>(n));
        return {};
    });
    MX_TRY(reader.check(stream));
    // The pre-skip counts 48 kHz samples, and dividing by 3 gives 16 kHz ones: 312 removes 104.
    // The cap at the decoded count makes a very short stream end empty rather than erase past its
    // end.
    const std::size_t skip = std::min<std::size_t>(samples.size(), reader.pre_skip() / 3);
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(skip));
    return samples;
}

}  // namespace mx
