// bench-client-network: what the client's network thread costs and how fast it relays.

#include <pthread.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support/stats.hpp"
#include "client/channels.hpp"
#include "client/network.hpp"
#include "client/network_session.hpp"
#include "platform/log.hpp"
#include "protocol/channels.hpp"
#include "protocol/media.hpp"
#include "protocol/user_data.hpp"
#include "protocol/video.hpp"
#include "server_process.hpp"
#include "transport/server.hpp"
#include "transport/simulator.hpp"

namespace {

using bench_support::percentile;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using client::NetCommand;
using client::NetEvent;

// Reads the CPU time another thread has used, through that thread's own clock, so the thread must
// not be joined yet. A failed call gives 0.0. Callers use the difference of two readings.
double thread_cpu_seconds(pthread_t thread) {
    clockid_t clock{};
    timespec now{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &now) != 0) {
        return 0.0;
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Keeps the "UDP socket buffers" lines the connects log.
class BufferLineSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<std::string> lines;

  protected:
    // Runs under base_sink's mutex, since several network threads may log at once. The payload is
    // the message before the pattern adds time and level, so the prefix test sees the bare text.
    void sink_it_(const spdlog::details::log_msg& message) override {
        const std::string text(message.payload.begin(), message.payload.end());
        if (text.starts_with("UDP socket buffers")) {
            lines.push_back(text);
        }
    }
    void flush_() override {}
};

// A client as the App holds it: its network thread and the ends of its channels.
struct Peer {
    // Moves the worker's ends of the channels into the thread and keeps the App's ends, so the
    // channels must exist before the thread starts.
    explicit Peer(client::Waker waker = {}) : channels(client::make_worker_channels()) {
        thread =
            std::thread(client::network_thread_entry,
                        client::NetworkThreadInputs{
                            std::move(channels.net_rx), std::move(channels.net_event_tx),
                            std::move(channels.voice_tx), std::move(channels.screen_tx), waker});
    }
    // Asks the thread to stop, empties the event channel until the thread's end is gone, and only
    // then joins. Joining at once could hang, with the thread waiting for room in a full channel.
    ~Peer() {
        channels.net_tx.send(NetCommand(NetCommand::Shutdown{}));
        while (channels.net_events.recv_timeout(10ms).status !=
               platform::RecvStatus::Disconnected) {
        }
        thread.join();
    }
    // The next App event of the kind, skipping others; none after the timeout.
    template <typename Kind>
    std::optional<Kind> next(std::chrono::milliseconds timeout = 5000ms) {
        // One deadline covers the whole wait, so skipped events do not prolong it. They are taken
        // off the channel and lost to later calls.
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            auto event = channels.net_events.recv_until(deadline);
            if (event.ok()) {
                if (auto* wanted = std::get_if<Kind>(&event->payload)) {
                    return *wanted;
                }
            }
        }
        return std::nullopt;
    }
    // The address must parse, since value() is taken unchecked. Returns true once the server's
    // Welcome arrives, false when 10 s pass without it.
    bool connect(const std::string& name, const std::string& address) {
        NetCommand::Connect connect;
        connect.nickname = name;
        connect.server_addr = transport::Address::parse(address).value();
        channels.net_tx.send(NetCommand(std::move(connect)));
        return next<NetEvent::Welcome>(10s).has_value();
    }

    client::WorkerChannels channels;
    std::thread thread;
};

// Divides by the measured wall time, not by 3 s, because a sleep may run over: 0.03 s of CPU in
// 3.0 s prints as 10.0 ms.
void idle_cpu(Peer& a) {
    const double cpu_before = thread_cpu_seconds(a.thread.native_handle());
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(3s);
    const double cpu = thread_cpu_seconds(a.thread.native_handle()) - cpu_before;
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    std::printf("idle network thread while connected: %.1f ms CPU per second (1 ms poll)\n",
                cpu / wall * 1000.0);
}

