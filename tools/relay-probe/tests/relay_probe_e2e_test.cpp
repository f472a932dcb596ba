// The real dovrel with several relay-probe processes on loopback.

#include <gtest/gtest.h>

#include "payload.hpp"
#include "relay_probe_process.hpp"

namespace relay_probe::testing {
namespace {

// Builds a predicate for Probe::expect that picks the event whose field equals the value. The
// value is captured by copy, so a temporary may be passed; the key is kept as a bare pointer, so
// it must outlive the predicate, as string literals do.
auto field_is(const char* key, Json value) {
    return [key, value](const Json& event) { return event[key] == value; };
}

// Alice's id is checked before Bob starts, so she is already in when he joins: his welcome must
// list two users, himself included, and she must be told of him.
TEST(RelayEndToEnd, WelcomeJoinAndChatCutForEveryone) {
    Dovrel server;
    Probe a(server, "Alice");
    const auto a_id = a.id();
    ASSERT_NE(a_id, 0U);
    Probe b(server, "Bob");
    const auto b_id = b.id();
    ASSERT_NE(b_id, 0U);

    const auto welcome = b.expect("welcome");
    ASSERT_TRUE(welcome);
    EXPECT_EQ((*welcome)["server_name"], "E2E Relay");
    EXPECT_EQ((*welcome)["users"].size(), 2U);
    const auto joined = a.expect("user_joined", field_is("id", b_id));
    ASSERT_TRUE(joined);
    EXPECT_EQ((*joined)["name"], "Bob");

    // One character over what is relayed: 2001 go in and the first 2000 must come out, for the
    // sender as well as for Bob.
    const std::string text(2001, 'x');
    a.run("chat " + text);
    for (Probe* probe : {&a, &b}) {
        const auto chat = probe->expect("chat");
        ASSERT_TRUE(chat) << probe->name();
        EXPECT_EQ((*chat)["id"], a_id);
        EXPECT_EQ((*chat)["text"], text.substr(0, 2000));
    }
    // Bob learns of himself from the welcome alone. Checking after the chat has reached him gives
    // a stray announcement time to show up.
    EXPECT_TRUE(b.of_type("user_joined").empty());
    a.end_input();
    b.end_input();
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(b.finish(), 0);
}

// One speaker, one listener and one deafened user, so each packet sent should be forwarded once
// and skipped once. The statistics interval is cut to a second so that the counters are logged
// soon.
TEST(RelayEndToEnd, VoiceSkipsTheDeafenedAndIsCounted) {
    ServerSettings settings;
    settings.stats_interval_secs = 1;
    Dovrel server(settings);
    Probe a(server, "A");
    Probe b(server, "B");
    Probe c(server, "C");
    const auto a_id = a.id();
    ASSERT_NE(b.id(), 0U);
    const auto c_id = c.id();
    ASSERT_NE(c_id, 0U);
    c.run("voice-state 0 1");
    // The speaker waits until the server has passed on C's new state. The two probes have separate
    // connections, so without this wait the first packets could overtake the change and still
    // reach C.
    ASSERT_TRUE(a.expect("voice_state", field_is("id", c_id)));

    a.run("voice 50 60");
    for (std::uint32_t i = 0; i < 50; ++i) {
        // Matching on the sequence number makes a lost packet fail under its own index. The
        // expected hash is computed here from that index and the size, so altered or swapped
        // payloads show too.
        const auto voice = b.expect("voice", field_is("sequence", i));
        ASSERT_TRUE(voice) << "packet " << i;
        EXPECT_EQ((*voice)["id"], a_id);
        EXPECT_EQ((*voice)["name"], "A");
        EXPECT_EQ((*voice)["size"], 60);
        EXPECT_EQ((*voice)["sha256"], sha256_hex(voice_payload(i, 60)));
    }
    // 50 packets from A with B as the single hearing listener give 50 forwarded; the deafened C
    // accounts for the 50 skips.
    EXPECT_TRUE(server.wait_for_log("Voice — RX: 50, FWD: 50, relayed: "));
    EXPECT_TRUE(server.wait_for_log("Voice — malformed drops: 0, deafened skips: 50"));
    for (Probe* probe : {&a, &b, &c}) {
        probe->end_input();
    }
    for (Probe* probe : {&a, &b, &c}) {
        EXPECT_EQ(probe->finish(), 0);
    }
    // Looked at after the exit status is in, so that a packet arriving late would still count
    // against C.
    EXPECT_TRUE(c.of_type("voice").empty());
}

// With room for one sharer and one viewer, the first two probes use up both limits, and the third
// is there to be refused.
TEST(RelayEndToEnd, ShareSubscribeFrameAndLimits) {
    ServerSettings settings;
    settings.max_sharers = 1;
    settings.max_viewers_per_stream = 1;
    settings.stats_interval_secs = 1;
    Dovrel server(settings);
    Probe sharer(server, "Sharer");
    Probe viewer(server, "Viewer");
    Probe late(server, "Late");
    const auto sharer_id = sharer.id();
    const auto viewer_id = viewer.id();
    ASSERT_NE(late.id(), 0U);
    // The product is zero if either id is zero, so one check covers both.
    ASSERT_NE(sharer_id * viewer_id, 0U);

    sharer.run("share 1920 1080");
    // Both other probes must know of the share before they use it, as subscribing goes by the
    // sharer's display name.
    ASSERT_TRUE(viewer.expect("share_started", field_is("id", sharer_id)));
    ASSERT_TRUE(late.expect("share_started", field_is("id", sharer_id)));
    viewer.run("subscribe Sharer");
    // Subscribing alone must make the server ask the sharer for a keyframe on the new viewer's
    // behalf.
    const auto request = sharer.expect("keyframe_request");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["viewer"], viewer_id);

