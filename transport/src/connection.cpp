#include "connection.hpp"

#include <algorithm>
#include <limits>

#include "log.hpp"

namespace transport::channels {
namespace {

enum PacketKind : std::uint8_t { kMessages = 0, kSlice = 1, kAckOnly = 2 };

constexpr std::size_t kMaxPayload = 1200;
// Room kept in front of the messages for kind, sequence and a short ack block.
constexpr std::size_t kHeaderRoom = 96;
constexpr std::size_t kBodyBytes = kMaxPayload - kHeaderRoom;
constexpr std::size_t kDataPacketAckRanges = 4;
constexpr double kLossAge = 1.0;  // a packet unacknowledged this long counts as lost
constexpr double kLossSmoothing = 0.05;
constexpr double kRttSmoothing = 0.1;
constexpr double kRateSmoothing = 0.5;

}  // namespace

// Packs one send step's messages into packets, filling channels in the order of the list.
class Connection::Builder {
  public:
    Builder(Connection& connection, PacketSink& sink) : c_(connection), sink_(sink) {}

    void add_message(std::uint8_t channel_index, std::uint8_t channel_id, bool reliable,
                     std::uint64_t id, std::span<const std::uint8_t> data) {
        std::size_t need = 1 + (reliable ? wire::varint_size(id) : 0) +
                           wire::varint_size(data.size()) + data.size();
        if (need > body_.remaining())
            flush();
        if (!open_)
            begin();
        body_.byte(channel_id);
        if (reliable)
            body_.varint(id);
        body_.varint(data.size());
        body_.bytes(data.data(), data.size());
        if (reliable)
            c_.sent_[sequence_ % kSentRing].items.push_back(
                {channel_index, ReliableSender::kWhole, id});
    }

    void add_slice(std::uint8_t channel_index, std::uint8_t channel_id, bool reliable,
                   std::uint64_t id, std::uint32_t index, std::uint32_t count,
                   std::span<const std::uint8_t> data) {
        flush();  // keeps the open packet's record from being overwritten by a long run of slices
        std::array<std::uint8_t, kMaxPayload> out{};
        wire::Writer w(out);
        std::uint64_t sequence = c_.next_sequence_++;
        SentPacket& record = c_.record(sequence);
        w.byte(kSlice);
        w.varint(sequence);
        c_.received_.write(w, kDataPacketAckRanges);
        w.byte(channel_id);
        w.varint(id);
        w.varint(index);
        w.varint(count);
        std::size_t begin = std::size_t{index} * kSliceBytes;
        w.bytes(data.data() + begin, slice_size(data.size(), index));
        if (reliable)
            record.items.push_back({channel_index, index, id});
        sink_.emit(std::span<const std::uint8_t>(out.data(), w.pos()));
        emitted_ = true;
    }

    void flush() {
        if (!open_)
            return;
        std::array<std::uint8_t, kMaxPayload> out{};
        wire::Writer w(out);
        w.byte(kMessages);
        w.varint(sequence_);
        c_.received_.write(w, kDataPacketAckRanges);
        w.bytes(body_buffer_.data(), body_.pos());
        sink_.emit(std::span<const std::uint8_t>(out.data(), w.pos()));
        emitted_ = true;
        open_ = false;
        body_ = wire::Writer(body_buffer_);
    }

    bool emitted() const { return emitted_; }

  private:
    void begin() {
        sequence_ = c_.next_sequence_++;
        c_.record(sequence_);
        open_ = true;
    }

