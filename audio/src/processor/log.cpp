/*
 * Hands out one spdlog logger per target, creating it from the default logger's sinks and level as
 * they are at that moment.
 */
#include "processor/log.hpp"

#include <mutex>

namespace audio {

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
    // Makes lookup and registration one step for callers of this function; code registering
    // directly with spdlog can still get in between.
    static std::mutex mutex;
    std::scoped_lock lock(mutex);
    if (auto existing = spdlog::get(target)) {
        return existing;
    }
    auto base = spdlog::default_logger();
    auto made =
        std::make_shared<spdlog::logger>(target, base->sinks().begin(), base->sinks().end());
    made->set_level(base->level());
    try {
        spdlog::register_logger(made);
    } catch (const spdlog::spdlog_ex&) {
        // Another module registered the same target first; use theirs.
        if (auto existing = spdlog::get(target)) {
            return existing;
        }
    }
    return made;
}

}  // namespace audio