    sharer.run("video-frame 100000 key");
    const auto frame = viewer.expect("video_frame");
    ASSERT_TRUE(frame) << server.log();
    EXPECT_EQ((*frame)["id"], sharer_id);
    EXPECT_EQ((*frame)["size"], 100000);
    EXPECT_EQ((*frame)["keyframe"], true);
    EXPECT_EQ((*frame)["width"], 1920);
    // Index 0 stands for the sharer's first frame. The hash covers all 100000 bytes, so a frame
    // put together wrongly fails even when its size is right.
    EXPECT_EQ((*frame)["sha256"], sha256_hex(video_frame_bytes(0, 100000)));

    sharer.run("stream-sound 3");
    for (std::uint32_t i = 0; i < 3; ++i) {
        const auto sound = viewer.expect("stream_sound", field_is("sequence", i));
        ASSERT_TRUE(sound) << "stream sound " << i;
        EXPECT_EQ((*sound)["id"], sharer_id);
        EXPECT_EQ((*sound)["sha256"], sha256_hex(stream_sound_payload(i)));
    }
    // The pause is a script command, so it runs inside the probe, between its subscription and
    // this explicit keyframe request, and does not hold up the test itself.
    viewer.run("wait 300");
    viewer.run("keyframe Sharer");
    const auto asked = sharer.expect("keyframe_request");
    ASSERT_TRUE(asked);
    EXPECT_EQ((*asked)["viewer"], viewer_id);

    // The single viewer place is still taken, so this subscription is denied; the share that
    // follows is denied because the single sharer slot is taken as well.
    late.run("subscribe Sharer");
    const auto full = late.expect("subscribe_denied");
    ASSERT_TRUE(full);
    EXPECT_EQ((*full)["reason"], "viewer_limit_reached");
    late.run("share 1280 720");
    const auto no_slot = late.expect("share_denied");
    ASSERT_TRUE(no_slot);
    EXPECT_EQ((*no_slot)["reason"], "share_limit_reached");
    // The slot is still taken here, yet the reason must be the width of 15: bad dimensions are
    // reported ahead of the share limit.
    late.run("share 15 720");
    const auto bad_size = late.expect("share_denied");
    ASSERT_TRUE(bad_size);
    EXPECT_EQ((*bad_size)["reason"], "invalid_dimensions");

