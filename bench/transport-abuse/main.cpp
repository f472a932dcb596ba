// bench-transport-abuse: a real dovrel on loopback against hostile peers.
//
// 1. Connection-request floods: valid-looking open-mode requests from 5,000 source addresses
//    (one socket each), at 30,000 a second and as fast as this process sends, while ten real
//    clients join; prints how many joined within 5 s and the server's CPU.
// 2. Held reliable messages: connected peers that send empty reliable messages with ids 1 and
//    up, never 0, on channels 0 and 1; prints how the server ended them and its resident memory
//    before, at the peak and after.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "netcode.hpp"
#include "protocol/channels.hpp"
#include "server_process.hpp"
#include "transport/client.hpp"
#include "wire.hpp"

namespace {

using namespace transport;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Wall-clock time for making tokens and connecting; durations are measured with the steady Clock
// instead.
std::chrono::duration<double> unix_now() {
    return std::chrono::system_clock::now().time_since_epoch();
}

// Port 0 lets the kernel choose a free port, so sockets open together get different source
// addresses.
Address loopback_any() {
    return Address::parse("127.0.0.1:0").value();
}

std::array<std::uint8_t, netcode::kRequestBytes> request_for(const ConnectToken& token) {
    return netcode::write_request(token.protocol_id, token.expire_timestamp, token.nonce,
                                  token.private_data);
}

// The token is made here without asking the server. Callers keep the ids apart on one server: the
// joins use 1 to 10 and the flood 1,000,000 to 1,004,999.
ConnectToken open_token(const Address& server, ClientId id) {
    return ConnectToken::generate(unix_now(), protocol::PROTOCOL_ID, 300, id, 15, {server}, {},
                                  kOpenModeKey)
        .value();
}

// Ten real clients join at once; how many made it within 5 s, and the slowest join.
std::pair<int, double> legitimate_joins(const Address& server, ClientId first_id) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 10; ++i) {
        OpenConnect connect{
            server, first_id + static_cast<ClientId>(i), {}, protocol::PROTOCOL_ID, unix_now()};
        clients.push_back(Client::open(connect,
                                       protocol::channel_table(protocol::CLIENT_BYTES_PER_TICK),
                                       UdpSocket::bind(loopback_any()).value())
                              .value());
    }
    // -1 marks a client that has not joined; the first time it is seen connected replaces it and
    // then stays.
    std::vector<double> joined(clients.size(), -1.0);
    auto start = Clock::now();
    auto last = start;
    while (Clock::now() - start < 5s) {
        auto now = Clock::now();
        // The clients are told the time that really passed, since a pass takes longer than its 1
        // ms sleep.
        std::chrono::duration<double> dt = now - last;
        last = now;
        bool all = true;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            clients[i]->update(dt);
            (void)clients[i]->receive_packets();
            clients[i]->send_packets();
            if (clients[i]->is_connected() && joined[i] < 0)
                joined[i] = std::chrono::duration<double>(now - start).count();
            all = all && joined[i] >= 0;
        }
        if (all)
            break;
        std::this_thread::sleep_for(1ms);
    }
    int count = static_cast<int>(
        std::count_if(joined.begin(), joined.end(), [](double t) { return t >= 0; }));
    // The -1 entries cannot win once one client has joined: 0.02, -1 and 0.4 give 2 joins and 0.4
    // s. With no joins it reports 0 rather than -1.
    double slowest = count > 0 ? *std::max_element(joined.begin(), joined.end()) : 0.0;
    for (auto& client : clients)
        client->disconnect();
    return {count, slowest};
}

