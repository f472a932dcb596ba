#pragma once

// How a message goes onto its channel. Media, keyframe requests and everything the network
// thread forwards to another worker may be lost when the receiver is behind; everything else
// waits for room.

#include <utility>
#include <variant>

#include "platform/channel.hpp"

namespace client {

enum class SendMode { Blocking, Try };

// The mode of the variant a message holds: every alternative states its own `mode`.
template <typename Message>
SendMode send_mode_of(const Message& message) {
    return std::visit([](const auto& alternative) { return alternative.mode; }, message.payload);
}

// Sends the message in its own mode. A blocking send to a gone receiver reports
// Disconnected and the message is dropped.
template <typename Message>
platform::SendStatus send_message(platform::Sender<Message>& sender, Message message) {
    if (send_mode_of(message) == SendMode::Try) {
        return sender.try_send(std::move(message));
    }
    return sender.send(std::move(message));
}

}  // namespace client
