#pragma once

// A few threads that run the bands of one job beside the calling thread, which runs the first
// band itself and returns when every band is done.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace desktop {

class RowPool {
  public:
    // `bands` bands per job: the caller and bands - 1 threads of the pool, or as many threads
    // as could be started.
    explicit RowPool(int bands);
    ~RowPool();
    RowPool(const RowPool&) = delete;
    RowPool& operator=(const RowPool&) = delete;

    int bands() const { return bands_; }
    // Runs work(band) for every band in [0, bands()) and waits for all of them.
    void run(const std::function<void(int)>& work);

  private:
    void serve(std::stop_token stop, int band);

    int bands_;
    std::mutex mutex_;
    std::condition_variable_any start_;
    std::condition_variable done_;
    const std::function<void(int)>* work_ = nullptr;
    std::uint64_t job_ = 0;
    int running_ = 0;
    std::vector<std::jthread> threads_;
};

}  // namespace desktop
