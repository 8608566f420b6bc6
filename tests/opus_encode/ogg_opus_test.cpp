/*
 * Checks the Ogg Opus encoder by reading its output with an independent page parser, then with
 * libogg's sync layer, libopus's decoder and the opus command-line tools. Audio is 16 kHz mono cut
 * into 320-sample frames, one packet per frame. Granule positions count 48 kHz samples, hence the
 * factor 3 on sample counts. The incremental OggOpusStream must give the same bytes as a
 * whole-recording encode, whose audio packets must in turn equal a bare libopus loop's.
 */
#include "opus_encode/ogg_opus.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <opus/opus.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "opus_encode/ogg_check.h"
#include "opus_encode/ogg_writer.h"
#include "test_support.h"

using namespace mx;
namespace fs = std::filesystem;

namespace {

// libopus 1.3 reports this lookahead for 16 kHz VoIP.
constexpr std::int64_t kLookahead = 104;

// One page as read from the stream. granule is the raw 64-bit field read as signed, so -1 reads
// back as -1.
struct Page {
    std::uint8_t flags = 0;
    std::int64_t granule = 0;
    std::uint32_t serial = 0;
    std::uint32_t sequence = 0;
    std::vector<std::uint8_t> lacing;
    Bytes body;
};

// Reads 32 bits little-endian. The top byte is cast first so that shifting it by 24 stays
// unsigned.
std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Our own reading of RFC 3533 pages: fails the test on anything malformed.
std::vector<Page> parse_pages(const Bytes& s) {
    std::vector<Page> pages;
    std::size_t at = 0;
    // Each page is a 27-byte header, then one lacing value per segment, then a body whose length
    // is the sum of those values.
    while (at < s.size()) {
        EXPECT_GE(s.size() - at, 27u);
        if (s.size() - at < 27) break;
        const std::uint8_t* h = s.data() + at;
        EXPECT_EQ(std::memcmp(h, "OggS", 4), 0) << "at " << at;
        EXPECT_EQ(h[4], 0);  // version
        Page p;
        p.flags = h[5];
        std::uint64_t g = 0;
        // The granule is 8 little-endian bytes at offset 6, built up from the last byte down.
        for (int i = 7; i >= 0; --i) g = (g << 8) | h[6 + i];
        p.granule = static_cast<std::int64_t>(g);
        p.serial = le32(h + 14);
        p.sequence = le32(h + 18);
        const std::size_t nseg = h[26];
        EXPECT_LE(at + 27 + nseg, s.size());
        p.lacing.assign(h + 27, h + 27 + nseg);
        std::size_t body = 0;
        for (auto v : p.lacing) body += v;
        const std::size_t start = at + 27 + nseg;
        EXPECT_LE(start + body, s.size());
        p.body.assign(s.begin() + static_cast<std::ptrdiff_t>(start),
                      s.begin() + static_cast<std::ptrdiff_t>(start + body));
        at = start + body;
        pages.push_back(std::move(p));
    }
    return pages;
}

// Packets reassembled from the lacing values, with the page their last byte is on.
struct Packet {
    Bytes data;
    std::size_t page = 0;
};
// A lacing value of 255 means the packet goes on in the next segment, possibly on the next page;
// any smaller value ends it. Each page's continued flag (0x01) must match whether the page before
// left a packet open.
std::vector<Packet> packets_of(const std::vector<Page>& pages) {
    std::vector<Packet> out;
    Bytes cur;
    bool open = false;
    for (std::size_t pi = 0; pi < pages.size(); ++pi) {
        const Page& p = pages[pi];
        EXPECT_EQ((p.flags & 0x01) != 0, open) << "continued flag on page " << pi;
        std::size_t off = 0;
        for (auto v : p.lacing) {
            cur.insert(cur.end(), p.body.begin() + static_cast<std::ptrdiff_t>(off),
                       p.body.begin() + static_cast<std::ptrdiff_t>(off + v));
            off += v;
            open = v == 255;
            if (!open) {
                out.push_back({std::move(cur), pi});
                cur.clear();
            }
        }
    }
    EXPECT_FALSE(open) << "stream ends inside a packet";
    return out;
}

// The rules every stream follows: header pages, sequence numbers, serial, flags, page
// closing at 255 lacing values or at the last packet, granule positions.
void check_layout(const Bytes& stream, std::size_t samples) {
    const auto pages = parse_pages(stream);
    ASSERT_GE(pages.size(), 3u);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(pages[i].sequence, i);
        EXPECT_EQ(pages[i].serial, static_cast<std::uint32_t>(::getpid()));
        // Only the first page has the begin flag 0x02 and only the last has the end flag 0x04.
        // With three pages, page 1 has neither.
        const std::uint8_t expected_flags_mask = i == 0 ? 0x02 : (i + 1 == pages.size() ? 0x04 : 0);
        EXPECT_EQ(pages[i].flags & 0x06, expected_flags_mask) << "page " << i;
        // Every audio page but the last must close at exactly 255 lacing values.
        if (i >= 2 && i + 1 < pages.size()) {
            EXPECT_EQ(pages[i].lacing.size(), 255u) << "page " << i;
        }
    }
    // Page 0 holds only the 19-byte OpusHead and page 1 only the 36-byte OpusTags, both at granule
    // 0.
    EXPECT_EQ(pages[0].lacing, std::vector<std::uint8_t>{19});
    EXPECT_EQ(pages[0].granule, 0);
    EXPECT_EQ(pages[1].lacing, std::vector<std::uint8_t>{36});
    EXPECT_EQ(pages[1].granule, 0);
    EXPECT_EQ(pages[1].flags, 0);

