/*
 * Encodes 16-bit mono audio at 16 kHz into an Ogg Opus byte stream built in memory. The
 * constructor of OggOpusStream creates the encoder and writes the two header pages. push gathers
 * samples into 320-sample frames and encodes each whole one, and finish encodes the zero-filled
 * rest and closes the stream. The first error of any step is stored and later returned by finish.
 * Each packet is held back by one frame so that the last one can carry the end-of-stream mark.
 * encode_ogg_opus is simply one push followed by finish.
 */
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

// Low byte first: for example, 16000 in 4 bytes gives 0x80, 0x3E, 0x00, 0x00.
void put_le(Bytes& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// 19 bytes: the 8-byte magic, version, channel count, 2-byte pre-skip, 4-byte rate, 2-byte gain
// and mapping family.
Bytes opus_head(int lookahead) {
    Bytes h;
    h.reserve(19);
    for (char c : std::string_view("OpusHead")) h.push_back(static_cast<std::uint8_t>(c));
    h.push_back(1);                                           // version
    h.push_back(1);                                           // channels
    // The lookahead counts 16 kHz samples; ×3 gives the 48 kHz count this field uses, which
    // decode_ogg_opus divides by 3 again.
    put_le(h, static_cast<std::uint16_t>(lookahead * 3), 2);  // pre-skip in 48 kHz samples
    put_le(h, kSampleRate, 4);
    put_le(h, 0, 2);  // output gain
    h.push_back(0);   // mapping family
    return h;
}

Bytes opus_tags() {
    // The 8-byte magic, a 4-byte length, the vendor text, then a 4-byte comment count.
    Bytes t;
    t.reserve(36);
    for (char c : std::string_view("OpusTags")) t.push_back(static_cast<std::uint8_t>(c));
    constexpr std::string_view vendor(kVendor);
    put_le(t, vendor.size(), 4);
    for (char c : vendor) t.push_back(static_cast<std::uint8_t>(c));
    put_le(t, 0, 4);  // no user comments
    return t;
}

// Prefixes a page writer failure so that every such error takes the form "ogg write error: {}".
Status write(Status appended) {
    if (!appended) return err("ogg write error: " + appended.error());
    return {};
}

}  // namespace

std::int16_t sample_to_i16(float sample) {
    // Examples: 0.5 gives 16383.5, truncated to 16383; -1.0 gives -32767; 2.0 is clamped to 32767.
    // Only values below -1 reach -32768.
    float v = sample * 32767.0f;
    // Checked before clamping, because clamp passes NaN through and converting NaN to an integer
    // is undefined.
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
    OggOpusStream stream(bitrate);
    stream.push(samples);
    return stream.finish();
}

OggOpusStream::OggOpusStream(std::int32_t bitrate) : encoder_(nullptr, opus_encoder_destroy) {
    int code = OPUS_OK;
    encoder_.reset(opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_VOIP, &code));
    if (!encoder_ || code != OPUS_OK) {
        fail("Opus init error: " + opus_error_name(code));
        return;
    }
    code = opus_encoder_ctl(encoder_.get(), OPUS_SET_BITRATE(bitrate));
    if (code != OPUS_OK) {
        fail("Opus bitrate error: " + opus_error_name(code));
        return;
    }
    // If the query fails, the lookahead counts as zero, both in the header's pre-skip and in every
    // granule position.
    if (opus_encoder_ctl(encoder_.get(), OPUS_GET_LOOKAHEAD(&lookahead_)) != OPUS_OK)
        lookahead_ = 0;
    try {
        out_.reserve(4096);
        ogg_ = std::make_unique<OggPageWriter>(static_cast<int>(::getpid()), out_);
        // Each header on a page of its own.
        for (const Bytes& header : {opus_head(lookahead_), opus_tags()}) {
            // Headers carry granule position 0.
            if (auto s = write(ogg_->append(header.data(), header.size(), 0, EndMark::EndOfPage));
                !s) {
                fail(s.error());
                return;
            }
        }
    } catch (const std::bad_alloc&) {
        fail("ogg write error: out of memory");
    }
}

OggOpusStream::~OggOpusStream() = default;

void OggOpusStream::fail(std::string message) {
    // Only the first error is kept; later ones are dropped.
    if (!error_) error_ = err(std::move(message));
}

