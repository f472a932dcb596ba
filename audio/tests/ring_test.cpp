/*
 * Exercises the sample ring and the wake channel through the halves that their factory functions
 * return. Single-threaded tests fill and drain small rings to pin capacity, order and the
 * all-or-nothing pair write, and a threaded one passes 200000 samples through 64 slots. Samples
 * are counting floats, so a lost, repeated or swapped one shows as a wrong value. The wake test
 * covers a pending wake and a sender that has gone.
 */
#include "audio/ring.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(RingSampleRing, AllSlotsUsableInOrderAcrossIndexWrap) {
    constexpr std::size_t kCapacity = 5;
    auto [producer, consumer] = audio::make_sample_ring(kCapacity);
    float next_in = 0.0f;
    float next_out = 0.0f;
    // Seven fill/drain rounds of varying sizes take both indices past 2N-1 several times.
    for (std::size_t round = 0; round < 7; ++round) {
        std::size_t pushed = 0;
        while (producer.push(next_in)) {
            next_in += 1.0f;
            ++pushed;
        }
        // The free room is what the last round drained, so the refill count is known beforehand:
        // round 0 drains 2 of 5, and round 1 then takes 1 % 5 + 1 = 2 pushes.
        EXPECT_EQ(pushed, round == 0 ? kCapacity : round % kCapacity + 1) << "round " << round;
        EXPECT_EQ(producer.size(), kCapacity);
        EXPECT_EQ(producer.free_slots(), 0u);
        // Drain a varying amount so that the next round refills a different number.
        std::size_t take = (round + 1) % kCapacity + 1;
        for (std::size_t i = 0; i < take; ++i) {
            auto sample = consumer.pop();
            ASSERT_TRUE(sample.has_value());
            EXPECT_EQ(*sample, next_out);
            next_out += 1.0f;
        }
    }
    // Over the seven rounds 22 samples went in and 20 came out, so two are still queued here.
    while (auto sample = consumer.pop()) {
        EXPECT_EQ(*sample, next_out);
        next_out += 1.0f;
    }
    EXPECT_EQ(next_out, next_in);
    EXPECT_EQ(consumer.size(), 0u);
}

TEST(RingSampleRing, PairPushNeedsTwoFreeSlots) {
    auto [producer, consumer] = audio::make_sample_ring(3);
    EXPECT_TRUE(producer.push_pair(1.0f, 2.0f));
    EXPECT_FALSE(producer.push_pair(3.0f, 4.0f));  // one slot left: neither is written
    EXPECT_EQ(producer.size(), 2u);
    EXPECT_EQ(consumer.pop(), 1.0f);
    EXPECT_TRUE(producer.push_pair(3.0f, 4.0f));
    std::vector<float> out(8);
    // The span has room for 8, but only the 2.0 left behind and the second pair are queued, so 3
    // is returned.
    EXPECT_EQ(consumer.pop_into(out), 3u);
    EXPECT_EQ(out[0], 2.0f);
    EXPECT_EQ(out[1], 3.0f);
    EXPECT_EQ(out[2], 4.0f);
}

TEST(RingSampleRing, DiscardAllEmptiesTheRing) {
    auto [producer, consumer] = audio::make_sample_ring(4);
    for (float x : {1.0f, 2.0f, 3.0f}) {
        ASSERT_TRUE(producer.push(x));
    }
    consumer.discard_all();
    EXPECT_EQ(consumer.size(), 0u);
    EXPECT_EQ(consumer.pop(), std::nullopt);
    EXPECT_EQ(producer.free_slots(), 4u);
}

TEST(RingSampleRing, ConcurrentProducerAndConsumerKeepEverySampleInOrder) {
    constexpr int kSamples = 200000;
    // Named halves, not a structured binding: a lambda below uses one, and clang before 16
    // cannot capture a structured binding.
    auto ring = audio::make_sample_ring(64);
    audio::RingProducer producer = std::move(ring.first);
    audio::RingConsumer consumer = std::move(ring.second);
    std::jthread writer([&producer] {
        for (int i = 0; i < kSamples; ++i) {
            // Retrying the same value after a refused push means that nothing is skipped. Whole
            // numbers up to 200000 are exact in a float, so the reader can compare for equality.
            while (!producer.push(static_cast<float>(i))) {
                std::this_thread::yield();
            }
        }
    });
    int expected = 0;
    while (expected < kSamples) {
        if (auto sample = consumer.pop()) {
            ASSERT_EQ(*sample, static_cast<float>(expected));
            ++expected;
        } else {
            std::this_thread::yield();
        }
    }
}

TEST(RingWake, WaitReturnsOnWakeAndSleepsOnceSenderIsGone) {
    auto [sender, receiver] = audio::make_wake_channel();
    EXPECT_EQ(sender.try_send(audio::Wake{}), platform::SendStatus::Sent);
    EXPECT_EQ(sender.try_send(audio::Wake{}), platform::SendStatus::Full);  // one pending only
    auto start = std::chrono::steady_clock::now();
    audio::wait_for_wake(receiver, 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    { auto gone = std::move(sender); }
    start = std::chrono::steady_clock::now();
    // With no sender left, the wait must still use up its time-out; returning at once would turn a
    // worker's wait loop into a busy loop.
    audio::wait_for_wake(receiver, 10ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
}

}  // namespace
