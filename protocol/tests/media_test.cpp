/*
 * Checks the byte layout and length limits of voice and system audio messages, first as a client
 * packs them and then with a sender id put in front by relaying. The layout tests compare packed
 * output with literal bytes, which fixes field order and little-endian integers. The acceptance
 * tests feed hand-made records to the check functions, so those are judged apart from the packers.
 * The relay tests chain pack, relay and unpack, then damage single bytes or lengths to find where
 * unpacking gives up.
 */
#include "protocol/media.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace protocol {
namespace {

TEST(VoiceMessage, PackedLayout) {
    const Bytes payload = {0xAA, 0xBB};
    const auto packed = pack_voice_message(0x01020304, 0x0A0B0C0D, payload);
    ASSERT_TRUE(packed.has_value());
    // Ten header bytes come before the payload: format 2, a zero reserved byte, then the sequence
    // and the timestamp, each with its lowest byte first.
    EXPECT_EQ(*packed, (Bytes{2, 0, 0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A, 0xAA, 0xBB}));
    EXPECT_TRUE(check_voice_message(*packed));
}

TEST(VoiceMessage, PayloadSizeLimits) {
    // An empty payload is refused rather than sent as a bare header. With 512 bytes the total is
    // 10 + 512 = 522, the largest voice message.
    EXPECT_FALSE(pack_voice_message(1, 1, Bytes{}).has_value());
    EXPECT_EQ(pack_voice_message(1, 1, Bytes(1, 0))->size(), 11U);
    EXPECT_EQ(pack_voice_message(1, 1, Bytes(511, 0))->size(), 521U);
    EXPECT_EQ(pack_voice_message(1, 1, Bytes(512, 0))->size(), 522U);
    EXPECT_FALSE(pack_voice_message(1, 1, Bytes(513, 0)).has_value());
}

TEST(SystemAudioMessage, PackedLayout) {
    const Bytes payload = {0x11};
    const auto packed = pack_system_audio_message(0x01020304, 20, 2, payload);
    ASSERT_TRUE(packed.has_value());
    // The arguments 20 and 2 swap places on the wire: byte 1 holds the channel count 2 and byte 2
    // the duration 20.
    EXPECT_EQ(*packed, (Bytes{2, 2, 20, 0, 0x04, 0x03, 0x02, 0x01, 0x11}));
    EXPECT_TRUE(check_system_audio_message(*packed));

    EXPECT_FALSE(pack_system_audio_message(1, 20, 2, Bytes{}).has_value());
    // The header takes 8 bytes, so a payload of 1,016 lands exactly on the 1,024-byte maximum.
    EXPECT_EQ(pack_system_audio_message(1, 20, 2, Bytes(1'016, 0))->size(), 1'024U);
    EXPECT_FALSE(pack_system_audio_message(1, 20, 2, Bytes(1'017, 0)).has_value());
}

// Builds zero-filled input with just the first two bytes chosen, so a size or header byte can be
// tested without a packer. Sizes 0 and 1 skip the writes that would fall outside the buffer.
Bytes record(std::size_t size, std::uint8_t first, std::uint8_t second = 0) {
    Bytes bytes(size, 0);
    if (size > 0) {
        bytes[0] = first;
    }
    if (size > 1) {
        bytes[1] = second;
    }
    return bytes;
}

TEST(AcceptanceTests, VoiceAndSystemAudio) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool voice;
        bool system_audio;
    };
    // Both checks run on the same bytes and can both accept them, so they can't tell the two kinds
    // apart. Voice needs 11 to 522 bytes and ignores byte 1; system audio needs 9 to 1,024 and a
    // channel count of 1 or 2 there.
    const std::vector<Case> cases = {
        {"empty", {}, false, false},
        {"8 bytes", record(8, 2, 2), false, false},
        {"9 bytes", record(9, 2, 2), false, true},
        {"10 bytes", record(10, 2, 2), false, true},
        {"11 bytes", record(11, 2, 2), true, true},
        {"522 bytes", record(522, 2, 1), true, true},
        {"523 bytes", record(523, 2, 1), false, true},
        {"1,024 bytes", record(1'024, 2, 1), false, true},
        {"1,025 bytes", record(1'025, 2, 1), false, false},
        {"format byte 1", record(100, 1, 2), false, false},
        {"channel count 3", record(100, 2, 3), true, false},
        {"channel count 0", record(100, 2, 0), true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_voice_message(c.bytes), c.voice) << c.name;
        EXPECT_EQ(check_system_audio_message(c.bytes), c.system_audio) << c.name;
    }
    // frame_ms is not looked at.
    auto zero_ms = *pack_system_audio_message(1, 0, 1, Bytes{1});
    EXPECT_TRUE(check_system_audio_message(zero_ms));
}

TEST(RelayedMessage, SenderInFront) {
    const Bytes body = {2, 0, 1};
    const Bytes relayed = relay_message(0x1122334455667788ULL, body);
    EXPECT_EQ(relayed, (Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 2, 0, 1}));

    const auto split = split_relayed_message(relayed);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->sender, 0x1122334455667788ULL);
    EXPECT_EQ(Bytes(split->body.begin(), split->body.end()), body);
    // The sender id needs 8 bytes, so 7 fail, while exactly 8 give a valid split with an empty
    // body.
    EXPECT_FALSE(split_relayed_message(Bytes(7, 0)).has_value());
    EXPECT_TRUE(split_relayed_message(Bytes(8, 0))->body.empty());
}

TEST(RelayedVoice, UnpackAndLengthLimits) {
    const Bytes payload = {0x42};
    const Bytes relayed = relay_message(9, *pack_voice_message(77, 4800, payload));
    // 8 bytes of sender, 10 of voice header and 1 of payload. Dropping the last byte below leaves
    // a header with no payload, which is refused.
    ASSERT_EQ(relayed.size(), 19U);
    const auto voice = unpack_relayed_voice(relayed);
    ASSERT_TRUE(voice.has_value());
    EXPECT_EQ(voice->sender, 9U);
    EXPECT_EQ(voice->sequence, 77U);
    EXPECT_EQ(voice->timestamp, 4800U);
    EXPECT_EQ(voice->payload, payload);

    EXPECT_FALSE(unpack_relayed_voice(Bytes(relayed.begin(), relayed.end() - 1)).has_value());
    Bytes reserved_set = relayed;
    reserved_set[9] = 0xFF;  // the reserved byte is ignored
    EXPECT_TRUE(unpack_relayed_voice(reserved_set).has_value());
    Bytes wrong_format = relayed;
    // Offset 8 is the first byte after the sender id, the format byte of the inner message.
    wrong_format[8] = 3;
    EXPECT_FALSE(unpack_relayed_voice(wrong_format).has_value());

    const Bytes largest = relay_message(1, *pack_voice_message(1, 1, Bytes(512, 0)));
    // The sender id is not counted against the voice limit: 8 + 522 = 530.
    EXPECT_EQ(largest.size(), 530U);
    EXPECT_TRUE(unpack_relayed_voice(largest).has_value());
    Bytes too_large = largest;
    too_large.push_back(0);
    EXPECT_FALSE(unpack_relayed_voice(too_large).has_value());
}

TEST(RelayedSystemAudio, UnpackAndLengthLimits) {
    const Bytes payload = {1, 2, 3};
    const Bytes relayed = relay_message(5, *pack_system_audio_message(0xDEADBEEF, 20, 2, payload));
    const auto sound = unpack_relayed_system_audio(relayed);
    ASSERT_TRUE(sound.has_value());
    EXPECT_EQ(sound->sender, 5U);
    EXPECT_EQ(sound->sequence, 0xDEADBEEFU);
    EXPECT_EQ(sound->payload, payload);

    // The size limits apply to the body after the sender id, so 9 and 1,024 pass here although the
    // relayed buffers are 17 and 1,032 bytes long.
    EXPECT_TRUE(unpack_relayed_system_audio(relay_message(5, record(9, 2, 1))).has_value());
    EXPECT_FALSE(unpack_relayed_system_audio(relay_message(5, record(8, 2, 1))).has_value());
    EXPECT_TRUE(unpack_relayed_system_audio(relay_message(5, record(1'024, 2, 2))).has_value());
    EXPECT_FALSE(unpack_relayed_system_audio(relay_message(5, record(1'025, 2, 2))).has_value());
    EXPECT_FALSE(unpack_relayed_system_audio(relay_message(5, record(100, 2, 3))).has_value());
}

}  // namespace
}  // namespace protocol
