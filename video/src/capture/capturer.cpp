/*
 * Binds a screen source to one monitor picked by its place in the list, then takes pictures of it
 * through that source.
 */
#include "video/capture/capturer.hpp"

#include "video/log.hpp"

namespace video::capture {

CaptureResult<Capturer> Capturer::open(std::size_t index, Quality quality,
                                       const ScreenSourceFactory& open_source) {
    auto source = open_source();
    if (!source) {
        return source.error();
    }
    auto monitors = (*source)->monitors();
    if (!monitors) {
        return monitors.error();
    }
    if (index >= monitors->size()) {
        return CaptureError::monitor_not_found(index);
    }
    // Kept for its id, by which capture finds the monitor again even if the list order changes.
    Monitor monitor = (*monitors)[index];
    logger("video::capture")
        .info("Capturer: monitor='{}' ({}x{}), target={}", monitor.name, monitor.width,
              monitor.height, quality_label(quality));
    return Capturer(std::move(source).value(), index, std::move(monitor));
}

CaptureResult<CapturedImage> Capturer::capture() {
    // Hands the spare storage over once; spare_ is left empty for the next call.
    std::vector<std::uint8_t> reuse = std::move(spare_);
    spare_ = {};
    return source_->capture(index_, monitor_.id, std::move(reuse));
}

}  // namespace video::capture
