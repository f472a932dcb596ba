/*
 * Turns queued messages into numbered packets of at most 1200 bytes and incoming packets back into
 * messages, and tracks which packets the other end has acknowledged. Time enters through advance
 * and the other steps reuse that stored time, so it has to run before packets are processed or
 * built. process_packet applies the acknowledgements first, then hands messages or a slice to the
 * channel's Receiver. build_packets drains the senders through a Builder and then decides whether
 * a separate acknowledgement is needed. Two queues remember sent packets and their reliable
 * contents until the loss age. The first error is kept and stops packets both ways.
 */
#include "connection.hpp"

#include <algorithm>
#include <limits>

#include "log.hpp"

namespace transport::channels {
namespace {

enum PacketKind : std::uint8_t { kMessages = 0, kSlice = 1, kAckOnly = 2 };

constexpr std::size_t kMaxPayload = 1200;
// Room in a data packet for kind, sequence and the newest ack ranges; the rest is messages.
constexpr std::size_t kHeaderRoom = 48;
// The terms are the channel id, the message id and the size. add_message does not check the room
// again after opening a fresh packet, so it relies on this bound.
static_assert(1 + 9 + 2 + kWholeMessageBytes <= kMaxPayload - kHeaderRoom,
              "a whole message with its framing fits behind the longest header");
// Channel id, then nine bytes allowed for each of message id, slice index and slice count.
static_assert(1 + 3 * 9 + kSliceBytes <= kMaxPayload - kHeaderRoom,
              "a slice with its framing fits behind the longest header");
// Without outgoing data, what came in is acknowledged this long after its arrival at the
// latest; sooner when a reliable message waits on it.
constexpr double kAckDelay = 0.015;
constexpr double kLossAge = 1.0;  // a packet unacknowledged this long counts as lost
// Weight of one packet in the send loss: from 0, one lost packet gives 0.05 and a second 0.0975.
constexpr double kLossSmoothing = 0.05;
constexpr double kRttSmoothing = 0.1;
constexpr double kRateSmoothing = 0.5;

}  // namespace

// Packs one send step's messages into packets, filling channels in the order of the list.
// The header goes first, so a message may use whatever room the ack block leaves.
class Connection::Builder {
  public:
    Builder(Connection& connection, PacketSink& sink) : c_(connection), sink_(sink) {}

    // Appends to the open packet, or closes it and opens another when the framed message no longer
    // fits. An unreliable message is written without its id, and the reader tells the two layouts
    // apart by the channel's delivery setting, so both ends must configure the channel alike.
    void add_message(std::uint8_t channel_index, std::uint8_t channel_id, bool reliable,
                     std::uint64_t id, std::span<const std::uint8_t> data) {
        std::size_t need = 1 + (reliable ? wire::varint_size(id) : 0) +
                           wire::varint_size(data.size()) + data.size();
        if (open_ && need > out_.remaining())
            flush();
        if (!open_)
            begin(kMessages);
        out_.byte(channel_id);
        if (reliable)
            out_.varint(id);
        out_.varint(data.size());
        out_.bytes(data.data(), data.size());
        // Has to follow begin, because the item is attached to the newest packet record.
        // Unreliable messages leave no item, as nothing is to be done when they are acknowledged.
        if (reliable)
            c_.add_item({id, ReliableSender::kWhole, channel_index});
    }

    // A slice has a packet to itself. No length is written, since read_slice takes all bytes up to
    // the packet's end; that is why the packet is flushed on both sides of it.
    void add_slice(std::uint8_t channel_index, std::uint8_t channel_id, bool reliable,
                   std::uint64_t id, std::uint32_t index, std::uint32_t count,
                   std::span<const std::uint8_t> slice) {
        flush();
        begin(kSlice);
        out_.byte(channel_id);
        out_.varint(id);
        out_.varint(index);
        out_.varint(count);
        out_.bytes(slice.data(), slice.size());
        if (reliable)
            c_.add_item({id, index, channel_index});
        flush();
    }

