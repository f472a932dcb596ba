#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"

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
    ASSERT_EQ(english_shapes.size(), 150u);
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

// The literal ids given to tr(...) in the C++ sources under a folder, tests left out, each with
// the file it is in.
struct TrCall {
    std::string id;
    std::filesystem::path file;
};

constexpr const char* TR_CALL_PATTERN = R"(\btr\(\s*"([a-z0-9-]+)\")";

std::vector<TrCall> tr_calls_under(const std::filesystem::path& root) {
    const std::regex call(TR_CALL_PATTERN);
    std::vector<TrCall> calls;
    for (const auto& file : std::filesystem::recursive_directory_iterator(root)) {
        const auto ext = file.path().extension();
        if (ext != ".cpp" && ext != ".hpp") {
            continue;
        }
        if (file.path().string().find("/tests/") != std::string::npos) {
            continue;
        }
        std::ifstream in(file.path());
        std::stringstream text;
        text << in.rdbuf();
        const auto body = text.str();
        for (std::sregex_iterator it(body.begin(), body.end(), call), end; it != end; ++it) {
            calls.push_back({(*it)[1].str(), file.path()});
        }
    }
    return calls;
}

// Every literal id given to tr(...) anywhere in the sources must exist in English. A search
// that finds no call at all (a moved folder, a changed pattern) checks nothing and fails.
TEST(MessageFiles, EveryIdTheCodeLooksUpExists) {
    fluent::Bundle english{"en"};
    (void)english.add(fluent::parse(LOCALES[0].source));
    const std::filesystem::path source(PROJECT_SOURCE_DIR);
    std::size_t calls = 0;
    for (const auto* dir : {"i18n", "ui", "desktop", "client"}) {
        const auto root = source / dir;
        ASSERT_TRUE(std::filesystem::is_directory(root)) << root << " is not a folder";
        for (const auto& call : tr_calls_under(root)) {
            ++calls;
            EXPECT_TRUE(english.has_message(call.id)) << call.id << " in " << call.file;
        }
    }
    ASSERT_GT(calls, 0u) << "no call matching " << TR_CALL_PATTERN << " in the .cpp and .hpp "
                         << "files under i18n, ui, desktop and client of " << source;
    RecordProperty("tr_calls", static_cast<int>(calls));
}

}  // namespace
}  // namespace i18n
