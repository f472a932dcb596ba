/*
 * Hands jobs from any thread to one long-lived thread and returns when each is done. job_, guarded
 * by mutex_, is the whole handover: set means work to do, null means finished. The thread starts
 * at the first call and is stopped and joined when the process exits normally.
 */
#include "spawning_thread.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace spawn {

namespace {

class SpawningThread {
  public:
    void run(const std::function<void()>& job) {
        // Held for the whole round, so that no second caller replaces job_ before the first has
        // seen it finished. A job that called on_spawning_thread itself would therefore wait
        // forever.
        const std::lock_guard one_at_a_time(calls_);
        std::unique_lock lock(mutex_);
        job_ = &job;
        changed_.notify_all();
        changed_.wait(lock, [&] { return job_ == nullptr; });
    }

  private:
    void serve(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (changed_.wait(lock, stop, [&] { return job_ != nullptr; })) {
            (*job_)();
            job_ = nullptr;
            changed_.notify_all();
        }
    }

    std::mutex calls_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    const std::function<void()>* job_ = nullptr;
    // Last: it starts once the members it uses exist.
    std::jthread thread_{[this](std::stop_token stop) { serve(stop); }};
};

}  // namespace

void on_spawning_thread(const std::function<void()>& job) {
    static SpawningThread thread;
    thread.run(job);
}

}  // namespace spawn
