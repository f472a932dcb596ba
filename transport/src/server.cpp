/*
 * Runs the server end of the connection protocol: a valid request earns an encrypted challenge,
 * the response to that claims a slot, and from then on the slot's channel connection exchanges
 * payloads with the client. receive_packets feeds datagrams to process, which picks the decryption
 * key by sender address; update moves the clock, times clients out and prunes; send_packets lets
 * the connections build their packets. Outgoing packets gather in one batch, which the public
 * methods that can queue something flush before they return. A slot's used flag and the two lookup
 * maps change together, in process_response and disconnect_slot. Arrivals and departures wait in a
 * queue until the caller takes them through next_event.
 */
#include "transport/server.hpp"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <string_view>
#include <unordered_map>

#include "address_hash.hpp"
#include "config_check.hpp"
#include "connection.hpp"
#include "log.hpp"
#include "netcode.hpp"
#include "outgoing.hpp"

namespace transport {
namespace {

using netcode::PacketType;

constexpr std::size_t kMaxClients = 1024;
// Bounds one receive_packets call to 65536 / 64 = 1024 full batches, so a steady flood cannot keep
// the caller inside the loop.
constexpr std::size_t kMaxDatagramsPerReceive = 65536;
constexpr std::size_t kReceiveBatch = 64;
constexpr std::size_t kReceiveStride = 2048;  // above the largest packet, to tell cut ones apart
// Handshakes waiting for their response, one per address, and tokens seen. Requests need no
// reply and may come from forged addresses, so the table is large enough that the one asked
// for longest ago is still a fraction of a second old under a flood of tens of thousands of
// requests a second; a real client answers its challenge within a few milliseconds.
constexpr std::size_t kPendingHandshakes = 32768;
constexpr std::size_t kRememberedTokens = 32768;

// One seat for a client. A used slot has a connection and an entry in both by_id_ and by_address_;
// an unused one has neither, so the connection may be dereferenced only after used was checked.
// The slot's position in slots_ is the number the client is told in keep-alives.
struct Slot {
    bool used = false;
    ClientId id = 0;
    Address address;
    Key send_key{};
    Key receive_key{};
    netcode::ReplayProtection replay;
    double last_received = 0;
    double last_sent = 0;
    // A negative value turns the timeout off.
    std::int32_t timeout_seconds = 0;
    // Set once the client has sent a keep-alive or payload over the connection, which shows that
    // it knows it was accepted.
    bool confirmed = false;
    UserData user_data{};
    std::unique_ptr<channels::Connection> connection;
};

// Keys for an address between its request and its connection (and while connected).
struct Mapping {
    Key send_key{};
    Key receive_key{};
    // The token's own expiry, in the same seconds as time_. It ends the handshake however recently
    // the address was heard from.
    double expire_time = 0;
    double last_access = 0;
    std::int32_t timeout_seconds = 0;
    std::uint64_t order = 0;  // when it was last asked for, in requests

    // Two limits apply: the token's lifetime, and silence for longer than the timeout. With
    // timeout_seconds 15 and last_access 100, the mapping still holds at 115 and is expired just
    // after; a negative timeout leaves only the token's lifetime.
    bool expired(double now) const {
        return expire_time < now || (timeout_seconds >= 0 && last_access + timeout_seconds < now);
    }
};

// Ties a token to the first address that used it.
struct TokenUse {
    Address address;
    double expire_time = 0;
};

// The standard library has no hash for std::array, so the 16 bytes are viewed as a string. The
// explicit size matters, since a MAC may contain zero bytes.
struct MacHash {
    std::size_t operator()(const netcode::Mac& mac) const {
        return std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
    }
};

class ServerImpl final : public Server {
  public:
    // Members are initialised in the order they are declared, so setup_ must stay ahead of key_,
    // time_ and slots_, which read it, and link_ ahead of outgoing_, which binds to *link_. The
    // slot vector gets its final size here and is never resized, so references to slots stay
    // valid.
    ServerImpl(ServerSetup setup, ConnectionConfig config, std::unique_ptr<DatagramLink> link)
        : setup_(std::move(setup)),
          config_(std::move(config)),
          link_(std::move(link)),
          key_(setup_.private_key.value_or(kOpenModeKey)),
          time_(setup_.current_time.count()),
          slots_(setup_.max_clients) {
        // A fresh random key for this server object: challenges sealed by another instance do not
        // open here.
        netcode::random_bytes(challenge_key_.data(), challenge_key_.size());
    }

