// PNG bytes from a chat peer: the loader must refuse or decode them within its size caps, and
// the scaler must cope with whatever it decoded.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ui/png.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto decoded = ui::decode_png(std::span(data, size));
    if (decoded.ok() && std::size_t(decoded->width) * decoded->height <= 512 * 512) {
        (void)ui::scale_bilinear(*decoded, 17, 17);
    }
    return 0;
}
