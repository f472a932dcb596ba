/*
 * Pins the exact wording of codec and capture errors, and checks that their parts can still be
 * read separately.
 */
#include "video/codec/errors.hpp"

#include <gtest/gtest.h>

namespace video::codec {
namespace {

TEST(CodecErrors, DisplayTexts) {
    using Kind = CodecError::Kind;
    // Every kind puts its own text around the same detail, and detail() gives back the bare "x".
    const std::pair<CodecError, const char*> codec_cases[] = {
        {{Kind::EncoderInit, "x"}, "encoder init failed: x"},
        {{Kind::DecoderInit, "x"}, "decoder init failed: x"},
        {{Kind::Encode, "x"}, "encode failed: x"},
        {{Kind::Decode, "x"}, "decode failed: x"},
        {{Kind::ColorConversion, "x"}, "color conversion failed: x"},
        {{Kind::NoEncoder, "x"}, "no usable H.264 encoder (tried: x)"},
    };
    for (const auto& [error, text] : codec_cases) {
        EXPECT_EQ(error.text(), text);
        EXPECT_EQ(error.detail(), "x");
    }
    // Capture errors are made through named functions; monitor_not_found takes the index as a
    // number and keeps it readable beside the text.
    EXPECT_EQ(CaptureError::enumerate_monitors("no display").text(),
              "failed to enumerate monitors: no display");
    EXPECT_EQ(CaptureError::monitor_not_found(3).text(), "monitor index 3 not found");
    EXPECT_EQ(CaptureError::monitor_not_found(3).monitor_index(), 3u);
    EXPECT_EQ(CaptureError::capture("lost").text(), "capture failed: lost");
    EXPECT_EQ(CaptureError::capture("lost").kind(), CaptureError::Kind::Capture);
}

}  // namespace
}  // namespace video::codec
