// Two real tavrune clients chatting through a real dovrel: a typed message with a shortcode and
// a link, a pasted screenshot, and the notice when the session ends.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/ui/clipboard_image.hpp"
#include "support/tavrune_driver.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::TavruneClient;
using Json = nlohmann::json;

// The chat rows of the window that holds the chat view; empty when there is none.
Json chat_rows(const Json& dump) {
    for (const auto& window : dump["windows"]) {
        if (window.contains("chat")) {
            return window["chat"];
        }
    }
    return Json::array();
}

int rows_with(const Json& dump, const std::string& kind, const std::string& text) {
    int n = 0;
    for (const auto& row : chat_rows(dump)) {
        n += row["kind"] == kind && row["text"] == text;
    }
    return n;
}

// The chat's text field.
std::optional<Json> chat_field(const Json& dump) {
    for (const auto& window : dump["windows"]) {
        for (const auto& widget : window["widgets"]) {
            if (widget["type"].get<std::string>().find("ChatField") != std::string::npos) {
                return widget;
            }
        }
    }
    return std::nullopt;
}

// A smooth 1920 x 1080 picture, as a desktop screenshot compresses.
std::vector<std::uint8_t> gradient_png(int w, int h) {
    ui::RgbaImage picture{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 255)};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            auto* px = &picture.pixels[(std::size_t(y) * w + x) * 4];
            px[0] = std::uint8_t(x * 255 / w);
            px[1] = std::uint8_t(y * 255 / h);
            px[2] = 160;
        }
    }
    auto png = desktop::chat::encode_rgb_png(picture);
    EXPECT_TRUE(png);
    return png ? std::move(png).value() : std::vector<std::uint8_t>{};
}

class ChatEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(alice_.connect("alice"));
        ASSERT_TRUE(bob_.connect("bob"));
        ASSERT_TRUE(relay_.wait_for_log("bob (", 20s)) << relay_.log();
        for (auto* client : {&alice_, &bob_}) {
            ASSERT_TRUE(client->wait_until([](const Json& d) { return chat_field(d).has_value(); }))
                << client->last_dump().dump();
        }
    }

    void click_chat_field(TavruneClient& client) {
        const auto field = chat_field(client.dump());
        ASSERT_TRUE(field);
        client.click(TavruneClient::centre_of(*field));
    }

    e2e::Dovrel relay_;
    ui::testing::XServer alice_display_, bob_display_;
    TavruneClient alice_{alice_display_, e2e::ClientOptions().with_settings(
                                             e2e::basic_settings("alice", relay_.address()))};
    TavruneClient bob_{bob_display_, e2e::ClientOptions().with_settings(
                                         e2e::basic_settings("bob", relay_.address()))};
};

TEST_F(ChatEndToEnd, AShortcodeMessageWithALinkReachesBothViewsAndTheKeypadEnterDoesNotSend) {
    click_chat_field(alice_);
    alice_.type_text("hi :joy: see www.example.com.");
    alice_.key_combo("KP_Enter");
    alice_.key_combo("Return");
    ASSERT_TRUE(relay_.wait_for_log("[alice]: hi 😂 see www.example.com.", 20s)) << relay_.log();
    const std::string shown = "hi 😂 see www.example.com.";
    for (auto* client : {&alice_, &bob_}) {
        ASSERT_TRUE(client->wait_until([&](const Json& d) {
            return rows_with(d, "message", shown) > 0;
        })) << client->last_dump().dump();
        // The keypad's Enter sent nothing: one row, not two.
        EXPECT_EQ(rows_with(client->last_dump(), "message", shown), 1);
    }
    alice_.screenshot("alice");
    bob_.screenshot("bob");

    click_chat_field(alice_);
    alice_.click_label("Disconnect");
    ASSERT_TRUE(alice_.wait_until([](const Json& d) {
        for (const auto& row : chat_rows(d)) {
            if (row["kind"] == "system" && row["text"] == "Disconnected: you left") {
                return true;
            }
        }
        return false;
    })) << alice_.last_dump().dump();
}

TEST_F(ChatEndToEnd, APastedScreenshotIsPreviewedSentAndShownToTheOtherUser) {
    const e2e::TempFolder folder;
    const auto file = folder.path() / "screenshot.png";
    {
        const auto png = gradient_png(1920, 1080);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    }
    ui::testing::Process clipboard(
        {"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", file.string()},
        {{"DISPLAY", alice_display_.display()}});
    click_chat_field(alice_);
    const auto with_dialog = [&](const Json& d) {
        return TavruneClient::find_window(d, "Send image").has_value();
    };
    // xclip may need a moment to own the clipboard: the paste is tried until the dialog comes.
    bool shown = false;
    for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
        alice_.key_combo("ctrl+v");
        shown = alice_.wait_until(with_dialog, 4s).has_value();
    }
    ASSERT_TRUE(shown) << alice_.last_dump().dump();
    const auto dialog = TavruneClient::find_window(alice_.last_dump(), "Send image");
    EXPECT_EQ((*dialog)["w"], 480);
    EXPECT_EQ((*dialog)["h"], 343);
    alice_.wait_until_painted("Send image");
    alice_.screenshot("preview");
    alice_.key_combo("Return");
    ASSERT_TRUE(relay_.wait_for_log("[alice] sent an image (", 20s)) << relay_.log();

    ASSERT_TRUE(bob_.wait_until([](const Json& d) {
        for (const auto& row : chat_rows(d)) {
            if (row["kind"] == "image" && row["w"] == 360 && row["h"] == 202) {
                return true;
            }
        }
        return false;
    })) << bob_.last_dump().dump();
    bob_.screenshot("image-row");
    // Nothing was typed into alice's field by the paste.
    const auto field = chat_field(alice_.dump());
    ASSERT_TRUE(field);
    EXPECT_EQ((*field)["value"], "");
}

}  // namespace
