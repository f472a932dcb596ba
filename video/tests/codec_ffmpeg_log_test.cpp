/*
 * Sends messages through FFmpeg's own av_log and checks which lines arrive at the codec logger,
 * and at which level.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "log_capture.hpp"
#include "video/codec/ffmpeg_init.hpp"

namespace video::codec {
namespace {

TEST(FfmpegLog, MessagesReachTheCodecLoggerOneLineEachAtTheirLevel) {
    init_ffmpeg();
    init_ffmpeg();  // a second call changes nothing
    LogCapture log({"video::codec"});
    logger("video::codec").set_level(spdlog::level::info);

    // A message without a newline is held until a later call completes the line, so these two
    // calls give one entry.
    av_log(nullptr, AV_LOG_WARNING, "first piece, ");
    av_log(nullptr, AV_LOG_WARNING, "second piece %d\n", 2);
    // The inner newline becomes a space, keeping one message on one line.
    av_log(nullptr, AV_LOG_ERROR, "two\nlines\n");
    av_log(nullptr, AV_LOG_INFO, "information\n");
    av_log(nullptr, AV_LOG_DEBUG, "detail below the logger's level\n");
    av_log(nullptr, AV_LOG_FATAL, "fatal\n");

    const std::vector<std::string> expected = {
        "warning first piece, second piece 2",
        "error two lines",
        "info information",
        "critical fatal",
    };
    EXPECT_EQ(log.lines(), expected);
}

}  // namespace
}  // namespace video::codec
