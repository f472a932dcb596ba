/*
 * Holds the process's one shared audio host, made on the first request unless one was set earlier,
 * with a mutex guarding both paths.
 */
#include "platform/audio/host.hpp"

#include <mutex>

#include "pulse_host.hpp"

namespace platform::audio {

namespace {

std::mutex host_mutex;
std::shared_ptr<Host> current_host;

}  // namespace

std::shared_ptr<Host> default_host() {
    std::lock_guard lock(host_mutex);
    if (!current_host) {
        current_host = pulse::make_host();
    }
    return current_host;
}

void set_default_host(std::shared_ptr<Host> host) {
    std::lock_guard lock(host_mutex);
    // Setting null makes the next default_host() call build a fresh PulseAudio host.
    current_host = std::move(host);
}

}  // namespace platform::audio
