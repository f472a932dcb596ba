// Two real tavrune clients chatting through a real dovrel: a typed message with a shortcode and
// a link, the emoji picker, pasted pictures of every size, and the notice when the session
// ends.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "chat_pictures.hpp"
#include "desktop/ui/clipboard_image.hpp"
#include "support/tavrune_driver.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::TavruneClient;
using Json = nlohmann::json;

// The chat rows of the window that holds the chat view; empty when there is none.
Json chat_rows(const Json& dump) {
    for (const auto& window : dump["windows"]) {
        // The key is tested first because reading a missing key through a const Json is not
        // allowed.
        if (window.contains("chat")) {
            return window["chat"];
        }
    }
    return Json::array();
}

int rows_with(const Json& dump, const std::string& kind, const std::string& text) {
    int n = 0;
    for (const auto& row : chat_rows(dump)) {
        // The comparison adds 0 or 1. Both fields must match exactly, so a row that merely
        // contains the text is not counted.
        n += row["kind"] == kind && row["text"] == text;
    }
    return n;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, and the
    // file is complete before another process is told to open it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::optional<Json> widget_of_type(const Json& dump, std::string_view type) {
    for (const auto& window : dump["windows"]) {
        for (const auto& widget : window["widgets"]) {
            // A substring match, so a type name with a namespace in front is found too. The first
            // match in window order wins.
            if (widget["type"].get<std::string>().find(type) != std::string::npos) {
                return widget;
            }
        }
    }
    return std::nullopt;
}

// The other helpers and tests also use the presence of this field as the sign that a client has
// its chat view open.
std::optional<Json> chat_field(const Json& dump) {
    return widget_of_type(dump, "ChatField");
}

// Runs one relay and two clients, each client on an X server of its own so that their keyboards
// and clipboards stay apart. The members are declared in order of need: the relay's address goes
// into the clients' settings, and the clients are destroyed before the displays they draw on.
class ChatEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(alice_.connect("alice"));
        ASSERT_TRUE(bob_.connect("bob"));
        // Connecting is confirmed from both ends: the relay must have logged bob, and then both
        // clients must show a chat field. A fatal failure here keeps the test body from running.
        ASSERT_TRUE(relay_.wait_for_log("bob (", 20s)) << relay_.log();
        for (auto* client : {&alice_, &bob_}) {
            ASSERT_TRUE(client->wait_until([](const Json& d) { return chat_field(d).has_value(); }))
                << client->last_dump().dump();
        }
    }

    void click_chat_field(TavruneClient& client) {
        const auto field = chat_field(client.dump());
        // ASSERT leaves only this helper, so after a failure the calling test carries on, without
        // the click.
        ASSERT_TRUE(field);
        client.click(TavruneClient::centre_of(*field));
    }

    // xclip holds the picture on alice's clipboard; Ctrl+V in her chat field is tried until
    // `answered` holds, since xclip may need a moment to own the clipboard. That dump.
    std::optional<Json> paste(const std::filesystem::path& file,
                              const std::vector<std::uint8_t>& png,
                              const std::function<bool(const Json&)>& answered) {
        write_file(file, png);
        // Replacing the process ends the previous clipboard owner's object first. With -quiet
        // xclip stays in the foreground, so this member holds the process that serves the picture.
        // DISPLAY selects alice's server, as bob has one too.
        clipboard_.emplace(
            std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t",
                                     "image/png", "-i", file.string()},
            std::map<std::string, std::string>{{"DISPLAY", alice_display_.display()}});
        click_chat_field(alice_);
        // Up to five tries of 4 seconds each. Returning on the first answer matters, because
        // another Ctrl+V would paste the picture again.
        for (int attempt = 0; attempt < 5; ++attempt) {
            alice_.key_combo("ctrl+v");
            if (auto dump = alice_.wait_until(answered, 4s)) {
                return dump;
            }
        }
        return std::nullopt;
    }

    // The "Send image" dialog that the paste opens.
    std::optional<Json> paste_picture(const std::filesystem::path& file,
                                      const std::vector<std::uint8_t>& png) {
        const auto dump = paste(file, png, [](const Json& d) {
            return TavruneClient::find_window(d, "Send image").has_value();
        });
        // Returns the dialog's own part of the dump, so callers read its size and widgets
        // directly; nullopt means that it did not open.
        return dump ? TavruneClient::find_window(*dump, "Send image") : std::nullopt;
    }

    e2e::Dovrel relay_;
    std::optional<ui::testing::Process> clipboard_;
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
    // The relay's log already holds the emoji, so the shortcode was expanded before the message
    // reached it. The full stop after the address is part of the text that was sent.
    ASSERT_TRUE(relay_.wait_for_log("[alice]: hi 😂 see www.example.com.", 20s)) << relay_.log();
    const std::string shown = "hi 😂 see www.example.com.";
    // The sender's own view is checked as well, since alice must see her message just as bob does.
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
    // The chat view is still in the dump after the disconnect, with the notice as one of its
    // system rows.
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
    const auto dialog = paste_picture(folder.path() / "screenshot.png",
                                      desktop::chat::chat_testing::gradient_png(1920, 1080));
    ASSERT_TRUE(dialog) << alice_.last_dump().dump();
    // The 1920 x 1080 picture is sent as 1280 x 720, which previews at 440 x 247; with the margins
    // around it that makes a dialog of 480 x 343.
    EXPECT_EQ((*dialog)["w"], 480);
    EXPECT_EQ((*dialog)["h"], 343);
    alice_.wait_until_painted("Send image");
    alice_.screenshot("preview");
    // Return accepts the dialog, and the relay's log shows that the picture went out.
    alice_.key_combo("Return");
    ASSERT_TRUE(relay_.wait_for_log("[alice] sent an image (", 20s)) << relay_.log();

    ASSERT_TRUE(bob_.wait_until([](const Json& d) {
        for (const auto& row : chat_rows(d)) {
            // The row on bob's side is bounded to 360 pixels wide: 720 * 360 / 1280 is 202.5,
            // truncated to 202.
            if (row["kind"] == "image" && row["w"] == 360 && row["h"] == 202) {
                return true;
            }
        }
        return false;
    })) << bob_.last_dump().dump();
    bob_.screenshot("image-row");
    // A click on the picture opens it in its own window.
    const auto row = widget_of_type(bob_.dump(), "ImageRow");
    ASSERT_TRUE(row);
    // The point lies 60 pixels in from the row's corner, well within a picture of 360 x 202.
    bob_.click({(*row)["x"].get<int>() + 60, (*row)["y"].get<int>() + 60});
    EXPECT_TRUE(bob_.wait_until([](const Json& d) {
        // The window's title carries the sender's name.
        return TavruneClient::find_window(d, "alice — image").has_value();
    })) << bob_.last_dump().dump();
    // Nothing was typed into alice's field by the paste.
    const auto field = chat_field(alice_.dump());
    ASSERT_TRUE(field);
    EXPECT_EQ((*field)["value"], "");
}