    // Does nothing when no packet is open, so callers may flush without checking.
    void flush() {
        if (!open_)
            return;
        sink_.emit(std::span<const std::uint8_t>(buffer_.data(), out_.pos()));
        ++c_.counts_.packets_sent;
        open_ = false;
    }

    bool emitted() const { return ranges_ != kNone; }
    std::size_t ranges() const { return ranges_; }

  private:
    // Opens a packet: takes the next sequence number, records it as sent now, and writes kind,
    // sequence and ack ranges. The record exists before the packet is emitted, so an opened packet
    // must also be flushed.
    void begin(PacketKind kind) {
        out_ = wire::Writer(buffer_);
        out_.byte(kind);
        out_.varint(c_.open_record());
        // What kind and sequence left of the header room; after 3 bytes the ack block may take 45.
        // The second writer is confined to that part of the buffer, and skip then moves the main
        // writer past it.
        std::size_t room = kHeaderRoom - std::min(kHeaderRoom, out_.pos());
        wire::Writer acks(std::span<std::uint8_t>(buffer_).subspan(out_.pos(), room));
        // Later packets may have room for fewer ranges. The smallest number is what all packets of
        // the step carried, and send_acks judges by that.
        ranges_ = std::min(ranges_, c_.received_.write(acks, kMaxPayload));
        out_.skip(acks.pos());
        open_ = true;
    }

    static constexpr std::size_t kNone = ~std::size_t{0};
    Connection& c_;
    PacketSink& sink_;
    std::array<std::uint8_t, kMaxPayload> buffer_{};
    wire::Writer out_{buffer_};
    bool open_ = false;
    std::size_t ranges_ = kNone;  // fewest ack ranges any packet of this step carried
};

Connection::Connection(const std::vector<ChannelConfig>& send_channels,
                       const std::vector<ChannelConfig>& receive_channels,
                       std::uint64_t bytes_per_tick, double now)
    : receive_configs_(receive_channels),
      bytes_per_tick_(bytes_per_tick),
      now_(now),
      window_start_(now) {
    // The tables have 256 entries, so a channel byte from a packet can index them directly; -1
    // marks a channel that is not configured.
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
        // Receivers are added in the order of receive_configs_, so one index serves both vectors.
        receive_.emplace_back(config);
    }
}

// Later errors are dropped, so the reason reported is the one that came first.
void Connection::fail(DisconnectReason::Kind kind, std::uint8_t channel, ChannelError error) {
    if (!error_)
        error_ = DisconnectReason{kind, channel, error};
}

// Adds the record and uses up the number together, which keeps the record of sequence s at sent_[s
// - sent_base_]. Its first item is numbered over the connection's life, so the number stays valid
// when older items are removed.
std::uint64_t Connection::open_record() {
    sent_.push_back(SentPacket{now_, items_base_ + items_.size(), 0, false});
    return next_sequence_++;
}

// Requires a preceding open_record: the item is counted for the last packet in sent_.
void Connection::add_item(SentItem item) {
    items_.push_back(item);
    ++sent_.back().item_count;
}

// Packets older than the loss age are counted as arrived or lost and then forgotten; a late
// acknowledgement of one is ignored, its reliable contents go out again anyway.
void Connection::forget_old_packets() {
    bool forgot = false;
    // Records are in sending order, so the loop can stop at the first one that is still young
    // enough.
    while (!sent_.empty() && now_ - sent_.front().sent_time >= kLossAge) {
        const SentPacket& packet = sent_.front();
        double lost = packet.acked ? 0.0 : 1.0;
        send_loss_ += kLossSmoothing * (lost - send_loss_);
        // Items were added in packet order, so those of the oldest packet are at the front.
        // items_base_ moves by the same count, or the first_item of the remaining packets would
        // point at wrong items.
        items_.erase(items_.begin(), items_.begin() + packet.item_count);
        items_base_ += packet.item_count;
        sent_.pop_front();
        ++sent_base_;
        forgot = true;
    }
    if (forgot)
        acked_.forget_below(sent_base_);
}