    ~ServerImpl() override {
        // Hands over what is still queued while link_ is alive; members are destroyed only after
        // this body ends.
        outgoing_.flush();
        sodium_memzero(key_.data(), key_.size());
        sodium_memzero(challenge_key_.data(), challenge_key_.size());
    }

    void update(std::chrono::duration<double> dt) override {
        // A negative step counts as zero, so time_ never runs backwards and the differences taken
        // from it stay meaningful.
        time_ += std::max(0.0, dt.count());
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            Slot& slot = slots_[i];
            if (!slot.used)
                continue;
            slot.connection->advance(time_);
            // Strictly less: with a timeout of 15 and the last packet at 100, the client is still
            // connected at 115 and dropped at the first update past it.
            if (slot.timeout_seconds >= 0 && slot.last_received + slot.timeout_seconds < time_) {
                disconnect_slot(i, DisconnectReason{DisconnectReason::Kind::Timeout});
            } else {
                // Advancing the connection may have put it in error, which ends it here.
                check_connection(i);
            }
        }
        if (time_ - last_prune_ >= 1.0)
            prune();
        outgoing_.flush();
    }

    platform::Result<void> receive_packets() override {
        // 64 * 2048 = 131072 bytes, kept for later calls. Datagram i of a batch starts at i *
        // kReceiveStride.
        if (!receive_buffer_)  // once the first datagram is awaited; bytes left unset
            receive_buffer_.reset(new std::uint8_t[kReceiveBatch * kReceiveStride]);
        std::array<UdpSocket::Received, kReceiveBatch> received{};
        platform::Result<void> result;
        for (std::size_t total = 0; total < kMaxDatagramsPerReceive;) {
            auto count = link_->receive_batch(
                std::span(receive_buffer_.get(), kReceiveBatch * kReceiveStride), kReceiveStride,
                received);
            if (!count) {
                // Datagrams from earlier batches are already processed by now, so the replies they
                // queued are still flushed below before the error is returned.
                result = count.error();
                break;
            }
            for (std::size_t i = 0; i < count.value(); ++i) {
                // Besides being no valid packet, anything longer would not fit the scratch buffer
                // that process decrypts into.
                if (received[i].size > netcode::kMaxPacketBytes)
                    continue;
                process(received[i].from,
                        std::span<const std::uint8_t>(receive_buffer_.get() + i * kReceiveStride,
                                                      received[i].size));
            }
            total += count.value();
            if (count.value() < kReceiveBatch)
                break;  // nothing more waits
        }
        outgoing_.flush();
        return result;
    }

    std::optional<ServerEvent> next_event() override {
        if (events_.empty())
            return std::nullopt;
        ServerEvent event = events_.front();
        events_.pop_front();
        return event;
    }

    std::vector<ClientId> connected_clients() const override {
        std::vector<ClientId> ids;
        for (const Slot& slot : slots_) {
            if (slot.used)
                ids.push_back(slot.id);
        }
        return ids;
    }
    std::size_t connected_count() const override { return by_id_.size(); }
    bool is_connected(ClientId id) const override { return by_id_.count(id) != 0; }

    std::optional<Bytes> receive_message(ClientId id, std::uint8_t channel) override {
        Slot* slot = find(id);
        if (slot == nullptr)
            return std::nullopt;
        return slot->connection->receive_message(channel);
    }

    // Only hands the message to the connection; the payload packets are built in send_packets,
    // where a sink is supplied. What the flush sends here is the disconnect packets, if accepting
    // the message put the connection in error.
    void send_message(ClientId id, std::uint8_t channel, SharedBytes message) override {
        auto it = by_id_.find(id);
        if (it == by_id_.end())
            return;
        slots_[it->second].connection->send_message(channel, std::move(message));
        check_connection(it->second);
        outgoing_.flush();
    }

