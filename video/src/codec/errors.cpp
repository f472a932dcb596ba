/*
 * Builds the texts of codec and capture errors: the kind picks the wording, and the detail or
 * monitor index stored with the error completes it.
 */
#include "video/codec/errors.hpp"

#include <fmt/format.h>

namespace video::codec {

std::string CodecError::text() const {
    switch (kind_) {
        case Kind::EncoderInit:
            return fmt::format("encoder init failed: {}", detail_);
        case Kind::DecoderInit:
            return fmt::format("decoder init failed: {}", detail_);
        case Kind::Encode:
            return fmt::format("encode failed: {}", detail_);
        case Kind::Decode:
            return fmt::format("decode failed: {}", detail_);
        case Kind::ColorConversion:
            return fmt::format("color conversion failed: {}", detail_);
        case Kind::NoEncoder:
            return fmt::format("no usable H.264 encoder (tried: {})", detail_);
    }
    // Reached only if kind_ holds a value outside the cases above; the bare detail is still shown.
    return detail_;
}

std::string CaptureError::text() const {
    switch (kind_) {
        case Kind::EnumerateMonitors:
            return fmt::format("failed to enumerate monitors: {}", detail_);
        case Kind::MonitorNotFound:
            // The one kind that shows the index; detail_ is not part of this text.
            return fmt::format("monitor index {} not found", monitor_index_);
        case Kind::Capture:
            return fmt::format("capture failed: {}", detail_);
    }
    return detail_;
}

}  // namespace video::codec
