// Prints the transport's figures for one loopback connection: unreliable small-message rate
// and CPU cost (many and one per step), reliable 1 MiB throughput at 0 % and 5 % loss with the
// datagrams it took, and the time to connect.

#include <time.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "protocol/channels.hpp"
#include "transport/client.hpp"
#include "transport/server.hpp"

namespace {

using namespace transport;
using Clock = std::chrono::steady_clock;

// Runs a client and a server in one process over loopback UDP and prints figures for each
// scenario. Pair owns both ends and drives them by hand: step() moves time, packets and events
// forward once, so nothing travels unless a benchmark keeps stepping. Traffic of both ends passes
// through a LossyLink, which drops datagrams on the sending side. Each benchmark builds its own
// Pair, connects it, and only then reads the clocks, except connect_time, which times the building
// and connecting themselves.
constexpr std::uint64_t kProtocol = protocol::PROTOCOL_ID;

// The programs' own channel table.
ConnectionConfig channel_table() {
    return protocol::channel_table(protocol::CLIENT_BYTES_PER_TICK);
}

// CPU time used by the whole process, so a figure built from it covers client and server together.
// Only differences between two readings mean anything here: 2 s and 500,000,000 ns read as 2.5.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall-clock time since the Unix epoch in fractional seconds, handed to both ends at creation.
// Intervals are measured with the steady clock instead, which a clock adjustment cannot move.
std::chrono::duration<double> unix_now() {
    return std::chrono::system_clock::now().time_since_epoch();
}

// A socket that loses a share of what it sends; batched calls stay batched, as on the socket.
class LossyLink final : public DatagramLink {
  public:
    LossyLink(UdpSocket socket, double loss)
        : inner_(socket_link(std::move(socket))), loss_(loss) {}
    platform::Result<std::optional<UdpSocket::Received>> receive(
        std::span<std::uint8_t> buffer) override {
        return inner_->receive(buffer);
    }
    platform::Result<void> send(const Address& to, std::span<const std::uint8_t> data) override {
        // A dropped datagram still reports success, as UDP does, so the sender learns of the loss
        // only through missing acknowledgements.
        if (lost())
            return {};
        return inner_->send(to, data);
    }
    platform::Result<std::size_t> receive_batch(std::span<std::uint8_t> buffers, std::size_t stride,
                                                std::span<UdpSocket::Received> out) override {
        return inner_->receive_batch(buffers, stride, out);
    }
    platform::Result<void> send_batch(std::span<const UdpSocket::Outgoing> datagrams) override {
        // The survivors go into a member vector, cleared on each call but keeping its capacity, so
        // steady batches stop allocating. Their order is unchanged.
        kept_.clear();
        for (const UdpSocket::Outgoing& datagram : datagrams) {
            if (!lost())
                kept_.push_back(datagram);
        }
        return inner_->send_batch(kept_);
    }

  private:
    bool lost() {
        // With zero loss the first test short-circuits and no random number is drawn, so the
        // lossless runs do not pay for the generator. Otherwise a draw in [0, 1) below loss_ means
        // lost: at 0.05 about one datagram in twenty.
        return loss_ > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < loss_;
    }

    std::unique_ptr<DatagramLink> inner_;
    double loss_;
    // The fixed seed gives every link the same sequence of draws, so runs differ through timing
    // and not through the generator.
    std::mt19937_64 random_{7};
    std::vector<UdpSocket::Outgoing> kept_;
};

UdpSocket bound() {
    // Port 0 lets the kernel pick a free port, so several sockets can coexist without a fixed
    // number.
    auto socket = UdpSocket::bind(Address::parse("127.0.0.1:0").value()).value();
    (void)socket.set_buffer_sizes(8 << 20, 8 << 20);
    return socket;
}

struct Pair {
    std::unique_ptr<Server> server;
    std::unique_ptr<Client> client;
    Clock::time_point last = Clock::now();

