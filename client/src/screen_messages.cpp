/*
 * Turns a reassembled network frame into the screen session's command, moving the encoded bytes
 * along.
 */
#include "client/screen_messages.hpp"

namespace client {

ScreenCommand::IncomingFrame incoming_frame(protocol::ReassembledFrame frame) {
    return {std::move(frame.data), frame.sender, frame.frame_seq,
            frame.width,           frame.height, frame.keyframe};
}

}  // namespace client
