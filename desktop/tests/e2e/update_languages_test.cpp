// The update flow's windows in Spanish (Argentina) and Portuguese (Brazil): their titles as
// the X server holds them, their headings and buttons as the widget dump shows them, no
// shortcut '&' in any button, and the error details in English.

// gtest first: the X headers define None, Bool and Status as macros.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/tavrune_driver.hpp"
#include "test_versions.hpp"
#include "update_archives.hpp"
#include "update_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::TavruneClient;

// The UTF-8 titles (_NET_WM_NAME) of the root window's children, as xprop reads them.
std::set<std::string> window_titles(Display* display) {
    // Only the root's direct children are looked at, so a title set on a window nested inside
    // another is not found.
    std::set<std::string> titles;
    // With False for only_if_exists, XInternAtom creates a missing atom instead of returning None,
    // so both atoms are usable even before a client has set a title.
    const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // XQueryTree returns zero on failure; the empty set then fails the caller's title check.
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        return titles;
    }
    for (unsigned i = 0; i < count; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long left = 0;
        unsigned char* value = nullptr;
        // The length counts 32-bit units, so 1024 allows titles of up to 4096 bytes. A child
        // without the property leaves the value null and is passed over.
        if (XGetWindowProperty(display, children[i], name, 0, 1024, False, utf8, &type, &format,
                               &items, &left, &value) == Success &&
            value != nullptr) {
            // UTF8_STRING data comes in 8-bit units, so the item count is the title's length in
            // bytes, accented letters counting more than once.
            titles.insert(std::string(reinterpret_cast<char*>(value), items));
            XFree(value);
        }
    }
    XFree(children);
    return titles;
}

// The expected texts of one language. LANGUAGES fills the fields by position and they all have the
// same type, so a swapped pair still compiles: keep the order here and there the same.
struct Texts {
    const char* language;
    const char* available_title;
    const char* available_heading;
    const char* skip;
    const char* now;
    const char* downloading_title;
    const char* downloading_heading;  // before the version
    const char* cancel;
    const char* ready_title;
    const char* ready_heading;
    const char* not_now;
    const char* install;
    const char* failed_title;
    const char* failed_heading;
    const char* next;
};

// Test logs name a case by its language, not by the bytes of its texts.
void PrintTo(const Texts& texts, std::ostream* out) {
    *out << texts.language;
}

// Each row runs every UpdateLanguages test once. A new row also needs a name of its own in the
// generator at the end, because gtest refuses duplicate names.
const Texts LANGUAGES[] = {
    {"es_AR.UTF-8", "Actualización disponible", "Hay una versión nueva", "Omitir",
     "Actualizar ahora", "Descargando actualización", "Descargando la actualización v", "Cancelar",
     "Actualización lista", "Actualización descargada", "Ahora no", "Instalar y reiniciar",
     "Falló la actualización", "No se pudo descargar la actualización", "Continuar"},
    {"pt_BR.UTF-8", "Atualização disponível", "Há uma nova versão disponível", "Pular",
     "Atualizar agora", "Baixando atualização", "Baixando a atualização v", "Cancelar",
     "Atualização pronta", "Atualização baixada", "Agora não", "Instalar e reiniciar",
     "Falha na atualização", "Não foi possível baixar a atualização", "Continuar"},
};

bool has_window(const nlohmann::json& dump, const char* title) {
    return TavruneClient::find_window(dump, title).has_value();
}

// One value feeds the served version file, the archive's name and the expected download heading,
// so the three agree.
const std::string NEWER = desktop::testing::next_patch_version();

// Each label is in the dump; a button's label holds no '&' of a shortcut.
void expect_labels(const nlohmann::json& dump, const std::vector<std::string>& labels) {
    for (const std::string& label : labels) {
        const auto widget = TavruneClient::find_widget(dump, label);
        EXPECT_TRUE(widget) << label;
        EXPECT_EQ(label.find('&'), std::string::npos) << label;
    }
}