    const auto packets = packets_of(pages);
    // Frames round up, so 321 samples make 2 frames. An empty recording still gets one audio
    // packet.
    const std::size_t frames = (samples + 319) / 320;
    ASSERT_EQ(packets.size(), 2 + std::max<std::size_t>(frames, 1));
    // A page's granule is that of the last packet ending on it, -1 when none ends there.
    std::vector<std::int64_t> page_granule(pages.size(), -1);
    for (std::size_t i = 2; i < packets.size(); ++i) {
        // Audio packet i, counting from 2, ends frame i-1, and its granule is (320·(i-1) +
        // lookahead)·3. For 8000 samples the last packet is i=26: (8000+104)·3 = 24312.
        const std::int64_t g =
            frames == 0 ? 0 : (320 * static_cast<std::int64_t>(i - 1) + kLookahead) * 3;
        page_granule[packets[i].page] = g;
    }
    for (std::size_t i = 2; i < pages.size(); ++i)
        EXPECT_EQ(pages[i].granule, page_granule[i]) << "page " << i;
}

// libogg's sync layer: every page passes its CRC, and the packets come out as ours.
void check_with_libogg(const Bytes& stream) {
    // The whole stream goes to libogg in one write, and libogg checks each page's checksum.
    ogg_sync_state oy;
    ogg_sync_init(&oy);
    char* buf = ogg_sync_buffer(&oy, static_cast<long>(stream.size()));
    std::memcpy(buf, stream.data(), stream.size());
    ogg_sync_wrote(&oy, static_cast<long>(stream.size()));
    ogg_stream_state os;
    ogg_stream_init(&os, ::getpid());
    ogg_page og;
    int pages = 0, r = 0;
    std::vector<Bytes> got;
    // A return of -1 means libogg skipped bytes to find sync again, which counts as a failure
    // here.
    while ((r = ogg_sync_pageout(&oy, &og)) != 0) {
        ASSERT_EQ(r, 1) << "sync lost (bad checksum or garbage) after page " << pages;
        ++pages;
        ASSERT_EQ(ogg_stream_pagein(&os, &og), 0);
        ogg_packet op;
        while (ogg_stream_packetout(&os, &op) == 1)
            got.emplace_back(op.packet, op.packet + op.bytes);
    }
    const auto parsed = packets_of(parse_pages(stream));
    ASSERT_EQ(got.size(), parsed.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], parsed[i].data) << i;
    EXPECT_EQ(static_cast<std::size_t>(pages), parse_pages(stream).size());
    ogg_stream_clear(&os);
    ogg_sync_clear(&oy);
}

