// The client's network thread inside client-probe processes, against a real dovrel.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client_probe_process.hpp"
#include "payload.hpp"

namespace client_probe::testing {
namespace {

using relay_probe::sha256_hex;

// Connects and waits for the welcome; the probe's own id.
std::uint64_t join(ClientProbe& probe, const std::string& name, const std::string& address) {
    probe.run("connect " + name + " " + address);
    // Callers take 0 as a failed join.
    return probe.id(20s);
}

// Alice joins first, so she can witness Bob's arrival, his chat and his departure from start to
// end.
TEST(ClientProbeEndToEnd, WelcomeJoinLeaveAndChatSeenByBoth) {
    Dovrel server;
    ClientProbe a(server, "Alice");
    const auto a_id = join(a, "Alice", server.address());
    ASSERT_NE(a_id, 0U) << a.errors();
    ClientProbe b(server, "Bob");
    const auto b_id = join(b, "Bob", server.address());
    ASSERT_NE(b_id, 0U) << b.errors();
    ASSERT_TRUE(a.expect("connected"));

    const auto welcome = b.expect("welcome");
    ASSERT_TRUE(welcome);
    EXPECT_EQ((*welcome)["server_name"], "E2E Relay");
    EXPECT_EQ((*welcome)["greeting"], "hi");
    // The list counts the newcomer too: Alice and Bob.
    ASSERT_EQ((*welcome)["users"].size(), 2U);
    // Selected by id alone, so a wrong name fails the check below and not the wait.
    const auto joined = a.expect("user_joined", field_is("id", b_id));
    ASSERT_TRUE(joined);
    EXPECT_EQ((*joined)["name"], "Bob");

    b.run("chat hello from bob");
    // The server sends a chat line to its author as well, so both probes must report it.
    for (ClientProbe* probe : {&a, &b}) {
        const auto chat = probe->expect("chat", field_is("text", "hello from bob"));
        ASSERT_TRUE(chat);
        EXPECT_EQ((*chat)["name"], "Bob");
    }
    // Bob leaves while Alice is still connected; she has to be running to see it.
    b.run("quit");
    EXPECT_EQ(b.finish(), 0);
    const auto left = a.expect("user_left", field_is("id", b_id));
    ASSERT_TRUE(left);
    EXPECT_EQ((*left)["name"], "Bob");
    EXPECT_EQ(a.finish(), 0);
}

// Checks content and not just arrival: the payloads are generated from the sequence number, so the
// test can rebuild each one and compare hashes.
TEST(ClientProbeEndToEnd, VoiceAndKeyframesArriveIntact) {
    Dovrel server;
    ClientProbe a(server, "A");
    ClientProbe b(server, "B");
    const auto a_id = join(a, "A", server.address());
    ASSERT_NE(a_id, 0U) << a.errors();
    ASSERT_NE(join(b, "B", server.address()), 0U) << b.errors();
    // A sends only after it has learned of B, so that the first packet already has a receiver.
    ASSERT_TRUE(a.expect("user_joined", {}, 20s));

    a.run("voice 200");
    for (std::uint32_t seq = 0; seq < 200; ++seq) {
        // Waiting for each number in turn makes a lost packet fail under its own number.
        const auto voice = b.expect("voice_received", field_is("seq", seq));
        ASSERT_TRUE(voice) << "packet " << seq;
        EXPECT_EQ((*voice)["peer"], a_id);
        // The timestamp advances by 480 a packet, so packet 3 carries 1440.
        EXPECT_EQ((*voice)["timestamp"], seq * 480);
        EXPECT_EQ((*voice)["sha256"], sha256_hex(relay_probe::voice_payload(seq, 40)));
    }

    // Twenty keyframes of the largest size in a row: bursts of 255 datagrams each, which
    // small socket buffers drop parts of.
    a.run("announce 1920 1080");
    ASSERT_TRUE(b.expect("peer_share_started", field_is("id", a_id)));
    ASSERT_TRUE(b.expect("screen_peer_share_started", field_is("id", a_id)));
    b.run("subscribe A");
    // The request reaches A once B's subscription is in force. Without this wait the first frames
    // could be sent before anyone receives them.
    ASSERT_TRUE(a.expect("keyframe_requested"));
    for (int i = 0; i < 20; ++i) {
        // 275400 bytes in 255 datagrams are 1080 bytes each. The waits spread 20 frames, 5100
        // datagrams in all, over about two seconds.
        a.run("video-frame 275400 key");
        a.run("wait 100");
    }
    for (std::uint32_t seq = 0; seq < 20; ++seq) {
        // Frames are numbered from 0 on their own, whatever the 200 voice packets before them
        // used.
        const auto frame = b.expect("video_frame", field_is("seq", seq), 20s);
        ASSERT_TRUE(frame) << "frame " << seq << "\n" << b.errors();
        EXPECT_EQ((*frame)["sender"], a_id);
        EXPECT_EQ((*frame)["bytes"], 275400);
        EXPECT_EQ((*frame)["keyframe"], true);
        EXPECT_EQ((*frame)["width"], 1920);
        EXPECT_EQ((*frame)["sha256"], sha256_hex(relay_probe::video_frame_bytes(seq, 275400)));
    }
    EXPECT_NE(a.errors().find("UDP socket buffers: send "), std::string::npos);
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(b.finish(), 0);
}

// Provokes two refusals, subscribing to someone who does not share and sharing beyond the limit,
// and checks both the reason code and the readable text.
TEST(ClientProbeEndToEnd, DenialsComeWithTheirTexts) {
    ServerSettings settings;
    settings.max_sharers = 1;
    Dovrel server(settings);
    ClientProbe a(server, "A");
    ClientProbe b(server, "B");
    const auto a_id = join(a, "A", server.address());
    ASSERT_NE(a_id, 0U);
    ASSERT_NE(join(b, "B", server.address()), 0U);
    // Names A by id, which works whether or not B has the name in its user map.
    b.run("subscribe #" + std::to_string(a_id));
    const auto not_sharing = b.expect("subscribe_denied");
    ASSERT_TRUE(not_sharing);
    EXPECT_EQ((*not_sharing)["sharer"], a_id);
    EXPECT_EQ((*not_sharing)["reason"], "not_sharing");
    EXPECT_EQ((*not_sharing)["text"], "that user is not sharing their screen");

    a.run("announce 1280 720");
    // Once B sees A's share, the single place is taken for certain. Announcing earlier would leave
    // it open which of the two is denied.
    ASSERT_TRUE(b.expect("peer_share_started"));
    b.run("announce 1280 720");
    const auto denied = b.expect("share_denied");
    ASSERT_TRUE(denied);
    EXPECT_EQ((*denied)["reason"], "share_limit_reached");
    EXPECT_EQ((*denied)["text"], "the server's screen share limit is reached");
    // The denial is also written to standard error, in a longer sentence around the same text.
    EXPECT_NE(b.errors().find("Server denied our screen share: the server's screen share limit "
                              "is reached"),
              std::string::npos);
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(b.finish(), 0);
}

TEST(ClientProbeEndToEnd, AServerThatDiesIsALostConnection) {
    Dovrel server;
    ClientProbe b(server, "B", {"--seconds", "60"});
    ASSERT_NE(join(b, "B", server.address()), 0U);
    // A killed process says no goodbye, so only the client's own time-out can reveal the loss. The
    // 25 s allowed below leave 10 s beyond it.
    server.kill();
    // The transport gives up after 15 s of silence.
    const auto first = b.expect("disconnected", {}, 25s);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["reason"], "connection timed out");
    // A loss is reported twice: first with the transport's reason, then as the general "Connection
    // lost".
    const auto second = b.expect("disconnected", {}, 2s);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["reason"], "Connection lost");
    // Status 3 is a connection lost after it was made; an attempt that never succeeds ends with 1.
    EXPECT_EQ(b.finish(), 3);
    // Counted after the probe has ended, so a late third event would show.
    EXPECT_EQ(b.of_type("disconnected").size(), 2U);
    // The screen thread is told the session is gone.
    EXPECT_EQ(b.of_type("screen_session_ended").size(), 1U);
}

