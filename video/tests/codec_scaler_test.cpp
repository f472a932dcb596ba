// The threaded scaler makes exactly the picture the single-threaded one makes, for the shapes
// the encoder and the viewer give it: no row left out, torn between slices, taken from another
// slice's rows, or converted with other colour details.

#include "video/codec/scaler.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "screen_sequence.hpp"

namespace video::codec {
namespace {

FramePtr frame_of(int format, int width, int height, int alignment = 32) {
    FramePtr frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    EXPECT_GE(av_frame_get_buffer(frame.get(), alignment), 0);
    return frame;
}

// Every row different from every other, so that a row from the wrong place shows; `variant`
// gives another picture of the same shape.
FramePtr source_picture(int format, int width, int height, std::uint32_t variant) {
    FramePtr frame = frame_of(format, width, height);
    if (format == AV_PIX_FMT_RGBA) {
        const test::ScreenSequence screen(static_cast<std::uint32_t>(width),
                                          static_cast<std::uint32_t>(height));
        const std::vector<std::uint8_t> rgba = screen.picture(variant);
        for (int y = 0; y < height; ++y) {
            std::uint8_t* row = frame->data[0] + std::ptrdiff_t{y} * frame->linesize[0];
            for (int x = 0; x < width * 4; ++x) {
                const std::size_t i = std::size_t(y) * std::size_t(width) * 4 + std::size_t(x);
                row[x] = static_cast<std::uint8_t>(rgba[i] ^ ((y * 31 + x) & 0x0f));
            }
        }
        return frame;
    }
    std::uint32_t seed = 7 + variant;
    const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? height : AV_CEIL_RSHIFT(height, layout->log2_chroma_h);
        const int columns = plane == 0 ? width : AV_CEIL_RSHIFT(width, layout->log2_chroma_w);
        for (int y = 0; y < rows; ++y) {
            std::uint8_t* row = frame->data[plane] + std::ptrdiff_t{y} * frame->linesize[plane];
            for (int x = 0; x < columns; ++x) {
                seed = seed * 1103515245u + 12345u;
                row[x] = static_cast<std::uint8_t>(16 + (seed >> 16) % 220);
            }
        }
    }
    return frame;
}

// A scaler with the encoder's colour details.
ScalerPtr scaler_of(const ScalerShape& shape, int threads) {
    ScalerPtr scaler = make_scaler(shape, threads);
    EXPECT_TRUE(scaler);
    if (scaler) {
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        EXPECT_GE(sws_setColorspaceDetails(scaler.get(), bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16),
                  0);
    }
    return scaler;
}

std::vector<std::uint8_t> scaled(SwsContext* scaler, const ScalerShape& shape,
                                 const AVFrame& source, int alignment = 32) {
    if (!scaler) {
        return {};
    }
    FramePtr target =
        frame_of(shape.target_format, shape.target_width, shape.target_height, alignment);
    EXPECT_GE(sws_scale_frame(scaler, target.get(), &source), 0);
    std::vector<std::uint8_t> bytes;
    const bool planar = shape.target_format == AV_PIX_FMT_YUV420P;
    for (int plane = 0; plane < (planar ? 3 : 1); ++plane) {
        const int rows = plane == 0 ? shape.target_height : (shape.target_height + 1) / 2;
        const int pixel_bytes = shape.target_format == AV_PIX_FMT_RGB24 ? 3 : 4;
        const int row_bytes = !planar      ? shape.target_width * pixel_bytes
                              : plane == 0 ? shape.target_width
                                           : (shape.target_width + 1) / 2;
        for (int y = 0; y < rows; ++y) {
            const std::uint8_t* row =
                target->data[plane] + std::ptrdiff_t{y} * target->linesize[plane];
            bytes.insert(bytes.end(), row, row + row_bytes);
        }
    }
    return bytes;
}

TEST(ThreadedScaler, MakesThePictureOneThreadMakesForTheEncoderAndTheViewer) {
    const ScalerShape shapes[] = {
        // The encoder at its own size, and shrinking into a preset's box.
        {1920, 1080, AV_PIX_FMT_RGBA, 1920, 1080, AV_PIX_FMT_YUV420P, SWS_BILINEAR},
        {1366, 768, AV_PIX_FMT_RGBA, 1366, 768, AV_PIX_FMT_YUV420P, SWS_BILINEAR},
        {2560, 1440, AV_PIX_FMT_RGBA, 1920, 1080, AV_PIX_FMT_YUV420P, SWS_BICUBIC},
        {1365, 767, AV_PIX_FMT_RGBA, 1364, 766, AV_PIX_FMT_YUV420P, SWS_BICUBIC},
        {1280, 7, AV_PIX_FMT_RGBA, 1280, 7, AV_PIX_FMT_YUV420P, SWS_BILINEAR},
        // The viewer fitting a picture into its window, and drawing one at its own size.
        {1920, 1080, AV_PIX_FMT_RGBA, 1599, 899, AV_PIX_FMT_RGB24, SWS_BILINEAR},
        {2560, 1440, AV_PIX_FMT_RGBA, 1920, 1048, AV_PIX_FMT_RGB24, SWS_BILINEAR},
        {1366, 768, AV_PIX_FMT_RGBA, 1366, 768, AV_PIX_FMT_RGB24, SWS_BILINEAR},
    };
    for (const ScalerShape& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.source_width) + "x" +
                     std::to_string(shape.source_height) + " -> " +
                     std::to_string(shape.target_width) + "x" +
                     std::to_string(shape.target_height));
        const FramePtr first =
            source_picture(shape.source_format, shape.source_width, shape.source_height, 1);
        const FramePtr second =
            source_picture(shape.source_format, shape.source_width, shape.source_height, 2);
        const ScalerPtr alone = scaler_of(shape, 1);
        const std::vector<std::uint8_t> want_first = scaled(alone.get(), shape, *first);
        const std::vector<std::uint8_t> want_second = scaled(alone.get(), shape, *second);
        ASSERT_FALSE(want_first.empty());
        ASSERT_NE(want_first, want_second);
        for (const int threads : {SCALER_THREADS, 3}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            // Two pictures through one scaler: the second must not keep rows of the first.
            const ScalerPtr threaded = scaler_of(shape, threads);
            EXPECT_EQ(scaled(threaded.get(), shape, *first), want_first);
            EXPECT_EQ(scaled(threaded.get(), shape, *second), want_second);
        }
    }
}

