/*
 * Keeps the newest picture of a stream and paints it centred in a widget, with bars where the
 * shapes differ. replace() swaps in new pixels and raises the generation; draw() holds a Reading,
 * fits the picture with fit_picture() and has draw_picture() scale it. A missing, short or
 * unscalable picture leaves the plain black box.
 */
#include <FL/Enumerations.H>
#include <FL/fl_draw.H>

#include <algorithm>

#include "desktop/viewer.hpp"

namespace desktop {

ViewerFrameBuffer::ViewerFrameBuffer()
    : pixels_(std::size_t{VIEWER_START_WIDTH} * VIEWER_START_HEIGHT * 4, 0) {}

// While reading_ is set the new picture is turned away and the old pixels, size and generation
// stay as they were. The size is not checked against the bytes here; draw() does that.
bool ViewerFrameBuffer::replace(client::Bytes pixels, std::uint32_t width, std::uint32_t height) {
    if (reading_) {
        return false;
    }
    pixels_ = std::move(pixels);
    width_ = width;
    height_ = height;
    ++generation_;
    return true;
}

PictureRect fit_picture(std::uint32_t picture_width, std::uint32_t picture_height, int area_width,
                        int area_height) {
    // In whole numbers: the wider side fills the area, the other is cut towards zero.
    const auto pw = static_cast<std::int64_t>(picture_width);
    const auto ph = static_cast<std::int64_t>(picture_height);
    const std::int64_t aw = std::max(area_width, 0);
    const std::int64_t ah = std::max(area_height, 0);
    std::int64_t width = 0;
    std::int64_t height = 0;
    // Compares the two shapes by cross-multiplying, so no fraction is lost. For 1920x1080 in
    // 800x600, 1152000 > 864000: the width becomes 800, the height 450 and y 75. The picture's
    // sides are divisors and must not be zero, which draw() checks first.
    if (pw * ah > aw * ph) {
        width = aw;
        height = aw * ph / pw;
    } else {
        height = ah;
        width = ah * pw / ph;
    }
    PictureRect rect;
    // A very flat picture can round down to nothing: 4000x10 in 300x200 gives a height of 0,
    // raised here to 1.
    rect.width = static_cast<int>(std::max<std::int64_t>(width, 1));
    rect.height = static_cast<int>(std::max<std::int64_t>(height, 1));
    rect.x = (area_width - rect.width) / 2;
    rect.y = (area_height - rect.height) / 2;
    return rect;
}

ViewerFrameArea::ViewerFrameArea(std::shared_ptr<ViewerFrameBuffer> buffer)
    : Fl_Box(0, 0, 0, 0), buffer_(std::move(buffer)) {
    box(FL_FLAT_BOX);
    color(FL_BLACK);
}

void ViewerFrameArea::draw() {
    ViewerFrameBuffer::Reading reading(*buffer_);
    const std::uint32_t width = buffer_->width();
    const std::uint32_t height = buffer_->height();
    // Dividing the byte count avoids a product of sides that could overflow. A 100x50 picture
    // needs 20000 bytes; with 19999 the result is 49, so it is not drawn. The zero tests must
    // precede the division.
    if (buffer_->pixels().empty() || width == 0 || height == 0 ||
        buffer_->pixels().size() / 4 / width < height) {
        Fl_Box::draw();
        return;
    }
    const PictureRect rect = fit_picture(width, height, w(), h());
    if (!draw_picture(rect)) {
        Fl_Box::draw();
        return;
    }
    // Only the bars: the picture covers the rest, and painting under it would cost a copy of
    // the whole area.
    fl_color(color());
    fl_rectf(x(), y(), w(), rect.y);
    fl_rectf(x(), y() + rect.y + rect.height, w(), h() - rect.y - rect.height);
    fl_rectf(x(), y() + rect.y, rect.x, rect.height);
    fl_rectf(x() + rect.x + rect.width, y() + rect.y, w() - rect.x - rect.width, rect.height);
}

bool ViewerFrameArea::draw_picture(const PictureRect& rect) {
    const std::uint32_t width = buffer_->width();
    const std::uint32_t height = buffer_->height();
    const int left = x() + rect.x;
    const int top = y() + rect.y;
    const std::uint8_t* pixels = buffer_->pixels().data();
    // Scales straight into the shared target when there is one, otherwise into the RGB one. The
    // generation goes along because new pixels can have the same size as the old.
    if (auto target = shared_.target(rect.width, rect.height)) {
        if (!scaler_.scale(pixels, width, height, buffer_->generation(), *target)) {
            return false;
        }
        shared_.put(left, top);
        return true;
    }
    if (!scaler_.scale(pixels, width, height, buffer_->generation(),
                       rgb_.target(rect.width, rect.height))) {
        return false;
    }
    rgb_.put(left, top);
    return true;
}

}  // namespace desktop
