#pragma once

#include <string>

namespace desktop {

// One connected user as the UI keeps it.
struct UserEntry {
    std::string name;
    float volume = 1.0F;  // 0 to 2, 1 = unchanged
    bool locally_muted = false;
    bool speaking = false;
    bool muted = false;
    bool deafened = false;
};

}  // namespace desktop