// Sets the time used for resends, round trips and ack delays until the next call. Old packets are
// forgotten before new acknowledgements are handled.
void Connection::advance(double now) {
    now_ = now;
    forget_old_packets();
    for (Receiver& receiver : receive_)
        receiver.expire_slices(now);
    update_figures();
}

// Averages over windows of at least a second, moving each figure halfway to the new value. With
// 50000 bytes sent in 1.25 s the rate is 40000, and a figure at 0 becomes 20000.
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
    // Without a newer sequence the loss window stays open, which also keeps the divisor above
    // zero. If the newest went from 100 to 200 and 90 packets were counted, 0.1 is missing.
    if (have_incoming_ && incoming_newest_ > incoming_window_newest_) {
        double expected = static_cast<double>(incoming_newest_ - incoming_window_newest_);
        // Late packets from an earlier window can push the count above the expected number; the
        // clamp turns the negative loss into 0.
        double missing =
            std::clamp(1.0 - static_cast<double>(incoming_window_count_) / expected, 0.0, 1.0);
        receive_loss_ += kRateSmoothing * (missing - receive_loss_);
        incoming_window_newest_ = incoming_newest_;
        incoming_window_count_ = 0;
    }
}

// Called for new sequences, not for repeats. The first packet is left out of the count because the
// expected number is a difference: after 5, 6 and 8 it is 3, with 2 counted.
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
    // An unknown channel on the sending side is logged and the message dropped, while one named by
    // an incoming packet ends the connection.
    std::int16_t index = send_index_[channel];
    if (index < 0) {
        logger()->error("transport: message for unknown channel {} dropped", channel);
        return;
    }
    auto& sender = send_[index].sender;
    if (auto* reliable = std::get_if<ReliableSender>(&sender)) {
        // A refused reliable message becomes a connection error instead of being lost silently.
        if (!reliable->send(std::move(message))) {
            fail(DisconnectReason::Kind::SendChannelError, channel,
                 ChannelError::ReliableChannelMaxMemoryReached);
        }
    } else {
        std::get<UnreliableSender>(sender).send(std::move(message));
    }
}

// Does not look at error_, so messages that were already complete can still be taken after a
// failure.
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

std::uint64_t Connection::held_memory(std::uint8_t channel) const {
    std::int16_t index = receive_index_[channel];
    return index < 0 ? 0 : receive_[index].held();
}

// Limits a reported range to packets that were sent and are still remembered. With sent_base_ 40
// and next_sequence_ 100, a range 30 to 200 becomes 40 to 99, so on_acked finds a record for each.
void Connection::on_ack(std::uint64_t low, std::uint64_t high) {
    if (next_sequence_ == 0 || low >= next_sequence_ || high < sent_base_)
        return;
    acked_.add(std::max(low, sent_base_), std::min(high, next_sequence_ - 1),
               [this](std::uint64_t sequence) { on_acked(sequence); });
}

void Connection::on_acked(std::uint64_t sequence) {
    SentPacket& packet = sent_[sequence - sent_base_];
    // A second acknowledgement would add a false, longer round trip sample.
    if (packet.acked)
        return;
    packet.acked = true;
    double sample = std::max(0.0, now_ - packet.sent_time);
    // The first sample is taken as it is, later ones by a tenth: 0.100 s followed by a sample of
    // 0.200 s gives 0.110 s.
    info_.rtt_seconds =
        have_rtt_ ? info_.rtt_seconds + kRttSmoothing * (sample - info_.rtt_seconds) : sample;
    have_rtt_ = true;
    // Lifetime numbers become queue positions by subtracting items_base_: item 500 with base 480
    // is at position 20.
    for (std::size_t i = packet.first_item; i < packet.first_item + packet.item_count; ++i) {
        const SentItem& item = items_[i - items_base_];
        // The variant access holds because the Builder records items for reliable channels alone.
        std::get<ReliableSender>(send_[item.channel_index].sender)
            .acknowledge(item.message_id, item.slice, now_);
    }
}

