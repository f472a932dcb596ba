#include "video/codec/band_workers.hpp"

#include <algorithm>

namespace video::codec {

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
        threads_.emplace_back([this, band = i + 1](std::stop_token stop) { work(stop, band); });
    }
}

BandWorkers::~BandWorkers() {
    for (std::jthread& thread : threads_) {
        thread.request_stop();
    }
    threads_.clear();
}

void BandWorkers::run(std::size_t bands, const std::function<void(std::size_t)>& job) {
    const std::size_t handed_out = bands > 1 ? std::min(bands - 1, threads_.size()) : 0;
    {
        std::lock_guard lock(mutex_);
        job_ = &job;
        bands_ = handed_out + 1;
        running_ = handed_out;
        ++round_;
    }
    start_.notify_all();
    job(0);
    for (std::size_t band = handed_out + 1; band < bands; ++band) {
        job(band);
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return running_ == 0; });
    job_ = nullptr;
}

void BandWorkers::work(std::stop_token stop, std::size_t band) {
    std::size_t seen = 0;
    while (true) {
        const std::function<void(std::size_t)>* job = nullptr;
        {
            std::unique_lock lock(mutex_);
            if (!start_.wait(lock, stop, [&] { return round_ != seen; })) {
                return;
            }
            seen = round_;
            if (band >= bands_) {
                continue;
            }
            job = job_;
        }
        (*job)(band);
        std::lock_guard lock(mutex_);
        if (--running_ == 0) {
            done_.notify_one();
        }
    }
}

}  // namespace video::codec
