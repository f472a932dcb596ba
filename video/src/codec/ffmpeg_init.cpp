/*
 * Registers FFmpeg's devices once per process and sends its log output to the project's logger.
 * The callback may run on whichever thread FFmpeg logs from, so the unfinished line and the prefix
 * state are kept per thread and need no lock. The level is checked first, so that an unwanted
 * message is dropped before it is formatted.
 */
#include "video/codec/ffmpeg_init.hpp"

#include <cstdarg>
#include <mutex>
#include <string>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/log.h>
}

#include "video/log.hpp"

namespace video::codec {
namespace {

constexpr std::size_t MAX_LINE = 4096;

spdlog::level::level_enum level_for(int av_level) {
    // FFmpeg's levels grow with verbosity, so the tests run from the most severe down. A value
    // between two constants takes the less severe one: 20 lies between AV_LOG_ERROR (16) and
    // AV_LOG_WARNING (24) and becomes warn.
    if (av_level <= AV_LOG_FATAL) {
        return spdlog::level::critical;
    }
    if (av_level <= AV_LOG_ERROR) {
        return spdlog::level::err;
    }
    if (av_level <= AV_LOG_WARNING) {
        return spdlog::level::warn;
    }
    if (av_level <= AV_LOG_INFO) {
        return spdlog::level::info;
    }
    if (av_level <= AV_LOG_DEBUG) {
        return spdlog::level::debug;
    }
    return spdlog::level::trace;
}

void forward_to_logger(void* object, int av_level, const char* format, va_list args) {
    if (av_level < 0) {  // AV_LOG_QUIET
        return;
    }
    const auto level = level_for(av_level);
    auto& log = logger("video::codec");
    if (!log.should_log(level)) {
        return;
    }
    // FFmpeg may hand over one line in pieces; a line is logged when its newline comes.
    thread_local std::string pending;
    thread_local int print_prefix = 1;
    char piece[1024];
    va_list copy;
    va_copy(copy, args);
    av_log_format_line2(object, av_level, format, copy, piece, sizeof piece, &print_prefix);
    va_end(copy);
    pending += piece;
    // The size bound keeps text without a newline from growing the buffer endlessly.
    if (pending.empty() || (pending.back() != '\n' && pending.size() < MAX_LINE)) {
        return;
    }
    while (!pending.empty() && (pending.back() == '\n' || pending.back() == '\r')) {
        pending.pop_back();
    }
    for (char& c : pending) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    if (!pending.empty()) {
        log.log(level, "{}", pending);
    }
    pending.clear();
}

}  // namespace

void init_ffmpeg() {
    static std::once_flag once;
    std::call_once(once, [] {
        avdevice_register_all();
        av_log_set_callback(forward_to_logger);
    });
}

}  // namespace video::codec
