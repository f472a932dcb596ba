/*
 * Splits an encoded video frame into chunks and checks single chunks on arrival. All chunks lie
 * back to back in one buffer, each with a complete header, so any of them can be sent and
 * understood alone. The check enforces the size rule that the packer follows, and Reassembler
 * relies on it when it places payloads by index.
 */
#include <algorithm>

#include "little_endian.hpp"
#include "protocol/media.hpp"
#include "protocol/video.hpp"

namespace protocol {
namespace {

bool valid_dimension(std::uint16_t pixels) {
    return pixels >= MIN_FRAME_DIMENSION && pixels <= MAX_FRAME_DIMENSION;
}

}  // namespace

// Finds a chunk by multiplication, which works because all but the last fill MAX_CHUNK_BYTES. The
// index must be below the chunk count, or the subtraction wraps. The view lives only as long as
// the packed frame.
ByteView PackedVideoFrame::chunk(std::size_t i) const {
    const std::size_t offset = i * MAX_CHUNK_BYTES;
    const std::size_t length = std::min(MAX_CHUNK_BYTES, buffer_.size() - offset);
    return ByteView(buffer_).subspan(offset, length);
}

std::optional<PackedVideoFrame> pack_video_frame(ByteView frame, const VideoFrameInfo& info) {
    if (frame.empty() || frame.size() > MAX_FRAME_BYTES) {
        return std::nullopt;
    }
    // Rounds up: a frame one byte longer than CHUNK_PAYLOAD_BYTES needs two chunks.
    const std::size_t count = (frame.size() + CHUNK_PAYLOAD_BYTES - 1) / CHUNK_PAYLOAD_BYTES;
    Bytes buffer;
    buffer.reserve(frame.size() + CHUNK_HEADER_BYTES * count);
    for (std::size_t i = 0; i < count; ++i) {
        buffer.push_back(MEDIA_FORMAT);
        buffer.push_back(info.keyframe ? 1 : 0);
        buffer.push_back(static_cast<std::uint8_t>(i));
        buffer.push_back(static_cast<std::uint8_t>(count));
        detail::put_le(info.frame_seq, buffer);
        detail::put_le(info.width, buffer);
        detail::put_le(info.height, buffer);
        const ByteView piece =
            frame.subspan(i * CHUNK_PAYLOAD_BYTES,
                          std::min(CHUNK_PAYLOAD_BYTES, frame.size() - i * CHUNK_PAYLOAD_BYTES));
        buffer.insert(buffer.end(), piece.begin(), piece.end());
    }
    return PackedVideoFrame(std::move(buffer), count);
}

bool check_video_chunk(ByteView bytes) {
    if (bytes.size() < CHUNK_HEADER_BYTES + 1 || bytes[0] != MEDIA_FORMAT) {
        return false;
    }
    const std::uint8_t index = bytes[2];
    const std::uint8_t count = bytes[3];
    // Also refuses a count of zero, since no index is below it.
    if (index >= count) {
        return false;
    }
    if (!valid_dimension(detail::get_le<std::uint16_t>(bytes, 8)) ||
        !valid_dimension(detail::get_le<std::uint16_t>(bytes, 10))) {
        return false;
    }
    const bool last = index == count - 1;
    // Full size is required of all but the last chunk, because a short one in the middle would
    // leave a gap in the rebuilt frame. A frame of one chunk has only a last chunk.
    return last ? bytes.size() <= MAX_CHUNK_BYTES : bytes.size() == MAX_CHUNK_BYTES;
}

}  // namespace protocol
