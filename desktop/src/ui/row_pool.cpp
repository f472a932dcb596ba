/*
 * Splits a job into bands and runs them on a fixed set of threads, the caller taking band 0. A run
 * publishes the job and raises its number under the mutex, wakes the threads, does its own band
 * and waits for the count of running threads to reach 0. Runs must not overlap, since they share
 * one job slot and one count.
 */
#include "desktop/ui/row_pool.hpp"

#include <algorithm>

#include "desktop/thread_start.hpp"
#include "platform/log.hpp"

namespace desktop {

RowPool::RowPool(int bands) : bands_(std::max(bands, 1)) {
    for (int band = 1; band < bands_; ++band) {
        auto thread = start_thread<std::jthread>(
            "scaler", [this, band](std::stop_token stop) { serve(stop, band); });
        if (!thread) {
            // Fewer, wider bands, down to the caller's alone: slower, but the same picture.
            platform::logger("tavrune::ui::viewer")
                .warn("{}; scaling on {} of {} threads", thread.error().message, band, bands_);
            // If band 2 of 4 fails to start, bands 0 and 1 remain and a run waits for one thread.
            bands_ = band;
            break;
        }
        threads_.push_back(std::move(thread).value());
    }
}

// The threads' own stop requests wake their waits.
RowPool::~RowPool() = default;

void RowPool::serve(std::stop_token stop, int band) {
    // The last job number this thread took; a differing job_ means new work, so no thread repeats
    // a job.
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    while (start_.wait(lock, stop, [&] { return job_ != seen; })) {
        seen = job_;
        // The reference stays valid without the lock because run does not return before this
        // thread has counted itself out.
        const std::function<void(int)>& work = *work_;
        lock.unlock();
        work(band);
        lock.lock();
        if (--running_ == 0) {
            done_.notify_one();
        }
    }
}

void RowPool::run(const std::function<void(int)>& work) {
    {
        std::lock_guard lock(mutex_);
        work_ = &work;
        running_ = bands_ - 1;
        ++job_;
    }
    start_.notify_all();
    work(0);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return running_ == 0; });
    work_ = nullptr;
}

}  // namespace desktop
