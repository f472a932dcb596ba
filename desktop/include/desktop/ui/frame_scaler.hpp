#pragma once

// A picture scaled once, bilinearly and on several threads, into the storage a drawing path
// gives, and kept there for the redraws that follow, until the source picture or the drawn
// size changes.

#include <cstdint>
#include <vector>

#include "desktop/ui/row_pool.hpp"

namespace desktop {

// Where the colours sit in one pixel of the output.
struct PixelLayout {
    int bytes = 4;  // 3 or 4; a fourth byte is written as 0
    int red = 0;
    int green = 1;
    int blue = 2;
    bool operator==(const PixelLayout&) const = default;
};
inline constexpr PixelLayout RGB24{3, 0, 1, 2};

// Packed pixels that a scaled picture is written into.
struct ScaleTarget {
    std::uint8_t* data = nullptr;
    int stride = 0;  // bytes from one row to the next
    int width = 0;
    int height = 0;
    PixelLayout layout;
    // The storage is new since the last call, so it holds no kept picture.
    bool renewed = false;
};

// Threads of a scaler, the caller included: a 1080p picture scales in about a millisecond,
// and the decoder and the X server keep cores of their own.
inline constexpr int FRAME_SCALER_THREADS = 4;

class FrameScaler {
  public:
    explicit FrameScaler(int threads = FRAME_SCALER_THREADS);
    FrameScaler(const FrameScaler&) = delete;
    FrameScaler& operator=(const FrameScaler&) = delete;

    // Tightly packed RGBA of `width` x `height` scaled into the target; nothing to do when
    // `generation`, the source size and the target are those of the last call. False when a
    // size is 0.
    bool scale(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
               std::uint64_t generation, const ScaleTarget& target);

    // Pictures scaled so far, kept results not counted.
    std::uint64_t scaled() const { return scaled_; }

    // The taps of one output row or column: `count` source indices from `first` (clamped to
    // the picture) with weights in 1/16384, summing to 16384.
    struct Taps {
        std::vector<std::int32_t> first;
        std::vector<std::int16_t> weights;  // `count` per output index
        int count = 0;
    };
    // A triangle filter as wide as the scale factor when shrinking (every source pixel counts)
    // and plain linear interpolation when enlarging, centres aligned.
    static Taps taps(int source, int output);

  private:
    void scale_rows(const std::uint8_t* rgba, int width, const ScaleTarget& target, int first_row,
                    int end_row, std::vector<std::int32_t>& column_sums) const;

    RowPool pool_;
    // Per band, one source-width row of vertically filtered sums.
    std::vector<std::vector<std::int32_t>> rows_;

    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    int out_width_ = 0;
    int out_height_ = 0;
    Taps horizontal_;
    Taps vertical_;

    bool valid_ = false;
    std::uint64_t generation_ = 0;
    const std::uint8_t* kept_data_ = nullptr;
    int kept_stride_ = 0;
    PixelLayout kept_layout_;
    std::uint64_t scaled_ = 0;
};

}  // namespace desktop