// Owners send a picture this large in increments, which the toolkit's own paste cannot read.
TEST_F(ChatEndToEnd, ALargePictureSentInIncrementsIsPreviewedAtTheSizeThatFits) {
    const e2e::TempFolder folder;
    // 1280 x 720 already meets the bound on the longer side, so only the byte limit can force the
    // step down to 640 x 360.
    const auto dialog = paste_picture(folder.path() / "noise.png",
                                      desktop::chat::chat_testing::noise_png(1280, 720));
    ASSERT_TRUE(dialog) << alice_.last_dump().dump();
    bool described = false;
    for (const auto& widget : (*dialog)["widgets"]) {
        // The label may be something other than a string, and get would throw on it, so its type
        // is tested first.
        described = described || (widget["label"].is_string() &&
                                  widget["label"].get<std::string>().starts_with("640×360 — "));
    }
    EXPECT_TRUE(described) << dialog->dump(1);
    alice_.screenshot("large-preview");
    alice_.key_combo("Escape");
    // Escape must close the dialog; this test goes no further than the preview.
    EXPECT_TRUE(alice_.wait_until([](const Json& d) {
        return !TavruneClient::find_window(d, "Send image").has_value();
    })) << alice_.last_dump().dump();
}

// The first widget, in any window, whose tooltip is `tooltip`.
std::optional<Json> with_tooltip(const Json& dump, const std::string& tooltip) {
    for (const auto& window : dump["windows"]) {
        for (const auto& widget : window["widgets"]) {
            // Json compares unequal to a string when it holds another type, so no type check is
            // needed here.
            if (widget["tooltip"] == tooltip) {
                return widget;
            }
        }
    }
    return std::nullopt;
}