// Samples at 16 kHz, with the amplitude given as a fraction of full scale.
std::vector<std::int16_t> sine16(std::size_t n, double amplitude = 0.5, double hz = 440.0) {
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<std::int16_t>(
            amplitude * 32767.0 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 16000.0));
    return s;
}

// On failure the test is marked failed and an empty stream is returned, so the caller can go on.
Bytes encode(const std::vector<std::int16_t>& s, std::int32_t bitrate = 16000) {
    auto r = encode_ogg_opus(s, bitrate);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Bytes{};
}

// The shift of `out` against `in` (searched within ±3 of `expected_lag`) with the best
// signal-to-noise ratio, and that ratio in dB; the first 100 ms are the codec's warm-up.
struct Alignment {
    int lag = 0;
    double snr_db = -1e9;
};
// For each candidate lag, sums the input's energy and the energy of its difference from the output
// shifted by that lag. The first 1600 samples are skipped, and so are samples whose shifted index
// falls outside the output.
Alignment align(const std::vector<float>& in, const std::vector<float>& out, int expected_lag) {
    Alignment best;
    for (int lag = expected_lag - 3; lag <= expected_lag + 3; ++lag) {
        double sig = 0, noise = 0;
        for (std::size_t i = 1600; i < in.size(); ++i) {
            const auto j = static_cast<std::ptrdiff_t>(i) + lag;
            if (j < 0 || j >= static_cast<std::ptrdiff_t>(out.size())) continue;
            const double d = double(in[i]) - out[static_cast<std::size_t>(j)];
            sig += double(in[i]) * in[i];
            noise += d * d;
        }
        // The ratio is in dB, and the lag with the highest ratio wins.
        const double snr = 10.0 * std::log10(sig / noise);
        if (snr > best.snr_db) best = {lag, snr};
    }
    return best;
}

}  // namespace

TEST(FloatToI16, MultipliesClampsAndTruncates) {
    const struct {
        float in;
        std::int16_t out;
    } cases[] = {
        {0.0f, 0},
        {1.0f, 32767},
        {-1.0f, -32767},
        {0.5f, 16383},
        {-0.5f, -16383},
        {0.99999f, 32766},
        {-0.99999f, -32766},
        {2.0f, 32767},
        {-2.0f, -32768},
        {-1.00003f, -32767},
        {-32768.0f / 32767.0f, -32768},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32768},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(sample_to_i16(c.in), c.out) << c.in;
    const std::vector<float> many = {1.5f, -0.25f, 0.0001f};
    // -0.25 gives -8191.75 and then -8191, and 0.0001 gives 3.2767 and then 3.
    EXPECT_EQ(samples_to_i16(many), (std::vector<std::int16_t>{32767, -8191, 3}));
}

TEST(OggOpus, HeaderPacketsAreExact) {
    // An empty recording gives the two header pages and one audio page.
    const auto pages = parse_pages(encode({}));
    ASSERT_EQ(pages.size(), 3u);
    const Bytes head = {'O',  'p',  'u', 's',        'H',      'e', 'a',
                        'd',  1,    1,   312 & 0xff, 312 >> 8,  // pre-skip = lookahead × 3
                        0x80, 0x3e, 0,   0,          0,        0,   0};
    EXPECT_EQ(pages[0].body, head);
    std::string tags = "OpusTags";
    // OpusTags is the 8-byte magic, a 4-byte little-endian vendor length, the 20-byte vendor
    // string and a zero comment count, 36 bytes in all.
    tags += std::string("\x14\0\0\0", 4) + "murmelix opus 1.0.19" + std::string(4, '\0');
    ASSERT_EQ(tags.size(), 36u);
    EXPECT_EQ(pages[1].body, Bytes(tags.begin(), tags.end()));
}

