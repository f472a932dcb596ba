/*
 * Runs the client end of one connection as a state machine: it asks a server from the connect
 * token for admission, answers its challenge, and once connected carries channel messages until a
 * timeout, an error or a disconnect. The caller drives it: update moves the clock and checks
 * timeouts, receive_packets decrypts datagrams and changes state, and send_packets sends whatever
 * the current state calls for. The clock moves only in update, so the other calls work with the
 * time it last set. Outgoing packets collect in one batch, which the public calls that can queue
 * packets flush before they return.
 */
#include "transport/client.hpp"

#include <sodium.h>

#include <algorithm>

#include "config_check.hpp"
#include "connection.hpp"
#include "log.hpp"
#include "netcode.hpp"
#include "outgoing.hpp"

namespace transport {
namespace {

using netcode::PacketType;

constexpr std::size_t kReceiveBatch = 16;
constexpr std::size_t kReceiveStride = 2048;  // above the largest packet, to tell cut ones apart

class ClientImpl final : public Client {
  public:
    ClientImpl(ConnectToken token, ClientId client_id, double now, ConnectionConfig config,
               std::unique_ptr<DatagramLink> link)
        : token_(std::move(token)),
          client_id_(client_id),
          link_(std::move(link)),
          time_(now),
          connect_start_(now),
          connection_(config.client_channels, config.server_channels, config.bytes_per_tick, now) {
        // Takes the first address without a check, since make_client has already refused an empty
        // list. Nothing is sent until the first send_packets.
        start_attempt(0);
    }

    // Sends what is still queued, then wipes the session keys with sodium_memzero, because a plain
    // memset on a dying object may be optimised away. No Disconnect packet is queued here;
    // disconnect does that.
    ~ClientImpl() override {
        outgoing_.flush();
        sodium_memzero(token_.client_to_server_key.data(), token_.client_to_server_key.size());
        sodium_memzero(token_.server_to_client_key.data(), token_.server_to_client_key.size());
    }

    void update(std::chrono::duration<double> dt) override {
        step(dt);
        outgoing_.flush();
    }

  private:
    void step(std::chrono::duration<double> dt) {
        // A negative step counts as zero, so time_ never runs backwards and the intervals measured
        // from it stay valid.
        time_ += std::max(0.0, dt.count());
        if (state_ == ClientState::SendingConnectionRequest ||
            state_ == ClientState::SendingConnectionResponse) {
            // The token's lifetime is counted from the client's construction and covers the
            // attempts at all its servers together. A token created at 100 and expiring at 130
            // gives 30 seconds, whatever the absolute clock says. The subtraction cannot wrap,
            // since make_client refuses a token that expires before its creation.
            double lifetime =
                static_cast<double>(token_.expire_timestamp - token_.create_timestamp);
            if (time_ - connect_start_ >= lifetime) {
                end(ClientState::ConnectTokenExpired, DisconnectReason::Kind::Timeout);
                return;
            }
            // A request is timed from the start of the attempt at this server, a response from the
            // arrival of the challenge, which sets last_received_.
            if (timed_out(state_ == ClientState::SendingConnectionRequest ? attempt_start_
                                                                          : last_received_)) {
                next_server_or(state_ == ClientState::SendingConnectionRequest
                                   ? ClientState::ConnectionRequestTimedOut
                                   : ClientState::ConnectionResponseTimedOut,
                               DisconnectReason::Kind::Timeout);
            }
            return;
        }
        if (state_ != ClientState::Connected)
            return;
        connection_.advance(time_);
        if (timed_out(last_received_)) {
            end(ClientState::ConnectionTimedOut, DisconnectReason::Kind::Timeout);
            return;
        }
        check_connection();
    }

