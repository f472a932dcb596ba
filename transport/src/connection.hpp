#pragma once

// The channel layer of one connection: messages into packets and back, with acknowledgements,
// resends, slices, memory limits, the per-tick budget and the network figures.

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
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

struct ChannelCounts {
    std::uint64_t packets_sent = 0;
    std::uint64_t ack_only_sent = 0;
    std::uint64_t packets_received = 0;
    std::uint64_t ack_only_received = 0;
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

    // Packets of this layer, for the efficiency figures.
    const ChannelCounts& counts() const { return counts_; }
    // Bytes and bookkeeping held for messages received on channel, not yet taken.
    std::uint64_t held_memory(std::uint8_t channel) const;

  private:
    struct SentItem {
        std::uint64_t message_id;
        std::uint32_t slice;
        std::uint8_t channel_index;
    };
    // One packet sent and not yet given up on; its items sit in items_ in packet order.
    struct SentPacket {
        double sent_time = 0;
        std::uint64_t first_item = 0;  // counted over the connection's life
        std::uint32_t item_count = 0;
        bool acked = false;
    };
    struct SendChannel {
        ChannelConfig config;
        std::variant<ReliableSender, UnreliableSender> sender;
    };
    class Builder;

    void fail(DisconnectReason::Kind kind, std::uint8_t channel, ChannelError error);
    void on_ack(std::uint64_t low, std::uint64_t high);
    void on_acked(std::uint64_t sequence);
    bool read_messages(wire::Reader& in);
    bool read_slice(wire::Reader& in);
    std::uint64_t open_record();
    void add_item(SentItem item);
    void forget_old_packets();
    void update_figures();
    void count_incoming(std::uint64_t sequence);
    void send_reliable(std::size_t channel_index, ReliableSender& sender, Builder& builder,
                       std::uint64_t& budget, std::uint64_t full_budget);
    void send_unreliable(std::size_t channel_index, UnreliableSender& sender, Builder& builder,
                         std::uint64_t& budget);
    void send_acks(PacketSink& sink, bool data_went_out, std::size_t ranges_in_data);

    std::vector<SendChannel> send_;
    std::vector<ChannelConfig> receive_configs_;
    std::vector<Receiver> receive_;
    std::array<std::int16_t, 256> send_index_{};
    std::array<std::int16_t, 256> receive_index_{};
    std::uint64_t bytes_per_tick_;
    double now_;

    // Packets sent in the last second, from sequence sent_base_ on, with their items.
    std::uint64_t next_sequence_ = 0;
    std::uint64_t sent_base_ = 0;
    std::deque<SentPacket> sent_;
    std::deque<SentItem> items_;
    std::uint64_t items_base_ = 0;  // number of items_.front()
    AckedRanges acked_;

    // What came in and is owed an acknowledgement.
    ReceivedRanges received_;
    bool ack_owed_ = false;
    bool ack_urgent_ = false;  // a reliable message waits on it
    double ack_owed_since_ = 0;
    std::uint64_t oldest_unreported_ = ~std::uint64_t{0};

    std::optional<DisconnectReason> error_;
    NetworkInfo info_{};
    ChannelCounts counts_{};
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
