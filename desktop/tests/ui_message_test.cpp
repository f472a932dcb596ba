/*
 * Exercises the UI message queue through its free functions: post_ui_message adds,
 * take_ui_messages hands over everything waiting and leaves the queue empty, and the callback
 * given to set_ui_message_wake runs for each post. The queue and callback outlive a single test,
 * so the fixture resets both around each one.
 */
#include "desktop/ui_message.hpp"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace desktop {
namespace {

class UiMessageQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        set_ui_message_wake({});
        take_ui_messages();
    }
    void TearDown() override { set_ui_message_wake({}); }
};

TEST_F(UiMessageQueueTest, EightPostersKeepTheirOwnOrderAndEveryPostWakes) {
    constexpr int kPosters = 8;
    constexpr int kEach = 2000;
    std::atomic<int> wakes{0};
    set_ui_message_wake([&] { wakes.fetch_add(1); });

    std::vector<std::thread> posters;
    for (int poster = 0; poster < kPosters; ++poster) {
        posters.emplace_back([poster] {
            for (int i = 0; i < kEach; ++i) {
                // The poster in the id, its sequence number in the name.
                post_ui_message(UiMessage::ResetUserAudio{static_cast<std::uint64_t>(poster),
                                                          std::to_string(i)});
            }
        });
    }
    // Joining first lets a single take see every post, and ends all use of the local counter that
    // the wake callback holds by reference.
    for (std::thread& poster : posters) {
        poster.join();
    }

    const std::vector<UiMessage> taken = take_ui_messages();
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(kPosters * kEach));
    // A poster not seen before starts at 0. Messages (3, "0"), (5, "0"), (3, "1") pass in that
    // interleaving, since only the order within one poster is fixed.
    std::map<std::uint64_t, int> next;
    for (const UiMessage& message : taken) {
        const auto& reset = std::get<UiMessage::ResetUserAudio>(message.payload);
        EXPECT_EQ(reset.name, std::to_string(next[reset.id])) << "poster " << reset.id;
        ++next[reset.id];
    }
    // 8 * 2000 posts must give 16000 wakes: posts close together may not share one.
    EXPECT_EQ(wakes.load(), kPosters * kEach);
    EXPECT_TRUE(take_ui_messages().empty());
}

TEST_F(UiMessageQueueTest, MessagesAreValuesAndKeepTheirPayloads) {
    const UiMessage quit = UiMessage::Quit{};
    post_ui_message(quit);
    post_ui_message(quit);
    post_ui_message(UiMessage::Connect{"  alice ", "pw"});
    post_ui_message(UiMessage::SetLanguage{std::nullopt});

    const std::vector<UiMessage> taken = take_ui_messages();
    ASSERT_EQ(taken.size(), 4U);
    EXPECT_EQ(taken[0].tag(), UiMessage::Quit::tag);
    // The same Quit as above, checked against a literal so that renumbering its tag fails here.
    EXPECT_EQ(taken[1].tag(), 44U);
    const auto& connect = std::get<UiMessage::Connect>(taken[2].payload);
    EXPECT_EQ(connect.nickname, "  alice ");
    EXPECT_EQ(connect.password, "pw");
    EXPECT_EQ(taken[2].tag(), 0U);
    EXPECT_FALSE(std::get<UiMessage::SetLanguage>(taken[3].payload).locale.has_value());
    EXPECT_EQ(taken[3].tag(), 42U);
}

TEST_F(UiMessageQueueTest, UnboundedFarBeyondTheToolkitsRing) {
    // FLTK's own awake ring holds 1024 entries; the queue must never refuse one.
    for (int i = 0; i < 50000; ++i) {
        post_ui_message(UiMessage::StopVoiceIfIdle{});
    }
    // Nothing is taken during the loop, so all 50000 messages wait at once.
    EXPECT_EQ(take_ui_messages().size(), 50000U);
}

}  // namespace
}  // namespace desktop
