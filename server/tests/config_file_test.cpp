/*
 * Checks the configuration file in both directions: parse_config turns YAML text into a Config or
 * a described error, and config_to_yaml writes one out. load_or_create_config works on a real path
 * and adds the start-up behaviour: it writes defaults when no file is there, reads an existing one
 * and reports to the stream it is given. The two large tables hold the YAML rules, and the tests
 * after them use a temporary folder.
 */
#include "config_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "default_config_text.hpp"
#include "temp_dir.hpp"

namespace server {
namespace {

using testing::TempDir;

const char* const kDefaultFile = testing::kDefaultConfigText;

// Compares the written YAML instead of the fields, so it sees exactly what config_to_yaml writes
// out.
bool same_as_defaults(const Config& c) {
    return config_to_yaml(c) == config_to_yaml(Config{});
}

// The first check pins the written text to the byte and the second reads that text back, so a
// change to the writer or the defaults also needs a change to kDefaultConfigText.
TEST(ConfigFile, DefaultsAreWrittenExactlyAndReadBackUnchanged) {
    EXPECT_EQ(config_to_yaml(Config{}), kDefaultFile);
    auto read = parse_config(kDefaultFile);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_TRUE(same_as_defaults(*read));
    // The file spells both of these as null, which must come back as absent and not as the text
    // "null".
    EXPECT_FALSE(read->server.public_address.has_value());
    EXPECT_FALSE(read->authentication.issuer.password.has_value());
}

TEST(ConfigFile, MissingKeysAndSectionsTakeTheirDefaults) {
    struct Case {
        const char* text;
        void (*check)(const Config&);
    };
    // The value's spelling and the field's type decide together. For the optional password, ~ and
    // nothing at all mean absent, while '' is an empty password and 'null' in quotes is ordinary
    // text. Unknown keys are skipped, and names are case-sensitive, so "Port: 6000" leaves the
    // port at 5000. An anchor set under an unknown key can still be used, as the alias *p shows.
    const Case cases[] = {
        {"", [](const Config& c) { EXPECT_TRUE(same_as_defaults(c)); }},
        {"# only a comment\n\n", [](const Config& c) { EXPECT_TRUE(same_as_defaults(c)); }},
        {"---\n", [](const Config& c) { EXPECT_TRUE(same_as_defaults(c)); }},
        {"server:\n  port: 6000\n",
         [](const Config& c) {
             // One key given in a section leaves both its neighbours and the other sections at
             // their defaults.
             EXPECT_EQ(c.server.port, 6000);
             EXPECT_EQ(c.server.name, "Tavrune Server");
             EXPECT_EQ(c.network.max_clients, 64u);
         }},
        {"network:\n", [](const Config& c) { EXPECT_EQ(c.network.bytes_per_tick, 4194304u); }},
        {"network:\n  max_clients: 10\n",
         [](const Config& c) {
             EXPECT_EQ(c.network.max_clients, 10u);
             EXPECT_EQ(c.network.bytes_per_tick, 4194304u);
         }},
        {"extra: [1, 2]\nserver:\n  colour: {a: 1}\n  Port: 6000\n",
         [](const Config& c) { EXPECT_EQ(c.server.port, 5000); }},
        {"server:\n  name:\n", [](const Config& c) { EXPECT_EQ(c.server.name, ""); }},
        {"server:\n  name: 5000\n  host: true\n",
         [](const Config& c) {
             // Text fields take unquoted numbers and booleans by their spelling.
             EXPECT_EQ(c.server.name, "5000");
             EXPECT_EQ(c.server.host, "true");
         }},
        {"authentication:\n  secure: True\n  issuer:\n    password: 1234\n",
         [](const Config& c) {
             EXPECT_TRUE(c.authentication.secure);
             EXPECT_EQ(c.authentication.issuer.password, "1234");
         }},
        {"authentication:\n  issuer:\n    password: ~\n",
         [](const Config& c) { EXPECT_FALSE(c.authentication.issuer.password); }},
        {"authentication:\n  issuer:\n    password:\n",
         [](const Config& c) { EXPECT_FALSE(c.authentication.issuer.password); }},
        {"authentication:\n  issuer:\n    password: ''\n",
         [](const Config& c) { EXPECT_EQ(c.authentication.issuer.password, ""); }},
        {"authentication:\n  issuer:\n    password: 'null'\n",
         [](const Config& c) { EXPECT_EQ(c.authentication.issuer.password, "null"); }},
        {"server:\n  public_address: NULL\n  greeting_message: null\n",
         [](const Config& c) {
             // The same kind of null has two meanings here: it makes the optional address absent,
             // but the greeting is plain text and keeps the word "null".
             EXPECT_FALSE(c.server.public_address);
             EXPECT_EQ(c.server.greeting_message, "null");
         }},
        {"base: &p 7000\nserver:\n  port: *p\n",
         [](const Config& c) { EXPECT_EQ(c.server.port, 7000); }},
        {"server:\n  port: 0x10\n", [](const Config& c) { EXPECT_EQ(c.server.port, 16); }},
        {"logging:\n  stats_interval_secs: 18446744073709551615\n",
         [](const Config& c) { EXPECT_EQ(c.logging.stats_interval_secs, UINT64_MAX); }},
    };
    for (const auto& each : cases) {
        // Adds the YAML text to any failure below, including those inside the row's lambda.
        SCOPED_TRACE(each.text);
        auto read = parse_config(each.text);
        // Must come before the dereference, because a refused text holds no Config.
        ASSERT_TRUE(read) << read.error().message;
        each.check(*read);
    }
}

TEST(ConfigFile, BadFilesAreRefusedWithADescription) {
    struct Case {
        const char* text;
        const char* description_part;
    };
    // A section left empty takes its defaults in the table above, but one written as null or ~ is
    // refused here. Quotes turn a value into text, so '5000' is no port and 'true' no boolean, and
    // "yes" does not count as a boolean either. A trailing "---" opens a second document even with
    // nothing after it. 18446744073709551616 is one more than 64 bits can hold.
    const Case cases[] = {
        {"server:\n  port: 70000\n", "server.port"},
        {"server:\n  port: -1\n", "server.port"},
        {"server:\n  port: abc\n", "server.port"},
        {"server:\n  port: 1.5\n", "server.port"},
        {"server:\n  port: '5000'\n", "server.port"},
        {"server:\n  port:\n", "server.port"},
        {"server:\n  port: 5000\n  port: 5001\n", "duplicate field `port`"},
        {"server:\n  name: a\nserver:\n  name: b\n", "duplicate field `server`"},
        {"server:\n  port: 5000\n---\n", "more than one document"},
        {"server:\n  port: 5000\n---\nserver: {}\n", "more than one document"},
        {"server:\n  - port\n", "struct ServerSettings"},
        {"network: 5\n", "struct NetworkSettings"},
        {"limits: null\n", "struct LimitSettings"},
        {"authentication: ~\n", "struct AuthSettings"},
        {"authentication:\n  issuer: [a]\n", "struct IssuerSettings"},
        {"logging: word\n", "struct LoggingSettings"},
        {"- a\n- b\n", "struct Config"},
        {",", "document"},
        {"null\n", "struct Config"},
        {"authentication:\n  secure: 'true'\n", "authentication.secure"},
        {"authentication:\n  secure: yes\n", "authentication.secure"},
        {"authentication:\n  secure:\n", "authentication.secure"},
        {"server:\n  name: [a, b]\n", "server.name"},
        {"network:\n  max_clients: 18446744073709551616\n", "network.max_clients"},
        {"server: {port: 1\n", "line"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.text);
        auto read = parse_config(each.text);
        ASSERT_FALSE(read);
        // Looks for a part of the message, such as the dotted path of the setting, so the rest of
        // the wording stays free.
        EXPECT_NE(read.error().message.find(each.description_part), std::string::npos)
            << read.error().message;
    }
}

TEST(ConfigFile, FirstStartWritesTheDefaultsAndLaterStartsReadThem) {
    TempDir dir;
    const std::string path = (dir / "server.yaml").string();
    std::ostringstream messages;
    auto first = load_or_create_config(path, messages);
    ASSERT_TRUE(first);
    EXPECT_EQ(messages.str(), "Wrote default configuration to " + path + "\n");
    EXPECT_EQ(testing::read_file(path), kDefaultFile);

    // Replaces the generated file with one setting, so the second load can show that it read the
    // file and did not write defaults over it.
    testing::write_file(path, "server:\n  port: 6001\n");
    std::ostringstream again;
    auto second = load_or_create_config(path, again);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->server.port, 6001);
    // Reading an existing file without trouble prints nothing.
    EXPECT_EQ(again.str(), "");
}

// An empty file exists, so it counts as a configuration with every key missing and not as a first
// start: no defaults are written into it and no message appears.
TEST(ConfigFile, AnEmptyFileIsReadAsDefaultsAndLeftEmpty) {
    TempDir dir;
    const std::string path = (dir / "server.yaml").string();
    testing::write_file(path, "");
    std::ostringstream messages;
    auto read = load_or_create_config(path, messages);
    ASSERT_TRUE(read);
    EXPECT_TRUE(same_as_defaults(*read));
    EXPECT_EQ(messages.str(), "");
    EXPECT_EQ(testing::read_file(path), "");
}

TEST(ConfigFile, AnUnreadableOrInvalidFilePrintsTheTwoLines) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string content;  // empty: a directory of that name
    };
    // Each row fails at a different stage: a directory cannot be read as a file, \xe9 before a
    // line end is not valid UTF-8, and 70000 is too large for a port.
    const Case cases[] = {
        {"folder.yaml", ""},
        {"latin1.yaml", "server:\n  name: caf\xe9\n"},
        {"bad.yaml", "server:\n  port: 70000\n"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string path = (dir / each.name).string();
        if (each.content.empty()) {
            std::filesystem::create_directory(path);
        } else {
            testing::write_file(path, each.content);
        }
        std::ostringstream messages;
        EXPECT_FALSE(load_or_create_config(path, messages));
        const std::string text = messages.str();
        // Fixes the start and the end of the output and leaves the reason between them open, since
        // it differs from row to row.
        EXPECT_EQ(text.rfind("Failed to parse config " + path + ": ", 0), 0u) << text;
        EXPECT_TRUE(text.ends_with("\nFix the file, or delete it to regenerate defaults.\n"))
            << text;
        // A refused file must stay as the user wrote it. The directory row has no content to
        // compare.
        if (!each.content.empty()) {
            EXPECT_EQ(testing::read_file(path), each.content);
        }
    }
}

TEST(ConfigFile, DefaultsThatCannotBeWrittenAreStillUsed) {
    TempDir dir;
    // The parent folder does not exist, so the file is missing, as on a first start, and writing
    // it fails too.
    const std::string path = (dir / "missing-folder" / "server.yaml").string();
    std::ostringstream messages;
    auto read = load_or_create_config(path, messages);
    // Failing to save is reported but is not an error: the caller still gets a usable Config.
    ASSERT_TRUE(read);
    EXPECT_TRUE(same_as_defaults(*read));
    EXPECT_EQ(messages.str().rfind("Could not save default config to " + path + ": ", 0), 0u)
        << messages.str();
}

}  // namespace
}  // namespace server