// 100000 samples make 313 frames. The first audio page closes at 255 packets with granule
// (81600+104)·3 = 245112, and the second holds the other 58, ending at (100160+104)·3 = 300792.
TEST(OggOpus, PageLayoutForTypicalLengths) {
    const struct {
        std::size_t samples;
        std::size_t pages;
        std::vector<std::int64_t> granules;      // audio pages
        std::vector<std::size_t> lacing_counts;  // audio pages
    } cases[] = {
        {0, 3, {0}, {1}},
        {8000, 3, {24312}, {25}},
        {100000, 4, {245112, 300792}, {255, 58}},
        {81600, 3, {245112}, {255}},  // 255 frames fill one page exactly
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const Bytes stream = encode(sine16(c.samples));
        check_layout(stream, c.samples);
        check_with_libogg(stream);
        const auto pages = parse_pages(stream);
        ASSERT_EQ(pages.size(), c.pages);
        for (std::size_t i = 0; i < c.granules.size(); ++i) {
            EXPECT_EQ(pages[2 + i].granule, c.granules[i]);
            EXPECT_EQ(pages[2 + i].lacing.size(), c.lacing_counts[i]);
        }
        // The empty recording's only audio packet is zero bytes long.
        if (c.samples == 0) {
            EXPECT_EQ(pages[2].lacing, std::vector<std::uint8_t>{0});
        }
    }
}

TEST(OggOpus, LargePacketsContinueOnTheNextPage) {
    // Noise at a high bitrate: packets of several lacing values each, split across pages.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> d(-20000, 20000);
    // 400 frames of 320 samples.
    std::vector<std::int16_t> noise(320 * 400);
    for (auto& s : noise) s = static_cast<std::int16_t>(d(rng));
    const Bytes stream = encode(noise, 128000);
    const auto pages = parse_pages(stream);
    ASSERT_GT(pages.size(), 5u);
    bool continued = false;
    // At least one page must begin with a packet continued from the page before.
    for (const auto& p : pages) continued |= (p.flags & 0x01) != 0;
    EXPECT_TRUE(continued);
    check_layout(stream, noise.size());
    check_with_libogg(stream);
}

// What the encoder makes reads back as whole, also across pages and with continued packets; a
// second stream after the end does not.
TEST(OggOpus, EveryStreamOfTheEncoderReadsAsWhole) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> d(-20000, 20000);
    std::vector<std::int16_t> noise(320 * 400);
    for (auto& s : noise) s = static_cast<std::int16_t>(d(rng));
    for (const auto& [samples, bitrate] : std::vector<std::pair<std::vector<std::int16_t>, int>>{
             {{}, 16000}, {sine16(8000), 16000}, {sine16(100000), 16000}, {noise, 128000}}) {
        SCOPED_TRACE(samples.size());
        const Bytes stream = encode(samples, bitrate);
        const Status whole = check_ogg_opus(stream);
        EXPECT_TRUE(whole) << whole.error();
    }
    Bytes twice = encode(sine16(8000), 16000);
    // The stream appended to itself: the reader must stop at the first end-of-stream page and
    // reject what follows.
    twice.insert(twice.end(), twice.begin(), twice.end());
    const Status after = check_ogg_opus(twice);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "data after the end of the stream");
}

TEST(OggOpus, RefusedBitrateIsReportedWithTheLibopusErrorName) {
    // Zero and negative bitrates are both refused, with libopus's error name in the message.
    for (std::int32_t bitrate : {0, -5}) {
        auto r = encode_ogg_opus(sine16(640), bitrate);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Opus bitrate error: OPUS_BAD_ARG");
    }
}

