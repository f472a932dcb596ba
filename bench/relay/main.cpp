// bench-relay: the relay server's CPU time, throughput and added latency on loopback.
//
// dovrel runs as its own process; the clients run in this one. Latency is the time from a
// client queuing a record to another client taking the relayed copy out of its transport,
// so it includes both clients' transport pacing as well as the server's tick.

#include <algorithm>
#include <cstdio>
#include <exception>

#include "bench_support/stats.hpp"
#include "server_process.hpp"
#include "swarm.hpp"

namespace {

using bench_support::percentile;

using namespace std::chrono_literals;
constexpr auto kWarmUp = 1000ms;
constexpr auto kMeasure = 5000ms;

void report(const char* label, bench_relay::Figures figures, double cpu_seconds) {
    const double p50 = percentile(figures.latencies_ms, 0.50);
    const double p99 = percentile(figures.latencies_ms, 0.99);
    std::printf(
        "%-34s server CPU %6.1f ms/s | sent %8.0f/s | relayed %9.0f pkt/s (%7.2f Mbit/s) | "
        "latency p50 %6.2f ms, p99 %6.2f ms\n",
        label, cpu_seconds / figures.seconds * 1000.0,
        static_cast<double>(figures.sent) / figures.seconds,
        static_cast<double>(figures.delivered) / figures.seconds,
        static_cast<double>(figures.delivered_bytes) * 8.0 / figures.seconds / 1e6, p50, p99);
    // Every client talks only to the server: what they sent, it received, and the reverse.
    const auto& c = figures.clients;
    const double in = static_cast<double>(c.datagrams_sent);
    const double relayed = static_cast<double>(figures.delivered);
    std::printf(
        "%-34s server datagrams in %8.0f/s, out %8.0f/s | ack-only %5.1f%% of in | "
        "CPU %.2f us per relayed message\n",
        "", in / figures.seconds, static_cast<double>(c.datagrams_received) / figures.seconds,
        in > 0 ? 100.0 * static_cast<double>(c.ack_only_sent) / in : 0.0,
        relayed > 0 ? cpu_seconds * 1e6 / relayed : 0.0);
    std::fflush(stdout);
}

void voice(std::size_t clients) {
    bench_relay::ServerProcess server;
    bench_relay::Swarm swarm(server.address(), clients);
    if (!swarm.connect(10s)) {
        throw std::runtime_error("clients did not connect");
    }
    bench_relay::SendPlan plan;
    plan.voice = true;
    (void)swarm.run(plan, kWarmUp);
    const double cpu_before = server.cpu_seconds();
    auto figures = swarm.run(plan, kMeasure);
    const double cpu = server.cpu_seconds() - cpu_before;
    char label[64];
    std::snprintf(label, sizeof label, "voice, %zu clients x 100 pkt/s", clients);
    report(label, std::move(figures), cpu);
}

void video(std::size_t viewers) {
    bench_relay::ServerProcess server;
    bench_relay::Swarm swarm(server.address(), viewers + 1);
    if (!swarm.connect(10s)) {
        throw std::runtime_error("clients did not connect");
    }
    swarm.send_control(0, protocol::client::StartShare{1920, 1080});
    swarm.pump(200ms);
    for (std::size_t i = 1; i <= viewers; ++i) {
        swarm.send_control(i, protocol::client::Subscribe{swarm.id(0)});
    }
    swarm.pump(300ms);
    // 31 chunks of 1,092 bytes at 30 frames per second: about 8.1 Mbit/s of chunks.
    bench_relay::SendPlan plan;
    plan.video_sharer = 0;
    plan.video_chunks_per_frame = 31;
    plan.video_frames_per_second = 30.0;
    (void)swarm.run(plan, kWarmUp);
    const double cpu_before = server.cpu_seconds();
    auto figures = swarm.run(plan, kMeasure);
    const double cpu = server.cpu_seconds() - cpu_before;
    char label[64];
    std::snprintf(label, sizeof label, "video 8 Mbit/s, 1 sharer, %zu viewers", viewers);
    report(label, std::move(figures), cpu);
}

}  // namespace

int main() {
    try {
        voice(10);
        voice(30);
        video(8);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-relay: %s\n", error.what());
        return 1;
    }
    return 0;
}