    Connection& c_;
    PacketSink& sink_;
    std::array<std::uint8_t, kBodyBytes> body_buffer_{};
    wire::Writer body_{body_buffer_};
    std::uint64_t sequence_ = 0;
    bool open_ = false;
    bool emitted_ = false;
};

Connection::Connection(const std::vector<ChannelConfig>& send_channels,
                       const std::vector<ChannelConfig>& receive_channels,
                       std::uint64_t bytes_per_tick, double now)
    : receive_configs_(receive_channels),
      bytes_per_tick_(bytes_per_tick),
      now_(now),
      sent_(kSentRing),
      window_start_(now) {
    send_index_.fill(-1);
    receive_index_.fill(-1);
    for (const ChannelConfig& config : send_channels) {
        send_index_[config.id] = static_cast<std::int16_t>(send_.size());
        if (config.delivery == Delivery::Unreliable) {
            send_.push_back({config, UnreliableSender(config)});
        } else {
            send_.push_back({config, ReliableSender(config)});
        }
    }
    for (const ChannelConfig& config : receive_channels) {
        receive_index_[config.id] = static_cast<std::int16_t>(receive_.size());
        receive_.emplace_back(config);
    }
}

void Connection::fail(DisconnectReason::Kind kind, std::uint8_t channel, ChannelError error) {
    if (!error_)
        error_ = DisconnectReason{kind, channel, error};
}

Connection::SentPacket& Connection::record(std::uint64_t sequence) {
    SentPacket& packet = sent_[sequence % kSentRing];
    packet.sequence = sequence;
    packet.sent_time = now_;
    packet.acked = false;
    packet.items.clear();
    return packet;
}

void Connection::advance(double now) {
    now_ = now;
    if (next_sequence_ - next_loss_check_ > kSentRing)
        next_loss_check_ = next_sequence_ - kSentRing;
    while (next_loss_check_ < next_sequence_) {
        const SentPacket& packet = sent_[next_loss_check_ % kSentRing];
        if (packet.sequence == next_loss_check_) {
            if (now - packet.sent_time < kLossAge)
                break;
            double lost = packet.acked ? 0.0 : 1.0;
            send_loss_ += kLossSmoothing * (lost - send_loss_);
        }
        ++next_loss_check_;
    }
    for (Receiver& receiver : receive_)
        receiver.expire_slices(now);
    update_figures();
}

void Connection::update_figures() {
    double elapsed = now_ - window_start_;
    if (elapsed < 1.0)
        return;
    double sent = static_cast<double>(sent_bytes_window_) / elapsed;
    double received = static_cast<double>(received_bytes_window_) / elapsed;
    info_.bytes_sent_per_second += kRateSmoothing * (sent - info_.bytes_sent_per_second);
    info_.bytes_received_per_second +=
        kRateSmoothing * (received - info_.bytes_received_per_second);
    sent_bytes_window_ = 0;
    received_bytes_window_ = 0;
    window_start_ = now_;
    if (have_incoming_ && incoming_newest_ > incoming_window_newest_) {
        double expected = static_cast<double>(incoming_newest_ - incoming_window_newest_);
        double missing =
            std::clamp(1.0 - static_cast<double>(incoming_window_count_) / expected, 0.0, 1.0);
        receive_loss_ += kRateSmoothing * (missing - receive_loss_);
        incoming_window_newest_ = incoming_newest_;
        incoming_window_count_ = 0;
    }
}

void Connection::count_incoming(std::uint64_t sequence) {
    if (!have_incoming_) {
        have_incoming_ = true;
        incoming_newest_ = sequence;
        incoming_window_newest_ = sequence;  // the first one opens the window
        return;
    }
    incoming_newest_ = std::max(incoming_newest_, sequence);
    ++incoming_window_count_;
}

void Connection::send_message(std::uint8_t channel, MessageView message) {
    if (error_ || !message.owner)
        return;
    std::int16_t index = send_index_[channel];
    if (index < 0) {
        logger()->error("transport: message for unknown channel {} dropped", channel);
        return;
    }
    auto& sender = send_[index].sender;
    if (auto* reliable = std::get_if<ReliableSender>(&sender)) {
        if (!reliable->send(std::move(message))) {
            fail(DisconnectReason::Kind::SendChannelError, channel,
                 ChannelError::ReliableChannelMaxMemoryReached);
        }
    } else {
        std::get<UnreliableSender>(sender).send(std::move(message));
    }
}

std::optional<Bytes> Connection::receive_message(std::uint8_t channel) {
    std::int16_t index = receive_index_[channel];
    if (index < 0)
        return std::nullopt;
    return receive_[index].take();
}

std::optional<std::uint64_t> Connection::available_memory(std::uint8_t channel) const {
    std::int16_t index = send_index_[channel];
    if (index < 0)
        return std::nullopt;
    return std::visit([](const auto& sender) { return sender.available_memory(); },
                      send_[index].sender);
}

void Connection::on_ack(std::uint64_t low, std::uint64_t high) {
    if (next_sequence_ == 0 || low >= next_sequence_)
        return;
    high = std::min(high, next_sequence_ - 1);
    if (next_sequence_ > kSentRing)
        low = std::max(low, next_sequence_ - kSentRing);
    for (std::uint64_t sequence = low; sequence <= high; ++sequence) {
        SentPacket& packet = sent_[sequence % kSentRing];
        if (packet.sequence != sequence || packet.acked)
            continue;
        packet.acked = true;
        double sample = std::max(0.0, now_ - packet.sent_time);
        info_.rtt_seconds =
            have_rtt_ ? info_.rtt_seconds + kRttSmoothing * (sample - info_.rtt_seconds) : sample;
        have_rtt_ = true;
        for (const SentItem& item : packet.items) {
            std::get<ReliableSender>(send_[item.channel_index].sender)
                .acknowledge(item.message_id, item.slice);
        }
    }
}

void Connection::process_packet(std::span<const std::uint8_t> payload) {
    if (error_)
        return;
    wire::Reader in(payload);
    std::uint8_t kind = 0;
    if (!in.uint(kind) || kind > kAckOnly) {
        fail(DisconnectReason::Kind::PacketDecodeError, 0, {});
        return;
    }
    std::uint64_t sequence = 0;
    if (kind != kAckOnly && !in.varint(sequence)) {
        fail(DisconnectReason::Kind::PacketDecodeError, 0, {});
        return;
    }
    if (!read_ack_block(in, [this](std::uint64_t low, std::uint64_t high) { on_ack(low, high); })) {
        fail(DisconnectReason::Kind::PacketDecodeError, 0, {});
        return;
    }
    if (kind == kAckOnly)
        return;
    ack_due_ = true;
    oldest_unreported_ = std::min(oldest_unreported_, sequence);
    if (!received_.insert(sequence))
        return;  // a copy of a packet already taken in
    count_incoming(sequence);
    bool ok = kind == kMessages ? read_messages(in) : read_slice(in);
    if (!ok)
        fail(DisconnectReason::Kind::PacketDecodeError, 0, {});
}

bool Connection::read_messages(wire::Reader& in) {
    while (in.remaining() > 0 && !error_) {
        std::uint8_t channel = 0;
        in.uint(channel);
        std::int16_t index = receive_index_[channel];
        if (index < 0) {
            fail(DisconnectReason::Kind::UnknownChannel, channel, {});
            return true;
        }
        std::uint64_t id = 0;
        if (receive_configs_[index].delivery != Delivery::Unreliable && !in.varint(id))
            return false;
        std::uint64_t size = 0;
        std::span<const std::uint8_t> bytes;
        if (!in.varint(size) || size > in.remaining() || !in.view(size, bytes))
            return false;
        if (auto error = receive_[index].on_message(id, bytes)) {
            fail(DisconnectReason::Kind::ReceiveChannelError, channel, *error);
        }
    }
    return true;
}

bool Connection::read_slice(wire::Reader& in) {
    std::uint8_t channel = 0;
    std::uint64_t id = 0, index = 0, count = 0;
    if (!in.uint(channel))
        return false;
    std::int16_t channel_index = receive_index_[channel];
    if (channel_index < 0) {
        fail(DisconnectReason::Kind::UnknownChannel, channel, {});
        return true;
    }
    if (!in.varint(id) || !in.varint(index) || !in.varint(count))
        return false;
    constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
    std::span<const std::uint8_t> bytes;
    in.view(in.remaining(), bytes);
    auto error =
        count > kMaxCount || index >= count
            ? std::optional<ChannelError>(ChannelError::InvalidSliceMessage)
            : receive_[channel_index].on_slice(id, static_cast<std::uint32_t>(index),
                                               static_cast<std::uint32_t>(count), bytes, now_);
    if (error)
        fail(DisconnectReason::Kind::ReceiveChannelError, channel, *error);
    return true;
}

void Connection::build_packets(PacketSink& sink) {
    if (error_)
        return;
    const std::uint64_t full_budget =
        bytes_per_tick_ == 0 ? std::numeric_limits<std::uint64_t>::max() : bytes_per_tick_;
    std::uint64_t budget = full_budget;
    // A reliable piece larger than the whole budget still goes first in a step, or never would.
    auto over_budget = [&](std::size_t size) { return size > budget && budget != full_budget; };
    Builder builder(*this, sink);
    for (std::size_t ci = 0; ci < send_.size(); ++ci) {
        SendChannel& channel = send_[ci];
        auto index = static_cast<std::uint8_t>(ci);
        if (auto* reliable = std::get_if<ReliableSender>(&channel.sender)) {
            std::uint64_t id = reliable->base_id();
            bool spent = false;
            for (auto& p : reliable->pending()) {
                if (spent)
                    break;
                if (!p.acked) {
                    if (p.slices == 0) {
                        if (reliable->due(p.last_sent, now_)) {
                            if (over_budget(p.data.size())) {
                                spent = true;
                            } else {
                                builder.add_message(index, channel.config.id, true, id,
                                                    p.data.bytes());
                                p.last_sent = now_;
                                budget -= std::min<std::uint64_t>(budget, p.data.size());
                            }
                        }
                    } else {
                        for (std::uint32_t s = 0; s < p.slices; ++s) {
                            if (!reliable->due(p.slice_sent[s], now_))
                                continue;
                            std::size_t size = slice_size(p.data.size(), s);
                            if (over_budget(size)) {
                                spent = true;
                                break;
                            }
                            builder.add_slice(index, channel.config.id, true, id, s, p.slices,
                                              p.data.bytes());
                            p.slice_sent[s] = now_;
                            budget -= std::min<std::uint64_t>(budget, size);
                        }
                    }
                }
                ++id;
            }
        } else {
            auto& unreliable = std::get<UnreliableSender>(channel.sender);
            while (auto message = unreliable.pop()) {
                std::span<const std::uint8_t> data = message->bytes();
                if (data.size() > budget)
                    continue;  // over this tick's budget: lost
                budget -= data.size();
                std::uint32_t slices = slice_count(data.size());
                if (slices == 0) {
                    builder.add_message(index, channel.config.id, false, 0, data);
                    continue;
                }
                std::uint64_t sliced_id = unreliable.next_sliced_id();
                for (std::uint32_t s = 0; s < slices; ++s) {
                    builder.add_slice(index, channel.config.id, false, sliced_id, s, slices, data);
                }
            }
        }
    }
    builder.flush();
    // Data packets carry the newest ranges; a separate packet carries the rest when needed.
    if (ack_due_ &&
        (!builder.emitted() || !received_.newest_cover(kDataPacketAckRanges, oldest_unreported_))) {
        std::array<std::uint8_t, kMaxPayload> out{};
        wire::Writer w(out);
        w.byte(kAckOnly);
        received_.write(w, 1024);
        sink.emit(std::span<const std::uint8_t>(out.data(), w.pos()));
    }
    ack_due_ = false;
    oldest_unreported_ = ~std::uint64_t{0};
}

}  // namespace transport::channels