// The viewer's side: decoded YUV to RGBA at its own size on several threads makes the
// one-thread picture, also at widths that are no multiple of 16, as long as the RGBA rows are
// padded to whole 16-pixel blocks.
TEST(ThreadedScaler, MakesThePictureOneThreadMakesForTheDecoder) {
    struct Case {
        int width, height, format, matrix, source_full;
    };
    const Case cases[] = {
        {1920, 1080, AV_PIX_FMT_YUV420P, SWS_CS_ITU709, 0},
        {1366, 768, AV_PIX_FMT_YUV420P, SWS_CS_ITU709, 0},
        {1364, 766, AV_PIX_FMT_YUV420P, SWS_CS_ITU709, 0},
        {1366, 767, AV_PIX_FMT_YUV420P, SWS_CS_ITU709, 0},
        {2560, 1440, AV_PIX_FMT_YUV420P, SWS_CS_ITU709, 0},
        {322, 182, AV_PIX_FMT_YUV420P, SWS_CS_ITU601, 0},
        {640, 7, AV_PIX_FMT_YUVJ420P, SWS_CS_ITU601, 1},
        {1366, 768, AV_PIX_FMT_YUV444P, SWS_CS_ITU709, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " format " +
                     std::to_string(c.format));
        const ScalerShape shape{c.width,  c.height,        c.format,         c.width,
                                c.height, AV_PIX_FMT_RGBA, SWS_FAST_BILINEAR};
        const int* table = sws_getCoefficients(c.matrix);
        const auto with_details = [&](int threads) {
            ScalerPtr scaler = make_scaler(shape, threads);
            EXPECT_TRUE(scaler);
            if (scaler) {
                EXPECT_GE(sws_setColorspaceDetails(scaler.get(), table, c.source_full, table, 1, 0,
                                                   1 << 16, 1 << 16),
                          0);
            }
            return scaler;
        };
        const ScalerPtr alone = with_details(1);
        const ScalerPtr threaded = with_details(SCALER_THREADS);
        ASSERT_TRUE(alone && threaded);
        // Two pictures through one scaler: the second must not keep rows of the first.
        for (const std::uint32_t variant : {1u, 2u}) {
            SCOPED_TRACE("picture " + std::to_string(variant));
            const FramePtr source = source_picture(c.format, c.width, c.height, variant);
            const std::vector<std::uint8_t> want =
                scaled(alone.get(), shape, *source, THREADED_RGBA_ROW_ALIGNMENT);
            const std::vector<std::uint8_t> got =
                scaled(threaded.get(), shape, *source, THREADED_RGBA_ROW_ALIGNMENT);
            ASSERT_EQ(got.size(), want.size());
            std::size_t differing = 0;
            for (std::size_t i = 0; i < got.size(); ++i) {
                differing += got[i] != want[i] ? 1 : 0;
            }
            EXPECT_EQ(differing, 0u);
        }
    }
}

}  // namespace
}  // namespace video::codec
