/*
 * Cuts a picture's rows into bands and runs a job once per band on a fixed set of threads plus the
 * caller. run publishes a round under mutex_, wakes the workers, takes bands too and then waits
 * for the last one to finish. Calls of run must not overlap, since they share the round's fields.
 */
#include "video/codec/band_workers.hpp"

#include <algorithm>

namespace video::codec {

// Cuts fall on multiples of row_step, and bands may differ in size: 10 rows in 3 bands with step 2
// are 5 steps, cut at rows 2, 6 and 10.
std::vector<Band> split_rows(int height, int bands, int row_step) {
    std::vector<Band> out;
    const int steps = (height + row_step - 1) / row_step;
    const int count = std::clamp(bands, 1, std::max(steps, 1));
    int first = 0;
    for (int i = 0; i < count; ++i) {
        const int last = std::min(height, (steps * (i + 1) / count) * row_step);
        if (last > first) {
            out.push_back({first, last - first});
        }
        first = last;
    }
    return out;
}

BandWorkers::BandWorkers(std::size_t workers) {
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        threads_.emplace_back([this](std::stop_token stop) { work(stop); });
    }
}

BandWorkers::~BandWorkers() {
    for (std::jthread& thread : threads_) {
        thread.request_stop();
    }
    threads_.clear();
}

void BandWorkers::run(std::size_t bands, const std::function<void(std::size_t)>& job) {
    std::unique_lock lock(mutex_);
    job_ = &job;
    bands_ = bands;
    next_ = 0;
    unfinished_ = bands;
    ++round_;
    lock.unlock();
    start_.notify_all();
    lock.lock();
    take_bands(lock);
    done_.wait(lock, [&] { return unfinished_ == 0; });
    job_ = nullptr;
}

void BandWorkers::take_bands(std::unique_lock<std::mutex>& lock) {
    // Bands are taken one at a time by whoever is free, so a worker that the system has not
    // scheduled yet holds up nothing: the caller takes its bands.
    while (next_ < bands_) {
        const std::size_t band = next_++;
        const std::function<void(std::size_t)>& job = *job_;
        lock.unlock();
        job(band);
        lock.lock();
        if (--unfinished_ == 0) {
            done_.notify_one();
        }
    }
}

void BandWorkers::work(std::stop_token stop) {
    std::size_t seen = 0;
    std::unique_lock lock(mutex_);
    // Comparing round numbers lets a worker join a round once; one that wakes late may find no
    // band left and waits again.
    while (start_.wait(lock, stop, [&] { return round_ != seen; })) {
        seen = round_;
        take_bands(lock);
    }
}

}  // namespace video::codec
