#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace transport {

using ClientId = std::uint64_t;
using Key = std::array<std::uint8_t, 32>;
using UserData = std::array<std::uint8_t, 256>;
using Bytes = std::vector<std::uint8_t>;
// One message body shared by every connection it is queued on, never copied per recipient.
using SharedBytes = std::shared_ptr<const Bytes>;

inline SharedBytes share(Bytes bytes) {
    return std::make_shared<const Bytes>(std::move(bytes));
}

// Per-connection figures, smoothed over recent packets.
struct NetworkInfo {
    double rtt_seconds = 0.0;
    double packet_loss = 0.0;  // fraction 0..1
    double bytes_sent_per_second = 0.0;
    double bytes_received_per_second = 0.0;
};

// Datagrams of one connection since it began, for efficiency figures.
struct PacketCounts {
    std::uint64_t datagrams_sent = 0;
    std::uint64_t datagrams_received = 0;
    std::uint64_t ack_only_sent = 0;  // datagrams carrying acknowledgements alone
    std::uint64_t ack_only_received = 0;
};

enum class ChannelError {
    ReliableChannelMaxMemoryReached,
    InvalidSliceMessage,
};

struct DisconnectReason {
    enum class Kind {
        Timeout,
        SocketError,
        DisconnectedByClient,
        DisconnectedByServer,
        SendChannelError,
        ReceiveChannelError,
        PacketEncodeError,
        PacketDecodeError,
        UnknownChannel,
    };
    Kind kind = Kind::Timeout;
    std::uint8_t channel = 0;  // channel errors and unknown channel
    ChannelError channel_error = ChannelError::ReliableChannelMaxMemoryReached;

    // Kind, with channel id and channel error where the kind has them, e.g.
    // "SendChannelError { channel_id: 0, error: ReliableChannelMaxMemoryReached }".
    std::string short_form() const;
    // One line for people, e.g. "connection terminated by server".
    std::string description() const;
};

std::string short_form(ChannelError error);

// Why a client's datagrams did not all leave. The OS refusing for lack of buffer room
// (EAGAIN, EWOULDBLOCK, ENOBUFS) is its own kind: the caller just tries again later.
struct SendFailure {
    enum class Kind { WouldBlock, Other };
    Kind kind = Kind::Other;
    std::string message;
};

bool is_would_block(int os_code);

}  // namespace transport
