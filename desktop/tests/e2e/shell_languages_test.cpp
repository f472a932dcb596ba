// The connect form in the language the environment or the settings ask for, with the texts of
// the message files, and a screenshot of each to look at.

#include <gtest/gtest.h>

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
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const auto equals = line.find(" = ");
        if (!line.empty() && line[0] != '#' && line[0] != ' ' && equals != std::string::npos) {
            messages[line.substr(0, equals)] = line.substr(equals + 3);
        }
    }
    return messages;
}

std::string with_server(std::string message, const std::string& server) {
    const std::string placeable = "{ $server }";
    if (const auto at = message.find(placeable); at != std::string::npos) {
        message.replace(at, placeable.size(), server);
    }
    return message;
}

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
        ASSERT_TRUE(messages.contains(key)) << key;
        EXPECT_TRUE(TavruneClient::find_widget(*form, messages.at(key)))
            << key << " = " << messages.at(key);
    }
    const std::string note = with_server(messages.at("connect-server-note"), address);
    EXPECT_TRUE(TavruneClient::find_widget(*form, note)) << note;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellLanguages,
    ::testing::Values(LanguageCase{"LanguageVariable", "es_AR.UTF-8", std::nullopt, "es-AR"},
                      LanguageCase{"Setting", std::nullopt, "pt-BR", "pt-BR"},
                      LanguageCase{"UnknownLanguage", "de", std::nullopt, "en"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
