/*
 * Checks the channel's contract from both ends: capacity and order, what a refused or late call
 * reports, and how dropping one end shows at the other. The first tests run on one thread or with
 * a single producer; the later ones set several producers against one receiver and tally what
 * arrives. Blocks of the form { auto gone = std::move(x); } drop an end at a chosen moment,
 * because the moved-to variable dies at the closing brace. Short sleeps only give another thread
 * time to block, while the long timeouts turn a lost wake into a failure instead of a hang.
 */
#include "platform/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::RecvStatus;
using platform::SendStatus;

namespace {

TEST(Channel, BoundedHoldsExactlyCapacityInOrderAndKeepsRefusedValue) {
    auto [tx, rx] = platform::bounded<std::string>(3);
    EXPECT_EQ(tx.try_send(std::string("a")), SendStatus::Sent);
    EXPECT_EQ(tx.try_send(std::string("b")), SendStatus::Sent);
    EXPECT_EQ(tx.try_send(std::string("c")), SendStatus::Sent);
    std::string refused = "d";
    EXPECT_EQ(tx.try_send(std::move(refused)), SendStatus::Full);
    EXPECT_EQ(refused, "d");  // a refused value stays with the caller
    EXPECT_EQ(rx.size(), 3u);

    // Wrap the internal ring several times.
    for (int round = 0; round < 5; ++round) {
        // Each round takes the oldest value before sending, so there is room for the new one. The
        // five rounds take a, b, c, 0 and 1, which leaves 2, 3 and 4 for the check below.
        auto got = rx.try_recv();
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(tx.try_send(std::to_string(round)), SendStatus::Sent);
    }
    std::vector<std::string> rest;
    while (auto got = rx.try_recv()) {
        rest.push_back(*got);
    }
    EXPECT_EQ(rest, (std::vector<std::string>{"2", "3", "4"}));
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
}

// Disconnected must wait for two things: the last copy of the sender is gone and the queue is
// empty. Values 1 and 2 therefore still arrive after both senders have left, and all three kinds
// of receive report the end only then.
TEST(Channel, ReceiverDrainsQueuedValuesBeforeReportingDisconnect) {
    auto [tx, rx] = platform::bounded<int>(4);
    auto second = tx;
    ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
    ASSERT_EQ(second.try_send(2), SendStatus::Sent);
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rx.senders_gone());  // one copy still alive
    { auto gone = std::move(second); }
    EXPECT_TRUE(rx.senders_gone());
    EXPECT_EQ(*rx.recv(), 1);
    EXPECT_EQ(*rx.recv_timeout(1s), 2);
    EXPECT_EQ(rx.recv().status, RecvStatus::Disconnected);
    EXPECT_EQ(rx.recv_timeout(1s).status, RecvStatus::Disconnected);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Disconnected);
}

// The queued copy is the second owner of the value. The count falls back to 1 while tx is still
// alive, so it is the receiver's drop that empties the queue, not the end of the whole channel.
TEST(Channel, SendersSeeDroppedReceiverAndQueuedValuesAreReleased) {
    auto [tx, rx] = platform::bounded<std::shared_ptr<int>>(2);
    auto value = std::make_shared<int>(7);
    ASSERT_EQ(tx.try_send(value), SendStatus::Sent);
    EXPECT_EQ(value.use_count(), 2);
    { auto gone = std::move(rx); }
    EXPECT_EQ(value.use_count(), 1);
    EXPECT_TRUE(tx.is_disconnected());
    EXPECT_EQ(tx.try_send(value), SendStatus::Disconnected);
    EXPECT_EQ(tx.send(value), SendStatus::Disconnected);
}

TEST(Channel, BlockingSendWaitsForRoomAndWakesOnReceiverDrop) {
    auto [tx, rx] = platform::bounded<int>(1);
    ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
    std::atomic<int> sent{0};
    std::jthread producer([&, sender = tx]() mutable {
        EXPECT_EQ(sender.send(2), SendStatus::Sent);  // waits until 1 is taken
        sent = 2;
        EXPECT_EQ(sender.send(3), SendStatus::Disconnected);  // waits until the drop below
        sent = 3;
    });
    // Gives the producer time to reach its first send. A slow start cannot fail the check, since
    // sent stays 0 until the 1 is taken.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(*rx.recv(), 1);
    while (sent != 2) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(sent, 2);  // 3 waits: 2 fills the channel
    { auto gone = std::move(rx); }
    // The producer stores 3 only after its blocked send has returned, so the final check has to
    // come after the join.
    producer.join();
    EXPECT_EQ(sent, 3);
}