  public:
    platform::Result<void> receive_packets() override {
        // 16 slots of 2048 bytes make 32 KiB, kept for later calls. make_unique would zero them
        // first.
        if (!receive_buffer_)  // once the first datagram is awaited; bytes left unset
            receive_buffer_.reset(new std::uint8_t[kReceiveBatch * kReceiveStride]);
        std::array<UdpSocket::Received, kReceiveBatch> received{};
        platform::Result<void> result;
        for (;;) {
            auto count = link_->receive_batch(
                std::span(receive_buffer_.get(), kReceiveBatch * kReceiveStride), kReceiveStride,
                received);
            // A failed receive ends the loop but not the call: datagrams of earlier batches are
            // already processed, and packets they queued still go out before the error is
            // returned.
            if (!count) {
                result = count.error();
                break;
            }
            for (std::size_t i = 0; i < count.value(); ++i) {
                // Checked per datagram rather than per batch, because process may switch server_
                // in the middle of one. A late datagram from the previous server is then skipped,
                // and skipped datagrams are not counted.
                if (received[i].size > netcode::kMaxPacketBytes || !(received[i].from == server_))
                    continue;
                ++counts_.datagrams_received;
                process(std::span<const std::uint8_t>(receive_buffer_.get() + i * kReceiveStride,
                                                      received[i].size));
            }
            if (count.value() < kReceiveBatch)
                break;  // nothing more waits
        }
        // Processing can queue Disconnect packets when the connection reports an error; they leave
        // now instead of at the next send step.
        outgoing_.flush();
        return result;
    }

    // Requests and responses repeat every kPacketInterval until an answer changes the state, since
    // either side's datagram may be lost. start_attempt and a new challenge set last_sent_ far
    // into the past, so the first of each goes out without waiting.
    std::optional<SendFailure> send_packets() override {
        switch (state_) {
            case ClientState::SendingConnectionRequest:
                if (time_ - last_sent_ >= netcode::kPacketInterval) {
                    // Goes out through send_raw, with neither a sequence number nor the session
                    // key: the server learns the session keys from the sealed private data carried
                    // here.
                    auto request =
                        netcode::write_request(token_.protocol_id, token_.expire_timestamp,
                                               token_.nonce, token_.private_data);
                    send_raw(request);
                }
                break;
            case ClientState::SendingConnectionResponse:
                if (time_ - last_sent_ >= netcode::kPacketInterval) {
                    // The challenge goes back just as it came, sequence first (8 bytes) and then
                    // the token, which the client does not look into.
                    std::array<std::uint8_t, 8 + netcode::kChallengeTokenBytes> body{};
                    wire::Writer w(body);
                    w.uint(challenge_sequence_);
                    w.bytes(challenge_token_.data(), challenge_token_.size());
                    send(PacketType::Response, body);
                }
                break;
            case ClientState::Connected: {
                Sink sink(*this);
                connection_.build_packets(sink);
                // Each packet built above has moved last_sent_ through queued, so a keep-alive
                // goes out only when nothing else has for a whole interval.
                if (time_ - last_sent_ >= netcode::kPacketInterval)
                    send_keep_alive();
                break;
            }
            default:
                break;
        }
        outgoing_.flush();
        // The batch keeps a failure until it is taken, and this is the one place that takes it;
        // the flushes in other calls report nothing themselves.
        return outgoing_.take_failure();
    }

    ClientState state() const override { return state_; }
    bool is_connected() const override { return state_ == ClientState::Connected; }
    // Relies on the numbering of ClientState: states at zero or below are disconnected ones, those
    // above are connecting or connected. A new state must be numbered to match.
    bool is_disconnected() const override { return static_cast<int>(state_) <= 0; }
    std::optional<DisconnectReason> disconnect_reason() const override {
        return is_disconnected() ? reason_ : std::nullopt;
    }
    ClientId client_id() const override { return client_id_; }