// Measures ten joins and the server's CPU while a second thread sends requests. A positive rate is
// paced, a negative one is unpaced, and 0 sends nothing because no request ever falls due.
void request_flood(double rate) {
    bench_relay::ServerProcess server;
    Address address = Address::parse(server.address()).value();
    std::this_thread::sleep_for(300ms);
    constexpr int kSources = 5000;
    // Sockets and requests share an index and are built before the sending starts, so token making
    // does not slow the flood. The sockets stay open together, so the descriptor limit must be
    // above 5,000.
    std::vector<UdpSocket> sockets;
    std::vector<std::array<std::uint8_t, netcode::kRequestBytes>> requests;
    for (int i = 0; i < kSources; ++i) {
        sockets.push_back(UdpSocket::bind(loopback_any()).value());
        requests.push_back(request_for(open_token(address, 1'000'000 + i)));
    }
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> sent{0};
    std::jthread attacker([&] {
        auto start = Clock::now();
        std::uint64_t n = 0;
        while (!stop) {
            if (rate >= 0) {
                // Due counts from the start of the flood, so a late wake-up is made good: at
                // 30,000/s, 60 are due after 2 ms, and if only 45 are out the next 15 go without a
                // sleep.
                double due = std::chrono::duration<double>(Clock::now() - start).count() * rate;
                if (static_cast<double>(n) >= due) {
                    std::this_thread::sleep_for(100us);
                    continue;
                }
            }
            // Takes the sources in turn: request 5003 goes out from source 3. At 30,000/s a source
            // sends six times a second.
            std::size_t i = n % kSources;
            (void)sockets[i].send(address, requests[i]);
            ++n;
            // Counts attempts, as the result of send is ignored. Relaxed order is enough because
            // no other data is published through this counter.
            sent.store(n, std::memory_order_relaxed);
        }
    });
    // The flood runs for half a second before the CPU and send counts are read, so the window
    // leaves out its start.
    std::this_thread::sleep_for(500ms);
    double cpu_before = server.cpu_seconds();
    std::uint64_t sent_before = sent;
    auto start = Clock::now();
    auto [joined, slowest] = legitimate_joins(address, 1);
    std::this_thread::sleep_until(start + 2s);  // CPU over a whole window, not just the joins
    // Joins that take over 2 s stretch the window, up to about 5 s, so the figures are divided by
    // the measured length.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = server.cpu_seconds() - cpu_before;
    double achieved = static_cast<double>(sent - sent_before) / seconds;
    // Must come before join: the lambda takes no stop token, so this flag is the only thing that
    // ends its loop.
    stop = true;
    attacker.join();
    std::printf(
        "request flood %6.0f/s from %d addresses: %2d of 10 joins within 5 s (slowest %.3f s), "
        "server CPU %.0f ms/s\n",
        achieved, kSources, joined, slowest, cpu / seconds * 1000.0);
    std::fflush(stdout);
}

// A peer that speaks the handshake itself, then sends hand-made channel packets.
class RawPeer {
  public:
    // The token made here supplies the request as well as the keys for both directions, so it must
    // stay the same for the peer's lifetime.
    RawPeer(const Address& server, ClientId id)
        : server_(server),
          socket_(UdpSocket::bind(loopback_any()).value()),
          token_(open_token(server, id)) {}

