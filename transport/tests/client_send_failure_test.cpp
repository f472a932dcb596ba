// A client reports a pass's failed sends to its caller, would-block apart from the rest.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "outgoing.hpp"
#include "support.hpp"
#include "transport/client.hpp"
#include "transport/simulator.hpp"

namespace transport {
namespace {

// Drives a client's send path over a link that refuses datagrams with scripted errno values, and
// checks what the caller is told. The first two tests go through a whole client, from send_packets
// down to the link; the third drives an OutgoingBatch directly, so that several failures pile up
// before one is taken. The link reads its script by reference, so a script has to be declared
// before the client or link that uses it and outlive it.
constexpr double kStart = 1.7e9;

// Refuses each datagram with the next errno of its script (0 lets it through); after the
// script the last entry repeats.
class RefusingLink final : public DatagramLink {
  public:
    explicit RefusingLink(const std::vector<int>& script) : script_(script) {}
    platform::Result<std::optional<UdpSocket::Received>> receive(std::span<std::uint8_t>) override {
        return std::optional<UdpSocket::Received>();
    }
    platform::Result<void> send(const Address&, std::span<const std::uint8_t>) override {
        // The index stops at the last entry while sends_ goes on counting: with {EAGAIN, 0} the
        // first send gets EAGAIN and every later one gets 0. The empty check comes first because
        // size() - 1 would wrap around on an empty script.
        const int os_code = script_.empty() ? 0 : script_[std::min(sends_++, script_.size() - 1)];
        if (os_code == 0)
            return {};
        return platform::Error{std::string("sendto: ") + std::strerror(os_code), os_code};
    }

  private:
    const std::vector<int>& script_;
    std::size_t sends_ = 0;
};

std::unique_ptr<Client> connecting_client(const std::vector<int>& script) {
    OpenConnect connect{Address::parse("127.0.0.1:40000").value(),
                        7,
                        {},
                        29,
                        std::chrono::duration<double>(kStart)};
    return Client::open_on_link(connect, test::channel_table(),
                                std::make_unique<RefusingLink>(script))
        .value();
}

TEST(ClientSendFailure, KindFollowsTheOsCode) {
    struct Case {
        int os_code;
        std::optional<SendFailure::Kind> kind;
    };
    // On Linux EAGAIN and EWOULDBLOCK are the same number; listing both also covers platforms
    // where they differ.
    const Case cases[] = {
        {0, std::nullopt},
        {EAGAIN, SendFailure::Kind::WouldBlock},
        {EWOULDBLOCK, SendFailure::Kind::WouldBlock},
        {ENOBUFS, SendFailure::Kind::WouldBlock},
        {EPERM, SendFailure::Kind::Other},
        {ENETUNREACH, SendFailure::Kind::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.os_code);
        const std::vector<int> script{c.os_code};
        auto client = connecting_client(script);
        const auto failure = client->send_packets();  // the first connection request is due
        ASSERT_EQ(failure.has_value(), c.kind.has_value());
        if (failure) {
            EXPECT_EQ(failure->kind, *c.kind);
            EXPECT_NE(failure->message.find(std::strerror(c.os_code)), std::string::npos);
        }
    }
}

TEST(ClientSendFailure, ReportedOnceAndGoneWhenSendingRecovers) {
    const std::vector<int> script{EAGAIN, 0};
    auto client = connecting_client(script);
    ASSERT_TRUE(client->send_packets().has_value());
    client->update(std::chrono::milliseconds(200));
    EXPECT_FALSE(client->send_packets().has_value());
    EXPECT_FALSE(client->send_packets().has_value());
}

TEST(ClientSendFailure, AnotherFailureOutranksWouldBlock) {
    const std::vector<int> script{EAGAIN, EPERM, EAGAIN};
    RefusingLink link(script);
    OutgoingBatch batch(link, OutgoingBatch::OnFailure::Keep);
    const Address to = Address::parse("127.0.0.1:40000").value();
    // Each round flushes a single one-byte datagram, so the sends meet EAGAIN, EPERM and EAGAIN in
    // turn. With EPERM in the middle, Other must both replace an earlier WouldBlock and survive a
    // later one.
    for (int i = 0; i < 3; ++i) {
        batch.room()[0] = 1;
        batch.commit(to, 1);
        batch.flush();
    }
    const auto failure = batch.take_failure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, SendFailure::Kind::Other);
    EXPECT_NE(failure->message.find(std::strerror(EPERM)), std::string::npos);
    // Taking the failure clears it, so a second take finds nothing.
    EXPECT_FALSE(batch.take_failure().has_value());
}

}  // namespace
}  // namespace transport