    std::optional<Bytes> receive_message(std::uint8_t channel) override {
        return connection_.receive_message(channel);
    }
    // Messages are also accepted while connecting; they stay in the connection, whose packets are
    // built only once the state is Connected. An error recorded by the send ends the client at
    // once, and the flush carries the Disconnect packets that a connected client then queues.
    void send_message(std::uint8_t channel, SharedBytes message) override {
        if (is_disconnected())
            return;
        connection_.send_message(channel, std::move(message));
        check_connection();
        outgoing_.flush();
    }
    void send_message_part(std::uint8_t channel, SharedBytes buffer, std::size_t offset,
                           std::size_t length) override {
        if (is_disconnected() || !buffer)
            return;
        // Testing the offset first keeps the subtraction from wrapping, and avoiding offset +
        // length keeps a huge sum from overflowing. With a 10-byte buffer and offset 4, a length
        // of 6 passes and 7 is dropped.
        if (offset > buffer->size() || length > buffer->size() - offset) {
            logger()->error("transport: message part {}+{} outside its {}-byte buffer dropped",
                            offset, length, buffer->size());
            return;
        }
        connection_.send_message(channel, channels::MessageView{std::move(buffer), offset, length});
        check_connection();
        outgoing_.flush();
    }
    // Zero also stands for a channel the connection has no figure for.
    std::uint64_t channel_available_memory(std::uint8_t channel) const override {
        return connection_.available_memory(channel).value_or(0);
    }
    NetworkInfo network_info() const override { return connection_.network_info(); }
    PacketCounts packet_counts() const override {
        PacketCounts counts = counts_;
        counts.ack_only_sent = connection_.counts().ack_only_sent;
        counts.ack_only_received = connection_.counts().ack_only_received;
        return counts;
    }

    // Does nothing on a client that has already ended, so the first reason stays.
    void disconnect() override {
        if (is_disconnected())
            return;
        end(ClientState::Disconnected, DisconnectReason::Kind::DisconnectedByClient);
        outgoing_.flush();
    }

  private:
    // Hands the connection's payloads to send, which encrypts into the batch before emit returns,
    // so a payload's bytes need to live only for the call.
    class Sink final : public channels::PacketSink {
      public:
        explicit Sink(ClientImpl& client) : client_(client) {}
        void emit(std::span<const std::uint8_t> payload) override {
            client_.send(PacketType::Payload, payload);
        }

      private:
        ClientImpl& client_;
    };

    // A negative timeout_seconds turns these timeouts off, though not the token's expiry in step.
    // Zero counts as timed out at the first check.
    bool timed_out(double since) const {
        return token_.timeout_seconds >= 0 && time_ - since >= token_.timeout_seconds;
    }

    // Resets what belongs to one server, including the replay window, since each server numbers
    // its own packets. Two things run on deliberately: connect_start_, so the token's lifetime
    // spans all attempts, and sequence_, because the client's key is the same for every server and
    // a restart at 0 would use a sequence twice under one key.
    void start_attempt(std::size_t index) {
        server_index_ = index;
        server_ = token_.server_addresses[index];
        state_ = ClientState::SendingConnectionRequest;
        attempt_start_ = time_;
        last_received_ = time_;
        last_sent_ = -1e300;
        replay_ = netcode::ReplayProtection();
    }

    // With three addresses, failures move the index from 0 to 1 to 2, and only the third one ends
    // the client. The final state therefore tells how the last server failed, not the earlier
    // ones.
    void next_server_or(ClientState failure, DisconnectReason::Kind kind) {
        if (server_index_ + 1 < token_.server_addresses.size()) {
            start_attempt(server_index_ + 1);
            return;
        }
        end(failure, kind);
    }

    // Leaves the connection; a connected client tells the server first.
    void end(ClientState state, DisconnectReason::Kind kind, std::uint8_t channel = 0,
             ChannelError error = {}) {
        // Tests the state being left, so it must run before state_ changes. A server that
        // disconnected us or went silent is not told. The packet is repeated because datagrams can
        // be lost and nothing acknowledges it.
        if (state_ == ClientState::Connected &&
            kind != DisconnectReason::Kind::DisconnectedByServer &&
            kind != DisconnectReason::Kind::Timeout) {
            for (int i = 0; i < netcode::kRedundantDisconnects; ++i)
                send(PacketType::Disconnect, {});
        }
        logger()->debug("transport: client left state {} for {}", static_cast<int>(state_),
                        static_cast<int>(state));
        state_ = state;
        reason_ = DisconnectReason{kind, channel, error};
    }

    // Called after steps that may leave an error in the connection. The test for a client already
    // ended keeps its first reason from being replaced.
    void check_connection() {
        if (const auto& error = connection_.error(); error && !is_disconnected()) {
            end(ClientState::Disconnected, error->kind, error->channel, error->channel_error);
        }
    }