    // Repeats the request every 50 ms until poll() stores a challenge, then repeats the response
    // until a keep-alive marks the peer connected. Gives up with false after 5 s.
    bool connect() {
        auto request = request_for(token_);
        auto start = Clock::now();
        // A start value of -1 makes the first pass send at once instead of after 50 ms.
        double last_sent = -1;
        while (Clock::now() - start < 5s) {
            double now = std::chrono::duration<double>(Clock::now() - start).count();
            if (now - last_sent >= 0.05) {
                last_sent = now;
                if (!have_challenge_) {
                    (void)socket_.send(server_, request);
                } else {
                    send(netcode::PacketType::Response, challenge_);
                }
            }
            if (poll() && connected_)
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    void send_payload(std::span<const std::uint8_t> body) {
        send(netcode::PacketType::Payload, body);
    }

    // Reads what waits; true once anything arrived. Sets disconnected on a disconnect packet.
    bool poll() {
        bool any = false;
        std::array<std::uint8_t, 2048> buffer{};
        while (auto received = socket_.receive(buffer).value()) {
            any = true;
            std::array<std::uint8_t, netcode::kMaxPacketBytes> scratch{};
            auto decoded =
                netcode::read_packet(std::span<const std::uint8_t>(buffer.data(), received->size),
                                     netcode::kClientAccepts, protocol::PROTOCOL_ID,
                                     token_.server_to_client_key, nullptr, scratch);
            // A packet that does not decode is skipped, yet it still counts as an arrival in the
            // return value.
            if (!decoded)
                continue;
            if (decoded->type == netcode::PacketType::Challenge) {
                have_challenge_ = true;
                // Copied because the buffers it was decoded from are gone once poll() returns,
                // while connect() may send the challenge several times.
                challenge_.assign(decoded->body.begin(), decoded->body.end());
            } else if (decoded->type == netcode::PacketType::KeepAlive) {
                connected_ = true;
            } else if (decoded->type == netcode::PacketType::Disconnect) {
                disconnected_ = true;
            }
        }
        return any;
    }
    bool disconnected() const { return disconnected_; }

  private:
    void send(netcode::PacketType type, std::span<const std::uint8_t> body) {
        std::array<std::uint8_t, netcode::kMaxPacketBytes> out{};
        // Responses and payloads draw on one counter. netcode builds the encryption nonce from
        // this number, so it must not repeat under the same key.
        std::size_t size = netcode::write_packet(type, sequence_++, body, protocol::PROTOCOL_ID,
                                                 token_.client_to_server_key, out);
        (void)socket_.send(server_, std::span<const std::uint8_t>(out.data(), size));
    }

    Address server_;
    UdpSocket socket_;
    ConnectToken token_;
    std::uint64_t sequence_ = 0;
    bool have_challenge_ = false;
    bool connected_ = false;
    bool disconnected_ = false;
    Bytes challenge_;
};

// One channel packet full of empty reliable messages, ids from `id` on.
Bytes early_messages(std::uint64_t sequence, std::uint8_t channel, std::uint64_t& id) {
    std::array<std::uint8_t, 1200> packet{};
    wire::Writer w(packet);
    w.byte(0);  // messages
    w.varint(sequence);
    w.varint(0);  // no acknowledgements
    // The margin keeps an entry of channel, id and length from being cut off at the end of the
    // packet.
    while (w.remaining() >= 8) {
        w.byte(channel);
        // The caller's id moves on with each message, so its next packet continues where this one
        // stopped.
        w.varint(id++);
        w.varint(0);
    }
    return Bytes(packet.begin(), packet.begin() + static_cast<long>(w.pos()));
}

// Without id 0, a receiver that delivers in order cannot release the later ids. All peers connect
// first, then they send in turn while the server's memory is sampled.
void held_messages(int peers) {
    bench_relay::ServerProcess server;
    Address address = Address::parse(server.address()).value();
    std::this_thread::sleep_for(300ms);
    double start_mb = static_cast<double>(server.resident_bytes()) / 1e6;
    std::vector<std::unique_ptr<RawPeer>> attackers;
    for (int i = 0; i < peers; ++i) {
        attackers.push_back(std::make_unique<RawPeer>(address, 5000 + i));
        // The comma with void() lets one statement print the message and leave a function that
        // returns nothing.
        if (!attackers.back()->connect())
            return std::puts("held messages: a peer could not connect"), void();
    }
    double peak_mb = start_mb;
    int ended = 0;
    std::uint64_t packets = 0;
    for (std::size_t p = 0; p < attackers.size(); ++p) {
        std::uint64_t sequence = 0;
        // Message ids start again at 1 on the second channel, while the packet sequence runs on
        // across both.
        for (std::uint8_t channel : {0, 1}) {
            std::uint64_t id = 1;
            // The id bound ends the loop for a peer that the server does not disconnect.
            while (id < 1'048'576 && !attackers[p]->disconnected()) {
                attackers[p]->send_payload(early_messages(sequence++, channel, id));
                ++packets;
                // Every 64th packet, counted over all peers, pauses, looks for a disconnect and
                // samples memory. A peer may thus send up to 63 more packets after being dropped,
                // and a brief peak between samples is missed.
                if (packets % 64 == 0) {
                    std::this_thread::sleep_for(1ms);
                    attackers[p]->poll();
                    peak_mb = std::max(peak_mb, static_cast<double>(server.resident_bytes()) / 1e6);
                }
            }
        }
        // Allows up to 200 x 5 ms, about a second, for a disconnect still on its way.
        for (int i = 0; i < 200 && !attackers[p]->disconnected(); ++i) {
            std::this_thread::sleep_for(5ms);
            attackers[p]->poll();
        }
        ended += attackers[p]->disconnected() ? 1 : 0;
    }
    // Destroying a RawPeer sends no disconnect packet, so peers still connected just fall silent
    // before the last memory reading.
    attackers.clear();
    std::this_thread::sleep_for(1s);
    double after_mb = static_cast<double>(server.resident_bytes()) / 1e6;
    std::printf(
        "held messages, %d peers: %d ended by the server after %llu packets; server RSS start "
        "%.1f MB, peak %.1f MB, after %.1f MB\n",
        peers, ended, static_cast<unsigned long long>(packets), start_mb, peak_mb, after_mb);
    std::fflush(stdout);
}

// The first slice of the largest partial message each channel takes, on every channel.
Bytes first_slice(std::uint64_t sequence, std::uint8_t channel, std::uint64_t limit) {
    constexpr std::size_t kSlice = 1120;  // the transport's slice size
    std::array<std::uint8_t, 1200> packet{};
    wire::Writer w(packet);
    w.byte(1);  // a slice
    w.varint(sequence);
    w.varint(0);
    w.byte(channel);
    w.varint(0);               // message id
    w.varint(0);               // slice index
    // Division rounds down, so the claimed size stays within the limit: 5,000,000 gives 4464
    // slices, or 4,999,680 bytes.
    w.varint(limit / kSlice);  // slice count: as many as the limit holds
    // A full slice leaves 80 of the 1200 bytes for the header fields written above.
    Bytes bytes(kSlice, 0x77);
    w.bytes(bytes.data(), bytes.size());
    return Bytes(packet.begin(), packet.begin() + static_cast<long>(w.pos()));
}

// Sends one slice per channel and peer, each announcing a message about as large as its channel's
// limit, to show how much memory the server takes on the announcement alone.
void largest_partial_messages(int peers) {
    bench_relay::ServerProcess server;
    Address address = Address::parse(server.address()).value();
    std::this_thread::sleep_for(300ms);
    double start_mb = static_cast<double>(server.resident_bytes()) / 1e6;
    double limits_mb = 0;
    // Adds up the limits for one peer; the report multiplies the sum by the number of peers.
    for (const auto& channel : protocol::channel_table(0).client_channels)
        limits_mb += static_cast<double>(channel.max_memory_usage_bytes) / 1e6;
    std::vector<std::unique_ptr<RawPeer>> attackers;
    for (int i = 0; i < peers; ++i) {
        attackers.push_back(std::make_unique<RawPeer>(address, 9000 + i));
        if (!attackers.back()->connect())
            return std::puts("partial messages: a peer could not connect"), void();
        std::uint64_t sequence = 0;
        for (const auto& channel : protocol::channel_table(0).client_channels) {
            attackers.back()->send_payload(
                first_slice(sequence++, channel.id, channel.max_memory_usage_bytes));
        }
    }
    // Gives the server time to handle the slices. The peers are still in scope, so their sockets
    // stay open while memory is read.
    std::this_thread::sleep_for(500ms);
    double held_mb = static_cast<double>(server.resident_bytes()) / 1e6;
    // The start figure predates the connections, so the growth includes what the connections
    // themselves cost, not only the partial messages.
    std::printf(
        "largest partial message on every channel, %d peers: server RSS start %.1f MB, held "
        "%.1f MB more (sum of their channel limits %.1f MB)\n",
        peers, start_mb, held_mb - start_mb, limits_mb * peers);
    std::fflush(stdout);
}

}  // namespace

int main() {
    // Runs before the first token is made, since tokens and packets depend on libsodium's
    // cryptography.
    if (!netcode::ensure_sodium())
        return std::puts("libsodium failed to initialise"), 1;
    request_flood(0.0);  // nothing: the joins alone
    request_flood(30000.0);
    request_flood(-1.0);  // as fast as one process sends
    // Each scenario starts a server process of its own, so memory and CPU figures do not carry
    // over from the one before.
    held_messages(8);
    largest_partial_messages(20);
    return 0;
}