// Escape closes the picker whether it has the keyboard or, after a pick, the text field has.
TEST_F(ChatEndToEnd, EscapeClosesTheEmojiPickerAlsoAfterAnEmojiIsPicked) {
    const auto button = with_tooltip(alice_.dump(), "Emoji — or type :name: codes like :joy:");
    ASSERT_TRUE(button) << alice_.last_dump().dump();
    // The button's position is taken once and reused for both openings. The picker counts as open
    // when a cell with the tooltip ":grinning:" is in the dump, and as closed when it is not.
    const auto open_picker = [&] {
        alice_.click(TavruneClient::centre_of(*button));
        return alice_.wait_until(
            [](const Json& d) { return with_tooltip(d, ":grinning:").has_value(); });
    };
    const auto closed = [](const Json& d) { return !with_tooltip(d, ":grinning:").has_value(); };

    ASSERT_TRUE(open_picker()) << alice_.last_dump().dump();
    alice_.key_combo("Escape");
    EXPECT_TRUE(alice_.wait_until(closed)) << "right after opening";

    // The dump is kept because the position of the emoji cell is read from it for the next click.
    const auto picker = open_picker();
    ASSERT_TRUE(picker) << alice_.last_dump().dump();
    alice_.click(TavruneClient::centre_of(*with_tooltip(*picker, ":grinning:")));
    // A pick inserts the emoji itself, not its shortcode. Waiting for it ensures that the Escape
    // below comes after the pick has been handled.
    ASSERT_TRUE(alice_.wait_until([](const Json& d) { return (*chat_field(d))["value"] == "😀"; }))
        << alice_.last_dump().dump();
    alice_.screenshot("picked");
    alice_.key_combo("Escape");
    EXPECT_TRUE(alice_.wait_until(closed)) << "after a pick";
    alice_.screenshot("closed");
}

