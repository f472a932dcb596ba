// Arbitrary message-file text: parsing and formatting every message never crashes or hangs,
// and shortcode expansion of the same bytes never reads out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "i18n/fluent.hpp"
#include "ui/emoji.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto resource = i18n::fluent::parse(text);
    std::vector<std::string> ids;
    for (const auto& entry : resource.entries) {
        ids.push_back(entry.id);
    }
    i18n::fluent::Bundle bundle("en");
    (void)bundle.add(std::move(resource));
    const i18n::fluent::Args args{{"name", std::string("x")}, {"count", std::int64_t{3}}};
    std::vector<std::string> errors;
    for (const auto& id : ids) {
        (void)bundle.format(id, args, errors);
    }
    (void)ui::emoji::expand_shortcodes(text);
    return 0;
}
