// The connect form in the language the environment or the settings ask for, with the texts of
// the message files, and a screenshot of each to look at; what the settings window changes
// shows on the form and in the window itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>

#include "support/tavrune_driver.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::TavruneClient;
using Json = nlohmann::json;

// The single-line messages of a message file (CR LF line ends), by key.
std::map<std::string, std::string> messages_of(const std::string& locale) {
    std::ifstream file(std::string(PROJECT_SOURCE_DIR) + "/i18n/src/" + locale + ".ftl");
    std::map<std::string, std::string> messages;
    std::string line;
    while (std::getline(file, line)) {
        // getline stops at the LF and leaves the CR; kept, it would end each text and no widget
        // would match.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const auto equals = line.find(" = ");
        // Comment lines start with '#' and indented lines belong to a longer message, so both are
        // passed over, as is a line without " = ". The first " = " splits the line: "quit = Quit"
        // gives the key "quit" and the text "Quit", and a later " = " stays in the text.
        if (!line.empty() && line[0] != '#' && line[0] != ' ' && equals != std::string::npos) {
            messages[line.substr(0, equals)] = line.substr(equals + 3);
        }
    }
    // The map is empty when the file could not be opened; the tests then fail on the first key
    // they look up.
    return messages;
}

// Puts the address where the message has its placeable, to get the text the form should show. Only
// the first one is replaced, the spaces inside the braces must match, and a message without it
// comes back unchanged.
std::string with_server(std::string message, const std::string& server) {
    const std::string placeable = "{ $server }";
    if (const auto at = message.find(placeable); at != std::string::npos) {
        message.replace(at, placeable.size(), server);
    }
    return message;
}

// An empty optional means that the source is not set at all, neither as an empty variable nor as
// an empty setting. Each case below sets exactly one of the two, so the expected locale can be put
// down to it.
struct LanguageCase {
    const char* name;
    std::optional<std::string> language_variable;
    std::optional<std::string> language_setting;
    const char* expected_locale;
};

class ShellLanguages : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(ShellLanguages, ConnectFormShowsTheMessageFileTexts) {
    const LanguageCase& language = GetParam();
    const std::string address = "127.0.0.1:9";
    Json settings{{"user", {{"nickname", "alice"}}}, {"server", {{"address", address}}}};
    if (language.language_setting) {
        settings["language"] = *language.language_setting;
    }
    ui::testing::XServer server;
    e2e::ClientOptions options = e2e::ClientOptions().with_settings(settings.dump());
    if (language.language_variable) {
        options.with_language(*language.language_variable);
    }
    TavruneClient client(server, options);
    const auto form = client.wait_for_connect_screen();
    ASSERT_TRUE(form) << client.last_dump().dump(1);
    client.screenshot(language.expected_locale);

    const auto messages = messages_of(language.expected_locale);
    for (const char* key :
         {"app-tagline", "nickname", "server-password", "connect", "settings", "quit"}) {
        // Checked first because at() throws on a missing key, and the failure would then not name
        // it.
        ASSERT_TRUE(messages.contains(key)) << key;
        EXPECT_TRUE(TavruneClient::find_widget(*form, messages.at(key)))
            << key << " = " << messages.at(key);
    }
    const std::string note = with_server(messages.at("connect-server-note"), address);
    EXPECT_TRUE(TavruneClient::find_widget(*form, note)) << note;
}

// The widget of the settings window whose type and value are these, or none.
std::optional<Json> input_with_value(const Json& dump, const std::string& title,
                                     const std::string& value) {
    // The search stays within one window because the connect form has an Fl_Input too, and both
    // can be open together. The title is a translated text, so callers take it from the message
    // file.
    const auto window = TavruneClient::find_window(dump, title);
    if (!window) {
        return std::nullopt;
    }
    for (const auto& widget : (*window)["widgets"]) {
        if (widget["type"] == "Fl_Input" && widget["value"] == value) {
            return widget;
        }
    }
    return std::nullopt;
}

// The parameter is a locale as the message files spell it; it picks both the file and the
// environment variable's value.
class ShellSettingsLanguages : public ::testing::TestWithParam<const char*> {};

// What the settings window changes shows at once: the connect form names the address typed
// there, and Reset Defaults leaves the open window showing the defaults, not the old values.
TEST_P(ShellSettingsLanguages, ServerNoteFollowsTheAddressAndResetShowsTheDefaults) {
    const std::string locale = GetParam();
    // Turns the file's spelling into the environment's, "pt-BR" into "pt_BR.UTF-8". A locale added
    // to the suite needs an entry here, or at() throws.
    const std::map<std::string, std::string> variables = {
        {"en", "en_US.UTF-8"}, {"es-AR", "es_AR.UTF-8"}, {"pt-BR", "pt_BR.UTF-8"}};
    // All three addresses differ, so no step can pass on what an earlier one left, and a reset
    // that merely brought back the old address would be noticed.
    const std::string before = "127.0.0.1:9";
    const std::string typed = "10.0.0.9:6000";
    const std::string defaults = "127.0.0.1:5000";
    Json settings{{"user", {{"nickname", "alice"}}}, {"server", {{"address", before}}}};
    ui::testing::XServer server;
    TavruneClient client(
        server,
        e2e::ClientOptions().with_settings(settings.dump()).with_language(variables.at(locale)));
    ASSERT_TRUE(client.wait_for_connect_screen()) << client.last_dump().dump(1);
    const auto messages = messages_of(locale);
    const std::string note = messages.at("connect-server-note");
    const std::string title = messages.at("settings-title");

    ASSERT_TRUE(client.click_label(messages.at("settings")));
    // The window counts as open once a field in it holds the address from the settings; the same
    // value then finds the field to click.
    const auto opened = client.wait_until(
        [&](const Json& dump) { return input_with_value(dump, title, before).has_value(); });
    ASSERT_TRUE(opened) << client.last_dump().dump(1);
    client.click(TavruneClient::centre_of(*input_with_value(*opened, title, before)));
    // Selects the old address so that the typing replaces it instead of adding to it.
    client.key_combo("ctrl+a");
    client.type_text(typed);
    // The note is on the connect form and has to change while the settings window is still open,
    // with no button pressed.
    const auto noted = client.wait_until([&](const Json& dump) {
        return TavruneClient::find_widget(dump, with_server(note, typed)).has_value();
    });
    EXPECT_TRUE(noted) << client.last_dump().dump(1);
    client.screenshot("typed");

    ASSERT_TRUE(client.click_label(messages.at("reset-defaults")));
    // The field and the note must both show the default in the same dump; one of them alone does
    // not end the wait.
    const auto reset = client.wait_until([&](const Json& dump) {
        return input_with_value(dump, title, defaults).has_value() &&
               TavruneClient::find_widget(dump, with_server(note, defaults)).has_value();
    });
    EXPECT_TRUE(reset) << client.last_dump().dump(1);
    ASSERT_TRUE(client.wait_until_painted(title));
    client.screenshot("reset");
}

INSTANTIATE_TEST_SUITE_P(Locales, ShellSettingsLanguages, ::testing::Values("en", "es-AR", "pt-BR"),
                         [](const auto& info) {
                             std::string name = info.param;
                             // Test names may not contain a hyphen, so "es-AR" becomes "esAR".
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// No "de" texts are expected: a language the program does not have ends in English.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShellLanguages,
    ::testing::Values(LanguageCase{"LanguageVariable", "es_AR.UTF-8", std::nullopt, "es-AR"},
                      LanguageCase{"Setting", std::nullopt, "pt-BR", "pt-BR"},
                      LanguageCase{"UnknownLanguage", "de", std::nullopt, "en"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
