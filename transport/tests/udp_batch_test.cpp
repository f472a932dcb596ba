// Batched sending and receiving over real loopback sockets.

#include <gtest/gtest.h>

#include "support.hpp"
#include "transport/socket.hpp"

namespace transport {
namespace {

TEST(UdpBatch, ManyDatagramsTravelInOrderAndCutOnesAreMarked) {
    UdpSocket sender = UdpSocket::bind(test::loopback()).value();
    UdpSocket receiver = UdpSocket::bind(test::loopback()).value();
    // All 151 datagrams are sent before the first receive, so the receiver's socket must hold them
    // all at once.
    ASSERT_TRUE(receiver.set_buffer_sizes(1 << 20, 1 << 20).ok());
    Address to = receiver.local_address().value();
    Address from = sender.local_address().value();

    constexpr std::size_t kStride = 2048;
    std::vector<Bytes> datagrams;
    // Sizes jump about between 1 and 1300: i = 1 gives 38, i = 36 gives 1 + 1332 % 1300 = 33. The
    // fill byte is i, which stays below 256, so a swapped pair would show.
    for (std::size_t i = 0; i < 150; ++i)
        datagrams.push_back(Bytes(1 + (i * 37) % 1300, static_cast<std::uint8_t>(i)));
    datagrams.push_back(Bytes(3000, 0xee));  // longer than a receive slot
    std::vector<UdpSocket::Outgoing> outgoing;
    for (const Bytes& d : datagrams)
        outgoing.push_back({&to, d});
    ASSERT_TRUE(sender.send_batch(outgoing).ok());

    Bytes buffers(16 * kStride);
    std::array<UdpSocket::Received, 16> received{};
    std::vector<Bytes> got;
    std::vector<std::size_t> sizes;
    // A call that finds nothing returns zero instead of waiting, so the call limit ends the loop
    // if a datagram is lost.
    for (int calls = 0; got.size() < datagrams.size() && calls < 1000; ++calls) {
        auto count = receiver.receive_batch(buffers, kStride, received);
        ASSERT_TRUE(count.ok()) << count.error().message;
        for (std::size_t i = 0; i < count.value(); ++i) {
            EXPECT_EQ(received[i].from, from);
            sizes.push_back(received[i].size);
            // A cut datagram reports one byte more than its slot; without the clamp the copy would
            // run into the next slot, or past the buffer for the last one.
            std::size_t kept = std::min(received[i].size, kStride);
            got.emplace_back(buffers.begin() + i * kStride, buffers.begin() + i * kStride + kept);
        }
    }
    ASSERT_EQ(got.size(), datagrams.size());
    // Leaves out the last datagram, whose contents cannot match because it was cut.
    for (std::size_t i = 0; i + 1 < datagrams.size(); ++i) {
        EXPECT_EQ(sizes[i], datagrams[i].size());
        EXPECT_EQ(got[i], datagrams[i]) << i;
    }
    // The 3000-byte datagram reports 2049: enough to tell it from one that fills its slot exactly,
    // but not its true length.
    EXPECT_EQ(sizes.back(), kStride + 1) << "a cut datagram reports more than its slot";
    EXPECT_EQ(receiver.receive_batch(buffers, kStride, received).value(), 0u);
}

}  // namespace
}  // namespace transport
