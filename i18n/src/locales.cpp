/*
 * Builds the table of locales, pairing each code and display name with its Fluent source from the
 * embedded files.
 */
#include <string_view>

#include "embedded/message_files.hpp"
#include "i18n/i18n.hpp"

namespace i18n {

namespace {

std::string_view message_file(std::string_view name) {
    for (const auto& file : embedded::message_files()) {
        if (file.name == name) {
            return {reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()};
        }
    }
    // An unknown name gives an empty source, which parses to no entries and no errors.
    return {};
}

}  // namespace

const std::array<LocaleEntry, 3> LOCALES{{
    {"en", "English", message_file("en.ftl")},
    {"es-AR", "Español (Argentina)", message_file("es-AR.ftl")},
    {"pt-BR", "Português (Brasil)", message_file("pt-BR.ftl")},
}};

}  // namespace i18n