// Sends one chat at a time and waits for it on B, so queueing behind other chats is not measured.
// Both ends share this process's clock, so the one-way time is a plain difference.
void chat_latency(Peer& a, Peer& b) {
    std::vector<double> ms;
    for (int i = 0; i < 1000; ++i) {
        // A gets its own chats back; its App must keep up, or its thread waits for room.
        while (a.channels.net_events.try_recv().ok()) {
        }
        const std::string text = "bench " + std::to_string(i);
        const auto sent = Clock::now();
        a.channels.net_tx.send(NetCommand(NetCommand::SendChat{text}));
        for (;;) {
            auto chat = b.next<NetEvent::ChatMessage>();
            if (!chat) {
                std::printf("chat %d lost\n", i);
                break;
            }
            // The number makes each text unique. If chat 4 was given up after 5 s and turns up
            // during the wait for chat 5, it is skipped, not timed against the wrong start.
            if (chat->text == text) {
                ms.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                break;
            }
        }
    }
    std::printf("SendChat on A to ChatMessage on B: p50 %.3f ms, p99 %.3f ms (%zu samples)\n",
                percentile(ms, 0.5), percentile(ms, 0.99), ms.size());
}

void voice_latency(Peer& a, Peer& b) {
    std::vector<double> ms;
    std::vector<Clock::time_point> sent_at(1000);
    const auto start = Clock::now();
    std::size_t received = 0;
    for (std::uint32_t seq = 0; seq < 1000; ++seq) {
        // Each send is due at a fixed offset from start, so delays do not add up: packet 250 is
        // due at 2.5 s however late packet 249 was.
        std::this_thread::sleep_until(start + seq * 10ms);
        sent_at[seq] = Clock::now();
        // On arrival seq is the index into sent_at. The timestamp grows by 480 samples a packet,
        // 10 ms at 48 kHz. A failed send is not retried and shows only as a missing arrival.
        a.channels.net_tx.try_send(NetCommand(NetCommand::SendVoice{
            audio::VoicePacket{std::vector<std::uint8_t>(60, 7), 0, seq, seq * 480}}));
        while (auto voice = b.channels.voice_rx.try_recv()) {
            if (auto* packet = std::get_if<client::VoiceCommand::ReceiveVoice>(&voice->payload)) {
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() -
                                                                       sent_at[packet->packet.seq])
                                 .count());
                ++received;
            }
        }
    }
    // Late packets get up to 1 s after the last send, and the wait ends early once all 1000 are
    // in. B now waits on the channel itself, so these are timed without the 10 ms polling delay.
    const auto deadline = Clock::now() + 1s;
    while (received < 1000 && Clock::now() < deadline) {
        auto voice = b.channels.voice_rx.recv_until(deadline);
        if (voice.ok()) {
            if (auto* packet = std::get_if<client::VoiceCommand::ReceiveVoice>(&voice->payload)) {
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() -
                                                                       sent_at[packet->packet.seq])
                                 .count());
                ++received;
            }
        }
    }
    std::printf(
        "SendVoice on A to ReceiveVoice on B: p50 %.3f ms, p99 %.3f ms (%zu of 1000 arrived; "
        "polled every 10 ms on B, so up to 10 ms of it is the bench's own wait)\n",
        percentile(ms, 0.5), percentile(ms, 0.99), received);
}

// A session over the simulator with an in-process server, to time the command and receive
// paths alone.
struct SimulatedPair {
    // Puts the server on the simulated link before the client opens, then runs passes until the
    // client is connected, at most 200 of them: 2 s of simulated time.
    SimulatedPair() {
        server = transport::Server::create_on_link({std::chrono::duration<double>(1.8e9),
                                                    8,
                                                    protocol::PROTOCOL_ID,
                                                    {server_address},
                                                    std::nullopt},
                                                   client::network::client_connection_config(),
                                                   sim.endpoint(server_address))
                     .value();
        auto link = sim.endpoint(transport::Address::parse("10.0.0.2:1").value());
        slot.emplace(transport::Client::open_on_link(
                         {server_address, 9, protocol::encode_user_data("bench"),
                          protocol::PROTOCOL_ID, std::chrono::duration<double>(1.8e9)},
                         client::network::client_connection_config(), std::move(link))
                         .value(),
                     now);
        for (int i = 0; i < 200 && !slot->transport->is_connected(); ++i) {
            pass();
        }
    }
    // Moves both sides on by 10 ms of simulated time. The server goes first, so what the client
    // sends at the end of a pass is handled in a later one.
    void pass() {
        sim.advance(10ms);
        now += 10ms;
        server->update(10ms);
        (void)server->receive_packets();
        while (server->next_event()) {
        }
        // 9 is the client id given in the constructor. Messages are thrown away unread so that
        // they do not pile up in the server.
        for (std::uint8_t channel = 0; channel < 5; ++channel) {
            while (server->receive_message(9, channel)) {
            }
        }
        server->send_packets();
        slot->transport->update(10ms);
        (void)slot->transport->receive_packets();
        (void)slot->transport->send_packets();
    }

