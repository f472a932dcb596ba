/*
 * Checks the encoding of control messages in both directions: a varint tag equal to the variant
 * index, then the fields in order. Two sample lists hold one value for each message type under
 * test and feed both the round-trip and the channel tests. Other tests pin exact bytes, the size
 * limits on sending and receiving, and which malformed or unusual inputs the decoders refuse or
 * accept. Several limit tests build messages from the low-level write functions, because the
 * encoders refuse to produce oversized ones.
 */
#include "protocol/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/channels.hpp"

namespace protocol {
namespace {

// The samples follow tag order and lean on edge values: a four-byte UTF-8 character, the largest
// 16-bit and 64-bit numbers, and image bytes that include zero and 0xFF. A new message type needs
// an entry here to be covered by the round-trip and channel tests.
std::vector<ClientMessage> every_client_message() {
    return {
        client::Chat{"hello \xF0\x9F\x98\x80"},
        client::Speaking{true},
        client::VoiceState{true, false},
        client::StartShare{1920, 65'535},
        client::StopShare{},
        client::Subscribe{UINT64_MAX},
        client::Unsubscribe{42},
        client::RequestKeyframe{7},
        client::ChatImage{Bytes{0x89, 'P', 'N', 'G', 0, 0xFF}},
    };
}

std::vector<ServerMessage> every_server_message() {
    return {
        server::Welcome{{{1, "Alice"},
                         {UINT64_MAX,
                          "B\xC3\xB6"
                          "b"}},
                        UINT64_MAX,
                        "srv",
                        "hi"},
        server::UserJoined{5, "Carol"},
        server::UserLeft{5},
        server::Chat{3, "text"},
        server::Speaking{3, false},
        server::VoiceState{3, false, true},
        server::ShareStarted{9, 2560, 1440},
        server::ShareStopped{9},
        server::ShareDenied{DenyReason::InvalidDimensions},
        server::SubscribeDenied{9, DenyReason::ViewerLimitReached},
        server::KeyframeRequest{11},
        server::StreamFeedback{0.25F, 123.5F, 4},
        server::ChatImage{3, Bytes(2000, 0xAB)},
    };
}

TEST(ClientMessages, RoundTripEveryVariant) {
    for (const auto& message : every_client_message()) {
        const auto encoded = encode_client_message(message);
        ASSERT_TRUE(encoded.has_value()) << message.index();
        // The position of a type in the variant is its wire tag, so reordering the variant would
        // change the protocol. Tags below 128 fit in one varint byte, which is why looking at the
        // first byte is enough.
        EXPECT_EQ((*encoded)[0], message.index());
        auto decoded = decode_client_message(*encoded);
        ASSERT_TRUE(decoded.ok()) << message.index() << ": " << decoded.error().message;
        EXPECT_EQ(*decoded, message) << message.index();
    }
}

TEST(ServerMessages, RoundTripEveryVariant) {
    for (const auto& message : every_server_message()) {
        const auto encoded = encode_server_message(message);
        ASSERT_TRUE(encoded.has_value()) << message.index();
        EXPECT_EQ((*encoded)[0], message.index());
        auto decoded = decode_server_message(*encoded);
        ASSERT_TRUE(decoded.ok()) << message.index() << ": " << decoded.error().message;
        EXPECT_EQ(*decoded, message) << message.index();
    }
}

TEST(Messages, ExactBytes) {
    // Dimensions are varints: 300 is 0x2C in its low seven bits, plus the continuation bit, giving
    // 0xAC, then 300 >> 7 = 2. The value 16 needs one byte.
    EXPECT_EQ(*encode(ClientMessage{client::StartShare{300, 16}}), (Bytes{3, 0xAC, 0x02, 16}));
    EXPECT_EQ(*encode(ClientMessage{client::VoiceState{false, true}}), (Bytes{2, 0, 1}));
    EXPECT_EQ(*encode(ServerMessage{server::SubscribeDenied{128, DenyReason::NotSharing}}),
              (Bytes{9, 0x80, 0x01, 2}));
    // Floats are stored as four little-endian bytes, so 1.0 (0x3F800000) ends in 0x80, 0x3F. The
    // last field, 200, is a varint of two bytes.
    EXPECT_EQ(*encode(ServerMessage{server::StreamFeedback{1.0F, -2.0F, 200}}),
              (Bytes{11, 0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0, 0xC8, 0x01}));
    // After the tag come the user count 1, the entry (id 2, length 1, 'A'), the id 2, a zero
    // length for the empty string, and the greeting with its length.
    EXPECT_EQ(*encode(ServerMessage{server::Welcome{{{2, "A"}}, 2, "", "g"}}),
              (Bytes{0, 1, 2, 1, 'A', 2, 0, 1, 'g'}));
}

TEST(Messages, ChannelRule) {
    for (const auto& message : every_client_message()) {
        // Keyframe requests and stream feedback are the exceptions that use the signal channel;
        // the other samples must use the control channel.
        const bool signal = std::holds_alternative<client::RequestKeyframe>(message);
        EXPECT_EQ(channel_of(message), signal ? CHANNEL_SIGNAL : CHANNEL_CONTROL);
    }
    for (const auto& message : every_server_message()) {
        const bool signal = std::holds_alternative<server::KeyframeRequest>(message) ||
                            std::holds_alternative<server::StreamFeedback>(message);
        EXPECT_EQ(channel_of(message), signal ? CHANNEL_SIGNAL : CHANNEL_CONTROL);
    }
}

// A chat line whose encoding is exactly `total` bytes: tag, a 3-byte length, the text.
std::string chat_text_for_total(std::size_t total) {
    // Holds only while the text length needs a three-byte varint, from 16,384 to 2,097,151. A
    // total below 4 would wrap around in the unsigned subtraction.
    return std::string(total - 4, 'x');
}

TEST(MessageLimits, EncoderSizeRuleAtTheBoundary) {
    struct Case {
        std::size_t total;
        bool produced;
    };
    for (const Case c : {Case{65'535, true}, Case{65'536, true}, Case{65'537, false}}) {
        const std::string text = chat_text_for_total(c.total);
        const auto client = encode(ClientMessage{client::Chat{text}});
        EXPECT_EQ(client.has_value(), c.produced) << c.total;
        if (client) {
            EXPECT_EQ(client->size(), c.total);
        }
        // The server chat carries a one-byte sender id in front of the text.
        const auto server = encode(ServerMessage{server::Chat{1, text.substr(1)}});
        EXPECT_EQ(server.has_value(), c.produced) << c.total;
    }
    server::Welcome big;
    // Ids from 1,000,000 take three varint bytes and each name two, so 23,333 entries come to
    // about 116,000 bytes, well past the limit. No single field is large; the sum has to be
    // refused.
    for (std::uint64_t id = 0; id < 70'000 / 3; ++id) {
        big.users[id + 1'000'000] = "n";
    }
    EXPECT_FALSE(encode(ServerMessage{big}).has_value());
}

TEST(MessageLimits, ImageLimitIsOnTheImageAlone) {
    struct Case {
        std::size_t image;
        bool produced;
    };
    for (const Case c : {Case{1'048'575, true}, Case{1'048'576, true}, Case{1'048'577, false}}) {
        const Bytes png(c.image, 0x5A);
        const auto client = encode(ClientMessage{client::ChatImage{png}});
        EXPECT_EQ(client.has_value(), c.produced) << c.image;
        const auto server = encode(ServerMessage{server::ChatImage{1, png}});
        EXPECT_EQ(server.has_value(), c.produced) << c.image;
        if (c.image == 1'048'576) {
            // The image limit leaves out the overhead. A tag byte and a three-byte length add 4 to
            // 1,048,576, and the server form adds one more for the sender id.
            EXPECT_EQ(client->size(), 1'048'580U);
            EXPECT_EQ(server->size(), 1'048'581U);
        }
    }
}

TEST(MessageLimits, ReceivedLengthChecksBeforeTheTag) {
    EXPECT_FALSE(decode_client_message(Bytes{}).ok());
    EXPECT_FALSE(decode_server_message(Bytes{}).ok());

    // A maximal image message padded with trailing bytes to the received limit.
    Bytes message = *encode(ClientMessage{client::ChatImage{Bytes(MAX_IMAGE_BYTES, 1)}});
    // Padding reaches the received limit without changing the image, so a refusal one byte later
    // can only come from the total length.
    message.resize(MAX_RECEIVED_MESSAGE_BYTES, 0xEE);
    EXPECT_TRUE(decode_client_message(message).ok());
    message.push_back(0xEE);
    EXPECT_FALSE(decode_client_message(message).ok());

    Bytes server_message = *encode(ServerMessage{server::ChatImage{1, Bytes(1000, 1)}});
    server_message.resize(MAX_RECEIVED_MESSAGE_BYTES, 0);
    EXPECT_TRUE(decode_server_message(server_message).ok());
    server_message.push_back(0);
    EXPECT_FALSE(decode_server_message(server_message).ok());
}

TEST(MessageLimits, OnlyImageMessagesMayExceedTheMessageLimit) {
    Bytes chat;
    write_varint(0, chat);
    // One tag byte, three length bytes and 69,996 characters make 70,000. The chat is well formed,
    // so its size is the reason for refusal; the image message below has the same size and passes.
    write_string(std::string(70'000 - 4, 'c'), chat);
    ASSERT_EQ(chat.size(), 70'000U);
    EXPECT_FALSE(decode_client_message(chat).ok());

    Bytes image;
    write_varint(8, image);
    write_bytes(Bytes(70'000 - 4, 0x42), image);
    ASSERT_EQ(image.size(), 70'000U);
    EXPECT_TRUE(decode_client_message(image).ok());

    // Valid fields followed by padding past the limit still break the rule.
    Bytes padded = *encode(ServerMessage{server::UserLeft{1}});
    // UserLeft needs two bytes here, yet the padding counts too: the limit applies to the whole
    // received buffer, not to the bytes that the fields use.
    padded.resize(MAX_MESSAGE_BYTES, 0);
    EXPECT_TRUE(decode_server_message(padded).ok());
    padded.push_back(0);
    EXPECT_FALSE(decode_server_message(padded).ok());
}

TEST(MessageLimits, DecodedImageLongerThanTheLimitIsRejected) {
    Bytes message;
    write_varint(8, message);
    // The image is one byte over its own limit and its length prefix is honest, so the decoder has
    // to compare the image length with the limit and not just check that the bytes are present.
    write_bytes(Bytes(MAX_IMAGE_BYTES + 1, 0), message);
    EXPECT_FALSE(decode_client_message(message).ok());

    Bytes server_message;
    write_varint(12, server_message);
    write_varint(1, server_message);
    write_bytes(Bytes(MAX_IMAGE_BYTES + 1, 0), server_message);
    EXPECT_FALSE(decode_server_message(server_message).ok());
}

TEST(MessageDecoding, RejectsMalformedInput) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // The varint cases overflow their type in the last byte allowed. A fifth tag byte of 0x10
    // would set bit 32, a third byte of 0x04 gives at least 65,536, and a tenth byte of 2 would
    // set bit 64. In the UTF-8 case, 0xC3 must be followed by a continuation byte, which 0x28 is
    // not.
    const std::vector<Case> client_cases = {
        {"unknown tag 9", {9}},
        {"tag too long", {0x80, 0x80, 0x80, 0x80, 0x10}},
        {"bool byte 2", {1, 2}},
        {"short voice state", {2, 0}},
        {"chat length past the end", {0, 5, 'a', 'b'}},
        {"invalid UTF-8 chat", {0, 2, 0xC3, 0x28}},
        {"u16 third byte above 3", {3, 0xFF, 0xFF, 0x04, 16}},
        {"u64 tenth byte 2", {5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}},
        {"missing sharer", {7}},
        {"image length past the end", {8, 10, 1, 2}},
    };
    for (const auto& c : client_cases) {
        EXPECT_FALSE(decode_client_message(c.bytes).ok()) << c.name;
    }
    // Deny reasons end at 3, so 4 is refused, and so is 255, written as 0xFF, 0x01. The welcome
    // that promises three entries holds two. The feedback message has six bytes where its two
    // floats alone need eight.
    const std::vector<Case> server_cases = {
        {"unknown tag 13", {13}},
        {"share denied 4", {8, 4}},
        {"share denied far out of range", {8, 0xFF, 0x01}},
        {"subscribe denied 4", {9, 1, 4}},
        {"welcome promises more entries", {0, 3, 1, 1, 'A', 2, 1, 'B'}},
        {"welcome with a bad user name", {0, 1, 1, 1, 0xFF, 1, 0, 0}},
        {"invalid UTF-8 greeting", {0, 0, 1, 0, 1, 0xFF}},
        {"stream feedback short floats", {11, 0, 0, 0, 0, 0, 0}},
        {"voice state bool 3", {5, 1, 0, 3}},
    };
    for (const auto& c : server_cases) {
        EXPECT_FALSE(decode_server_message(c.bytes).ok()) << c.name;
    }
}

TEST(MessageDecoding, AcceptsLenientForms) {
    // The tag in a non-shortest form.
    auto chat = decode_client_message(Bytes{0x80, 0x00, 1, 'x'});
    ASSERT_TRUE(chat.ok());
    EXPECT_EQ(*chat, ClientMessage{client::Chat{"x"}});

    // Bytes after the last field are ignored.
    auto speaking = decode_client_message(Bytes{1, 1, 0xFF, 0xFF});
    ASSERT_TRUE(speaking.ok());
    EXPECT_EQ(*speaking, ClientMessage{client::Speaking{true}});

    // A deny reason read as a varint, and every valid value.
    auto denied = decode_server_message(Bytes{8, 0x83, 0x00});
    ASSERT_TRUE(denied.ok());
    EXPECT_EQ(*denied, ServerMessage{server::ShareDenied{DenyReason::InvalidDimensions}});

    // A repeated id in the welcome map keeps the last name.
    auto welcome = decode_server_message(Bytes{0, 2, 1, 1, 'A', 1, 1, 'B', 1, 0, 0});
    ASSERT_TRUE(welcome.ok());
    const auto& users = std::get<server::Welcome>(*welcome).users;
    ASSERT_EQ(users.size(), 1U);
    EXPECT_EQ(users.at(1), "B");
}

TEST(DenyReasons, TextForms) {
    // The wording is compared in full, so any change to these texts must be made here as well.
    EXPECT_EQ(deny_reason_text(DenyReason::ShareLimitReached),
              "the server's screen share limit is reached");
    EXPECT_EQ(deny_reason_text(DenyReason::ViewerLimitReached),
              "this stream is at its viewer limit");
    EXPECT_EQ(deny_reason_text(DenyReason::NotSharing), "that user is not sharing their screen");
    EXPECT_EQ(deny_reason_text(DenyReason::InvalidDimensions),
              "the share dimensions were rejected");
}

}  // namespace
}  // namespace protocol
