#pragma once

// A few threads that run the bands of one picture beside the calling thread, which takes bands
// itself too and returns when every band is done.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace video::codec {

struct Band {
    int first_row;
    int rows;
    bool operator==(const Band&) const = default;
};

// At most `bands` bands of nearly equal height covering `height` rows, each starting on a
// multiple of `row_step` (the source's chroma rows), none empty.
std::vector<Band> split_rows(int height, int bands, int row_step);

class BandWorkers {
  public:
    explicit BandWorkers(std::size_t workers);
    ~BandWorkers();
    BandWorkers(const BandWorkers&) = delete;
    BandWorkers& operator=(const BandWorkers&) = delete;

    // job(0) .. job(bands - 1), each once, on the calling thread and the workers.
    void run(std::size_t bands, const std::function<void(std::size_t)>& job);

  private:
    void work(std::stop_token stop);
    void take_bands(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable_any start_;
    std::condition_variable done_;
    const std::function<void(std::size_t)>* job_ = nullptr;
    std::size_t bands_ = 0;
    std::size_t next_ = 0;
    std::size_t unfinished_ = 0;
    std::size_t round_ = 0;
    std::vector<std::jthread> threads_;
};

}  // namespace video::codec
