#include "desktop/log_files.hpp"

#include <fcntl.h>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "desktop/text.hpp"
#include "platform/log.hpp"

namespace desktop {
namespace {

constexpr std::string_view PREFIX = "tavrune-";
constexpr std::string_view SUFFIX = ".log";

// Loggers made before the levels are read, so that per-target levels of SPDLOG_LEVEL
// ("info,client::network=debug") reach them as well.
constexpr std::array KNOWN_TARGETS = {
    "client::network",   "client::voice",          "client::screen",      "client::config",
    "video::codec",      "video::buffer",          "video::capture",      "i18n",
    "tavrune::app",      "tavrune::hotkeys",       "tavrune::ui::splash", "tavrune::ui::update",
    "tavrune::ui::chat", "tavrune::ui::chat_view", "tavrune::ui::viewer"};

bool is_run_log(const std::string& name) {
    return name.size() >= 8 && name.starts_with(PREFIX) && name.ends_with(SUFFIX) &&
           is_valid_utf8(name);
}

// Whether a running client writes to `file`: each holds a shared lock on its own log.
bool held_by_a_running_client(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// Marks `file` as this process's log until the next call or the end of the process (the
// descriptor closes on exec, so a relaunched client holds its own log only).
void hold_as_own_log(const std::filesystem::path& file) {
    static int held = -1;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    if (held >= 0) {
        ::close(held);
    }
    held = fd;
}

}  // namespace

std::string run_log_name(const std::tm& local_time) {
    std::array<char, 64> buffer{};
    const std::size_t length =
        std::strftime(buffer.data(), buffer.size(), "tavrune-%Y%m%d-%H%M%S.log", &local_time);
    return std::string(buffer.data(), length);
}

std::vector<std::string> find_run_logs(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) {
        return names;
    }
    for (auto it = entries; it != std::filesystem::directory_iterator();) {
        std::string name = it->path().filename().string();
        if (is_run_log(name)) {
            names.push_back(std::move(name));
        }
        it.increment(error);
        if (error) {
            break;
        }
    }
    return names;
}

void prune_run_logs(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::remove(folder / "tavrune.log", ignored);
    std::vector<std::string> names = find_run_logs(folder);
    if (names.size() < 5) {
        return;
    }
    std::sort(names.begin(), names.end());
    for (std::size_t i = 0; i + 4 < names.size(); ++i) {
        // Another client started from the same folder may still be writing it.
        if (!held_by_a_running_client(folder / names[i])) {
            std::filesystem::remove(folder / names[i], ignored);
        }
    }
}

platform::Result<void> start_logging(const std::filesystem::path& file) {
    std::shared_ptr<spdlog::sinks::basic_file_sink_mt> sink;
    try {
        sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
    } catch (const spdlog::spdlog_ex& error) {
        return platform::fail("cannot open the log file " + file.string() + ": " + error.what());
    }
    hold_as_own_log(file);
    auto fallback = std::make_shared<spdlog::logger>("tavrune", sink);
    spdlog::set_default_logger(fallback);
    spdlog::set_level(spdlog::level::info);
    for (const char* target : KNOWN_TARGETS) {
        platform::logger(target);
    }
    spdlog::cfg::load_env_levels();
    spdlog::flush_every(std::chrono::seconds(1));
    return {};
}

}  // namespace desktop