TEST(Channel, SendUntilGivesUpWhenStillFull) {
    auto [tx, rx] = platform::bounded<int>(1);
    ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
    auto start = std::chrono::steady_clock::now();
    // The value 1 is never taken, so the send can end only at its deadline, and it reports Full
    // just as a refused try_send does.
    EXPECT_EQ(tx.send_until(2, start + 20ms), SendStatus::Full);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(Channel, ReceiveTimesOutAtDeadline) {
    // tx has to stay alive although nothing is sent: without a sender the receive would report
    // Disconnected at once instead of Timeout.
    auto [tx, rx] = platform::bounded<int>(1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_timeout(15ms).status, RecvStatus::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
    EXPECT_EQ(rx.recv_until(start).status, RecvStatus::Timeout);  // deadline in the past
}

TEST(Channel, ReceiveWakesWhenValueArrivesOrLastSenderLeaves) {
    auto [tx, rx] = platform::bounded<int>(1);
    // The lambda holds the only sender, so the end of the thread is also the end of the senders,
    // about 5ms after the 9 was sent.
    std::jthread producer([sender = std::move(tx)]() mutable {
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(sender.send(9), SendStatus::Sent);
        std::this_thread::sleep_for(5ms);
    });
    EXPECT_EQ(*rx.recv_timeout(10s), 9);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_timeout(10s).status, RecvStatus::Disconnected);
    // The bound is far below the 10s timeout, so a receive that noticed the sender's departure
    // only at its deadline would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Producer p sends p * kPerProducer + i for i from 0, in order.
constexpr int kProducers = 4;
// Dividing a value by this gives its producer: 12345 is producer 2's value number 2345. The ranges
// do not overlap, so every value is unique across producers and can index the tally directly.
constexpr int kPerProducer = 5000;

// What the producers' values must show at the receiver: each value once, each producer's in
// the order sent.
class ProducerTally {
  public:
    void take(int value) {
        const int producer = value / kPerProducer;
        // Compared only with the same producer's last value, because the producers' streams may
        // interleave freely. A repeat fails here as well as a step back.
        EXPECT_GT(value, last_[producer]);
        last_[producer] = value;
        ++seen_[value];
    }
    bool each_once() const {
        return std::all_of(seen_.begin(), seen_.end(), [](int n) { return n == 1; });
    }

  private:
    std::vector<int> seen_ = std::vector<int>(kProducers * kPerProducer, 0);
    // Starts below every value, so that producer 0's first value, 0, counts as an increase.
    std::vector<int> last_ = std::vector<int>(kProducers, -1);
};

TEST(Channel, ManyProducersDeliverEveryValueExactlyOnce) {
    auto [tx, rx] = platform::bounded<int>(8);
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, sender = tx]() mutable {
            for (int i = 0; i < kPerProducer; ++i) {
                // Alternate blocking and retried non-blocking sends.
                if (i % 2 == 0) {
                    // A failed assertion returns from this lambda only. The receiver still
                    // finishes, and the values that were not sent then show up in each_once().
                    ASSERT_EQ(sender.send(p * kPerProducer + i), SendStatus::Sent);
                } else {
                    while (sender.try_send(p * kPerProducer + i) == SendStatus::Full) {
                        std::this_thread::yield();
                    }
                }
            }
        });
    }
    { auto gone = std::move(tx); }
    ProducerTally tally;
    // The loop ends only on Disconnected, which needs every sender gone. That is why tx is dropped
    // above once each producer holds its own copy.
    while (true) {
        auto got = rx.recv();
        if (got.status == RecvStatus::Disconnected) {
            break;
        }
        ASSERT_TRUE(got.ok());
        tally.take(*got);
        // The senders keep running during this check, so it tests that the capacity holds under
        // contention too.
        EXPECT_LE(rx.size(), 8u);
    }
    EXPECT_TRUE(tally.each_once());
}

// The receive that gives way to a sender holding the channel loses nothing by it: what it
// passed over is there at a later call, and the end of the senders is still seen.
TEST(Channel, UnblockedReceiveUnderContendingSendersMissesNoValue) {
    auto [tx, rx] = platform::bounded<int>(8);
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, sender = tx]() mutable {
            for (int i = 0; i < kPerProducer; ++i) {
                ASSERT_EQ(sender.send(p * kPerProducer + i), SendStatus::Sent);
            }
        });
    }
    { auto gone = std::move(tx); }
    ProducerTally tally;
    while (true) {
        auto got = rx.try_recv_unblocked();
        if (got.status == RecvStatus::Disconnected) {
            break;
        }
        // Empty may also mean that a sender held the channel at that moment, so it is no sign of
        // the end and the call is simply repeated. Only Disconnected ends the loop, and if it came
        // with values still queued, the tally would miss them.
        if (got.status == RecvStatus::Empty) {
            std::this_thread::yield();
            continue;
        }
        tally.take(*got);
    }
    EXPECT_TRUE(tally.each_once());
}