    std::optional<std::uint64_t> channel_available_memory(ClientId id,
                                                          std::uint8_t channel) const override {
        const Slot* slot = find(id);
        if (slot == nullptr)
            return std::nullopt;
        return slot->connection->available_memory(channel);
    }

    std::optional<NetworkInfo> network_info(ClientId id) const override {
        const Slot* slot = find(id);
        if (slot == nullptr)
            return std::nullopt;
        return slot->connection->network_info();
    }

    std::optional<UserData> user_data(ClientId id) const override {
        const Slot* slot = find(id);
        if (slot == nullptr)
            return std::nullopt;
        return slot->user_data;
    }

    void disconnect(ClientId id) override {
        auto it = by_id_.find(id);
        if (it == by_id_.end())
            return;
        disconnect_slot(it->second, DisconnectReason{DisconnectReason::Kind::DisconnectedByServer});
        outgoing_.flush();
    }

    void disconnect_all() override {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].used) {
                disconnect_slot(i, DisconnectReason{DisconnectReason::Kind::DisconnectedByServer});
            }
        }
        outgoing_.flush();
    }

    void send_packets() override {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            Slot& slot = slots_[i];
            if (!slot.used)
                continue;
            SlotSink sink(*this, i);
            slot.connection->build_packets(sink);
            // Building packets can fail the connection, and an ended slot has no key or address
            // left to send a keep-alive with.
            if (!check_connection(i))
                continue;
            // Payloads update last_sent too, so a slot that has just emitted some skips the
            // keep-alive. A slot last sent to at 10.0 is passed over at 10.05 and gets one at
            // 10.2.
            if (time_ - slot.last_sent >= netcode::kPacketInterval)
                send_keep_alive(i);
        }
        outgoing_.flush();
    }

    std::vector<Address> public_addresses() const override { return setup_.public_addresses; }

  private:
    // Lets a connection emit payloads without knowing about keys, addresses or slots. It lives
    // only for one build_packets call and finds the slot by index.
    class SlotSink final : public channels::PacketSink {
      public:
        SlotSink(ServerImpl& server, std::size_t index) : server_(server), index_(index) {}
        void emit(std::span<const std::uint8_t> payload) override {
            Slot& slot = server_.slots_[index_];
            // The keep-alive that accepted the client may have been lost, and it carries the slot
            // number and count. Until the client is confirmed, another one therefore goes ahead of
            // each payload.
            if (!slot.confirmed)
                server_.send_keep_alive(index_);
            server_.send_to_slot(index_, PacketType::Payload, payload);
        }

      private:
        ServerImpl& server_;
        std::size_t index_;
    };

    Slot* find(ClientId id) {
        auto it = by_id_.find(id);
        return it == by_id_.end() ? nullptr : &slots_[it->second];
    }
    const Slot* find(ClientId id) const {
        auto it = by_id_.find(id);
        return it == by_id_.end() ? nullptr : &slots_[it->second];
    }

    // Ends the connection when its channel layer failed; false when it did.
    bool check_connection(std::size_t index) {
        // False also for a slot that is not in use, so callers can stop on false without asking
        // why. After false, the slot is blank and its connection gone.
        Slot& slot = slots_[index];
        if (!slot.used || !slot.connection->error())
            return slot.used;
        disconnect_slot(index, *slot.connection->error());
        return false;
    }

    void send_packet(const Address& to, const Key& key, PacketType type,
                     std::span<const std::uint8_t> body) {
        // The number is used up even if encryption fails. Since one counter serves every key, no
        // two packets under the same key share a sequence, which the encryption nonce relies on.
        // room() may flush a full batch first.
        std::size_t size = netcode::write_packet(type, sequence_++, body, setup_.protocol_id, key,
                                                 outgoing_.room());
        if (size == 0) {
            logger()->error("transport: failed to encrypt a packet for {}", to.to_string());
            // Nothing was committed, so the next packet reuses the same room.
            return;
        }
        outgoing_.commit(to, size);
        // Only connected clients have statistics. Challenges and denials go to addresses without a
        // slot and are not counted, while disconnect packets are, as the maps still hold the
        // client then.
        if (auto it = by_address_.find(to); it != by_address_.end()) {
            slots_[it->second].connection->count_sent(size);
        }
    }

    void send_to_slot(std::size_t index, PacketType type, std::span<const std::uint8_t> body) {
        Slot& slot = slots_[index];
        send_packet(slot.address, slot.send_key, type, body);
        slot.last_sent = time_;
    }

    void send_keep_alive(std::size_t index) {
        // The body is the slot index, then the number of slots, 4 bytes each. Both fit easily, as
        // max_clients is limited to 1024.
        std::array<std::uint8_t, 8> body{};
        wire::Writer w(body);
        w.uint(static_cast<std::uint32_t>(index));
        w.uint(static_cast<std::uint32_t>(slots_.size()));
        send_to_slot(index, PacketType::KeepAlive, body);
    }

    // The reason is taken by value because check_connection passes one owned by the connection
    // that is destroyed below. The packets must go out first, while the slot still has its key and
    // address, and the maps must be cleared before the slot loses the id and address they are
    // keyed by.
    void disconnect_slot(std::size_t index, DisconnectReason reason) {
        Slot& slot = slots_[index];
        if (!slot.used)
            return;
        if (reason.kind != DisconnectReason::Kind::DisconnectedByClient) {
            // Nothing acknowledges a disconnect, so it is repeated 10 times in case some are lost;
            // if all are, the client has only its own timeout. A client that said goodbye itself
            // needs none.
            for (int i = 0; i < netcode::kRedundantDisconnects; ++i) {
                send_to_slot(index, PacketType::Disconnect, {});
            }
        }
        logger()->debug("transport: client {} disconnected: {}", slot.id, reason.short_form());
        events_.push_back(ServerEvent{ServerEvent::Kind::ClientDisconnected, slot.id, reason});
        by_id_.erase(slot.id);
        by_address_.erase(slot.address);
        // From here on, datagrams from this address are ignored until it makes a new request. Its
        // token stays in used_tokens_, so the same address may use it again until it expires.
        mappings_.erase(slot.address);
        sodium_memzero(slot.send_key.data(), slot.send_key.size());
        sodium_memzero(slot.receive_key.data(), slot.receive_key.size());
        // Destroys the connection and marks the slot free for the next response.
        slot = Slot{};
    }

    // Sorts a datagram by its first byte and its sender. Requests are handled apart because they
    // are not encrypted with a session key; everything else needs a key from a slot or an
    // unexpired handshake, and without one it is dropped without a reply.
    void process(const Address& from, std::span<const std::uint8_t> packet) {
        if (packet.empty())
            return;
        // The low four bits hold the packet type; the high four are ignored here.
        if ((packet[0] & 0x0f) == static_cast<std::uint8_t>(PacketType::Request)) {
            process_request(from, packet);
            return;
        }
        std::optional<std::size_t> slot_index;
        const Key* key = nullptr;
        netcode::ReplayProtection* replay = nullptr;
        Mapping* mapping = nullptr;
        // The slot is tried first, since a connected address still has its mapping. mapping then
        // stays null, which later marks the packet as coming from a connected client.
        if (auto it = by_address_.find(from); it != by_address_.end()) {
            slot_index = it->second;
            key = &slots_[it->second].receive_key;
            replay = &slots_[it->second].replay;
        } else if (auto m = mappings_.find(from);
                   m != mappings_.end() && !m->second.expired(time_)) {
            mapping = &m->second;
            key = &mapping->receive_key;
        } else {
            return;
        }
        std::array<std::uint8_t, netcode::kMaxPacketBytes> scratch{};
        auto decoded = netcode::read_packet(packet, netcode::kServerAccepts, setup_.protocol_id,
                                            *key, replay, scratch);
        if (!decoded)
            return;
        // Done only after decryption, so datagrams that merely bear this address cannot keep a
        // handshake alive.
        if (mapping != nullptr)
            mapping->last_access = time_;

        if (decoded->type == PacketType::Response) {
            // A response repeated by a client that already has a slot is dropped here, and does
            // not count as a sign of life. The mapping reference stays valid during the call, as
            // process_response does not change mappings_.
            if (mapping != nullptr)
                process_response(from, decoded->body, *mapping);
            return;
        }
        // During a handshake only a response means something; other types that decrypt are
        // dropped.
        if (!slot_index)
            return;
        Slot& slot = slots_[*slot_index];
        slot.last_received = time_;
        switch (decoded->type) {
            case PacketType::KeepAlive:
                slot.confirmed = true;
                break;
            case PacketType::Payload:
                slot.confirmed = true;
                // Counts the whole datagram with header and MAC, to match what send_packet counts.
                slot.connection->count_received(packet.size());
                slot.connection->process_packet(decoded->body);
                // May blank the slot, so it must not be used after this.
                check_connection(*slot_index);
                break;
            case PacketType::Disconnect:
                disconnect_slot(*slot_index,
                                DisconnectReason{DisconnectReason::Kind::DisconnectedByClient});
                break;
            default:
                break;
        }
    }

    bool secure() const { return setup_.private_key.has_value(); }

    // Checks run from cheap to costly, and a failed one drops the request in silence. Only a
    // request whose token opened gets an answer: a challenge, or a denial when the server is full.
    // The client id and user data are not stored; they travel in the sealed challenge and come
    // back with the response.
    void process_request(const Address& from, std::span<const std::uint8_t> packet) {
        auto request = netcode::read_request(packet, setup_.protocol_id);
        if (!request)
            return;
        if (static_cast<double>(request->expire_timestamp) <= time_)
            return;
        auto token = netcode::open_private_token(request->private_token, setup_.protocol_id,
                                                 request->expire_timestamp, request->nonce, key_);
        if (!token)
            return;
        // In secure mode the token must name one of this server's public addresses, so a token
        // issued for another server sharing the key is not accepted.
        if (secure()) {
            bool listed = std::any_of(setup_.public_addresses.begin(),
                                      setup_.public_addresses.end(), [&](const Address& ours) {
                                          return std::find(token->server_addresses.begin(),
                                                           token->server_addresses.end(),
                                                           ours) != token->server_addresses.end();
                                      });
            if (!listed)
                return;
        }
        // Checked again in process_response, since another handshake for the same client may
        // finish in between.
        if (by_address_.count(from) != 0 || by_id_.count(token->client_id) != 0)
            return;

        // The last 16 bytes of the sealed token are its MAC, which serves as a compact identity
        // for the token. The same address may repeat a token, because clients resend requests when
        // packets are lost; a different address may not.
        netcode::Mac mac{};
        std::copy_n(request->private_token.end() - netcode::kMacBytes, mac.size(), mac.begin());
        if (auto used = used_tokens_.find(mac); used != used_tokens_.end()) {
            if (!(used->second.address == from))
                return;
        } else {
            if (used_tokens_.size() >= kRememberedTokens)
                used_tokens_.erase(used_tokens_.begin());  // any one: a flood cycles them all
            used_tokens_.emplace(mac,
                                 TokenUse{from, static_cast<double>(request->expire_timestamp)});
        }

        // The client has no mapping, but the token itself supplies the key that lets it read the
        // denial.
        if (by_id_.size() >= slots_.size()) {
            send_packet(from, token->server_to_client_key, PacketType::Denied, {});
            return;
        }
        // An address already waiting replaces its own entry and needs no space. Connected clients
        // keep their mappings, so their number is added to the limit: with 10 connected, the table
        // may hold 32768 + 10.
        if (mappings_.count(from) == 0 &&
            mappings_.size() >= pending_capacity() + by_address_.size() &&
            !evict_oldest_handshake()) {
            return;
        }
        remember_handshake(from, Mapping{token->server_to_client_key, token->client_to_server_key,
                                         static_cast<double>(request->expire_timestamp), time_,
                                         token->timeout_seconds});

        // 8 + 300 = 308 bytes: the challenge sequence, then the sealed token. The client returns
        // both, as the token cannot be opened without the sequence it was sealed with.
        std::array<std::uint8_t, 8 + netcode::kChallengeTokenBytes> body{};
        wire::Writer w(body);
        w.uint(challenge_sequence_);
        auto sealed = netcode::seal_challenge_token({token->client_id, token->user_data},
                                                    challenge_sequence_, challenge_key_);
        w.bytes(sealed.data(), sealed.size());
        // Must advance for each token, as a sequence used twice under challenge_key_ would repeat
        // a nonce.
        ++challenge_sequence_;
        send_packet(from, token->server_to_client_key, PacketType::Challenge, body);
    }

    // Turns an answered challenge into a connection. Of two handshakes for the same client id, the
    // first valid response wins and the later one is dropped.
    void process_response(const Address& from, std::span<const std::uint8_t> body,
                          const Mapping& mapping) {
        wire::Reader r(body);
        std::uint64_t challenge_sequence = 0;
        std::span<const std::uint8_t> sealed;
        if (!r.uint(challenge_sequence) || !r.view(netcode::kChallengeTokenBytes, sealed))
            return;
        auto challenge = netcode::open_challenge_token(sealed, challenge_sequence, challenge_key_);
        if (!challenge)
            return;
        if (by_address_.count(from) != 0 || by_id_.count(challenge->client_id) != 0)
            return;
        auto free_slot =
            std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.used; });
        // There was room when the challenge was sent, but others may have taken it since: with one
        // slot left and two challenges out, the slower client is denied here.
        if (free_slot == slots_.end()) {
            send_packet(from, mapping.send_key, PacketType::Denied, {});
            return;
        }
        auto index = static_cast<std::size_t>(free_slot - slots_.begin());
        Slot& slot = *free_slot;
        slot.used = true;
        slot.id = challenge->client_id;
        slot.address = from;
        slot.send_key = mapping.send_key;
        slot.receive_key = mapping.receive_key;
        slot.replay = netcode::ReplayProtection();
        slot.last_received = time_;
        slot.last_sent = time_;
        slot.timeout_seconds = mapping.timeout_seconds;
        slot.confirmed = false;
        slot.user_data = challenge->user_data;
        slot.connection = std::make_unique<channels::Connection>(
            config_.server_channels, config_.client_channels, config_.bytes_per_tick, time_);
        // Registered before the keep-alive is sent, so that send_packet finds the new connection
        // and counts the packet.
        by_id_[slot.id] = index;
        by_address_[from] = index;
        logger()->debug("transport: client {} connected from {} in slot {}", slot.id,
                        from.to_string(), index);
        events_.push_back(ServerEvent{ServerEvent::Kind::ClientConnected, slot.id, {}});
        // Tells the client that it was accepted and which slot it has.
        send_keep_alive(index);
    }

    // With max_clients capped at 1024, four times the slots is at most 4096, so the constant
    // decides.
    std::size_t pending_capacity() const { return std::max(kPendingHandshakes, 4 * slots_.size()); }

    // A repeated request gets a new order number and a new queue entry. The older entry stays
    // behind and is recognised as stale by its number, which avoids a search through the queue.
    void remember_handshake(const Address& from, Mapping mapping) {
        mapping.order = ++next_order_;
        mappings_.insert_or_assign(from, mapping);
        handshake_order_.emplace_back(mapping.order, from);
        // Stale entries pile up when clients repeat requests. Compacting above twice the capacity,
        // 65536 entries, leaves at most about half, so the sort is spread over many thousands of
        // requests.
        if (handshake_order_.size() > 2 * pending_capacity())
            compact_handshake_order();
    }

    // Drops the handshake asked for longest ago, so a flood of requests cannot lock out
    // clients for a whole token lifetime; a client whose handshake went simply asks again.
    bool evict_oldest_handshake() {
        // Address A asks as order 1, B as 2, then A again as 3. Entry 1 no longer matches A's
        // mapping and is skipped, so B is dropped. False means that no waiting handshake was
        // found.
        while (!handshake_order_.empty()) {
            auto [order, address] = handshake_order_.front();
            handshake_order_.pop_front();
            auto it = mappings_.find(address);
            if (it == mappings_.end() || it->second.order != order ||
                by_address_.count(address) != 0) {
                continue;  // asked for again since, gone, or connected
            }
            mappings_.erase(it);
            return true;
        }
        return false;
    }

    // Keeps the order queue to the handshakes still waiting, oldest first.
    void compact_handshake_order() {
        handshake_order_.clear();
        for (const auto& [address, mapping] : mappings_) {
            if (by_address_.count(address) == 0)
                handshake_order_.emplace_back(mapping.order, address);
        }
        // The map yields its entries in no particular order, while eviction needs the oldest at
        // the front.
        std::sort(handshake_order_.begin(), handshake_order_.end(),
                  [](const auto& x, const auto& y) { return x.first < y.first; });
    }

    // Runs from update, at most once per second of server time. Mappings of connected clients stay
    // whatever their expiry, as the capacity check counts on them.
    void prune() {
        last_prune_ = time_;
        for (auto it = mappings_.begin(); it != mappings_.end();) {
            if (by_address_.count(it->first) == 0 && it->second.expired(time_)) {
                it = mappings_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = used_tokens_.begin(); it != used_tokens_.end();) {
            // Once a token has expired, process_request refuses it before looking here, so the
            // entry has no further use.
            it = it->second.expire_time < time_ ? used_tokens_.erase(it) : std::next(it);
        }
    }

    ServerSetup setup_;
    ConnectionConfig config_;
    std::unique_ptr<DatagramLink> link_;
    OutgoingBatch outgoing_{*link_};
    std::unique_ptr<std::uint8_t[]> receive_buffer_;  // a batch of received datagrams
    Key key_;
    Key challenge_key_{};
    // Seconds since 1970, comparable with token expiry times. Only update moves it, so all packets
    // handled between two updates carry the same time.
    double time_;
    double last_prune_ = 0;
    std::uint64_t sequence_ = 0;  // one sequence for every packet this server sends
    std::uint64_t challenge_sequence_ = 0;
    std::vector<Slot> slots_;
    std::unordered_map<ClientId, std::size_t> by_id_;
    std::unordered_map<Address, std::size_t, AddressHash> by_address_;
    std::unordered_map<Address, Mapping, AddressHash> mappings_;
    // May hold stale entries; one counts only while its number equals the order in the address's
    // mapping.
    std::deque<std::pair<std::uint64_t, Address>> handshake_order_;  // (order, address)
    std::uint64_t next_order_ = 0;
    std::unordered_map<netcode::Mac, TokenUse, MacHash> used_tokens_;
    std::deque<ServerEvent> events_;
};

}  // namespace

