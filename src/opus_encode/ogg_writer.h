// Ogg page writer for one logical stream, into an in-memory buffer.
#pragma once

#include <ogg/ogg.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/result.h"

namespace mx {

// How a packet ends its page.
enum class EndMark {
    Normal,       // later packets may share the page
    EndOfPage,    // the page closes after this packet
    EndOfStream,  // the page closes after this packet and is the last one
};

// Pages close when their 255th lacing value is used, or after a packet marked EndOfPage or
// EndOfStream; a packet that does not fit continues on the next page. The first page carries
// the beginning-of-stream flag. libogg's plain pageout also closes pages by body size, so the
// fill variants with an unreachable byte target are used: they close only at 255 values.
class OggPageWriter {
  public:
    OggPageWriter(int serial, std::vector<std::uint8_t>& out);
    ~OggPageWriter();
    OggPageWriter(const OggPageWriter&) = delete;
    OggPageWriter& operator=(const OggPageWriter&) = delete;

    // Appends one packet; the error is the write error's text.
    Status append(const std::uint8_t* data, std::size_t len, std::int64_t granule, EndMark mark);

  private:
    void write_page(const ogg_page& page);

    ogg_stream_state os_{};
    bool ok_ = false;
    std::int64_t packetno_ = 0;
    std::vector<std::uint8_t>& out_;
};

}  // namespace mx
