/*
 * Sizes the next frame from the first four buffered bytes: the top bits of byte 0 pick the kind,
 * and bytes 2-3 give the big-endian length.
 */
#include "relay/stream_framer.hpp"

#include "common/big_endian.hpp"

namespace vemo::relay {

StreamFrame frame_stream(ByteView b) {
    if (b.size() < 4) return {};
    if (b[0] >= 0x80) return {StreamFrame::Kind::Broken, 0};
    std::size_t length = read_u16_be(&b[2]);
    std::size_t frame = 0;
    if (b[0] < 0x40) {
        if (length > 65516) return {StreamFrame::Kind::Broken, 0};
        frame = length + 20;
    } else {
        if (length > 65532) return {StreamFrame::Kind::Broken, 0};
        // Length 5 pads to 8, making a 12-byte frame.
        frame = 4 + ((length + 3) & ~std::size_t{3});
    }
    if (b.size() < frame) return {};
    return {StreamFrame::Kind::Frame, frame};
}

}  // namespace vemo::relay
