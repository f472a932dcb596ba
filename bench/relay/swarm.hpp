#pragma once

// Many transport clients in this process, driven by a few threads, sending media with their
// send time inside so that each arrival gives one latency sample.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/messages.hpp"
#include "transport/client.hpp"

namespace bench_relay {

struct Figures {
    double seconds = 0.0;
    std::uint64_t sent = 0;
    std::uint64_t delivered = 0;
    std::uint64_t delivered_bytes = 0;
    std::vector<double> latencies_ms;
    // The clients' datagrams over the run: what the server received and sent, seen from them.
    transport::PacketCounts clients{};
};

// What each client sends while a measurement runs.
struct SendPlan {
    bool voice = false;            // every client: 100 voice packets per second
    std::size_t video_sharer = 0;  // with video_chunks_per_frame > 0: this client shares
    std::size_t video_chunks_per_frame = 0;
    double video_frames_per_second = 0.0;
};

class Swarm {
  public:
    Swarm(const std::string& server, std::size_t clients);
    ~Swarm();

    // Waits until every client is connected and welcomed; false on time-out.
    bool connect(std::chrono::seconds timeout);
    void send_control(std::size_t client, const protocol::ClientMessage& message);
    // Runs every client for a while, dropping what arrives.
    void pump(std::chrono::milliseconds duration);
    Figures run(const SendPlan& plan, std::chrono::milliseconds duration);
    std::uint64_t id(std::size_t client) const;
    transport::PacketCounts counts() const;  // summed over the clients

    struct Member;

  private:
    std::vector<std::unique_ptr<Member>> members_;
};

}  // namespace bench_relay
