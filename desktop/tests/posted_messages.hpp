#pragma once

// The application messages of one kind that the widgets under test posted; timers of earlier
// tests may post others meanwhile.

#include <variant>
#include <vector>

#include "desktop/ui_message.hpp"

namespace desktop::testing {

template <class T>
std::vector<T> posted() {
    std::vector<T> found;
    for (UiMessage& message : take_ui_messages()) {
        if (auto* wanted = std::get_if<T>(&message.payload)) {
            found.push_back(*wanted);
        }
    }
    return found;
}

}  // namespace desktop::testing
