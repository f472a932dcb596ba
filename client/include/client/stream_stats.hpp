#pragma once

// The own share's figures, written by the screen thread and read by the UI thread's
// one-second statistics tick. Every value is its own shared atomic; only the quality sits
// behind a lock. A reader may see values from different moments.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "video/quality.hpp"

namespace client {

// The quality of the running share, none while nothing is shared.
class SharedQuality {
  public:
    std::optional<video::Quality> get() const {
        const std::lock_guard lock(mutex_);
        return quality_;
    }
    void set(std::optional<video::Quality> quality) {
        const std::lock_guard lock(mutex_);
        quality_ = quality;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<video::Quality> quality_;
};

template <typename T>
std::shared_ptr<std::atomic<T>> make_shared_atomic(T value) {
    return std::make_shared<std::atomic<T>>(value);
}

struct StreamStats {
    std::shared_ptr<std::atomic<bool>> sharing = make_shared_atomic(false);
    std::shared_ptr<std::atomic<std::uint64_t>> frames_sent = make_shared_atomic<std::uint64_t>(0);
    std::shared_ptr<std::atomic<std::uint32_t>> last_frame_bytes =
        make_shared_atomic<std::uint32_t>(0);
    std::shared_ptr<std::atomic<std::uint32_t>> encode_us = make_shared_atomic<std::uint32_t>(0);
    std::shared_ptr<std::atomic<std::uint32_t>> capture_us = make_shared_atomic<std::uint32_t>(0);
    std::shared_ptr<SharedQuality> quality = std::make_shared<SharedQuality>();
    std::shared_ptr<std::atomic<float>> viewer_loss_percent = make_shared_atomic(0.0F);
    std::shared_ptr<std::atomic<float>> rtt_ms = make_shared_atomic(0.0F);
    std::shared_ptr<std::atomic<std::uint32_t>> viewers = make_shared_atomic<std::uint32_t>(0);
    std::shared_ptr<std::atomic<std::uint32_t>> capture_rate_percent =
        make_shared_atomic<std::uint32_t>(100);
};

}  // namespace client