// Reads kind, sequence, ack block and body in the order Builder::begin writes them. The
// acknowledgements count even when the packet turns out to be a repeat.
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
    // An ack-only packet has no sequence and is not acknowledged in turn, otherwise two idle ends
    // would keep answering each other.
    if (kind == kAckOnly) {
        ++counts_.ack_only_received;
        return;
    }
    ++counts_.packets_received;
    // The delay runs from the oldest arrival not yet answered, so a steady stream of packets
    // cannot postpone the acknowledgement.
    if (!ack_owed_) {
        ack_owed_ = true;
        ack_owed_since_ = now_;
    }
    oldest_unreported_ = std::min(oldest_unreported_, sequence);
    if (!received_.insert(sequence)) {
        ack_urgent_ = true;  // sent again: the other end waits for our acknowledgement
        return;
    }
    count_incoming(sequence);
    bool ok = kind == kMessages ? read_messages(in) : read_slice(in);
    if (!ok)
        fail(DisconnectReason::Kind::PacketDecodeError, 0, {});
}

// Returns false when the bytes cannot be decoded, which the caller reports. Channel errors are
// recorded here through fail and return true.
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
        bool reliable = receive_configs_[index].delivery != Delivery::Unreliable;
        if (reliable && !in.varint(id))
            return false;
        std::uint64_t size = 0;
        std::span<const std::uint8_t> bytes;
        // The size comes from the other end as 64 bits, so it is compared with what is left before
        // a view is taken.
        if (!in.varint(size) || size > in.remaining() || !in.view(size, bytes))
            return false;
        ack_urgent_ = ack_urgent_ || reliable;
        if (auto error = receive_[index].on_message(id, bytes)) {
            fail(DisconnectReason::Kind::ReceiveChannelError, channel, *error);
        }
    }
    return true;
}

// Unlike read_messages, it reads an id on unreliable channels too, since the slices of one message
// have to be matched to each other.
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
    ack_urgent_ = ack_urgent_ || receive_configs_[channel_index].delivery != Delivery::Unreliable;
    constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
    std::span<const std::uint8_t> bytes;
    in.view(in.remaining(), bytes);
    // Checked before narrowing to 32 bits, where a count of 2^32 + 3 would turn into 3. Requiring
    // index below count also rejects a count of 0.
    auto error =
        count > kMaxCount || index >= count
            ? std::optional<ChannelError>(ChannelError::InvalidSliceMessage)
            : receive_[channel_index].on_slice(id, static_cast<std::uint32_t>(index),
                                               static_cast<std::uint32_t>(count), bytes, now_);
    if (error)
        fail(DisconnectReason::Kind::ReceiveChannelError, channel, *error);
    return true;
}

// Sends due pieces until the shared budget runs short; channels earlier in the list draw on it
// first. The budget counts message bytes, not headers or framing.
void Connection::send_reliable(std::size_t channel_index, ReliableSender& sender, Builder& builder,
                               std::uint64_t& budget, std::uint64_t full_budget) {
    auto index = static_cast<std::uint8_t>(channel_index);
    std::uint8_t id = send_[channel_index].config.id;
    while (auto piece = sender.next_due(now_)) {
        std::size_t size = piece->bytes.size();
        // A piece larger than the whole budget still goes first in a step, or never would.
        if (size > budget && budget != full_budget)
            return;
        if (piece->slice == ReliableSender::kWhole) {
            builder.add_message(index, id, true, piece->id, piece->bytes);
        } else {
            builder.add_slice(index, id, true, piece->id, piece->slice, piece->slices,
                              piece->bytes);
        }
        // Tells the sender that the piece went out at this time. A piece held back by the budget
        // returns before this and is not marked.
        sender.sent(*piece, now_);
        // Stops at 0 for a piece above the budget: with 1000 bytes a step, a first piece of 1100
        // goes out and leaves 0.
        budget -= std::min<std::uint64_t>(budget, size);
    }
}

