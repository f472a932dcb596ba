#pragma once

// Every localised text of the client, looked up by message id in the chosen locale with
// English as fallback. Log target "i18n".

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "i18n/fluent.hpp"
#include "platform/preferred_languages.hpp"

namespace i18n {

struct LocaleEntry {
    std::string_view code;         // also the settings' "language" value
    std::string_view native_name;  // shown in the language choice
    std::string_view source;       // the whole message file
};

// English, Spanish (Argentina), Portuguese (Brazil), in the language choice's order.
extern const std::array<LocaleEntry, 3> LOCALES;

// One named argument's value: a text or a whole number.
class Arg {
  public:
    Arg(std::string_view text) : value_(std::string(text)) {}
    Arg(const char* text) : value_(std::string(text)) {}
    Arg(const std::string& text) : value_(text) {}
    Arg(std::int32_t number) : value_(std::int64_t{number}) {}
    Arg(std::uint32_t number) : value_(std::int64_t{number}) {}

    const fluent::Value& value() const { return value_; }

  private:
    fluent::Value value_;
};

// Named arguments, sorted by name; setting a name again replaces its value.
class Args {
  public:
    Args() = default;
    Args(std::initializer_list<std::pair<std::string, Arg>> args) {
        for (const auto& [name, value] : args) {
            set(name, value);
        }
    }
    Args& set(const std::string& name, const Arg& value) {
        values_[name] = value.value();
        return *this;
    }
    const fluent::Args& values() const { return values_; }

  private:
    fluent::Args values_;
};

// The row chosen for `requested` (a settings value; nullopt follows the environment's
// preferred UI language), with "en" when nothing matches. `table` must hold an "en" row.
const LocaleEntry& choose_locale(std::optional<std::string_view> requested,
                                 std::span<const LocaleEntry> table = LOCALES,
                                 const platform::EnvLookup& env = platform::process_env);

// Chooses the locale and replaces the translator state with freshly built bundles.
void init(std::optional<std::string_view> requested, std::span<const LocaleEntry> table = LOCALES);

// The text of `id` in the current locale, else in English, else the id itself.
std::string tr(std::string_view id, const Args& args = {});

// What the translator state holds: the chosen locale and whether an English fallback exists.
struct StateInfo {
    std::string locale;
    bool has_fallback = false;
};
std::optional<StateInfo> state_info();

}  // namespace i18n