TEST(OggPageWriter, APacketLongerThanAPageSpansPages) {
    Bytes out;
    {
        OggPageWriter w(42, out);
        const Bytes first(19, 1), big(70000, 2);
        // EndOfPage closes the first page right after the 19-byte packet, so that page stands
        // alone with the begin flag.
        ASSERT_TRUE(w.append(first.data(), first.size(), 0, EndMark::EndOfPage));
        // The second packet ends the stream with granule 5.
        ASSERT_TRUE(w.append(big.data(), big.size(), 5, EndMark::EndOfStream));
    }
    const auto pages = parse_pages(out);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].flags, 0x02);
    // 70000 bytes: 274 values of 255 and one of 130, over two pages.
    EXPECT_EQ(pages[1].lacing, std::vector<std::uint8_t>(255, 255));
    EXPECT_EQ(pages[1].flags, 0x00);
    EXPECT_EQ(pages[1].granule, -1);  // no packet ends here
    // 275 lacing values in all, so page 2 holds the remaining 19 values of 255 and the final 130.
    EXPECT_EQ(pages[2].lacing.size(), 20u);
    EXPECT_EQ(pages[2].lacing.back(), 130);
    // The last page both continues the packet from page 1 and ends the stream.
    EXPECT_EQ(pages[2].flags, 0x01 | 0x04);
    EXPECT_EQ(pages[2].granule, 5);
    EXPECT_EQ(packets_of(pages).back().data, Bytes(70000, 2));
}

// Decodes the audio packets directly with libopus at 16 kHz without dropping the pre-skip, so the
// output is all 50 frames of 320 samples.
TEST(OggOpus, DecodesBackToTheInputAfterThePreSkip) {
    const auto input = sine16(16000, 0.5, 440.0);
    const Bytes stream = encode(input);
    const auto packets = packets_of(parse_pages(stream));
    int e = 0;
    OpusDecoder* dec = opus_decoder_create(16000, 1, &e);
    ASSERT_EQ(e, OPUS_OK);
    std::vector<float> out;
    // 5760 samples is room for the longest frame libopus can return.
    std::vector<float> frame(5760);
    for (std::size_t i = 2; i < packets.size(); ++i) {
        const int n = opus_decode_float(dec, packets[i].data.data(),
                                        static_cast<opus_int32>(packets[i].data.size()),
                                        frame.data(), 5760, 0);
        ASSERT_GT(n, 0);
        out.insert(out.end(), frame.begin(), frame.begin() + n);
    }
    opus_decoder_destroy(dec);
    ASSERT_EQ(out.size(), 16000u);
    // The decoder's output is the input delayed by the lookahead (the pre-skip at 16 kHz),
    // give or take the codec's fractional sample of delay.
    std::vector<float> in(input.size());
    // The integer input is scaled by 1/32768 to compare with the decoder's float output.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(input[i]) / 32768.0f;
    const auto a = align(in, out, static_cast<int>(kLookahead));
    EXPECT_LE(std::abs(a.lag - kLookahead), 1);
    EXPECT_GT(a.snr_db, 20.0);
}

// What a retry with the local model hears of a recording: its samples, the pre-skip dropped.
TEST(OggOpus, ARecordingReadsBackAsItsSamples) {
    const auto input = sine16(16000, 0.5, 440.0);
    const Bytes stream = encode(input);
    auto out = decode_ogg_opus(stream);
    ASSERT_TRUE(out) << out.error();
    // decode_ogg_opus drops the pre-skip, leaving 16000 - 104 = 15896 samples lined up with the
    // input at lag 0.
    ASSERT_EQ(out->size(), 16000u - kLookahead);
    std::vector<float> in(input.size());
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(input[i]) / 32768.0f;
    const auto a = align(in, *out, 0);
    EXPECT_LE(std::abs(a.lag), 1);
    EXPECT_GT(a.snr_db, 20.0);

    // Dropping the last 10 bytes leaves the stream without a complete last page.
    Bytes cut(stream.begin(), stream.end() - 10);
    auto refused = decode_ogg_opus(cut);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "cut short");
}

