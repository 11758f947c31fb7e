#pragma once
// Cuts STUN messages and ChannelData frames out of a TCP (or TLS) byte stream. Pure: it looks
// at buffered bytes and says how long the next frame is, that more bytes are needed, or that
// the stream is broken and must be closed.
//
//   first byte   frame          frame length                     broken when
//   0x00-0x3F    STUN message   length field + 20                length field > 65516
//   0x40-0x7F    ChannelData    4 + length field rounded to 4    length field > 65532
//   0x80-0xFF    none           -                                always
#include <cstddef>

#include "common/bytes.hpp"

namespace vemo::relay {

// A stream connection buffers at most this much input and output.
inline constexpr std::size_t max_stream_buffer = 131072;

struct StreamFrame {
    enum class Kind { NeedMore, Frame, Broken };
    Kind kind = Kind::NeedMore;
    std::size_t length = 0;  // bytes of the frame (with ChannelData padding) when Frame
};

StreamFrame frame_stream(ByteView buffered);

}  // namespace vemo::relay