    transport::Address server_address = transport::Address::parse("10.0.0.1:9").value();
    // Declared before the server and the slot, whose links come from it, so it is destroyed after
    // both.
    transport::NetworkSimulator sim{3};
    std::unique_ptr<transport::Server> server;
    client::network::SessionSlot slot;
    Clock::time_point now = Clock::now();
};

void send_video_frame_cost() {
    SimulatedPair pair;
    auto [events, events_rx] = platform::bounded<NetEvent>(64);
    for (const std::size_t bytes : {std::size_t{100'000}, protocol::MAX_FRAME_BYTES}) {
        std::vector<double> us;
        for (std::uint32_t seq = 0; seq < 200; ++seq) {
            NetCommand command(NetCommand::SendVideoFrame{
                client::EncodedFrame{std::vector<std::uint8_t>(bytes, 3), seq, 1920, 1080, true}});
            // The command is built before the clock starts, so filling the buffer is not counted.
            const auto started = Clock::now();
            client::network::handle_network_command(std::move(command), pair.slot, events,
                                                    client::Waker());
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
            // 30 simulated ms between frames give the queued chunks time to leave, outside the
            // timed part.
            for (int i = 0; i < 3; ++i) {
                pair.pass();
            }
        }
        std::printf(
            "SendVideoFrame of %zu bytes (chunking and queueing): p50 %.1f us, p95 %.1f us\n",
            bytes, percentile(us, 0.5), percentile(us, 0.95));
    }
}

// Packs one frame once and feeds its chunks straight into the client's receive path, with no
// transport in between, so the figure holds only the client's own work.
void reassembly_cost() {
    SimulatedPair pair;
    const auto packed =
        protocol::pack_video_frame(std::vector<std::uint8_t>(100'000, 5), {0, 1920, 1080, true})
            .value();
    std::vector<double> us;
    for (std::uint32_t seq = 0; seq < 300; ++seq) {
        std::vector<std::vector<std::uint8_t>> chunks;
        for (std::size_t i = 0; i < packed.chunk_count(); ++i) {
            std::vector<std::uint8_t> chunk(packed.chunk(i).begin(), packed.chunk(i).end());
            // Writes the low half of the frame number, low byte first: 299 becomes 43 and 1. This
            // makes each round a new frame without packing it again.
            chunk[4] = static_cast<std::uint8_t>(seq);
            chunk[5] = static_cast<std::uint8_t>(seq >> 8);
            chunks.push_back(protocol::relay_message(77, chunk));
        }
        const auto started = Clock::now();
        for (const auto& chunk : chunks) {
            client::network::receive_message(*pair.slot, protocol::CHANNEL_VIDEO, chunk);
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        // Drops the round's events outside the timed part, so that they do not build up over 300
        // rounds.
        pair.slot->events.clear();
    }
    std::printf(
        "receive side per reassembled 100 KB frame (%zu chunks): p50 %.1f us, p95 %.1f us\n",
        packed.chunk_count(), percentile(us, 0.5), percentile(us, 0.95));
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The global level comes first: spdlog applies it to every registered logger, so later it
    // would undo the info level set below.
    spdlog::set_level(spdlog::level::warn);
    auto sink = std::make_shared<BufferLineSink>();
    auto& network_log = platform::logger("client::network");
    // Added before any Peer starts, because a logger's sink list is not guarded against threads
    // that are logging.
    network_log.sinks().push_back(sink);
    network_log.set_level(spdlog::level::info);

    send_video_frame_cost();
    reassembly_cost();

    bench_relay::ServerProcess server;
    std::this_thread::sleep_for(500ms);
    // Declared after the server, so on either return the peers shut down while it still exists.
    Peer a;
    Peer b;
    if (!a.connect("A", server.address()) || !b.connect("B", server.address())) {
        std::printf("could not connect to dovrel at %s\n", server.address().c_str());
        return 1;
    }
    idle_cpu(a);
    chat_latency(a, b);
    voice_latency(a, b);
    for (const auto& line : sink->lines) {
        std::printf("%s\n", line.c_str());
    }
    return 0;
}