// 24000 samples, which is 75 frames, are converted with samples_to_i16 and encoded at 16 kbit/s.
// opusinfo must give a clean report with the expected pre-skip. opusdec then decodes the file to
// raw 32-bit floats at 16 kHz.
TEST(OggOpus, ArchiveIsAcceptedByTheOpusTools) {
    test::TempHome home;
    std::vector<float> input(24000);
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = 0.5f * std::sin(2.0f * static_cast<float>(M_PI) * 440.0f *
                                   static_cast<float>(i) / 16000.0f);
    // As the archive stores it: the encoder's stream at 16 kbit/s.
    auto stream = encode_ogg_opus(samples_to_i16(input), 16000);
    ASSERT_TRUE(stream) << stream.error();
    const fs::path file = home.path() / "a.opus";
    test::write_text(file, std::string(stream->begin(), stream->end()));

    auto info = test::run_command({"opusinfo", file.string()});
    EXPECT_EQ(info.exit_code, 0) << info.output;
    EXPECT_EQ(info.output.find("WARNING"), std::string::npos) << info.output;
    EXPECT_EQ(info.output.find("ERROR"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Pre-skip: 312"), std::string::npos) << info.output;

    const fs::path raw = home.path() / "out.f32";
    auto dec = test::run_command({"opusdec", "--quiet", "--rate", "16000", "--float", "--no-dither",
                                  file.string(), raw.string()});
    ASSERT_EQ(dec.exit_code, 0);
    const std::string pcm = test::read_text(raw);
    std::vector<float> out(pcm.size() / sizeof(float));
    // The raw file is read as native floats, and a trailing partial float is dropped by the
    // division.
    std::memcpy(out.data(), pcm.data(), out.size() * sizeof(float));
    // opusdec drops the pre-skip itself, which lines the output up with the input; the
    // final granule position never trims the end.
    ASSERT_EQ(out.size(), 24000u - kLookahead);
    // opusdec resamples from 48 kHz itself, which moves its output by a couple of samples.
    const auto a = align(input, out, 0);
    EXPECT_LE(std::abs(a.lag), 3);
    EXPECT_GT(a.snr_db, 20.0);
}

namespace {

// The packets a bare libopus loop makes of the same samples, the last frame zero-filled.
std::vector<Bytes> bare_packets(std::vector<std::int16_t> pcm) {
    // The packets of the encoder under test must match those made with these settings: 16 kHz
    // mono, VoIP application, 16 kbit/s.
    int e = 0;
    OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &e);
    EXPECT_EQ(e, OPUS_OK);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(16000));
    // Pads with zeros to a whole number of frames, so 321 samples become 640.
    pcm.resize((pcm.size() + 319) / 320 * 320, 0);
    std::vector<Bytes> packets;
    // 4000 bytes is the output room given to each opus_encode call.
    Bytes buf(4000);
    for (std::size_t at = 0; at < pcm.size(); at += 320) {
        const int k = opus_encode(enc, pcm.data() + at, 320, buf.data(), 4000);
        EXPECT_GT(k, 0);
        packets.emplace_back(buf.begin(), buf.begin() + std::max(k, 0));
    }
    opus_encoder_destroy(enc);
    return packets;
}

// Pushes `s` in pieces of the given sizes, taken in turn until the samples run out.
Bytes encode_in_pieces(const std::vector<std::int16_t>& s, const std::vector<std::size_t>& sizes) {
    OggOpusStream stream(16000);
    std::size_t at = 0;
    for (std::size_t i = 0; at < s.size(); ++i) {
        // Sizes are used in turn, and the last piece is cut to what remains. {1u << 30} therefore
        // pushes everything at once.
        const std::size_t n = std::min(sizes[i % sizes.size()], s.size() - at);
        stream.push(std::span<const std::int16_t>(s.data() + at, n));
        at += n;
    }
    EXPECT_EQ(stream.samples_pushed(), s.size());
    auto r = stream.finish();
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Bytes{};
}

}  // namespace

