/*
 * Builds the General column: the language choice, the server address and the token URL, each with
 * its caption and notes. The controls start from the settings passed in, and their callbacks post
 * a UI message for each change. No state is shared between them, so the callbacks read the new
 * value from the widget alone. The language choice relies on its items following the order of the
 * locale table.
 */
#include "ui/settings/general_panel.hpp"

#include <FL/Fl_Box.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Input.H>

#include <optional>
#include <string>

#include "desktop/text.hpp"
#include "desktop/ui_message.hpp"
#include "i18n/i18n.hpp"
#include "ui/text.hpp"
#include "ui/widgets/builders.hpp"
#include "ui/widgets/palette.hpp"

namespace desktop::settings {

namespace palette = ui::widgets::palette;
using ui::widgets::Flex;

namespace {

// The base of the captions, headers and notes below, which differ only in height, size, colour,
// font and alignment.
void text_row(Flex& panel, const std::string& text, int height, int size, Fl_Color colour,
              Fl_Font font = FL_HELVETICA, Fl_Align align = ui::widgets::ALIGN_INSIDE_LEFT) {
    auto* label = new Fl_Box(0, 0, 0, 0);
    label->copy_label(text.c_str());
    label->align(align);
    label->labelsize(size);
    label->labelfont(font);
    label->labelcolor(colour);
    panel.fixed(label, height);
}

void header(Flex& panel, const char* key) {
    text_row(panel, i18n::tr(key), 30, 16, palette::TEXT, FL_HELVETICA_BOLD);
}

void field_caption(Flex& panel, const char* key) {
    text_row(panel, i18n::tr(key), 20, 11, palette::DIM_TEXT);
}

// The text wraps but the height stays as given, so it must leave room for the longest translation.
void note(Flex& panel, const char* key, int height) {
    text_row(panel, i18n::tr(key), height, 11, palette::HINT_GREY, FL_HELVETICA,
             ui::widgets::ALIGN_INSIDE_LEFT | FL_ALIGN_WRAP);
}

Fl_Input* text_field(Flex& panel, const std::string& value, Fl_Callback* on_change) {
    auto* field = new Fl_Input(0, 0, 0, 0);
    field->value(value.c_str());
    field->box(FL_BORDER_BOX);
    field->color(palette::PANEL);
    field->textcolor(palette::TEXT);
    field->textsize(13);
    field->cursor_color(palette::TEXT);
    // The callback runs on every edit, not just on Enter or loss of focus, so typing a word posts
    // a message per keystroke.
    field->when(FL_WHEN_CHANGED);
    field->callback(on_change);
    panel.fixed(field, 32);
    return field;
}

// Item 0 follows the system; items 1 to 3 are the locale table's entries in order.
int language_item(const std::optional<std::string>& language) {
    for (std::size_t i = 0; i < i18n::LOCALES.size(); ++i) {
        // An empty optional is tested before it is read. A saved code that is not in the table
        // matches nothing and falls back to item 0.
        if (language && *language == i18n::LOCALES[i].code) {
            return int(i) + 1;
        }
    }
    return 0;
}

void on_language(Fl_Widget* widget, void*) {
    const int item = static_cast<Fl_Choice*>(widget)->value();
    std::optional<std::string> code;
    // Item 0, or -1 for no selection, leaves the code empty, which means following the system.
    if (item >= 1 && item <= int(i18n::LOCALES.size())) {
        code = std::string(i18n::LOCALES[std::size_t(item) - 1].code);
    }
    post_ui_message(UiMessage::SetLanguage{std::move(code)});
}

void on_address(Fl_Widget* widget, void*) {
    post_ui_message(UiMessage::SetServerAddress{static_cast<Fl_Input*>(widget)->value()});
}

void on_token_url(Fl_Widget* widget, void*) {
    // A field of blanks counts as empty and posts no URL; otherwise the message carries its own
    // copy of the trimmed text.
    const std::string_view url = trim(static_cast<Fl_Input*>(widget)->value());
    post_ui_message(UiMessage::SetTokenUrl{
        url.empty() ? std::nullopt : std::optional<std::string>(std::string(url))});
}

}  // namespace

Flex* build_general_panel(const client::config::Settings& settings, int x, int y) {
    auto* panel = new Flex(Flex::Direction::Column, x, y, 530, 500);
    panel->gap(12);
    header(*panel, "tab-general");
    field_caption(*panel, "language");

    auto* language = new Fl_Choice(0, 0, 0, 0);
    language->color(palette::PANEL);
    language->textcolor(palette::TEXT);
    language->textsize(13);
    // The one-item form: the string form would also split at '|'.
    language->add(ui::menu_text(i18n::tr("language-system")).c_str(), 0, nullptr);
    // The table's order fixes the item numbers that language_item and on_language translate, one
    // above the table index.
    for (const i18n::LocaleEntry& locale : i18n::LOCALES) {
        language->add(ui::menu_text(locale.native_name).c_str(), 0, nullptr);
    }
    // Selected after the items are added, as the index must name an existing one.
    language->value(language_item(settings.language));
    language->callback(&on_language);
    panel->fixed(language, 32);
    note(*panel, "language-note", 50);

    header(*panel, "settings-server");
    field_caption(*panel, "server-address");
    text_field(*panel, settings.server.address, &on_address);
    field_caption(*panel, "server-token-url");
    // A missing URL shows as an empty field, matching the callback, which turns an empty field
    // back into no URL.
    text_field(*panel, settings.server.token_url.value_or(""), &on_token_url);
    note(*panel, "server-config-note", 65);
    panel->end();
    // Returned visible, where the About, Audio and Credits builders hide their panels.
    return panel;
}

}  // namespace desktop::settings
