#pragma once

// The channel layer of one connection: messages into packets and back, with acknowledgements,
// resends, slices, memory limits, the per-tick budget and the network figures.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "ack_ranges.hpp"
#include "channel.hpp"
#include "transport/config.hpp"
#include "transport/types.hpp"

namespace transport::channels {

// Receives each finished packet payload (at most 1200 bytes).
class PacketSink {
  public:
    virtual void emit(std::span<const std::uint8_t> payload) = 0;

  protected:
    ~PacketSink() = default;
};

class Connection {
  public:
    // send_channels: what this end sends; receive_channels: what the other end sends.
    Connection(const std::vector<ChannelConfig>& send_channels,
               const std::vector<ChannelConfig>& receive_channels, std::uint64_t bytes_per_tick,
               double now);

    void advance(double now);
    void send_message(std::uint8_t channel, MessageView message);
    std::optional<Bytes> receive_message(std::uint8_t channel);
    std::optional<std::uint64_t> available_memory(std::uint8_t channel) const;

    void process_packet(std::span<const std::uint8_t> payload);
    void build_packets(PacketSink& sink);

    const std::optional<DisconnectReason>& error() const { return error_; }
    // Packet loss is the worse of the two directions as this end sees them.
    NetworkInfo network_info() const {
        NetworkInfo info = info_;
        info.packet_loss = std::max(send_loss_, receive_loss_);
        return info;
    }
    void count_sent(std::size_t bytes) { sent_bytes_window_ += bytes; }
    void count_received(std::size_t bytes) { received_bytes_window_ += bytes; }

  private:
    struct SentItem {
        std::uint8_t channel_index;
        std::uint32_t slice;
        std::uint64_t message_id;
    };
    struct SentPacket {
        std::uint64_t sequence = ~std::uint64_t{0};
        double sent_time = 0;
        bool acked = false;
        std::vector<SentItem> items;
    };
    struct SendChannel {
        ChannelConfig config;
        std::variant<ReliableSender, UnreliableSender> sender;
    };
    class Builder;

    void fail(DisconnectReason::Kind kind, std::uint8_t channel, ChannelError error);
    void on_ack(std::uint64_t low, std::uint64_t high);
    bool read_messages(wire::Reader& in);
    bool read_slice(wire::Reader& in);
    SentPacket& record(std::uint64_t sequence);
    void update_figures();
    void count_incoming(std::uint64_t sequence);

    static constexpr std::size_t kSentRing = 4096;

    std::vector<SendChannel> send_;
    std::vector<ChannelConfig> receive_configs_;
    std::vector<Receiver> receive_;
    std::array<std::int16_t, 256> send_index_{};
    std::array<std::int16_t, 256> receive_index_{};
    std::uint64_t bytes_per_tick_;
    double now_;

    std::uint64_t next_sequence_ = 0;
    std::uint64_t next_loss_check_ = 0;
    std::vector<SentPacket> sent_;
    ReceivedRanges received_;
    bool ack_due_ = false;
    std::uint64_t oldest_unreported_ = ~std::uint64_t{0};  // received since the last send step

    std::optional<DisconnectReason> error_;
    NetworkInfo info_{};
    bool have_rtt_ = false;
    double window_start_;
    std::uint64_t sent_bytes_window_ = 0;
    std::uint64_t received_bytes_window_ = 0;
    // Loss of the packets coming in, from gaps in their sequence numbers.
    bool have_incoming_ = false;
    std::uint64_t incoming_newest_ = 0;
    std::uint64_t incoming_window_newest_ = 0;
    std::uint64_t incoming_window_count_ = 0;
    double send_loss_ = 0.0;
    double receive_loss_ = 0.0;
};

}  // namespace transport::channels