// Empties the queue in one step. A message above the remaining budget is dropped, yet a smaller
// one behind it may still go: with 1000 left, 1200 is dropped and 300 is sent.
void Connection::send_unreliable(std::size_t channel_index, UnreliableSender& sender,
                                 Builder& builder, std::uint64_t& budget) {
    auto index = static_cast<std::uint8_t>(channel_index);
    std::uint8_t id = send_[channel_index].config.id;
    while (auto message = sender.pop()) {
        std::span<const std::uint8_t> data = message->bytes();
        if (data.size() > budget)
            continue;  // over this tick's budget: lost
        // The whole message is charged before slicing, so the budget cannot cut it off between
        // slices.
        budget -= data.size();
        std::uint32_t slices = slice_count(data.size());
        if (slices == 0) {
            builder.add_message(index, id, false, 0, data);
            continue;
        }
        std::uint64_t sliced_id = sender.next_sliced_id();
        for (std::uint32_t s = 0; s < slices; ++s) {
            std::size_t begin = std::size_t{s} * kSliceBytes;
            builder.add_slice(index, id, false, sliced_id, s, slices,
                              data.subspan(begin, slice_size(data.size(), s)));
        }
    }
}

// Data packets carry the newest ranges. A separate packet carries them when none went out for
// a while, when a reliable message waits on it, or when the data packets' ranges fall short.
void Connection::send_acks(PacketSink& sink, bool data_went_out, std::size_t ranges_in_data) {
    if (!ack_owed_)
        return;
    // The ranges in the data packets suffice when they reach back to the oldest arrival not yet
    // reported.
    if (data_went_out && received_.newest_cover(ranges_in_data, oldest_unreported_)) {
        ack_owed_ = false;
    } else if (ack_urgent_ || now_ - ack_owed_since_ >= kAckDelay) {
        std::array<std::uint8_t, kMaxPayload> out{};
        wire::Writer w(out);
        w.byte(kAckOnly);
        received_.write(w, 1024);
        // This packet takes no sequence number and leaves no record, so it plays no part in the
        // send loss or round trip figures.
        sink.emit(std::span<const std::uint8_t>(out.data(), w.pos()));
        ++counts_.packets_sent;
        ++counts_.ack_only_sent;
        ack_owed_ = false;
    }
    // The highest value lets the next arrival become the oldest through std::min.
    if (!ack_owed_) {
        ack_urgent_ = false;
        oldest_unreported_ = ~std::uint64_t{0};
    }
}

void Connection::build_packets(PacketSink& sink) {
    if (error_)
        return;
    // A configured 0 means no limit.
    const std::uint64_t full_budget =
        bytes_per_tick_ == 0 ? std::numeric_limits<std::uint64_t>::max() : bytes_per_tick_;
    std::uint64_t budget = full_budget;
    Builder builder(*this, sink);
    for (std::size_t ci = 0; ci < send_.size(); ++ci) {
        if (auto* reliable = std::get_if<ReliableSender>(&send_[ci].sender)) {
            send_reliable(ci, *reliable, builder, budget, full_budget);
        } else {
            send_unreliable(ci, std::get<UnreliableSender>(send_[ci].sender), builder, budget);
        }
    }
    // The last message packet is still open here. It has to go out before send_acks, which counts
    // on the ranges it carries.
    builder.flush();
    send_acks(sink, builder.emitted(), builder.ranges());
}

}  // namespace transport::channels
