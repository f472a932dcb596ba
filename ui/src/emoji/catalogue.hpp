/*
 * Declares the emoji table, whose definition must have this exact length.
 */
#pragma once

#include <array>

#include "ui/emoji.hpp"

namespace ui::emoji {

extern const std::array<EmojiEntry, 343> EMOJI_CATALOGUE;

}  // namespace ui::emoji