// A probe whose network goes away while a flag file exists: its sends fail with
// ENETUNREACH, what it receives still arrives.
class NetworkOutage {
  public:
    // Only chooses the path. No file is created, so the network is up until begin().
    explicit NetworkOutage(const Dovrel& server) : flag_(server.folder() / "network-down") {}

    std::vector<std::string> environment() const {
        const char* asan = std::getenv("ASAN_OPTIONS");
        // Options already set are kept behind the added one: "detect_leaks=0" becomes
        // "verify_asan_link_order=0:detect_leaks=0". An unset variable adds nothing.
        return {std::string("LD_PRELOAD=") + NETWORK_OUTAGE_LIBRARY,
                "NETWORK_OUTAGE_FLAG=" + flag_.string(),
                // The sanitizer runtime would insist on being loaded first.
                std::string("ASAN_OPTIONS=verify_asan_link_order=0:") + (asan ? asan : "")};
    }
    // The stream is a temporary, closed at the end of the statement, so the file exists when this
    // returns.
    void begin() { std::ofstream(flag_) << "down\n"; }
    // Removing a file that is not there is no error, so this may be called without a begin().
    void end() { std::filesystem::remove(flag_); }

  private:
    std::filesystem::path flag_;
};

TEST(ClientProbeEndToEnd, ASendOutageShorterThanTheTimeOutKeepsTheSession) {
    Dovrel server;
    NetworkOutage outage(server);
    ClientProbe a(server, "A");
    // Only B gets the library; A and the server keep their network throughout.
    ClientProbe b(server, "B", {}, outage.environment());
    ASSERT_NE(join(a, "A", server.address()), 0U) << a.errors();
    ASSERT_NE(join(b, "B", server.address()), 0U) << b.errors();

    outage.begin();
    // Sent while every send fails, so it can arrive only if it is sent again after the outage.
    b.run("chat during");
    // The outage lasts until B has seen its sends fail, far shorter than the time-out.
    ASSERT_TRUE(b.wait_for_error("Failed to send packets: sendmmsg")) << b.errors();
    outage.end();
    b.run("chat after");
    a.run("chat back");
    // "during" must survive the outage, "after" shows that B can send again, and "back" covers the
    // other direction. Each has to reach both probes.
    for (const char* text : {"during", "after", "back"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(a.expect("chat", field_is("text", text)));
        EXPECT_TRUE(b.expect("chat", field_is("text", text)));
    }
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(b.finish(), 0);
    // Neither side may have taken the outage for a loss.
    EXPECT_TRUE(b.of_type("disconnected").empty());
    EXPECT_TRUE(a.of_type("user_left").empty());
    const std::string log = b.errors();
    const std::string failed = "Failed to send packets: sendmmsg";
    // Must succeed before the next check: npos + 1 is 0, and the second search would then start
    // from the beginning.
    ASSERT_NE(log.find(failed), std::string::npos) << log;
    // Searches from one past the first hit, so a second report is found: an outage is logged once,
    // not for each failed send.
    EXPECT_EQ(log.find(failed, log.find(failed) + 1), std::string::npos) << log;
    EXPECT_NE(log.find("Network is unreachable"), std::string::npos) << log;
    EXPECT_NE(log.find("Sending works again after "), std::string::npos) << log;
}

TEST(ClientProbeEndToEnd, ASendOutageLongerThanTheTimeOutEndsTheSessionOnce) {
    Dovrel server;
    NetworkOutage outage(server);
    ClientProbe a(server, "A");
    // The option keeps B running after the loss, so that the same process can connect again below.
    ClientProbe b(server, "B", {"--stay-after-loss"}, outage.environment());
    ASSERT_NE(join(a, "A", server.address()), 0U) << a.errors();
    const auto b_id = join(b, "B", server.address());
    ASSERT_NE(b_id, 0U) << b.errors();
    ASSERT_TRUE(a.expect("user_joined", field_is("id", b_id)));

    outage.begin();
    // The server stops hearing B, lets it go after its 15 s time-out and tells B so.
    ASSERT_TRUE(a.expect("user_left", field_is("id", b_id), 30s));
    const auto first = b.expect("disconnected", {}, 30s);
    ASSERT_TRUE(first) << b.errors();
    // Unlike with a killed server, B still receives during the outage, so it hears the server end
    // the session.
    EXPECT_EQ((*first)["reason"], "connection terminated by server");
    const auto second = b.expect("disconnected", {}, 5s);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["reason"], "Connection lost");
    outage.end();

    // A second connect in the same process must start a fresh session after the loss.
    b.run("connect B " + server.address());
    const auto welcome =
        b.expect("welcome", [b_id](const Json& event) { return event["own_id"] != b_id; });
    ASSERT_TRUE(welcome) << b.errors();
    ASSERT_TRUE(a.expect("user_joined", field_is("id", (*welcome)["own_id"])));
    b.run("chat back again");
    EXPECT_TRUE(a.expect("chat", field_is("text", "back again")));
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(b.finish(), 0);
    // Still two after the reconnect: the one loss gave its pair of events, and the new session
    // ended without adding any.
    EXPECT_EQ(b.of_type("disconnected").size(), 2U);
}