bool dialog_reads(const Json& dialog, const std::string& prefix) {
    for (const auto& widget : dialog["widgets"]) {
        // Matching a prefix leaves out the size in KB that follows the dash, which depends on how
        // well the picture compresses.
        if (widget["label"].is_string() && widget["label"].get<std::string>().starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

// The user's own picture may be far larger than what others may send: a 6000 x 4000 one
// (24 million pixels) is scaled to fit, and only one beyond what fits in memory is refused,
// with a line the user sees.
TEST_F(ChatEndToEnd, AnOwnPictureOfManyMegapixelsIsScaledAndAnImpossibleOneIsToldOfInTheChat) {
    const e2e::TempFolder folder;
    const auto dialog = paste_picture(folder.path() / "photo.png",
                                      desktop::chat::chat_testing::black_png(6000, 4000));
    ASSERT_TRUE(dialog) << alice_.last_dump().dump() << alice_.log_text();
    // 4000 * 1280 / 6000 is 853.3, truncated to 853.
    EXPECT_TRUE(dialog_reads(*dialog, "1280×853 — ")) << dialog->dump(1);
    ASSERT_TRUE(alice_.wait_until_painted("Send image"));
    alice_.screenshot("6000x4000");
    // The first dialog has to be gone before the second paste, or the later check that no dialog
    // is open would find this one.
    alice_.key_combo("Escape");
    ASSERT_TRUE(alice_.wait_until([](const Json& d) {
        return !TavruneClient::find_window(d, "Send image").has_value();
    })) << alice_.last_dump().dump();

    // The expected line comes from the same function the client's sources declare, so the wait
    // follows its wording; the last check of this test then pins that wording down. 30000 x 30000
    // is 900 megapixels against a limit of 64.
    const std::string line = desktop::chat::too_large_to_open({30'000, 30'000});
    const auto told =
        paste(folder.path() / "huge.png", desktop::chat::chat_testing::black_png(30'000, 30'000),
              [&](const Json& d) { return rows_with(d, "system", line) == 1; });
    ASSERT_TRUE(told) << alice_.last_dump().dump() << alice_.log_text();
    // Looks at the very dump in which the line appeared, so the refusal is shown to come without a
    // preview.
    EXPECT_FALSE(TavruneClient::find_window(*told, "Send image"));
    alice_.screenshot("30000x30000");
    EXPECT_EQ(line, "The pasted image is too large: 30000×30000 pixels (at most 64 megapixels)");
}

TEST_F(ChatEndToEnd, PicturesThatCannotBeShownBecomeALineAndAnEmptyPasteInsertsNothing) {
    const e2e::TempFolder folder;
    // Two different ways to fail: a valid file that declares 400 million pixels, and a small
    // picture cut to half its bytes.
    write_file(folder.path() / "bomb.png", desktop::chat::chat_testing::bomb_png());
    auto truncated = desktop::chat::chat_testing::gradient_png(64, 64);
    truncated.resize(truncated.size() / 2);
    write_file(folder.path() / "truncated.png", truncated);
    // The pictures come from a separate program under the name mallory, because the client's own
    // paste would scale or refuse them before sending.
    e2e::ChildProcess probe({e2e::binary("relay-probe"), "--server", relay_.address(), "--name",
                             "mallory", "--seconds", "2"},
                            folder.path().string(), (folder.path() / "probe.txt").string());
    probe.write_line("image " + (folder.path() / "bomb.png").string());
    probe.write_line("image " + (folder.path() / "truncated.png").string());
    probe.close_stdin();
    const std::string line = "mallory sent an image that could not be displayed";
    // Two equal rows are expected, one for each picture; a single row would mean that one of them
    // went unreported.
    ASSERT_TRUE(bob_.wait_until([&](const Json& d) { return rows_with(d, "system", line) == 2; }))
        << bob_.last_dump().dump();
    bob_.screenshot("undisplayable");

    // Neither text nor a picture on alice's clipboard: Ctrl+V leaves the field empty and still
    // takes typing.
    click_chat_field(alice_);
    alice_.key_combo("ctrl+v");
    const auto after_paste = chat_field(alice_.dump());
    ASSERT_TRUE(after_paste);
    EXPECT_EQ((*after_paste)["value"], "");
    alice_.type_text("x");
    // The value must be exactly "x", which also rules out anything the paste might have inserted
    // ahead of it after the first look.
    const auto typed =
        alice_.wait_until([](const Json& d) { return (*chat_field(d))["value"] == "x"; });
    EXPECT_TRUE(typed) << alice_.last_dump().dump();
    // Gives the probe up to 10 seconds to exit before it and the folder that holds its files are
    // destroyed.
    probe.wait_exit(e2e::ChildProcess::Clock::now() + 10s);
}

// Expected texts for one language. The first three after the locale are button labels, and the
// last three are complete system rows that must match exactly.
struct LanguageCase {
    const char* locale;
    const char* connect;
    const char* send;
    const char* disconnect;
    const char* joined;        // "bob ..."
    const char* left;          // "bob ..."
    const char* disconnected;  // bob's own notice
};

// Does not build on ChatEndToEnd, whose clients get fixed settings; here the language has to be in
// the settings before the clients are constructed, so the test creates its own relay and clients.
class ChatLanguages : public ::testing::TestWithParam<LanguageCase> {};

// The chat's own texts follow the language; the fixed-English ones stay English.
TEST_P(ChatLanguages, NoticesAndTheSendButtonAreTranslated) {
    const LanguageCase& language = GetParam();
    e2e::Dovrel relay;
    const auto settings = [&](const char* name) {
        // Starts from the shared basic settings and overrides just the language, so the rest
        // matches the other tests.
        Json json = Json::parse(e2e::basic_settings(name, relay.address()));
        json["language"] = language.locale;
        return json.dump();
    };
    ui::testing::XServer alice_display, bob_display;
    TavruneClient alice(alice_display, e2e::ClientOptions().with_settings(settings("alice")));
    TavruneClient bob(bob_display, e2e::ClientOptions().with_settings(settings("bob")));
    ASSERT_TRUE(alice.connect("alice", language.connect));
    // Alice must be in the chat before bob connects, since the row about his joining is looked for
    // in her view.
    ASSERT_TRUE(alice.wait_until([](const Json& d) { return chat_field(d).has_value(); }));
    ASSERT_TRUE(bob.connect("bob", language.connect));
    ASSERT_TRUE(bob.wait_until([](const Json& d) { return chat_field(d).has_value(); }));

    ASSERT_TRUE(alice.wait_until([&](const Json& d) {
        return rows_with(d, "system", language.joined) == 1;
    })) << alice.last_dump().dump();
    // The checks below read the dump in which bob's joining appeared, and they finish before alice
    // is polled again.
    const Json& seen = alice.last_dump();
    // The relay's own text and the emoji tooltip read the same in both languages.
    EXPECT_EQ(rows_with(seen, "system", "E2E Relay: hi"), 1);
    EXPECT_TRUE(TavruneClient::find_widget(seen, language.send));
    const auto emoji_button = widget_of_type(seen, "EmojiButton");
    ASSERT_TRUE(emoji_button);
    EXPECT_EQ((*emoji_button)["tooltip"], "Emoji — or type :name: codes like :joy:");

    // Bob is the one who leaves, so one action yields both texts: his own notice in his view and
    // the row about him in alice's, where she is still connected.
    ASSERT_TRUE(bob.click_label(language.disconnect));
    EXPECT_TRUE(bob.wait_until([&](const Json& d) {
        return rows_with(d, "system", language.disconnected) == 1;
    })) << bob.last_dump().dump();
    EXPECT_TRUE(alice.wait_until([&](const Json& d) {
        return rows_with(d, "system", language.left) == 1;
    })) << alice.last_dump().dump();
    alice.screenshot(language.locale);
}

INSTANTIATE_TEST_SUITE_P(
    Locales, ChatLanguages,
    ::testing::Values(LanguageCase{"es-AR", "Conectar", "Enviar", "Desconectar", "bob entró",
                                   "bob salió", "Desconectado: te desconectaste"},
                      LanguageCase{"pt-BR", "Conectar", "Enviar", "Desconectar", "bob entrou",
                                   "bob saiu", "Desconectado: você saiu"}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in these names, so the hyphen
        // goes: "es-AR" becomes "esAR".
        std::string name = info.param.locale;
        std::erase(name, '-');
        return name;
    });

}  // namespace