platform::Result<std::unique_ptr<Server>> Server::create(ServerSetup setup, ConnectionConfig config,
                                                         UdpSocket socket) {
    return create_on_link(std::move(setup), std::move(config), socket_link(std::move(socket)));
}

// Checks everything that can be refused before building the server, so the constructor needs no
// way to report failure. The slot limit comes first, and the link is not touched until all checks
// have passed.
platform::Result<std::unique_ptr<Server>> Server::create_on_link(
    ServerSetup setup, ConnectionConfig config, std::unique_ptr<DatagramLink> link) {
    if (setup.max_clients == 0 || setup.max_clients > kMaxClients) {
        return platform::fail("max_clients must be between 1 and " + std::to_string(kMaxClients) +
                              ", got " + std::to_string(setup.max_clients));
    }
    // Without a public address, no token could pass the address check in process_request, and
    // every client would be ignored.
    if (setup.private_key && setup.public_addresses.empty()) {
        return platform::fail("secure mode needs a public address");
    }
    if (setup.current_time.count() < 0)
        return platform::fail("the clock is before 1970");
    if (auto error = check_config(config))
        return platform::fail(*error);
    if (!link)
        return platform::fail("no datagram link");
    // Must come before the constructor, which already draws random bytes for the challenge key.
    if (!netcode::ensure_sodium())
        return platform::fail("libsodium failed to initialise");
    return std::unique_ptr<Server>(
        std::make_unique<ServerImpl>(std::move(setup), std::move(config), std::move(link)));
}

}  // namespace transport
