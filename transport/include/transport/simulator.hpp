#pragma once

// An in-process datagram network for tests: seeded loss, duplication, reordering and delay.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "transport/address.hpp"
#include "transport/link.hpp"
#include "transport/types.hpp"

namespace transport {

struct LinkConditions {
    double loss = 0.0;       // fraction of datagrams dropped
    double duplicate = 0.0;  // fraction delivered twice
    double reorder = 0.0;    // fraction held back so later ones overtake them
    std::chrono::duration<double> latency{0.0};
    std::chrono::duration<double> jitter{0.0};          // extra random delay up to this
    std::chrono::duration<double> reorder_delay{0.02};  // extra delay of a held-back datagram
};

struct SimulatorCounts {
    std::uint64_t sent = 0;
    std::uint64_t lost = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t reordered = 0;
    std::uint64_t delivered = 0;
};

class NetworkSimulator {
  public:
    explicit NetworkSimulator(std::uint64_t seed, LinkConditions conditions = {});
    ~NetworkSimulator();
    NetworkSimulator(const NetworkSimulator&) = delete;
    NetworkSimulator& operator=(const NetworkSimulator&) = delete;

    // A link that sends from address and receives what is sent to it; the simulator and its
    // links may go away in any order.
    std::unique_ptr<DatagramLink> endpoint(const Address& address);
    void set_conditions(const LinkConditions& conditions);
    // Moves the simulated clock; datagrams become receivable when their delay has passed.
    void advance(std::chrono::duration<double> dt);
    // Puts a raw datagram in flight as if from, e.g. a replayed or forged packet.
    void inject(const Address& from, const Address& to, std::span<const std::uint8_t> data);
    SimulatorCounts counts() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace transport