    explicit Pair(double loss = 0.0, ClientId id = 1) {
        UdpSocket server_socket = bound();
        // The chosen port must be read here, before the socket is moved into the server's link;
        // the client needs it to connect.
        Address address = server_socket.local_address().value();
        server = Server::create_on_link({unix_now(), 8, kProtocol, {address}, std::nullopt},
                                        channel_table(),
                                        std::make_unique<LossyLink>(std::move(server_socket), loss))
                     .value();
        client = Client::open_on_link({address, id, {}, kProtocol, unix_now()}, channel_table(),
                                      std::make_unique<LossyLink>(bound(), loss))
                     .value();
    }

    void step() {
        auto now = Clock::now();
        // The first step also covers the time since the Pair was built, because last is set at
        // construction.
        std::chrono::duration<double> dt = now - last;
        last = now;
        client->update(dt);
        (void)client->receive_packets();
        server->update(dt);
        (void)server->receive_packets();
        // Drains the queue on every step; only disconnects are printed, as they would explain a
        // low delivery count.
        while (auto event = server->next_event()) {
            if (event->kind == ServerEvent::Kind::ClientDisconnected) {
                std::printf("server dropped client %llu: %s\n",
                            static_cast<unsigned long long>(event->client_id),
                            event->reason.short_form().c_str());
            }
        }
        // Sending comes last, so whatever a caller queued before step() and whatever this step's
        // receiving calls for leave in the same step.
        server->send_packets();
        client->send_packets();
    }

    bool connect() {
        auto start = Clock::now();
        // Both ends must agree, since one side may consider itself connected before the other
        // does. The loop spins without sleeping and gives up after five seconds or as soon as the
        // client is disconnected.
        while (!client->is_connected() || !server->is_connected(client->client_id())) {
            if (client->is_disconnected() || Clock::now() - start > std::chrono::seconds(5))
                return false;
            step();
        }
        return true;
    }
};

void unreliable_rate() {
    Pair pair;
    if (!pair.connect())
        return std::puts("unreliable: could not connect"), void();
    constexpr int kBatches = 500;
    constexpr int kPerBatch = 1000;
    // Built before the clocks start, so filling the payload is not part of the figures.
    SharedBytes message = share(Bytes(100, 0x42));
    std::uint64_t received = 0;
    double cpu_start = cpu_seconds();
    auto start = Clock::now();
    for (int b = 0; b < kBatches; ++b) {
        for (int i = 0; i < kPerBatch; ++i)
            pair.client->send_message(2, message);
        pair.step();
        // Client id 1 is the Pair's default and channel 2 the one sent on; the inner loop empties
        // the channel so that messages do not pile up between batches.
        while (pair.server->receive_message(1, 2))
            ++received;
    }
    // Extra steps collect datagrams still in flight after the last batch. They count towards both
    // wall and CPU time.
    for (int i = 0; i < 50; ++i) {
        pair.step();
        while (pair.server->receive_message(1, 2))
            ++received;
    }
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = cpu_seconds() - cpu_start;
    // 500 batches of 1000 make 500,000 messages, so the CPU time is divided by 500: 2 s of CPU
    // prints as 4 ms per 1000.
    std::printf(
        "unreliable 100-byte messages: %.0f delivered/s (%llu of %d delivered), CPU %.3f ms per "
        "1000\n",
        static_cast<double>(received) / wall, static_cast<unsigned long long>(received),
        kBatches * kPerBatch, cpu * 1000.0 / (static_cast<double>(kBatches * kPerBatch) / 1000.0));
}

// The client's datagrams since `before`: what it sent, what came back, and the ack-only share.
void print_datagrams(const char* label, const Client& client, const PacketCounts& before,
                     double seconds) {
    PacketCounts now = client.packet_counts();
    // Differences of running counters, so the handshake's datagrams stay out: 2000 more sent over
    // 4 s prints as 500/s.
    double sent = static_cast<double>(now.datagrams_sent - before.datagrams_sent);
    double received = static_cast<double>(now.datagrams_received - before.datagrams_received);
    double ack_only = static_cast<double>(now.ack_only_received - before.ack_only_received);
    std::printf("  %s: client sent %.0f datagrams/s, received %.0f/s, %.1f%% of them ack-only\n",
                label, sent / seconds, received / seconds,
                received > 0 ? 100.0 * ack_only / received : 0.0);
}

// One small message per step, as a voice stream sends: the per-message cost of a step's
// syscalls, encryption and acknowledgements.
void one_message_per_step() {
    Pair pair;
    if (!pair.connect())
        return std::puts("one per step: could not connect"), void();
    constexpr int kMessages = 20000;
    SharedBytes message = share(Bytes(100, 0x42));
    std::uint64_t received = 0;
    PacketCounts before = pair.client->packet_counts();
    double cpu_start = cpu_seconds();
    auto start = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
        pair.client->send_message(2, message);
        pair.step();
        while (pair.server->receive_message(1, 2))
            ++received;
    }
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = cpu_seconds() - cpu_start;
    // 20,000 messages are 20 thousands, so 1 s of CPU prints as 50 ms per 1000.
    std::printf(
        "unreliable 100-byte messages, one per step: CPU %.2f ms per 1000 (%llu of %d delivered)\n",
        cpu * 1000.0 / (kMessages / 1000.0), static_cast<unsigned long long>(received), kMessages);
    print_datagrams("one per step", *pair.client, before, wall);
}