// SetUp serves a version file and no archive, which is enough for an offer; a test that wants the
// download to succeed adds the signed archive. Server and client are locals of each test, so they
// end before the fixture's folder is removed.
class UpdateLanguages : public ::testing::TestWithParam<Texts> {
  protected:
    void SetUp() override {
        fs::create_directories(served());
        // The download lands beside the program: a copy of its own keeps the languages, which
        // run side by side, from writing over each other's archive.
        fs::create_directories(root.path() / "program");
        fs::copy_file(e2e::binary("tavrune"), program());
        // Made anew for each test: options() hands its public half to the client, and the archive
        // is signed with the same key.
        key = desktop::testing::SigningKey::make(root.path(), "release");
        desktop::testing::write_file(served() / "version", NEWER);
    }
    fs::path served() const { return root.path() / "served"; }
    fs::path program() const { return root.path() / "program" / "tavrune"; }
    e2e::ClientOptions options(const desktop::testing::UpdateServer& server) const {
        return e2e::ClientOptions()
            .with_program(program())
            .with_language(GetParam().language)
            .with_update_server(server.base_url(), server.ca_file(), key.public_hex);
    }
    // The update-available dialog, then its update button.
    void accept(TavruneClient& client) {
        // A failed ASSERT returns from this function only, and the test goes on to its own next
        // wait.
        const Texts& t = GetParam();
        const auto offered = client.wait_until(
            [&](const auto& dump) { return has_window(dump, t.available_title); });
        ASSERT_TRUE(offered) << client.log_text();
        EXPECT_TRUE(window_titles(client.x_display()).contains(t.available_title));
        // Labels are looked up in the very dump that showed the window, so a later change on
        // screen cannot affect them.
        expect_labels(*offered, {t.available_heading, t.skip, t.now});
        ASSERT_TRUE(client.click_label(t.now));
    }

    e2e::TempFolder root;
    desktop::testing::SigningKey key;
};

TEST_P(UpdateLanguages, DownloadAndReadyWindows) {
    const Texts& t = GetParam();
    const fs::path archive = served() / desktop::testing::archive_of(NEWER);
    // Stored rather than deflated: 200000 equal letters would compress to almost nothing and leave
    // hardly any download to watch. Signing comes after, since the signature covers the finished
    // file.
    desktop::testing::make_zip(archive, {{"tavrune", std::string(200000, 'n'), "stored"}});
    key.sign(archive);
    desktop::testing::UpdateServer server({"--serve", served().string(), "--slow", "4096:0.05"});
    ui::testing::XServer x;
    TavruneClient client(x, options(server));
    accept(client);

    const auto downloading =
        client.wait_until([&](const auto& dump) { return has_window(dump, t.downloading_title); });
    ASSERT_TRUE(downloading);
    // This asks the X server after the dump was taken, so the window must still be open; the
    // slowed body gives it that time.
    EXPECT_TRUE(window_titles(client.x_display()).contains(t.downloading_title));
    // The version is joined to the heading: for 1.2.4 the Spanish label would be "Descargando la
    // actualización v1.2.4...".
    expect_labels(*downloading, {t.downloading_heading + NEWER + "...", t.cancel});

    // The rest of the slowed archive has to arrive first, hence a limit of its own.
    const auto ready =
        client.wait_until([&](const auto& dump) { return has_window(dump, t.ready_title); }, 60s);
    ASSERT_TRUE(ready) << client.log_text();
    EXPECT_TRUE(window_titles(client.x_display()).contains(t.ready_title));
    expect_labels(*ready, {t.ready_heading, t.not_now, t.install});
    ASSERT_TRUE(client.wait_until_painted(t.ready_title));
    client.screenshot("ready");
}

// No archive is put in the served folder, so the offer appears but taking it ends in a 404. The
// expected error is a literal, not a field of Texts, because it is the same in both languages.
TEST_P(UpdateLanguages, FailedWindowKeepsTheErrorInEnglish) {
    const Texts& t = GetParam();
    desktop::testing::UpdateServer server({"--serve", served().string()});
    ui::testing::XServer x;
    TavruneClient client(x, options(server));
    accept(client);

    const auto failed =
        client.wait_until([&](const auto& dump) { return has_window(dump, t.failed_title); });
    ASSERT_TRUE(failed) << client.log_text();
    EXPECT_TRUE(window_titles(client.x_display()).contains(t.failed_title));
    expect_labels(*failed, {t.failed_heading, t.next, "Download request failed: HTTP status 404"});
    // A window can be listed in the dump before it is drawn, so the screenshot waits for the
    // painting.
    ASSERT_TRUE(client.wait_until_painted(t.failed_title));
    client.screenshot("failed");
    ASSERT_TRUE(client.click_label(t.next));
    EXPECT_TRUE(client.wait_for_connect_screen());
}

INSTANTIATE_TEST_SUITE_P(Languages, UpdateLanguages, ::testing::ValuesIn(LANGUAGES),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, which
                             // rules out "es_AR.UTF-8" itself. Its first five characters, "es_AR",
                             // pick the Spanish name; any other language gets the Portuguese one.
                             return std::string(info.param.language).substr(0, 5) == "es_AR"
                                        ? std::string("SpanishArgentina")
                                        : std::string("PortugueseBrazil");
                         });

}  // namespace
