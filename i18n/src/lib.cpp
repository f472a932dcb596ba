/*
 * Holds the process-wide translation state and answers text lookups from it. init() picks a row of
 * the locale table, loads it and, for a locale other than English, an English fallback, then swaps
 * both in as one immutable object. tr() tries the chosen bundle, then the fallback, and at last
 * gives back the id itself. A shared mutex lets lookups run side by side but not during the swap.
 */
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <spdlog/spdlog.h>

#include "i18n/i18n.hpp"

namespace i18n {

namespace {

struct I18nState {
    fluent::Bundle primary;
    std::optional<fluent::Bundle> fallback;
};

// Guards the pointer below. What it points to is const, so readers need only the shared lock.
std::shared_mutex state_lock;
std::unique_ptr<const I18nState> state;

// The registered "i18n" logger (an application's or a test's), else spdlog's default one.
std::shared_ptr<spdlog::logger> log() {
    if (auto registered = spdlog::get("i18n")) {
        return registered;
    }
    return spdlog::default_logger();
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Gives the first row when no code is "en", so table must not be empty.
const LocaleEntry& english(std::span<const LocaleEntry> table) {
    for (const auto& row : table) {
        if (row.code == "en") {
            return row;
        }
    }
    return table.front();
}

fluent::Bundle load_bundle(const LocaleEntry& entry) {
    fluent::Bundle bundle{std::string(entry.code)};
    auto resource = fluent::parse(entry.source);
    // Parse errors are logged and loading goes on: the entries that did parse are still added.
    for (const auto& error : resource.errors) {
        log()->error("i18n: parse error in {}: {}", entry.code,
                     fmt::format("line {}: {}", error.line, error.description));
    }
    for (const auto& clash : bundle.add(std::move(resource))) {
        log()->error("i18n: duplicate message in {}: {}", entry.code, clash);
    }
    return bundle;
}

// Errors are logged even when a text comes back, so callers need to look only at the optional.
std::optional<std::string> format_message(const fluent::Bundle& bundle, std::string_view id,
                                          const Args& args) {
    std::vector<std::string> errors;
    auto text = bundle.format(id, args.values(), errors);
    for (const auto& error : errors) {
        log()->warn("i18n: format error in `{}`: {}", id, error);
    }
    return text;
}

}  // namespace

// An equal code wins over a match on the language alone: "pt-PT" equals no code, is cut to "pt"
// and takes the "pt-BR" row. A requested locale that matches nothing gives English, without asking
// for the preferred UI language. The result refers into table.
const LocaleEntry& choose_locale(std::optional<std::string_view> requested,
                                 std::span<const LocaleEntry> table,
                                 const platform::EnvLookup& env) {
    std::string candidate;
    if (requested) {
        candidate = *requested;
    } else if (auto preferred = platform::preferred_ui_language(env)) {
        candidate = *preferred;
    } else {
        return english(table);
    }
    for (const auto& row : table) {
        if (equal_ignoring_case(candidate, row.code)) {
            return row;
        }
    }
    const auto primary = std::string_view(candidate).substr(0, candidate.find_first_of("-_"));
    for (const auto& row : table) {
        if (equal_ignoring_case(primary, row.code.substr(0, row.code.find('-')))) {
            return row;
        }
    }
    return english(table);
}

void init(std::optional<std::string_view> requested, std::span<const LocaleEntry> table) {
    const auto& chosen = choose_locale(requested, table);
    std::optional<fluent::Bundle> fallback;
    if (chosen.code != "en") {
        fallback.emplace(load_bundle(english(table)));
    }
    // Both bundles are built before the lock is taken, so parsing doesn't hold up tr(). The old
    // state is destroyed by the assignment, while no reader holds the lock.
    auto next =
        std::make_unique<const I18nState>(I18nState{load_bundle(chosen), std::move(fallback)});
    {
        std::unique_lock lock(state_lock);
        state = std::move(next);
    }
    log()->info("i18n: locale set to {}", chosen.code);
}

std::string tr(std::string_view id, const Args& args) {
    // Held until the return, because init() could otherwise destroy the bundles while they are
    // being read.
    std::shared_lock lock(state_lock);
    if (!state) {
        return std::string(id);
    }
    if (auto text = format_message(state->primary, id, args)) {
        return std::move(*text);
    }
    if (state->fallback) {
        if (auto text = format_message(*state->fallback, id, args)) {
            return std::move(*text);
        }
    }
    log()->warn("i18n: missing message `{}`", id);
    return std::string(id);
}

std::optional<StateInfo> state_info() {
    std::shared_lock lock(state_lock);
    if (!state) {
        return std::nullopt;
    }
    return StateInfo{state->primary.locale(), state->fallback.has_value()};
}

}  // namespace i18n
