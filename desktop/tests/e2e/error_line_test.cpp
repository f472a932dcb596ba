// The connect form's red error line through the real client against a real dovrel in secure
// mode: a text keeps its own 5 s although an older text's timer ends meanwhile, and a refused
// connect token is also kept in the run log.

#include <gtest/gtest.h>

#include <thread>

#include "support/pulse_daemon.hpp"
#include "support/tavrune_driver.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::TavruneClient;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* DANGER_RED = "#e01e5a";
constexpr const char* REFUSED = "token server returned 403: forbidden";
constexpr auto SHOWN_FOR = 5s;
// Time for the UI thread to handle an older timer once its deadline has passed.
constexpr auto SETTLE = 1s;

// The connect form's error line, or "" while the form is not shown.
std::string error_line(const Json& dump) {
    if (TavruneClient::find_by_type(dump, "Fl_Secret_Input").empty()) {
        return "";
    }
    for (const auto& widget : TavruneClient::find_by_type(dump, "Fl_Box")) {
        if (widget["labelcolor"] == DANGER_RED) {
            return widget.value("label", "");
        }
    }
    return "";
}

e2e::ServerSettings secure_with_password(int issuer_port) {
    e2e::ServerSettings secure;
    secure.issuer_bind = "127.0.0.1:" + std::to_string(issuer_port);
    secure.issuer_password = "letmein";
    return secure;
}

class ErrorLine : public ::testing::Test {
  protected:
    // The settings below, and a sound server of its own: a voice engine that cannot start
    // would show its own error text in the line.
    e2e::ClientOptions options() const {
        e2e::ClientOptions options = e2e::ClientOptions().with_settings(settings());
        for (const auto& [name, value] : pulse_.environment()) {
            options.with_variable(name, value);
        }
        return options;
    }

    std::string settings() const {
        return Json{{"user", {{"nickname", "alice"}}},
                    {"server",
                     {{"address", relay_.address()},
                      {"token_url", "http://127.0.0.1:" + std::to_string(issuer_port_) + "/token"},
                      {"token_password", "letmein"}}}}
            .dump();
    }

    void type_password(TavruneClient& client, const Json& form, std::string_view password) {
        client.click(
            TavruneClient::centre_of(TavruneClient::find_by_type(form, "Fl_Secret_Input").front()));
        client.key_combo("ctrl+a");
        client.key_combo("BackSpace");
        client.type_text(password);
    }

    // Until the error line shows `text`; that dump, or none.
    static std::optional<Json> wait_for_line(TavruneClient& client, std::string_view text) {
        return client.wait_until([&](const Json& dump) { return error_line(dump) == text; });
    }

    const int issuer_port_ = e2e::free_tcp_port();
    e2e::Dovrel relay_{secure_with_password(issuer_port_)};
    e2e::TempFolder folder_;
    e2e::PulseDaemon pulse_{folder_.path() / "pulse"};
    ui::testing::XServer server_;
};

// As a user would: leave ("User disconnected"), then 2.5 s later try a wrong password. The
// refusal must still show after the older text's timer has ended. The observation counts only
// when it lies after that deadline and before the refusal's own; otherwise it is taken again.
TEST_F(ErrorLine, ANewerTextOutlivesAnOlderTextsTimer) {
    ASSERT_TRUE(relay_.wait_for_log("Token issuer listening")) << relay_.log();
    ASSERT_TRUE(pulse_.ready());
    TavruneClient client(server_, options());
    bool observed = false;
    for (int attempt = 0; attempt < 3 && !observed; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const auto form = client.wait_for_connect_screen();
        ASSERT_TRUE(form);
        type_password(client, *form, "letmein");
        ASSERT_TRUE(client.click_label("Connect"));
        // Nothing of the session may come after the texts under test.
        ASSERT_TRUE(client.wait_for_log("Voice engine ready")) << client.log_text();
        ASSERT_TRUE(client.click_label("Disconnect", 30s)) << client.log_text();
        ASSERT_TRUE(wait_for_line(client, "User disconnected")) << client.last_dump().dump(1);
        // That dump was written after the text was shown, so its timer ends before this + 5 s.
        const auto older_deadline = Clock::now() + SHOWN_FOR;

        type_password(client, client.last_dump(), "wrong");
        std::this_thread::sleep_until(older_deadline - 2500ms);
        // The refusal is shown after this click, so its own timer ends after this + 5 s.
        const auto newer_deadline = Clock::now() + SHOWN_FOR;
        ASSERT_TRUE(client.click_label("Connect"));
        ASSERT_TRUE(wait_for_line(client, REFUSED)) << client.last_dump().dump(1);

        std::this_thread::sleep_until(older_deadline + SETTLE);
        const Json later = client.dump();
        if (Clock::now() >= newer_deadline) {
            continue;  // the dump may come from after the refusal's own 5 s: cannot tell
        }
        EXPECT_EQ(error_line(later), REFUSED) << later.dump(1);
        client.screenshot("refusal-still-shown");
        observed = true;
    }
    EXPECT_TRUE(observed) << "no observation fell between the two deadlines";

    // Its own timer still clears it.
    EXPECT_TRUE(client.wait_until([](const Json& dump) { return error_line(dump).empty(); }))
        << client.last_dump().dump(1);
}

// A user who missed the line finds the refusal in the run log, and no level of the log holds
// the password: the client logs everything here, down to trace.
TEST_F(ErrorLine, ARefusedTokenIsLogged) {
    ASSERT_TRUE(relay_.wait_for_log("Token issuer listening")) << relay_.log();
    ASSERT_TRUE(pulse_.ready());
    TavruneClient client(server_, options().with_variable("SPDLOG_LEVEL", "trace"));
    const auto form = client.wait_for_connect_screen();
    ASSERT_TRUE(form);
    type_password(client, *form, "not-letmein-7d2");
    ASSERT_TRUE(client.click_label("Connect"));
    ASSERT_TRUE(wait_for_line(client, REFUSED)) << client.last_dump().dump(1);
    EXPECT_TRUE(
        client.wait_for_log(std::string("[client::network] [warning] Connect failed: ") + REFUSED))
        << client.log_text();
    EXPECT_EQ(client.log_text().find("not-letmein-7d2"), std::string::npos)
        << "no password in the log";
}

}  // namespace