    sharer.run("quit");
    EXPECT_EQ(sharer.finish(), 0);
    ASSERT_TRUE(viewer.expect("user_left", field_is("id", sharer_id)));
    // Leaving in the middle of a share must end the share first and then the user. Once user_left
    // has been seen, anything due before it has arrived, so a drain of 0 ms is enough.
    std::vector<std::string> order;
    for (const auto& event : viewer.drain(0ms)) {
        if ((event["type"] == "share_stopped" || event["type"] == "user_left") &&
            event["id"] == sharer_id) {
            order.push_back(event["type"]);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"share_stopped", "user_left"}));
    EXPECT_EQ(late.finish(), 0);
    EXPECT_TRUE(late.of_type("video_frame").empty());
    EXPECT_TRUE(late.of_type("stream_sound").empty());
}

TEST(RelayEndToEnd, ImagesAreRateLimitedAndMustBePng) {
    Dovrel server;
    const auto png = server.folder() / "image.png";
    const auto gif = server.folder() / "image.gif";
    {
        // Only the leading bytes matter to this test; the rest is filler up to 3000 bytes. Each
        // file stream is a temporary that closes at the end of its statement, so both files are
        // complete before a probe reads them.
        Bytes bytes = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
        bytes.resize(3000, 7);
        std::ofstream(png, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
        std::ofstream(gif, std::ios::binary) << "GIF89a not a png";
    }
    Probe a(server, "Painter");
    Probe b(server, "Watcher");
    Probe c(server, "Gif");
    const auto a_id = a.id();
    ASSERT_NE(b.id(), 0U);
    ASSERT_NE(c.id(), 0U);
    // One image more than the limit: 12 are relayed and the 13th is dropped.
    for (int i = 0; i < 13; ++i) {
        a.run("image " + png.string());
    }
    a.run("chat done");
    c.run("image " + gif.string());
    c.run("chat gif done");
    // The chats mark the end of each sender's images. Nothing waits for images after this, so the
    // count below relies on a sender's chat arriving behind the images it sent earlier.
    ASSERT_TRUE(b.expect("chat", field_is("text", "done")));
    ASSERT_TRUE(b.expect("chat", field_is("text", "gif done")));
    const auto images = b.of_type("chat_image");
    ASSERT_EQ(images.size(), 12U);
    // The sender check also shows that nothing from the GIF probe got through.
    for (const auto& image : images) {
        EXPECT_EQ(image["id"], a_id);
        EXPECT_EQ(image["size"], 3000);
    }
    EXPECT_TRUE(
        server.wait_for_log("Rate-limiting chat images from Painter (12 in the last minute)"));
    EXPECT_TRUE(server.wait_for_log("Dropping non-PNG chat image (16 bytes) from Gif"));
    // 3000 / 1024 is about 2.9, which the log cuts to 2. Twelve lines mean that the dropped image
    // was not logged as sent.
    EXPECT_EQ(server.count_in_log("[Painter] sent an image (2 KB)"), 12U);
}

// Six bad messages from one probe must each leave a trace in the log or the counters, while both
// probes can still chat.
TEST(RelayEndToEnd, MalformedInputIsDroppedAndOthersKeepTalking) {
    ServerSettings settings;
    settings.level = "debug";
    settings.stats_interval_secs = 1;
    Dovrel server(settings);
    Probe bad(server, "Bad");
    Probe good(server, "Good");
    const auto bad_id = bad.id();
    ASSERT_NE(good.id(), 0U);
    // A dash stands for no bytes at all. The first three sends, of 0, 2 and 1 bytes, match the
    // three undecodable-message lines expected below; the other three show up once each in the
    // voice, video and system audio counters.
    bad.run("raw 0 -");
    bad.run("raw 0 01ff");
    bad.run("raw 1 7f");
    bad.run("raw 2 0200");
    bad.run("raw 3 02010000");
    bad.run("raw 4 0203000000000000ff");
    bad.run("chat still here");
    good.run("chat me too");
    // Chat is tried both ways: the bad sender is still connected and heard, and it still receives.
    ASSERT_TRUE(good.expect("chat", field_is("text", "still here")));
    ASSERT_TRUE(bad.expect("chat", field_is("text", "me too")));
    const auto id = std::to_string(bad_id);
    EXPECT_TRUE(server.wait_for_log("Undecodable control message (0 bytes) from " + id));
    EXPECT_TRUE(server.wait_for_log("Undecodable control message (2 bytes) from " + id));
    EXPECT_TRUE(server.wait_for_log("Undecodable control message (1 bytes) from " + id));
    EXPECT_TRUE(server.wait_for_log("Voice — malformed drops: 1, deafened skips: 0"));
    EXPECT_TRUE(server.wait_for_log("Video drops — no subs: 0, not sharing: 0, malformed: 1"));
    EXPECT_TRUE(server.wait_for_log("System audio — RX: 1, FWD: 0"));
    EXPECT_TRUE(good.of_type("voice").empty());
}

TEST(RelayEndToEnd, ATakenClientIdCannotJoinOrTakeOver) {
    Dovrel server;
    Probe owner(server, "Owner", {"--id", "4242"});
    ASSERT_EQ(owner.id(), 4242U);
    // The short connect timeout makes the probe give up by itself, well inside the 6 seconds that
    // finish allows. A missing status would mean it was still running, so that is checked before
    // the value.
    Probe intruder(server, "Intruder", {"--id", "4242", "--connect-timeout-ms", "1500"});
    const auto status = intruder.finish(6s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_TRUE(intruder.of_type("welcome").empty());

    // The first holder must keep both its id and its name after the attempt.
    owner.run("chat still mine");
    const auto chat = owner.expect("chat");
    ASSERT_TRUE(chat);
    EXPECT_EQ((*chat)["id"], 4242U);
    EXPECT_EQ((*chat)["name"], "Owner");
    EXPECT_TRUE(server.wait_for_log("[Owner]: still mine"));
    // The id may connect once in the whole log, and the second name must not appear there at all.
    EXPECT_EQ(server.count_in_log("(4242) connected"), 1U);
    EXPECT_EQ(server.count_in_log("Intruder"), 0U);
    EXPECT_EQ(owner.finish(), 0);
}

TEST(RelayEndToEnd, SecureModeNeedsATokenFromTheIssuer) {
    ServerSettings settings;
    const std::string issuer = "127.0.0.1:" + std::to_string(free_tcp_port());
    // The issuer's address and password have to be set before the server is constructed from these
    // settings; the probes get the same address as a URL.
    settings.issuer_bind = issuer;
    settings.issuer_password = "s3cret";
    Dovrel server(settings);
    const std::string url = "http://" + issuer + "/token";

    Probe member(server, "Member", {"--token-url", url, "--password", "s3cret"});
    const auto id = member.id();
    ASSERT_NE(id, 0U);
    const auto welcome = member.expect("welcome");
    ASSERT_TRUE(welcome);
    EXPECT_EQ((*welcome)["users"][0]["name"], "Member");

    // Two ways to be turned away: a wrong password at the issuer, and no token URL at all, where
    // the short connect timeout ends the attempt.
    Probe refused(server, "Refused", {"--token-url", url, "--password", "wrong"});
    const auto refused_status = refused.finish();
    ASSERT_TRUE(refused_status.has_value());
    EXPECT_NE(*refused_status, 0);
    Probe tokenless(server, "Tokenless", {"--connect-timeout-ms", "1000"});
    const auto tokenless_status = tokenless.finish();
    ASSERT_TRUE(tokenless_status.has_value());
    EXPECT_NE(*tokenless_status, 0);

    member.run("chat secure hello");
    ASSERT_TRUE(member.expect("chat", field_is("text", "secure hello")));
    // Three probes were started, but only the one holding a token may have reached the connected
    // state.
    EXPECT_EQ(server.count_in_log("connected"), 1U);
    EXPECT_EQ(member.finish(), 0);
}

}  // namespace
}  // namespace relay_probe::testing