TEST(Channel, UnboundedNeverFillsAndDrainKeepsOrder) {
    auto [tx, rx] = platform::unbounded<int>();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(tx.try_send(i), SendStatus::Sent);
    }
    // Takes 0 off the front, so the drain must return the other 999 values and rest[i] must be i +
    // 1.
    ASSERT_EQ(rx.recv().value, 0);
    auto rest = rx.drain();
    ASSERT_EQ(rest.size(), 999u);
    for (int i = 0; i < 999; ++i) {
        EXPECT_EQ(rest[i], i + 1);
    }
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
}

TEST(Channel, BoundedRejectsZeroCapacity) {
    EXPECT_THROW(platform::bounded<int>(0), std::invalid_argument);
}

TEST(Channel, WaitAnyReportsTheReadySourceOrTimesOut) {
    auto [tx_a, rx_a] = platform::bounded<int>(2);
    auto [tx_b, rx_b] = platform::unbounded<std::string>();

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::wait_any(rx_a, rx_b, 10ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);

    ASSERT_EQ(tx_b.try_send(std::string("x")), SendStatus::Sent);
    // The result is the position of the ready source among the arguments. Waiting takes nothing
    // from the channel: the "x" is still queued in b for the next check, where both are ready.
    EXPECT_EQ(platform::wait_any(rx_a, rx_b, 1s), 1u);
    ASSERT_EQ(tx_a.try_send(1), SendStatus::Sent);
    EXPECT_EQ(platform::wait_any(rx_a, rx_b, 1s), 0u);  // the first wins when both are ready
    rx_a.drain();
    rx_b.drain();

    // Woken from another thread, and by a source whose senders are all gone.
    std::jthread late([sender = std::move(tx_b)]() mutable {
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(sender.try_send(std::string("y")), SendStatus::Sent);
    });
    // Channel a is empty and tx_a is still alive, so only b can end this wait.
    EXPECT_EQ(platform::wait_any(rx_a, rx_b, 10s), 1u);
    late.join();
    EXPECT_EQ(*rx_b.recv(), "y");
    EXPECT_EQ(platform::wait_any(rx_a, rx_b, 10s), 1u);  // b now reports Disconnected
    EXPECT_EQ(rx_b.try_recv().status, RecvStatus::Disconnected);
}

TEST(Channel, WaitAnyUnderConcurrentProducersMissesNoWake) {
    auto [tx_a, rx_a] = platform::bounded<int>(64);
    auto [tx_b, rx_b] = platform::bounded<int>(64);
    constexpr int kEach = 2000;
    std::jthread pa([sender = std::move(tx_a)]() mutable {
        for (int i = 0; i < kEach; ++i) {
            ASSERT_EQ(sender.send(i), SendStatus::Sent);
        }
    });
    std::jthread pb([sender = std::move(tx_b)]() mutable {
        for (int i = 0; i < kEach; ++i) {
            ASSERT_EQ(sender.send(i), SendStatus::Sent);
        }
    });
    int got_a = 0;
    int got_b = 0;
    bool a_done = false;
    bool b_done = false;
    while (!a_done || !b_done) {
        auto which = platform::wait_any(rx_a, rx_b, 10s);
        // The producers never pause for long, so ten seconds without a ready source means that the
        // receiver slept through a send or a disconnect.
        ASSERT_TRUE(which.has_value()) << "a wake was lost";
        auto& done = *which == 0 ? a_done : b_done;
        auto& count = *which == 0 ? got_a : got_b;
        auto got = *which == 0 ? rx_a.try_recv() : rx_b.try_recv();
        // A disconnected source counts as ready, and the first argument wins ties, so a finished a
        // would hide b for good. The other channel is therefore read to its end with plain
        // receives, which sets both flags and ends the outer loop.
        if (got.status == RecvStatus::Disconnected) {
            done = true;
            // Keep a drained, disconnected source from winning every later wait.
            if (*which == 0) {
                while (!b_done) {
                    auto r = rx_b.recv();
                    if (r.status == RecvStatus::Disconnected) {
                        b_done = true;
                    } else {
                        ++got_b;
                    }
                }
            } else {
                while (!a_done) {
                    auto r = rx_a.recv();
                    if (r.status == RecvStatus::Disconnected) {
                        a_done = true;
                    } else {
                        ++got_a;
                    }
                }
            }
        } else if (got.ok()) {
            ++count;
        }
    }
    EXPECT_EQ(got_a, kEach);
    EXPECT_EQ(got_b, kEach);
}

}  // namespace
