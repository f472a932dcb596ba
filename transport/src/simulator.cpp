/*
 * Runs a datagram network in memory, on a clock that moves when told to. A send draws its fate
 * from a seeded generator and lands in the receiver's inbox with a due time; a receive hands it
 * over once advance() has brought the clock that far. The links and the simulator share one state,
 * so a link may outlive the simulator. An address must have a link before datagrams are sent to
 * it, or they vanish without an error.
 */
#include "transport/simulator.hpp"

#include <algorithm>
#include <queue>
#include <random>
#include <unordered_map>

#include "address_hash.hpp"

namespace transport {

struct NetworkSimulator::State {
    struct Datagram {
        double due;
        std::uint64_t order;
        Address from;
        Bytes data;
        bool operator>(const Datagram& other) const {
            // With std::greater the queue keeps the earliest datagram on top; equal due times
            // leave in the order they were queued.
            return due != other.due ? due > other.due : order > other.order;
        }
    };
    using Inbox = std::priority_queue<Datagram, std::vector<Datagram>, std::greater<Datagram>>;

    std::mt19937_64 random;
    LinkConditions conditions;
    double now = 0;
    std::uint64_t order = 0;
    std::unordered_map<Address, Inbox, AddressHash> inboxes;
    SimulatorCounts counts;

    double chance() { return std::uniform_real_distribution<double>(0.0, 1.0)(random); }

    void deliver(const Address& from, const Address& to, std::span<const std::uint8_t> data,
                 double extra) {
        auto inbox = inboxes.find(to);
        if (inbox == inboxes.end())
            return;
        double due =
            now + conditions.latency.count() + extra + conditions.jitter.count() * chance();
        inbox->second.push(Datagram{due, order++, from, Bytes(data.begin(), data.end())});
    }

    void send(const Address& from, const Address& to, std::span<const std::uint8_t> data) {
        ++counts.sent;
        // A probability of 0 can't trigger, since no draw is below 0.
        if (chance() < conditions.loss) {
            ++counts.lost;
            return;
        }
        double extra = 0;
        if (chance() < conditions.reorder) {
            ++counts.reordered;
            // Between half and all of reorder_delay: a delay of 40 gives 20 to 40 extra, so later
            // datagrams can overtake this one.
            extra = conditions.reorder_delay.count() * (0.5 + 0.5 * chance());
        }
        deliver(from, to, data, extra);
        if (chance() < conditions.duplicate) {
            ++counts.duplicated;
            // The copy gets its own jitter and delay, so it may arrive before the first.
            deliver(from, to, data, conditions.reorder_delay.count() * chance());
        }
    }
};

namespace {

class SimulatedLink final : public DatagramLink {
  public:
    SimulatedLink(std::shared_ptr<NetworkSimulator::State> state, Address address)
        : state_(std::move(state)), address_(address) {
        // operator[] makes the empty inbox that deliver() looks for.
        state_->inboxes[address_];
    }
    ~SimulatedLink() override { state_->inboxes.erase(address_); }

    platform::Result<std::optional<UdpSocket::Received>> receive(
        std::span<std::uint8_t> buffer) override {
        auto& inbox = state_->inboxes[address_];
        if (inbox.empty() || inbox.top().due > state_->now) {
            return std::optional<UdpSocket::Received>();
        }
        const auto& datagram = inbox.top();
        std::copy_n(datagram.data.begin(), std::min(buffer.size(), datagram.data.size()),
                    buffer.begin());
        // Reports the full size even when the copy was cut: 1500 bytes into a 1200-byte buffer
        // gives 1500. Built before pop(), which destroys the datagram.
        UdpSocket::Received received{datagram.data.size(), datagram.from};
        inbox.pop();
        ++state_->counts.delivered;
        return std::optional<UdpSocket::Received>(received);
    }

    platform::Result<void> send(const Address& to, std::span<const std::uint8_t> data) override {
        state_->send(address_, to, data);
        return {};
    }

  private:
    std::shared_ptr<NetworkSimulator::State> state_;
    Address address_;
};

}  // namespace

NetworkSimulator::NetworkSimulator(std::uint64_t seed, LinkConditions conditions)
    : state_(std::make_shared<State>()) {
    state_->random.seed(seed);
    state_->conditions = conditions;
}

NetworkSimulator::~NetworkSimulator() = default;

std::unique_ptr<DatagramLink> NetworkSimulator::endpoint(const Address& address) {
    return std::make_unique<SimulatedLink>(state_, address);
}

void NetworkSimulator::set_conditions(const LinkConditions& conditions) {
    state_->conditions = conditions;
}

void NetworkSimulator::advance(std::chrono::duration<double> dt) {
    // Negative steps count as 0, so the clock can't run back.
    state_->now += std::max(0.0, dt.count());
}

void NetworkSimulator::inject(const Address& from, const Address& to,
                              std::span<const std::uint8_t> data) {
    // Skips loss, reordering, duplication and the sent count; latency and jitter still apply.
    state_->deliver(from, to, data, 0.0);
}

SimulatorCounts NetworkSimulator::counts() const {
    return state_->counts;
}

}  // namespace transport
