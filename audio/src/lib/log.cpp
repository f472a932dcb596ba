/*
 * Finds the spdlog logger registered for a target or creates and registers one, under a mutex so
 * that two callers do not create the same target.
 */
#include "lib/log.hpp"

#include <memory>
#include <mutex>

namespace audio::lib {

spdlog::logger& log(const std::string& target) {
    static std::mutex creating;
    std::lock_guard lock(creating);
    if (auto existing = spdlog::get(target)) {
        return *existing;
    }
    auto fallback = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>(target, fallback->sinks().begin(),
                                                   fallback->sinks().end());
    logger->set_level(fallback->level());
    try {
        spdlog::register_logger(logger);
    } catch (const spdlog::spdlog_ex&) {
        if (auto existing = spdlog::get(target)) {
            return *existing;
        }
    }
    return *logger;
}

}  // namespace audio::lib
