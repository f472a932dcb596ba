// dovrel on its wildcard host in one network namespace, client-probes dialling its veth
// address from another namespace and from its own, and public names from the host's own
// hosts file: what loopback never tries.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client_probe_process.hpp"
#include "e2e/host_pair.hpp"
#include "payload.hpp"

namespace client_probe::testing {
namespace {

using e2e::HostPair;
using relay_probe::sha256_hex;

// Fixed: the namespaces are fresh, so nothing else listens there.
constexpr int kRelayPort = 5000;
constexpr int kIssuerPort = 5001;
constexpr std::size_t kFrameBytes = 275400;  // the largest keyframe, in bursts of datagrams

// Turns the variant that HostPair::make gives into a pointer a test can check: null means no pair
// could be made, and `reason` then holds the text for GTEST_SKIP. On success `reason` is left as
// it was.
std::unique_ptr<HostPair> host_pair_or_reason(std::string& reason) {
    auto made = HostPair::make();
    if (auto* why = std::get_if<std::string>(&made)) {
        reason = *why;
        return nullptr;
    }
    // The pair is moved out of the variant, since a unique_ptr can't be copied. The caller then
    // owns the namespaces and must keep the pair for as long as anything runs in them.
    return std::move(std::get<std::unique_ptr<HostPair>>(made));
}

std::string relay_address(const HostPair& hosts) {
    return hosts.host().address + ":" + std::to_string(kRelayPort);
}

// Holds a reference, so the probe must outlive it: the tests declare both probes first. `name` has
// to be the name sent with connect, as the helpers compare it with what the other side and the
// server's log report.
struct Joined {
    ClientProbe& probe;
    std::string name;
    // Zero until join_both fills it in. The video and log checks compare against it, so they must
    // run after join_both.
    std::uint64_t id = 0;
};

// Text both ways: each sees its own line and the other's.
void chat_both_ways(Joined& a, Joined& b) {
    // Two rounds, a to b and then b to a. The pairs hold pointers, so the probes worked on are the
    // caller's and not copies.
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        const std::string text = "hello from " + from->name;
        from->probe.run("chat " + text);
        // The sender is checked too, as its own line comes back to it with its name on it.
        for (Joined* each : {from, to}) {
            SCOPED_TRACE(each->name + " reading " + text);
            const auto chat = each->probe.expect("chat", field_is("text", text));
            ASSERT_TRUE(chat) << each->probe.errors();
            EXPECT_EQ((*chat)["name"], from->name);
        }
    }
}

// Each shares in turn and the other watches: a keyframe arrives whole.
void video_both_ways(Joined& a, Joined& b) {
    // Roles swap after the first round: a shares with b watching, then b shares with a watching.
    // Each probe therefore sends a single frame in the whole test.
    for (auto [sharer, viewer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        SCOPED_TRACE(sharer->name + " sharing to " + viewer->name);
        sharer->probe.run("announce 1920 1080");
        // The viewer must have heard of the share before it subscribes to the sharer's id in the
        // next step.
        ASSERT_TRUE(viewer->probe.expect("peer_share_started", field_is("id", sharer->id)));
        ASSERT_TRUE(viewer->probe.expect("screen_peer_share_started", field_is("id", sharer->id)));
        viewer->probe.run("subscribe #" + std::to_string(sharer->id));
        // The request shows that the subscription has got through to the sharer. The frame is sent
        // once only, so sending it before this point could lose it for the viewer.
        ASSERT_TRUE(sharer->probe.expect("keyframe_requested")) << sharer->probe.errors();
        sharer->probe.run("video-frame " + std::to_string(kFrameBytes) + " key");
        // Sequence number 0 fits both rounds, because numbering starts afresh with each sharer and
        // this is its first frame.
        const auto frame = viewer->probe.expect("video_frame", field_is("seq", 0), 20s);
        ASSERT_TRUE(frame) << viewer->probe.errors();
        EXPECT_EQ((*frame)["sender"], sharer->id);
        EXPECT_EQ((*frame)["bytes"], kFrameBytes);
        EXPECT_EQ((*frame)["keyframe"], true);
        EXPECT_EQ((*frame)["width"], 1920);
        // The expected bytes are computed again here from the sequence number and the size, so a
        // lost, swapped or damaged piece of the frame changes the hash even when the length is
        // right.
        EXPECT_EQ((*frame)["sha256"], sha256_hex(relay_probe::video_frame_bytes(0, kFrameBytes)));
    }
}

// The host's own probe joins first, the friend's second; both see each other.
void join_both(Joined& own, Joined& visitor, const std::string& connect_tail) {
    // `connect_tail` is all that follows the name: just the address in open mode, or the address,
    // token URL and password in secure mode.
    own.probe.run("connect " + own.name + " " + connect_tail);
    // An id of 0 means that none came within the 20 seconds. The host's id is awaited before the
    // visitor connects, which fixes the order that the checks below rely on.
    own.id = own.probe.id(20s);
    ASSERT_NE(own.id, 0U) << own.probe.errors();
    visitor.probe.run("connect " + visitor.name + " " + connect_tail);
    visitor.id = visitor.probe.id(20s);
    ASSERT_NE(visitor.id, 0U) << visitor.probe.errors();

    for (Joined* each : {&own, &visitor}) {
        SCOPED_TRACE(each->name);
        EXPECT_TRUE(each->probe.expect("connected"));
    }
    const auto welcome = visitor.probe.expect("welcome");
    ASSERT_TRUE(welcome);
    EXPECT_EQ((*welcome)["server_name"], "E2E Relay");
    // The visitor came second, so its welcome lists the host and itself.
    ASSERT_EQ((*welcome)["users"].size(), 2U);
    // Only the earlier of the two can see the other arrive, so this is looked for on the host's
    // probe, by the visitor's id.
    const auto joined = own.probe.expect("user_joined", field_is("id", visitor.id), 20s);
    ASSERT_TRUE(joined);
    EXPECT_EQ((*joined)["name"], visitor.name);
}

// The sessions lasted through it all: the server dropped nobody and each probe still holds
// the welcome it got. Then each leaves, with status 0, which a lost connection would not give.
void both_stayed_connected(const Dovrel& server, Joined& a, Joined& b) {
    EXPECT_EQ(server.count_in_log("CLIENT DISCONNECTED"), 0U) << server.log();
    for (Joined* each : {&a, &b}) {
        SCOPED_TRACE(each->name);
        // With id 2, for example, the text looked for is "] Friend (2) connected". Exactly one
        // match means that the probe did not drop out and come back under the same id.
        EXPECT_EQ(server.count_in_log("] " + each->name + " (" + std::to_string(each->id) +
                                      ") connected"),
                  1U)
            << server.log();
        EXPECT_TRUE(each->probe.of_type("disconnected").empty()) << each->probe.errors();
        EXPECT_TRUE(each->probe.of_type("user_left").empty());
        EXPECT_EQ(each->probe.of_type("welcome").size(), 1U);
    }
    // Quitting has a loop of its own: in the loop above, the first probe's leaving could reach the
    // second before its user_left check.
    for (Joined* each : {&a, &b}) {
        SCOPED_TRACE(each->name);
        each->probe.run("quit");
        EXPECT_EQ(each->probe.finish(), 0) << each->probe.errors();
    }
}

TEST(ClientProbeTwoHosts, OpenModeChatAndVideoBothWays) {
    std::string reason;
    const auto hosts = host_pair_or_reason(reason);
    if (!hosts) {
        GTEST_SKIP() << reason;
    }
    ServerSettings settings;
    settings.host = "0.0.0.0";
    settings.port = kRelayPort;
    settings.launcher = hosts->host().launcher;
    Dovrel server(settings);
    // With no public address set, the server lists what it is bound to. The probes can't use that
    // across hosts, so join_both gets relay_address instead.
    EXPECT_EQ(server.listed_address(), "0.0.0.0:" + std::to_string(kRelayPort));

    ClientProbe own(server, "Host", {}, {}, hosts->host().launcher);
    ClientProbe visitor(server, "Friend", {}, {}, hosts->friend_host().launcher);
    Joined a{own, "Host"};
    Joined b{visitor, "Friend"};
    // A failed ASSERT inside a helper returns from that helper only. This macro ends the test as
    // well, so later steps don't run with an id of 0 or a missing event.
    ASSERT_NO_FATAL_FAILURE(join_both(a, b, relay_address(*hosts)));
    ASSERT_NO_FATAL_FAILURE(chat_both_ways(a, b));
    ASSERT_NO_FATAL_FAILURE(video_both_ways(a, b));
    both_stayed_connected(server, a, b);
}

TEST(ClientProbeTwoHosts, SecureModeWithAPublicAddressAndAWildcardIssuer) {
    std::string reason;
    const auto hosts = host_pair_or_reason(reason);
    if (!hosts) {
        GTEST_SKIP() << reason;
    }
    const std::string public_address = relay_address(*hosts);
    ServerSettings settings;
    settings.host = "0.0.0.0";
    settings.port = kRelayPort;
    settings.public_address = public_address;
    settings.issuer_bind = "0.0.0.0:" + std::to_string(kIssuerPort);
    settings.issuer_password = "s3cret";
    settings.launcher = hosts->host().launcher;
    Dovrel server(settings);
    // The token names the public address, so the friend's probe dials it and is let in.
    EXPECT_EQ(server.listed_address(), public_address);
    EXPECT_EQ(server.count_in_log("Secure mode: clients must present a connect token (public "
                                  "address " +
                                  public_address + ")"),
              1U)
        << server.log();
    EXPECT_EQ(server.count_in_log("Token issuer listening on http://0.0.0.0:" +
                                  std::to_string(kIssuerPort) + " (POST /token)"),
              1U)
        << server.log();

    // The issuer is bound to the wildcard, so the URL has to carry the host's real address for the
    // friend's namespace to reach it.
    const std::string url =
        "http://" + hosts->host().address + ":" + std::to_string(kIssuerPort) + "/token";
    {
        // The block ends this probe before the two real ones join, so it can't be counted among
        // the two users that join_both expects.
        ClientProbe refused(server, "Intruder", {}, {}, hosts->friend_host().launcher);
        refused.run("connect Intruder " + public_address + " token-url " + url + " password no");
        const auto disconnected = refused.expect("disconnected");
        ASSERT_TRUE(disconnected) << refused.errors();
        EXPECT_EQ((*disconnected)["reason"], "token server returned 403: forbidden");
        // No quit is sent: the refused probe ends by itself, with status 1 instead of the 0 of a
        // normal leave.
        EXPECT_EQ(refused.finish(), 1);
        EXPECT_TRUE(refused.of_type("connected").empty());
        EXPECT_TRUE(server.wait_for_log("Token request refused: bad or missing password"));
    }

    ClientProbe own(server, "Host", {}, {}, hosts->host().launcher);
    ClientProbe visitor(server, "Friend", {}, {}, hosts->friend_host().launcher);
    Joined a{own, "Host"};
    Joined b{visitor, "Friend"};
    ASSERT_NO_FATAL_FAILURE(
        join_both(a, b, public_address + " token-url " + url + " password s3cret"));
    for (const char* name : {"Host", "Friend"}) {
        EXPECT_EQ(server.count_in_log("Issued connect token for '" + std::string(name) + "'"), 1U)
            << server.log();
    }
    EXPECT_NE(visitor.errors().find("Fetching connect token from " + url), std::string::npos)
        << visitor.errors();
    ASSERT_NO_FATAL_FAILURE(chat_both_ways(a, b));
    ASSERT_NO_FATAL_FAILURE(video_both_ways(a, b));
    both_stayed_connected(server, a, b);
    // The one refusal is the intruder's, so neither the host nor the friend was turned away on the
    // way in.
    EXPECT_EQ(server.count_in_log("Token request refused"), 1U) << server.log();
}

// The host as a dual-stack machine with a name of both families, the IPv6 address listed
// first: the resolver prefers it, as it does on a host with IPv6 connectivity.
void name_the_host_in_both_families(HostPair& hosts) {
    // Both calls return an error text or nothing, so nullopt is success. The address is added
    // before the hosts file names it.
    ASSERT_EQ(hosts.add_ipv6_address(hosts.host(), "2001:db8::45/64"), std::nullopt);
    ASSERT_EQ(hosts.use_hosts_file(hosts.host(), "2001:db8::45 relay.test\n" +
                                                     hosts.host().address + " relay.test\n"),
              std::nullopt);
}

TEST(ClientProbeTwoHosts, SecureModeWithAPublicNameOfBothFamiliesOnAnIPv4Socket) {
    std::string reason;
    const auto hosts = host_pair_or_reason(reason);
    if (!hosts) {
        GTEST_SKIP() << reason;
    }
    ASSERT_NO_FATAL_FAILURE(name_the_host_in_both_families(*hosts));
    ServerSettings settings;
    settings.host = "0.0.0.0";
    settings.port = kRelayPort;
    // A name here, not an address: dovrel has to resolve it at start-up and choose between the two
    // families.
    settings.public_address = "relay.test:" + std::to_string(kRelayPort);
    settings.issuer_bind = "0.0.0.0:" + std::to_string(kIssuerPort);
    settings.launcher = hosts->host().launcher;
    Dovrel server(settings);
    // The name's IPv4 address, the only one the IPv4 socket answers from.
    const std::string public_address = relay_address(*hosts);
    EXPECT_EQ(server.listed_address(), public_address);
    EXPECT_EQ(server.count_in_log("Secure mode: clients must present a connect token (public "
                                  "address " +
                                  public_address + ")"),
              1U)
        << server.log();

    ClientProbe visitor(server, "Friend", {}, {}, hosts->friend_host().launcher);
    visitor.run("connect Friend " + public_address + " token-url http://" + hosts->host().address +
                ":" + std::to_string(kIssuerPort) + "/token");
    ASSERT_NE(visitor.id(20s), 0U) << visitor.errors();
    visitor.run("chat hello by name");
    // The sender gets its own line back, so one probe is enough to show that the session carries
    // traffic.
    EXPECT_TRUE(visitor.expect("chat", field_is("text", "hello by name"))) << visitor.errors();
    visitor.run("quit");
    EXPECT_EQ(visitor.finish(), 0) << visitor.errors();
}

TEST(ClientProbeTwoHosts, APublicNameWithoutTheSocketsFamilyEndsStartUp) {
    std::string reason;
    const auto hosts = host_pair_or_reason(reason);
    if (!hosts) {
        GTEST_SKIP() << reason;
    }
    // Each name gets one family only, and each case below pairs it with a socket of the other.
    ASSERT_EQ(hosts->use_hosts_file(hosts->host(), "2001:db8::45 relay6.test\n" +
                                                       hosts->host().address + " relay4.test\n"),
              std::nullopt);
    struct Case {
        const char* bind;
        const char* name;
        const char* family;
    };
    const Case cases[] = {
        {"0.0.0.0", "relay6.test", "IPv4"},
        {"[::]", "relay4.test", "IPv6"},
    };
    for (const auto& each : cases) {
        const std::string public_address =
            std::string(each.name) + ":" + std::to_string(kRelayPort);
        SCOPED_TRACE(public_address + " on " + each.bind);
        e2e::TempFolder folder;
        // The stream is a temporary, closed at the end of this statement, so the settings are
        // fully written before dovrel starts.
        std::ofstream(folder.path() / "server.yaml")
            << "server:\n  public_address: " << public_address
            << "\nauthentication:\n  secure: true\n";
        // A copy, because the launcher is only the front part of the command: dovrel and its
        // arguments are appended, and the next case needs the launcher unchanged.
        std::vector<std::string> argv = hosts->host().launcher;
        for (const std::string& arg :
             {binary("dovrel"), std::string("--host"), std::string(each.bind),
              std::string("--port"), std::to_string(kRelayPort)}) {
            argv.push_back(arg);
        }
        const auto errors = folder.path() / "stderr.txt";
        e2e::ChildProcess dovrel(argv, folder.path().string(), errors.string());
        EXPECT_EQ(dovrel.wait_exit(e2e::ChildProcess::Clock::now() + 10s), 1);
        std::stringstream said;
        said << std::ifstream(errors).rdbuf();
        // The last line; the console's log lines come before it.
        EXPECT_TRUE(said.str().ends_with(
            "\nError: server.public_address '" + public_address + "' has no " + each.family +
            " address, and the server's socket is " + each.family + "\n"))
            << said.str();
    }
}

}  // namespace
}  // namespace client_probe::testing
