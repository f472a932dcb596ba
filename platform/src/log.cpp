/*
 * Hands out one spdlog logger per target, made on first use with the sinks and level the default
 * logger has at that moment.
 */
#include "platform/log.hpp"

#include <memory>
#include <mutex>

namespace platform {

spdlog::logger& logger(const std::string& target) {
    static std::mutex creating;
    std::lock_guard lock(creating);
    if (auto existing = spdlog::get(target)) {
        return *existing;
    }
    auto fallback = spdlog::default_logger();
    auto made = std::make_shared<spdlog::logger>(target, fallback->sinks().begin(),
                                                 fallback->sinks().end());
    made->set_level(fallback->level());
    try {
        spdlog::register_logger(made);
    } catch (const spdlog::spdlog_ex&) {
        // Registered meanwhile by code that does not take this lock.
    }
    // Looked up again because, after a clash, the registry holds the other logger and `made` dies
    // on return.
    return *spdlog::get(target);
}

}  // namespace platform
