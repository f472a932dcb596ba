/*
 * Keeps an id-to-name map behind one mutex, so that a lookup by the script cannot overlap a change
 * made from the events. The mutators overwrite without complaint, and resolve() turns what a
 * script line wrote into an id.
 */
#include "users.hpp"

#include <charconv>

namespace client_probe {

void Users::replace(const std::map<std::uint64_t, std::string>& users) {
    std::lock_guard lock(mutex_);
    names_ = users;
}

void Users::set(std::uint64_t id, const std::string& name) {
    std::lock_guard lock(mutex_);
    names_[id] = name;
}

void Users::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    names_.erase(id);
}

void Users::clear() {
    std::lock_guard lock(mutex_);
    names_.clear();
}

std::optional<std::uint64_t> Users::resolve(const std::string& user) const {
    // A lone "#" is too short for this branch and is looked up as a name. "#12x" parses 12 but
    // stops before the end, so it is refused and not tried as a name.
    if (user.size() > 1 && user.front() == '#') {
        std::uint64_t id = 0;
        const auto* end = user.data() + user.size();
        const auto parsed = std::from_chars(user.data() + 1, end, id);
        if (parsed.ec == std::errc() && parsed.ptr == end) {
            return id;
        }
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    // Two users may share a name; the map is ordered by id, so the lowest id wins.
    for (const auto& [id, name] : names_) {
        if (name == user) {
            return id;
        }
    }
    return std::nullopt;
}

}  // namespace client_probe
