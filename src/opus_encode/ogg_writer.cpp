/*
 * Feeds packets into one libogg stream and appends each finished page, header then body, to the
 * caller's byte vector, which must outlive the writer. Packet numbers count up from zero, and only
 * the first packet sets the beginning-of-stream flag.
 */
#include "opus_encode/ogg_writer.h"

#include <climits>

namespace mx {

OggPageWriter::OggPageWriter(int serial, std::vector<std::uint8_t>& out) : out_(out) {
    // A failed init leaves ok_ false: append then refuses every packet and the destructor skips
    // ogg_stream_clear.
    ok_ = ogg_stream_init(&os_, serial) == 0;
}

OggPageWriter::~OggPageWriter() {
    if (ok_) ogg_stream_clear(&os_);
}

Status OggPageWriter::append(const std::uint8_t* data, std::size_t len, std::int64_t granule,
                             EndMark mark) {
    if (!ok_) return err("stream could not be initialised");
    ogg_packet op{};
    op.packet = const_cast<unsigned char*>(data);
    op.bytes = static_cast<long>(len);
    op.b_o_s = packetno_ == 0;
    op.e_o_s = mark == EndMark::EndOfStream;
    op.granulepos = granule;
    op.packetno = packetno_++;
    if (ogg_stream_packetin(&os_, &op) != 0) return err("packet could not be added to the stream");
    ogg_page page;
    if (mark == EndMark::Normal) {
        while (ogg_stream_pageout_fill(&os_, &page, INT_MAX) != 0) write_page(page);
    } else {
        while (ogg_stream_flush_fill(&os_, &page, INT_MAX) != 0) write_page(page);
    }
    return {};
}

void OggPageWriter::write_page(const ogg_page& page) {
    out_.insert(out_.end(), page.header, page.header + page.header_len);
    out_.insert(out_.end(), page.body, page.body + page.body_len);
}

}  // namespace mx