void OggOpusStream::push(std::span<const std::int16_t> samples) {
    if (finished_) return;
    // Counted even after an error, so samples_pushed covers every push call.
    pushed_ += samples.size();
    if (error_) return;
    try {
        std::size_t at = 0;
        // Example: with 300 samples waiting and 50 arriving, 20 complete the frame, which is
        // encoded; the other 30 become the new partial frame.
        if (partial_len_ > 0) {
            const std::size_t take = std::min<std::size_t>(kFrame - partial_len_, samples.size());
            std::copy_n(samples.begin(), take, partial_.begin() + partial_len_);
            partial_len_ += static_cast<int>(take);
            at = take;
            if (partial_len_ < kFrame) return;
            encode_frame(partial_.data());
            partial_len_ = 0;
        }
        // Whole frames straight from the input; only a short rest is copied.
        for (; !error_ && samples.size() - at >= kFrame; at += kFrame)
            encode_frame(samples.data() + at);
        if (error_) return;
        // partial_ holds nothing at this point: it was either just encoded or already empty. What
        // remains is shorter than a frame.
        std::copy(samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end(),
                  partial_.begin());
        partial_len_ = static_cast<int>(samples.size() - at);
    } catch (const std::bad_alloc&) {
        fail("ogg write error: out of memory");
    }
}

void OggOpusStream::push(std::span<const float> samples) {
    // Converts at most one frame at a time on the stack, so input of any length needs no
    // allocation. Each chunk goes through the 16-bit push, which yields the same frames as
    // converting everything at once.
    std::array<std::int16_t, kFrame> converted;
    while (!samples.empty()) {
        const std::size_t n = std::min<std::size_t>(kFrame, samples.size());
        std::transform(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n),
                       converted.begin(), sample_to_i16);
        push(std::span<const std::int16_t>(converted.data(), n));
        samples = samples.subspan(n);
    }
}

// Encodes one frame; the packet before it, now known not to be the last, goes to the pages.
void OggOpusStream::encode_frame(const std::int16_t* pcm) {
    // The new packet takes the buffer not in use: slot 0 when none is held or slot 1 is held, slot
    // 1 when slot 0 is held. It therefore never overwrites the held packet.
    const int slot = held_ == 0 ? 1 : 0;
    const opus_int32 k =
        opus_encode(encoder_.get(), pcm, kFrame, packets_[slot].data(), kMaxPacket);
    // On failure the held packet stays unwritten and the error is stored.
    if (k < 0) return fail("Opus encode error: " + opus_error_name(k));
    if (held_ >= 0) {
        // The held packet ends at sample kFrame × frames_, plus the lookahead, ×3 for 48 kHz. With
        // lookahead L, the first packet is written during the second frame with granule (320 + L)
        // × 3.
        if (auto s =
                write(ogg_->append(packets_[held_].data(), static_cast<std::size_t>(held_bytes_),
                                   (kFrame * frames_ + lookahead_) * 3, EndMark::Normal));
            !s)
            return fail(s.error());
    }
    held_ = slot;
    held_bytes_ = k;
    ++frames_;
}

Result<Bytes> OggOpusStream::finish() {
    // A second call fails instead of returning the bytes again.
    if (finished_) return err("ogg write error: the stream was already finished");
    finished_ = true;
    try {
        if (!error_ && partial_len_ > 0) {
            // Example: 100 samples left get 220 zeros, so the granule position counts the padding
            // too.
            std::fill(partial_.begin() + partial_len_, partial_.end(), std::int16_t{0});
            encode_frame(partial_.data());
            partial_len_ = 0;
        }
        // An error from the constructor, a push or the last encode_frame is returned here.
        if (error_) return *error_;
        if (held_ < 0) {
            // No audio at all: one empty packet closes the stream.
            MX_TRY(write(ogg_->append(nullptr, 0, 0, EndMark::EndOfStream)));
        } else {
            MX_TRY(write(ogg_->append(packets_[held_].data(), static_cast<std::size_t>(held_bytes_),
                                      (kFrame * frames_ + lookahead_) * 3, EndMark::EndOfStream)));
        }
    } catch (const std::bad_alloc&) {
        return err("ogg write error: out of memory");
    }
    ogg_.reset();
    return std::move(out_);
}

}  // namespace mx
