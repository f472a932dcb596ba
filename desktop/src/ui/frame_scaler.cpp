/*
 * Resizes four-byte-per-pixel frames with a triangle filter in integer arithmetic, writing the
 * colour channels in the target's own byte order. Weights are prepared once for each axis and
 * reused while the sizes stay the same. Each output row is made in two steps: source rows are
 * blended vertically into a row of sums, which is then blended horizontally into pixels. The
 * output rows are divided into bands run by a pool, each with its own sums buffer, and a call that
 * repeats the last frame into the same target does no work.
 */
#include "desktop/ui/frame_scaler.hpp"

#include <algorithm>
#include <cmath>

namespace desktop {
namespace {

// 14 bits let a full weight of 16384 fit into the int16_t used for storage.
constexpr int WEIGHT_BITS = 14;
constexpr int ONE = 1 << WEIGHT_BITS;
// Bits dropped after the vertical pass, so that the horizontal sums stay within 32 bits.
constexpr int MIDDLE_SHIFT = 6;
// Both passes multiply by weights of 14 bits and 6 bits are already gone, so 22 remain. The
// largest sum, 255 * 16384 / 64 * 16384 = 1069547520, fits a signed 32-bit integer.
constexpr int OUT_SHIFT = 2 * WEIGHT_BITS - MIDDLE_SHIFT;

// The weights are never negative and sum to ONE, so a sum never leaves 0..255 << OUT_SHIFT.
std::uint8_t to_byte(std::int32_t sum) {
    constexpr std::int32_t HALF = 1 << (OUT_SHIFT - 1);
    return static_cast<std::uint8_t>((sum + HALF) >> OUT_SHIFT);
}

// Source rows [first, first + COUNT) weighted into one row of sums; COUNT fixed makes it one
// pass.
template <int COUNT>
void vertical_row(const std::uint8_t* first, std::size_t row_values, const std::int16_t* weights,
                  int count, std::int32_t* sums) {
    // COUNT 0 selects the general version, which takes the number of rows from count.
    const int rows = COUNT > 0 ? COUNT : count;
    if constexpr (COUNT > 0) {
        for (std::size_t i = 0; i < row_values; ++i) {
            std::int32_t sum = 0;
            for (int k = 0; k < COUNT; ++k) {
                sum += weights[k] * first[static_cast<std::size_t>(k) * row_values + i];
            }
            sums[i] = (sum + (1 << (MIDDLE_SHIFT - 1))) >> MIDDLE_SHIFT;
        }
        return;
    }
    for (std::size_t i = 0; i < row_values; ++i) {
        sums[i] = 0;
    }
    // With many source rows the sums are built up one whole row at a time, so memory is read in
    // sequence instead of jumping between rows for each value.
    for (int k = 0; k < rows; ++k) {
        const std::int32_t weight = weights[k];
        const std::uint8_t* row = first + static_cast<std::size_t>(k) * row_values;
        for (std::size_t i = 0; i < row_values; ++i) {
            sums[i] += weight * row[i];
        }
    }
    for (std::size_t i = 0; i < row_values; ++i) {
        sums[i] = (sums[i] + (1 << (MIDDLE_SHIFT - 1))) >> MIDDLE_SHIFT;
    }
}

void vertical_pass(const std::uint8_t* first, std::size_t row_values, const std::int16_t* weights,
                   int count, std::int32_t* sums) {
    // Enlarging needs 2 rows and shrinking down to half size needs 3 or 4, so the common ratios
    // get a fixed count. A count of 1 arises when the source has a single row.
    switch (count) {
        case 1:
            return vertical_row<1>(first, row_values, weights, 1, sums);
        case 2:
            return vertical_row<2>(first, row_values, weights, 2, sums);
        case 3:
            return vertical_row<3>(first, row_values, weights, 3, sums);
        case 4:
            return vertical_row<4>(first, row_values, weights, 4, sums);
        default:
            return vertical_row<0>(first, row_values, weights, count, sums);
    }
}

// One output row from the vertically filtered sums; COUNT fixed lets the tap loop unroll.
template <int COUNT>
void horizontal_row(const FrameScaler::Taps& taps, const std::int32_t* sums, std::uint8_t* out,
                    int width, PixelLayout layout, int count) {
    const int taps_per_pixel = COUNT > 0 ? COUNT : count;
    const std::int16_t* weights = taps.weights.data();
    const std::int32_t* first = taps.first.data();
    // The offsets 0 to 3 add up to 6, so subtracting the three colour offsets leaves the unused
    // one: 2, 1 and 0 give 3. It is used only for four-byte pixels.
    const int filler = 6 - layout.red - layout.green - layout.blue;
    for (int x = 0; x < width; ++x) {
        const std::int16_t* wx = weights + static_cast<std::size_t>(x) * taps_per_pixel;
        // The sums keep four values per source pixel, hence the step of 4; the fourth is not read
        // here.
        const std::int32_t* from = sums + static_cast<std::size_t>(first[x]) * 4;
        std::int32_t red = 0;
        std::int32_t green = 0;
        std::int32_t blue = 0;
        for (int k = 0; k < taps_per_pixel; ++k) {
            red += wx[k] * from[k * 4];
            green += wx[k] * from[k * 4 + 1];
            blue += wx[k] * from[k * 4 + 2];
        }
        std::uint8_t* pixel = out + static_cast<std::size_t>(x) * layout.bytes;
        pixel[layout.red] = to_byte(red);
        pixel[layout.green] = to_byte(green);
        pixel[layout.blue] = to_byte(blue);
        if (layout.bytes == 4) {
            pixel[filler] = 0;
        }
    }
}

void horizontal_pass(const FrameScaler::Taps& taps, const std::int32_t* sums, std::uint8_t* out,
                     int width, PixelLayout layout) {
    switch (taps.count) {
        case 1:
            return horizontal_row<1>(taps, sums, out, width, layout, 1);
        case 2:
            return horizontal_row<2>(taps, sums, out, width, layout, 2);
        case 3:
            return horizontal_row<3>(taps, sums, out, width, layout, 3);
        case 4:
            return horizontal_row<4>(taps, sums, out, width, layout, 4);
        default:
            return horizontal_row<0>(taps, sums, out, width, layout, taps.count);
    }
}

}  // namespace

// Computes, for each output index, the first source index and the weights of count neighbours.
// Going from 4 to 2, output 0 has its centre at 0.5 and radius 2; indices -1 to 2 weigh 0.25,
// 0.75, 0.75 and 0.25. Index -1 folds onto pixel 0, giving shares 0.5, 0.375, 0.125 and 0, stored
// as 8192, 6144, 2048 and 0.
FrameScaler::Taps FrameScaler::taps(int source, int output) {
    Taps out;
    const double scale = static_cast<double>(source) / output;
    // Shrinking widens the filter so that all source pixels contribute; enlarging keeps radius 1,
    // which is plain linear interpolation.
    const double radius = std::max(scale, 1.0);
    out.count = std::min(static_cast<int>(std::ceil(2 * radius)), source);
    out.first.resize(static_cast<std::size_t>(output));
    out.weights.resize(static_cast<std::size_t>(output) * out.count);
    std::vector<double> folded(static_cast<std::size_t>(out.count));
    for (int i = 0; i < output; ++i) {
        const double centre = (i + 0.5) * scale - 0.5;
        // The first source index strictly inside the filter's reach.
        const int low = static_cast<int>(std::floor(centre - radius)) + 1;
        // Keeps first + count within the source, so the passes can read count entries without
        // checking for edges.
        const int first = std::clamp(low, 0, source - out.count);
        std::fill(folded.begin(), folded.end(), 0.0);
        double total = 0;
        for (int j = low; j < low + static_cast<int>(std::ceil(2 * radius)); ++j) {
            const double weight = std::max(0.0, 1.0 - std::abs(j - centre) / radius);
            // Beyond an edge the edge pixel stands in.
            folded[static_cast<std::size_t>(std::clamp(j, 0, source - 1) - first)] += weight;
            total += weight;
        }
        std::int16_t* weights = &out.weights[static_cast<std::size_t>(i) * out.count];
        int sum = 0;
        int largest = 0;
        for (int k = 0; k < out.count; ++k) {
            const double share = total > 0 ? folded[static_cast<std::size_t>(k)] / total : 0.0;
            weights[k] = static_cast<std::int16_t>(std::lround(share * ONE));
            sum += weights[k];
            if (weights[k] > weights[largest]) {
                largest = k;
            }
        }
        if (total <= 0) {
            weights[0] = ONE;
        } else {
            // Rounding can leave the sum slightly off ONE, and the largest weight absorbs the
            // difference. Three equal shares round to 5461 each, 16383 in total, so one of them
            // becomes 5462. Without this, flat colours could shift and sums could pass their
            // limit.
            weights[largest] = static_cast<std::int16_t>(weights[largest] + ONE - sum);
        }
        out.first[static_cast<std::size_t>(i)] = first;
    }
    return out;
}

// One sums buffer per band, so bands running at once do not share any. rows_ is sized from pool_,
// which therefore has to be initialised first.
FrameScaler::FrameScaler(int threads)
    : pool_(threads), rows_(static_cast<std::size_t>(pool_.bands())) {}

// Handles output rows from first_row up to but not including end_row. It reads the shared weights
// and writes only its own rows and column_sums, which lets bands run side by side. Source rows are
// taken to be packed, width * 4 bytes apart.
void FrameScaler::scale_rows(const std::uint8_t* rgba, int width, const ScaleTarget& target,
                             int first_row, int end_row,
                             std::vector<std::int32_t>& column_sums) const {
    const std::size_t row_values = static_cast<std::size_t>(width) * 4;
    column_sums.resize(row_values);
    std::int32_t* sums = column_sums.data();
    const int vertical_count = vertical_.count;
    for (int y = first_row; y < end_row; ++y) {
        const std::int16_t* wy = &vertical_.weights[static_cast<std::size_t>(y) * vertical_count];
        const std::uint8_t* row =
            rgba +
            static_cast<std::size_t>(vertical_.first[static_cast<std::size_t>(y)]) * row_values;
        vertical_pass(row, row_values, wy, vertical_count, sums);
        horizontal_pass(horizontal_, sums,
                        target.data + static_cast<std::size_t>(y) * target.stride, target.width,
                        target.layout);
    }
}

// Returns false only for an empty source or target; true means that the target holds the scaled
// frame, whether drawn now or kept from the last call.
bool FrameScaler::scale(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                        std::uint64_t generation, const ScaleTarget& target) {
    if (width == 0 || height == 0 || target.width <= 0 || target.height <= 0) {
        return false;
    }
    // Skipping requires the same frame, sizes, memory and pixel layout, and a target not marked as
    // renewed, since otherwise the earlier pixels may not be there.
    if (valid_ && !target.renewed && generation == generation_ && width == width_ &&
        height == height_ && target.width == out_width_ && target.height == out_height_ &&
        target.data == kept_data_ && target.stride == kept_stride_ &&
        target.layout == kept_layout_) {
        return true;
    }
    // Cleared until the work is complete, so an exception on the way cannot leave a half-written
    // target marked as current.
    valid_ = false;
    if (width != width_ || target.width != out_width_) {
        horizontal_ = taps(static_cast<int>(width), target.width);
    }
    if (height != height_ || target.height != out_height_) {
        vertical_ = taps(static_cast<int>(height), target.height);
    }
    width_ = width;
    height_ = height;
    out_width_ = target.width;
    out_height_ = target.height;
    const int bands = pool_.bands();
    pool_.run([&](int band) {
        // Neighbouring bands compute the same boundary, leaving no gap or overlap: 10 rows in 4
        // bands split at 0, 2, 5, 7 and 10. The product is 64-bit to avoid overflow.
        const int first = static_cast<int>(std::int64_t{target.height} * band / bands);
        const int end = static_cast<int>(std::int64_t{target.height} * (band + 1) / bands);
        scale_rows(rgba, static_cast<int>(width), target, first, end,
                   rows_[static_cast<std::size_t>(band)]);
    });
    generation_ = generation;
    kept_data_ = target.data;
    kept_stride_ = target.stride;
    kept_layout_ = target.layout;
    valid_ = true;
    ++scaled_;
    return true;
}

}  // namespace desktop