TEST(ClientProbeEndToEnd, ChatOverIpv6) {
    ServerSettings settings;
    settings.host = "[::1]";
    Dovrel server(settings);
    // Makes sure that the server really gave an IPv6 address; otherwise the test could pass over
    // IPv4.
    ASSERT_EQ(server.address().front(), '[');
    ClientProbe a(server, "A");
    ClientProbe b(server, "B");
    ASSERT_NE(join(a, "A", server.address()), 0U) << a.errors();
    ASSERT_NE(join(b, "B", server.address()), 0U) << b.errors();
    a.run("chat over six");
    ASSERT_TRUE(b.expect("chat", field_is("text", "over six")));
    ASSERT_TRUE(a.expect("chat", field_is("text", "over six")));
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(b.finish(), 0);
}

TEST(ClientProbeEndToEnd, SecureModeWithTheIssuer) {
    ServerSettings settings;
    // Chosen before the server starts, because both the server's settings and the probes' token
    // address need it.
    const std::string issuer = "127.0.0.1:" + std::to_string(free_tcp_port());
    settings.issuer_bind = issuer;
    settings.issuer_password = "s3cret";
    Dovrel server(settings);
    const std::string url = "http://" + issuer + "/token";

    ClientProbe member(server, "Member");
    member.run("connect Member " + server.address() + " token-url " + url + " password s3cret");
    const auto own_id = member.id(10s);
    EXPECT_NE(own_id, 0U) << member.errors();
    // The password must not show up in what the probe writes to standard error.
    EXPECT_EQ(member.errors().find("s3cret"), std::string::npos);

    // The leading space belongs to the value, so that the empty one yields a line with no password
    // argument at all. A wrong and an absent password must be refused alike.
    for (const std::string password : {" password wrong", ""}) {
        SCOPED_TRACE(password);
        ClientProbe refused(server, "Refused");
        refused.run("connect Refused " + server.address() + " token-url " + url + password);
        const auto disconnected = refused.expect("disconnected");
        ASSERT_TRUE(disconnected);
        EXPECT_EQ((*disconnected)["reason"], "token server returned 403: forbidden");
        // No session ever began, so the status is 1 and not 3.
        EXPECT_EQ(refused.finish(), 1);
    }

    ClientProbe nowhere(server, "Nowhere");
    // Nothing listens on this port, so the request fails at the connection and gets no answer from
    // an issuer.
    nowhere.run("connect Nowhere " + server.address() +
                " token-url http://127.0.0.1:" + std::to_string(free_tcp_port()) + "/token");
    const auto failed = nowhere.expect("disconnected");
    ASSERT_TRUE(failed);
    const std::string reason = (*failed)["reason"].get<std::string>();
    EXPECT_TRUE(reason.starts_with("token request failed: ")) << reason;
    // Refused at once, not given up after the request's time-out.
    EXPECT_EQ(reason.find("imed out"), std::string::npos) << reason;
    // Both searches leave out the first letter, so they match "Timeout" as well as "timeout".
    EXPECT_EQ(reason.find("imeout"), std::string::npos) << reason;
    EXPECT_EQ(nowhere.finish(), 1);
    EXPECT_EQ(member.finish(), 0);
}