void reliable_throughput(double loss) {
    Pair pair(loss);
    if (!pair.connect())
        return std::printf("reliable %.0f%%: could not connect\n", loss * 100), void();
    constexpr int kMessages = 40;
    constexpr std::size_t kSize = 1024 * 1024;
    SharedBytes message = share(Bytes(kSize, 0x17));
    int queued = 0, received = 0;
    PacketCounts before = pair.client->packet_counts();
    auto start = Clock::now();
    while (received < kMessages && Clock::now() - start < std::chrono::seconds(60)) {
        // Queues a message only when the channel has room for all of it, so the send buffer stays
        // full without exceeding its limit.
        while (queued < kMessages && pair.client->channel_available_memory(0) >= kSize) {
            pair.client->send_message(0, message);
            ++queued;
        }
        pair.step();
        // Adds one for a message of the full size and nothing for any other.
        while (auto m = pair.server->receive_message(1, 0))
            received += m->size() == kSize;
        if (pair.client->is_disconnected()) {
            auto reason = pair.client->disconnect_reason();
            std::printf("reliable: connection lost: %s\n",
                        reason ? reason->short_form().c_str() : "?");
            break;
        }
    }
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    // Each counted message is exactly 1 MiB, so messages per second equal MiB/s: 40 in 0.5 s is
    // 80.
    std::printf("reliable 1 MiB messages at %.0f%% loss: %.1f MiB/s (%d messages in %.2f s)\n",
                loss * 100, received / wall, received, wall);
    print_datagrams("reliable", *pair.client, before, wall);
}

void connect_time() {
    constexpr int kRuns = 20;
    double total = 0, worst = 0, first = 0;
    for (int i = 0; i < kRuns; ++i) {
        // Started before the Pair exists, so binding the sockets and creating both ends are
        // included; tearing the Pair down is not.
        auto start = Clock::now();
        Pair pair(0.0, static_cast<ClientId>(i + 1));
        if (!pair.connect())
            return std::puts("connect: failed"), void();
        double took = std::chrono::duration<double>(Clock::now() - start).count();
        total += took;
        worst = std::max(worst, took);
        if (i == 0)
            first = took;
    }
    std::printf(
        "time to connect (open mode, loopback): %.3f ms mean, %.3f ms worst of %d, first %.3f ms\n",
        total * 1000 / kRuns, worst * 1000, kRuns, first * 1000);
}

}  // namespace

int main() {
    connect_time();  // first, so the first connections are cold
    unreliable_rate();
    one_message_per_step();
    reliable_throughput(0.0);
    reliable_throughput(0.05);
    return 0;
}
