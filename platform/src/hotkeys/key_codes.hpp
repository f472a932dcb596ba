#pragma once

// The W3C UI Events `code` names and the X keysym of the key each stands for on a US layout.

#include <cstddef>
#include <optional>
#include <string_view>

#include <X11/X.h>

namespace platform::hotkeys_detail {

struct KeyCodeName {
    std::string_view name;
    KeySym keysym;  // NoSymbol: a name we read but cannot grab
};

// Its position in the table, stable across runs, for the hotkey id.
std::optional<std::size_t> key_code_index(std::string_view name);
const KeyCodeName& key_code_at(std::size_t index);

}  // namespace platform::hotkeys_detail
