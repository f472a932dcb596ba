#include "platform/audio/device_names.hpp"

#include <unordered_set>

namespace platform::audio {

std::vector<std::optional<std::string>> distinct_device_names(
    const std::vector<std::optional<std::string>>& names) {
    // Every name as the system gives it is kept for the device that has it first, so a
    // suffixed name never takes one that a device is really called.
    std::unordered_set<std::string> own;
    for (const auto& name : names) {
        if (name) {
            own.insert(*name);
        }
    }
    std::unordered_set<std::string> given;
    std::vector<std::optional<std::string>> distinct;
    distinct.reserve(names.size());
    for (const auto& name : names) {
        if (!name) {
            distinct.emplace_back();
            continue;
        }
        std::string chosen = *name;
        if (given.contains(chosen)) {
            int n = 2;
            auto suffixed = [&] { return *name + " (" + std::to_string(n) + ")"; };
            while (given.contains(suffixed()) || own.contains(suffixed())) {
                ++n;
            }
            chosen = suffixed();
        }
        given.insert(chosen);
        distinct.push_back(std::move(chosen));
    }
    return distinct;
}

}  // namespace platform::audio
