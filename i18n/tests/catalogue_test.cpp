#include <array>
#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "source_scan.hpp"

namespace i18n {
namespace {

struct MessageShape {
    std::string id;
    std::multiset<std::string> placeables;
};

std::string placeable_key(const fluent::Placeable& p) {
    if (const auto* v = std::get_if<fluent::VariableRef>(&p)) {
        return "$" + v->name;
    }
    if (const auto* m = std::get_if<fluent::MessageRef>(&p)) {
        return m->id;
    }
    if (const auto* t = std::get_if<fluent::TermRef>(&p)) {
        return "-" + t->id;
    }
    return "\"" + std::get<fluent::Literal>(p).text + "\"";
}

std::vector<MessageShape> shapes(const fluent::Resource& resource) {
    std::vector<MessageShape> out;
    for (const auto& entry : resource.entries) {
        MessageShape shape{entry.id, {}};
        if (entry.value) {
            for (const auto& element : entry.value->elements) {
                if (const auto* p = std::get_if<fluent::Placeable>(&element)) {
                    shape.placeables.insert(placeable_key(*p));
                }
            }
        }
        out.push_back(std::move(shape));
    }
    return out;
}

TEST(MessageFiles, AllThreeParseCleanlyWithTheSameIdsAndPlaceables) {
    const auto english = fluent::parse(LOCALES[0].source);
    const auto english_shapes = shapes(english);
    ASSERT_EQ(english_shapes.size(), 152u);
    for (const auto& locale : LOCALES) {
        SCOPED_TRACE(std::string(locale.code));
        EXPECT_NE(locale.source.find("\r\n"), std::string_view::npos);
        const auto resource = fluent::parse(locale.source);
        for (const auto& error : resource.errors) {
            ADD_FAILURE() << "line " << error.line << ": " << error.description;
        }
        fluent::Bundle bundle{std::string(locale.code)};
        EXPECT_TRUE(bundle.add(resource).empty());

        const auto own = shapes(resource);
        ASSERT_EQ(own.size(), english_shapes.size());
        for (std::size_t i = 0; i < own.size(); ++i) {
            EXPECT_EQ(own[i].id, english_shapes[i].id);
            EXPECT_EQ(own[i].placeables, english_shapes[i].placeables) << own[i].id;
            EXPECT_TRUE(resource.entries[i].attributes.empty()) << own[i].id;
        }
        std::size_t sections = 0;
        for (const auto& comment : resource.comments) {
            sections += comment.level == 2 ? 1 : 0;
        }
        EXPECT_EQ(sections, 16u);

        std::vector<std::string> errors;
        for (const auto& shape : own) {
            const auto text = bundle.format(shape.id, {}, errors).value_or("");
            EXPECT_EQ(text.find('\r'), std::string::npos) << shape.id;
            EXPECT_FALSE(text.empty()) << shape.id;
        }
    }
}

TEST(MessageFiles, SpanishKeepsTranslatedSectionsAndNoAmpersandInInstallLabel) {
    const auto english = fluent::parse(LOCALES[0].source).comments;
    const auto spanish = fluent::parse(LOCALES[1].source).comments;
    const auto portuguese = fluent::parse(LOCALES[2].source).comments;
    std::vector<std::string> en_sections, es_sections, pt_sections;
    for (const auto& c : english) {
        if (c.level == 2)
            en_sections.push_back(c.text);
    }
    for (const auto& c : spanish) {
        if (c.level == 2)
            es_sections.push_back(c.text);
    }
    for (const auto& c : portuguese) {
        if (c.level == 2)
            pt_sections.push_back(c.text);
    }
    EXPECT_EQ(pt_sections, en_sections);
    EXPECT_NE(es_sections[0], en_sections[0]);

    for (const auto& locale : LOCALES) {
        fluent::Bundle bundle{std::string(locale.code)};
        (void)bundle.add(fluent::parse(locale.source));
        std::vector<std::string> errors;
        const auto label = bundle.format("update-install-restart", {}, errors).value_or("");
        EXPECT_EQ(label.find('&') != std::string::npos, locale.code == "en") << locale.code;
    }
}

// Where the code looks texts up.
constexpr std::array<const char*, 4> LOOKUP_FOLDERS = {"i18n", "ui", "desktop", "client"};

// A text the code looks up, or that reads like an id, with the file it is in.
struct Found {
    std::string text;
    std::filesystem::path file;
};

struct Lookups {
    std::vector<Found> tr_calls;  // tr("id")
    // Every string literal of a file that calls tr(...): the ids its tables and helpers hand
    // to tr(...) later are among them.
    std::vector<Found> literals;
};

void scan_lookups(Lookups& lookups) {
    const std::filesystem::path source(PROJECT_SOURCE_DIR);
    for (const auto* dir : LOOKUP_FOLDERS) {
        const auto root = source / dir;
        ASSERT_TRUE(std::filesystem::is_directory(root)) << root << " is not a folder";
        for (const auto& file : testing::sources_under(root)) {
            for (auto& id : testing::tr_call_ids(file.text)) {
                lookups.tr_calls.push_back({std::move(id), file.path});
            }
            if (!testing::translates(file.text)) {
                continue;
            }
            for (auto& literal : testing::string_literals(file.text)) {
                lookups.literals.push_back({std::move(literal), file.path});
            }
        }
    }
    ASSERT_FALSE(lookups.tr_calls.empty())
        << "no call of the shape " << testing::TR_CALL_SHAPE << " in the .cpp and .hpp files under "
        << "i18n, ui, desktop and client of " << source;
}

fluent::Bundle english_bundle() {
    fluent::Bundle english{"en"};
    (void)english.add(fluent::parse(LOCALES[0].source));
    return english;
}

// Lower-case words joined by hyphens: the shape of every id of more than one word.
bool shaped_like_an_id(const std::string& text) {
    static const std::regex shape("[a-z][a-z0-9]*(-[a-z0-9]+)+");
    return std::regex_match(text, shape);
}

// An id with capitals or '_' for '-' is a misspelt one.
std::string loosely(std::string text) {
    for (char& c : text) {
        c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Every literal id given to tr(...) anywhere in the sources must exist in English, and so must
// every literal shaped like an id in a file that looks texts up (the ids of its tables and
// helpers). A search that finds no call at all (a moved folder, a changed pattern) checks
// nothing and fails.
TEST(MessageFiles, EveryIdTheCodeLooksUpExists) {
    const auto english = english_bundle();
    Lookups lookups;
    ASSERT_NO_FATAL_FAILURE(scan_lookups(lookups));
    for (const auto& call : lookups.tr_calls) {
        EXPECT_TRUE(english.has_message(call.text)) << call.text << " in " << call.file;
    }
    std::size_t id_literals = 0;
    for (const auto& literal : lookups.literals) {
        if (english.has_message(literal.text)) {
            ++id_literals;
        } else if (shaped_like_an_id(literal.text) || english.has_message(loosely(literal.text))) {
            ADD_FAILURE() << "\"" << literal.text << "\" in " << literal.file
                          << " reads like a message id, but English has no such message";
        }
    }
    RecordProperty("tr_calls", static_cast<int>(lookups.tr_calls.size()));
    RecordProperty("id_literals", static_cast<int>(id_literals));
}

// English ids that no code looks up, each with the reason it stays.
const std::map<std::string, std::string> KEPT_UNUSED = {
    {"action-push-to-talk", "push to talk has no row in the keybinds panel"},
};

// The other way round: every English message is looked up somewhere, so an id misspelt at its
// only use leaves its message unused and fails here.
TEST(MessageFiles, EveryEnglishMessageIsLookedUpByTheCode) {
    const auto english = english_bundle();
    Lookups lookups;
    ASSERT_NO_FATAL_FAILURE(scan_lookups(lookups));
    std::set<std::string> looked_up;
    for (const auto* found : {&lookups.tr_calls, &lookups.literals}) {
        for (const auto& each : *found) {
            if (english.has_message(each.text)) {
                looked_up.insert(each.text);
            }
        }
    }
    const auto ids = shapes(fluent::parse(LOCALES[0].source));
    for (const auto& shape : ids) {
        const auto kept = KEPT_UNUSED.find(shape.id);
        if (kept == KEPT_UNUSED.end()) {
            EXPECT_TRUE(looked_up.contains(shape.id))
                << shape.id << " is in no tr(...) call and in no file that calls tr(...)";
        } else {
            EXPECT_FALSE(looked_up.contains(shape.id))
                << shape.id << " is looked up now; it was kept unused because " << kept->second;
        }
    }
    // A kept id that English no longer has is stale too.
    EXPECT_EQ(looked_up.size() + KEPT_UNUSED.size(), ids.size());
    RecordProperty("english_ids", static_cast<int>(ids.size()));
    RecordProperty("ids_looked_up", static_cast<int>(looked_up.size()));
}

}  // namespace
}  // namespace i18n