    // Packets are written straight into the batch's free space, and count only once queued commits
    // their size.
    void send_raw(std::span<const std::uint8_t> packet) {
        auto room = outgoing_.room();
        std::copy(packet.begin(), packet.end(), room.begin());
        queued(packet.size());
    }

    // Every outgoing datagram passes here, so last_sent_ paces requests, responses and keep-alives
    // alike.
    void queued(std::size_t size) {
        outgoing_.commit(server_, size);
        connection_.count_sent(size);
        ++counts_.datagrams_sent;
        last_sent_ = time_;
    }

    // The sequence advances even when encryption fails, so no number is tried twice. A failed
    // packet is not committed, and the next one takes its room.
    void send(PacketType type, std::span<const std::uint8_t> body) {
        std::size_t size = netcode::write_packet(type, sequence_++, body, token_.protocol_id,
                                                 token_.client_to_server_key, outgoing_.room());
        if (size == 0) {
            logger()->error("transport: failed to encrypt a packet");
            return;
        }
        queued(size);
    }

    // Returns the two 4-byte values that the server's own keep-alive brought.
    void send_keep_alive() {
        std::array<std::uint8_t, 8> body{};
        wire::Writer w(body);
        w.uint(client_index_);
        w.uint(max_clients_);
        send(PacketType::KeepAlive, body);
    }

    void process(std::span<const std::uint8_t> packet) {
        // Earlier datagrams of the same batch may have ended the client; the rest are then
        // ignored.
        if (is_disconnected())
            return;
        std::array<std::uint8_t, netcode::kMaxPacketBytes> scratch{};
        // A packet that fails to decode, is of a type the client does not accept or is a replay
        // changes nothing, last_received_ included, so such traffic cannot hold off a timeout.
        auto decoded = netcode::read_packet(packet, netcode::kClientAccepts, token_.protocol_id,
                                            token_.server_to_client_key, &replay_, scratch);
        if (!decoded)
            return;
        switch (decoded->type) {
            case PacketType::Denied:
                if (state_ == ClientState::SendingConnectionRequest ||
                    state_ == ClientState::SendingConnectionResponse) {
                    next_server_or(ClientState::ConnectionDenied,
                                   DisconnectReason::Kind::DisconnectedByServer);
                }
                break;
            case PacketType::Challenge:
                // Only the first challenge of an attempt is taken; repeats find the state already
                // changed. Resetting last_sent_ lets the response go out at the next send step
                // instead of a whole interval after the last request.
                if (state_ == ClientState::SendingConnectionRequest) {
                    wire::Reader r(decoded->body);
                    r.uint(challenge_sequence_);
                    r.bytes(challenge_token_.data(), challenge_token_.size());
                    state_ = ClientState::SendingConnectionResponse;
                    last_received_ = time_;
                    last_sent_ = -1e300;
                }
                break;
            case PacketType::KeepAlive:
                // The first keep-alive is the server's acceptance. The connection's clock stood
                // still during the handshake, since step advances it only when connected, so it
                // catches up here before any payload is handled. The check below then also counts
                // this packet as a sign of life.
                if (state_ == ClientState::SendingConnectionResponse) {
                    wire::Reader r(decoded->body);
                    r.uint(client_index_);
                    r.uint(max_clients_);
                    state_ = ClientState::Connected;
                    connection_.advance(time_);
                }
                if (state_ == ClientState::Connected)
                    last_received_ = time_;
                break;
            case PacketType::Payload:
                // A payload that overtakes the first keep-alive is dropped, as the client is not
                // connected yet.
                if (state_ != ClientState::Connected)
                    break;
                last_received_ = time_;
                connection_.count_received(packet.size());
                connection_.process_packet(decoded->body);
                check_connection();
                break;
            case PacketType::Disconnect:
                if (state_ == ClientState::Connected) {
                    end(ClientState::Disconnected, DisconnectReason::Kind::DisconnectedByServer);
                }
                break;
            default:
                break;
        }
    }