// Each recording is encoded whole and its audio packets are compared with bare_packets. It is then
// pushed in three split patterns, and each must give identical bytes.
TEST(OggOpusStream, PiecesGiveTheBytesOfTheWholeRecording) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> d(-12000, 12000);
    auto noise = [&](std::size_t n) {
        std::vector<std::int16_t> v(n);
        for (auto& x : v) x = static_cast<std::int16_t>(d(rng));
        return v;
    };
    const struct {
        const char* name;
        std::vector<std::int16_t> samples;
    } recordings[] = {
        {"empty", {}},
        {"less than a frame", sine16(200)},
        {"one frame", sine16(320)},
        {"one sample past a frame", sine16(321)},
        {"0.5 s", sine16(8000)},
        {"255 frames, one page exactly", sine16(81600)},
        {"ends mid-frame after two pages", noise(100000)},
        {"silence ending mid-frame", std::vector<std::int16_t>(48013, 0)},
    };
    // One push; the capture's 50 ms ticks at 16 kHz; pieces that never line up with a frame.
    const std::vector<std::vector<std::size_t>> splits = {
        {1u << 30}, {800}, {1, 7, 333, 1021, 319, 320, 5}};
    for (const auto& r : recordings) {
        SCOPED_TRACE(r.name);
        const Bytes whole = encode(r.samples);
        check_layout(whole, r.samples.size());
        // The audio packets are libopus's own for the same frames.
        const auto packets = packets_of(parse_pages(whole));
        const auto expected = bare_packets(r.samples);
        // An empty recording has no bare packets, but the stream still carries one audio packet,
        // hence the max with 1.
        ASSERT_EQ(packets.size(), 2 + std::max<std::size_t>(expected.size(), 1));
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(packets[2 + i].data, expected[i]) << "packet " << i;
        for (const auto& sizes : splits) {
            SCOPED_TRACE(testing::PrintToString(sizes));
            EXPECT_EQ(encode_in_pieces(r.samples, sizes), whole);
        }
    }
}

// Floats up to 1.2 times full scale are pushed in two uneven pieces. The result must equal the
// whole encode of the same samples converted by samples_to_i16, clamping included.
TEST(OggOpusStream, FloatSamplesAreConvertedAsEverywhere) {
    std::vector<float> f(5000);
    for (std::size_t i = 0; i < f.size(); ++i)
        f[i] = 1.2f * std::sin(2.0f * static_cast<float>(M_PI) * 300.0f * static_cast<float>(i) /
                               16000.0f);  // beyond full scale: clamped
    OggOpusStream stream(16000);
    stream.push(std::span<const float>(f.data(), 777));
    stream.push(std::span<const float>(f.data() + 777, f.size() - 777));
    auto streamed = stream.finish();
    ASSERT_TRUE(streamed) << streamed.error();
    EXPECT_EQ(*streamed, encode(samples_to_i16(f)));
}

TEST(OggOpusStream, AnErrorIsKeptAndReturnedAtTheEnd) {
    // A bad bitrate does not make push fail; the error is kept until finish.
    OggOpusStream refused(-5);
    refused.push(sine16(1000));
    auto r = refused.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Opus bitrate error: OPUS_BAD_ARG");

    OggOpusStream once(16000);
    once.push(sine16(640));
    ASSERT_TRUE(once.finish());
    once.push(sine16(640));  // ignored
    // A second finish returns an error.
    EXPECT_FALSE(once.finish());
}