TEST(ClientProbeScript, MalformedLinesAndWaitForTimeouts) {
    Dovrel server;
    struct Case {
        std::vector<std::string> lines;
        int status;
        std::string complaint;
    };
    // Status 2 is for lines refused as malformed, with line numbers counted from 1; status 4 is
    // for a wait-for that runs out.
    const Case cases[] = {
        {{"wait 10", "voice many"}, 2, "line 2 \"voice many\""},
        {{"dance"}, 2, "line 1 \"dance\": unknown command dance"},
        {{"connect A nowhere"}, 2, "line 1 \"connect A nowhere\""},
        {{"wait-for chat 200"}, 4, "wait-for chat timed out after 200 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.front());
        // A fresh probe for each case, since each one ends its run with an error.
        ClientProbe probe(server, "Scripted");
        for (const auto& line : c.lines) {
            probe.run(line);
        }
        // Finishes before reading the errors, so that the complaint has been written by then.
        EXPECT_EQ(probe.finish(), c.status);
        EXPECT_NE(probe.errors().find(c.complaint), std::string::npos) << probe.errors();
    }
    // No server: the probe's own time-out, or the transport's shorter one (15 s), ends the
    // attempt; the script waits beyond either.
    struct Never {
        const char* timeout_ms;
        const char* wait;
    };
    // With 300 ms the probe gives up long before the 3 s wait is over. With 30000 ms the
    // transport's 15 s come first, still inside the 25 s wait. Both end with status 1.
    for (const Never& n : {Never{"300", "wait 3000"}, Never{"30000", "wait 25000"}}) {
        SCOPED_TRACE(n.timeout_ms);
        ClientProbe never(server, "Never", {"--connect-timeout-ms", n.timeout_ms});
        never.run("connect Never 127.0.0.1:" + std::to_string(free_tcp_port()));
        never.run(n.wait);
        // Allows 30 s, more than the longest wait in the script.
        EXPECT_EQ(never.finish(30s), 1);
    }
}

}  // namespace
}  // namespace client_probe::testing
