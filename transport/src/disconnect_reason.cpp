/*
 * Turns disconnect reasons and channel errors into text, and sorts out socket errors that mean
 * "try again". Each reason has a compact form that mirrors the enumerator names and a readable
 * sentence; the channel number and channel error appear just for the kinds that concern a channel.
 */
#include <cerrno>
#include <string>

#include "transport/types.hpp"

namespace transport {
namespace {

// Channel 3 with a bad slice gives " { channel_id: 3, error: InvalidSliceMessage }". Being outside
// the class, it reaches the short_form for channel errors; inside a member that name would find
// the member first.
std::string channel_detail(const DisconnectReason& reason) {
    return " { channel_id: " + std::to_string(reason.channel) +
           ", error: " + short_form(reason.channel_error) + " }";
}

std::string channel_error_text(ChannelError error) {
    switch (error) {
        case ChannelError::ReliableChannelMaxMemoryReached:
            return "reliable channel memory limit reached";
        case ChannelError::InvalidSliceMessage:
            return "invalid fragment of a large message";
    }
    // Reached when the value matches no enumerator, for example after a cast from a number.
    return "unknown channel error";
}

}  // namespace

std::string short_form(ChannelError error) {
    switch (error) {
        case ChannelError::ReliableChannelMaxMemoryReached:
            return "ReliableChannelMaxMemoryReached";
        case ChannelError::InvalidSliceMessage:
            return "InvalidSliceMessage";
    }
    return "UnknownChannelError";
}

// The kinds without channel data return their bare name, so channel and channel_error need no
// meaningful value there.
std::string DisconnectReason::short_form() const {
    switch (kind) {
        case Kind::Timeout:
            return "Timeout";
        case Kind::SocketError:
            return "SocketError";
        case Kind::DisconnectedByClient:
            return "DisconnectedByClient";
        case Kind::DisconnectedByServer:
            return "DisconnectedByServer";
        case Kind::SendChannelError:
            return "SendChannelError" + channel_detail(*this);
        case Kind::ReceiveChannelError:
            return "ReceiveChannelError" + channel_detail(*this);
        case Kind::PacketEncodeError:
            return "PacketEncodeError";
        case Kind::PacketDecodeError:
            return "PacketDecodeError";
        case Kind::UnknownChannel:
            return "UnknownChannel { channel_id: " + std::to_string(channel) + " }";
    }
    return "Unknown";
}

// Names the channel in the sentence, as in "received a message on unknown channel 7".
std::string DisconnectReason::description() const {
    switch (kind) {
        case Kind::Timeout:
            return "connection timed out";
        case Kind::SocketError:
            return "socket error";
        case Kind::DisconnectedByClient:
            return "connection terminated by client";
        case Kind::DisconnectedByServer:
            return "connection terminated by server";
        case Kind::SendChannelError:
            return "error sending on channel " + std::to_string(channel) + ": " +
                   channel_error_text(channel_error);
        case Kind::ReceiveChannelError:
            return "error receiving on channel " + std::to_string(channel) + ": " +
                   channel_error_text(channel_error);
        case Kind::PacketEncodeError:
            return "failed to encode a packet";
        case Kind::PacketDecodeError:
            return "received a packet that could not be decoded";
        case Kind::UnknownChannel:
            return "received a message on unknown channel " + std::to_string(channel);
    }
    return "unknown disconnect reason";
}

// EAGAIN and EWOULDBLOCK are equal on some systems and differ on others; comparisons work in both
// cases, where equal switch labels would not compile. ENOBUFS, a lack of buffer space, is treated
// as equally temporary.
bool is_would_block(int os_code) {
    return os_code == EAGAIN || os_code == EWOULDBLOCK || os_code == ENOBUFS;
}

}  // namespace transport