    ConnectToken token_;
    ClientId client_id_;
    std::unique_ptr<DatagramLink> link_;
    // Built from *link_, so it must stay declared after link_; members are initialised in
    // declaration order and destroyed in reverse.
    OutgoingBatch outgoing_{*link_, OutgoingBatch::OnFailure::Keep};
    std::unique_ptr<std::uint8_t[]> receive_buffer_;  // a batch of received datagrams
    double time_;
    double connect_start_;
    double attempt_start_ = 0;
    double last_received_ = 0;
    double last_sent_ = -1e300;
    // Holds only until the constructor's body calls start_attempt.
    ClientState state_ = ClientState::Disconnected;
    std::optional<DisconnectReason> reason_;
    std::size_t server_index_ = 0;
    // The server of the current attempt: the only sender listened to and the destination of every
    // packet.
    Address server_;
    std::uint64_t sequence_ = 0;
    std::uint64_t challenge_sequence_ = 0;
    std::array<std::uint8_t, netcode::kChallengeTokenBytes> challenge_token_{};
    std::uint32_t client_index_ = 0;
    std::uint32_t max_clients_ = 0;
    netcode::ReplayProtection replay_;
    PacketCounts counts_{};
    channels::Connection connection_;
};

// Makes every check that can refuse a client, because the constructor cannot report failure and
// already relies on a link and a first address.
platform::Result<std::unique_ptr<Client>> make_client(ConnectToken token, ClientId client_id,
                                                      double now, ConnectionConfig config,
                                                      std::unique_ptr<DatagramLink> link) {
    if (auto error = check_config(config))
        return platform::fail(*error);
    if (!link)
        return platform::fail("no datagram link");
    // A token given to secure_on_link may come from anywhere, so the rules generate keeps are
    // checked again. Reversed timestamps would wrap the unsigned lifetime in step to a huge value.
    if (token.server_addresses.empty() ||
        token.server_addresses.size() > netcode::kMaxServerAddresses ||
        token.create_timestamp > token.expire_timestamp) {
        return platform::fail("invalid connect token");
    }
    for (const Address& address : token.server_addresses) {
        if (!address.valid())
            return platform::fail("invalid connect token");
    }
    if (now < 0)
        return platform::fail("the clock is before 1970");
    if (!netcode::ensure_sodium())
        return platform::fail("libsodium failed to initialise");
    return std::unique_ptr<Client>(std::make_unique<ClientImpl>(
        std::move(token), client_id, now, std::move(config), std::move(link)));
}

}  // namespace

platform::Result<std::unique_ptr<Client>> Client::open(OpenConnect connect, ConnectionConfig config,
                                                       UdpSocket socket) {
    return open_on_link(std::move(connect), std::move(config), socket_link(std::move(socket)));
}

platform::Result<std::unique_ptr<Client>> Client::secure(SecureConnect connect,
                                                         ConnectionConfig config,
                                                         UdpSocket socket) {
    return secure_on_link(std::move(connect), std::move(config), socket_link(std::move(socket)));
}

// Makes its own token for the single server, sealed with the fixed kOpenModeKey, so open mode runs
// through the same handshake as secure mode.
platform::Result<std::unique_ptr<Client>> Client::open_on_link(OpenConnect connect,
                                                               ConnectionConfig config,
                                                               std::unique_ptr<DatagramLink> link) {
    auto token = ConnectToken::generate(
        connect.current_time, connect.protocol_id, connect.expire_seconds, connect.client_id,
        connect.timeout_seconds, {connect.server}, connect.user_data, kOpenModeKey);
    if (!token)
        return token.error();
    return make_client(std::move(token).value(), connect.client_id, connect.current_time.count(),
                       std::move(config), std::move(link));
}

platform::Result<std::unique_ptr<Client>> Client::secure_on_link(
    SecureConnect connect, ConnectionConfig config, std::unique_ptr<DatagramLink> link) {
    // The id lies in the sealed part of the token, which the client cannot open, so client_id()
    // reports 0 for these clients.
    return make_client(std::move(connect.token), 0, connect.current_time.count(), std::move(config),
                       std::move(link));
}

}  // namespace transport
