// tavrune: the desktop client. Its own log file per run in the working directory, then the
// application until no window is shown.

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "desktop/app.hpp"
#include "desktop/log_files.hpp"
#include "desktop/update/inherited_descriptors.hpp"
#include "desktop/update/relaunch.hpp"

namespace {

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "tavrune: %s\n", message.c_str());
    std::exit(1);
}

}  // namespace

int main() {
    // Before the process opens any descriptor of its own: those open now are the ones it was
    // started with, which the new version after an update holds too.
    desktop::update::note_inherited_descriptors();
    // Read before anything can replace the file: afterwards the link names a deleted one.
    desktop::update::capture_executable_path();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string log_name = desktop::run_log_name(local);
    desktop::prune_run_logs(".");
    if (auto started = desktop::start_logging(log_name); !started) {
        fatal(started.error().message);
    }

    auto app = desktop::create_app(desktop::real_workers());
    if (!app) {
        spdlog::default_logger()->error("{}", app.error().message);
        spdlog::default_logger()->flush();
        fatal(app.error().message);
    }
    desktop::run_app(*app.value());

    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    std::fflush(nullptr);
    // The App is not dropped, and workers still running end with the process.
    std::_Exit(0);
}
