/*
 * Plays PULSE_RATE speech into a private sound server's microphone and keeps what its speaker puts
 * out, so that a test can wait for sound and measure it. Speech goes from say() into queued_, from
 * which the feed thread writes to the pipe source; the record thread reads the speaker's monitor
 * into recording_, which recorded(), wait_recorded() and loudest() look at. Both threads share
 * those two buffers with the test's thread under mutex_. They run only between start() and stop(),
 * since each needs a server that answers.
 */
#include "pulse_daemon.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 480 samples: the feed writes, the recorder reads and loudest() steps in this unit.
constexpr std::size_t BLOCK = PULSE_RATE / 100;  // 10 ms
// 4800 samples, so ten blocks fill one window.
constexpr std::size_t WINDOW = PULSE_RATE / 10;  // 100 ms
// A feed more than this far behind its schedule starts afresh instead of catching up.
constexpr auto FEED_SLACK = 200ms;

// Any exit status but 0 counts as failure, and so does a tool still running after 20 seconds.
bool run_to_end(std::vector<std::string> argv) {
    ui::testing::Process process(std::move(argv));
    return process.wait_exit(20.0) == 0;
}

}  // namespace

// Both file names are fixed, so two calls at the same time need different scratch folders.
Samples speech(const std::string& text, const std::filesystem::path& scratch) {
    std::filesystem::create_directories(scratch);
    const auto spoken = scratch / "espeak.wav";
    const auto raw = scratch / "speech.raw";
    // sox reads what espeak-ng wrote, so it runs only when the first tool succeeded.
    if (!run_to_end({"espeak-ng", "-v", "en", "-s", "160", "-w", spoken.string(), text}) ||
        !run_to_end({"sox", spoken.string(), "-r", std::to_string(PULSE_RATE), "-c", "1", "-b",
                     "16", "-e", "signed-integer", "-t", "raw", raw.string()})) {
        ADD_FAILURE() << "espeak-ng or sox failed for '" << text << "'";
        return {};
    }
    std::ifstream in(raw, std::ios::binary);
    // The raw file has no header, so its size alone gives the count: 96000 bytes are 48000
    // samples, one second.
    Samples samples(std::filesystem::file_size(raw) / sizeof(std::int16_t));
    in.read(reinterpret_cast<char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(std::int16_t)));
    return samples;
}

PulseDaemon::PulseDaemon(const std::filesystem::path& folder, Start when)
    : folder_(folder), pipe_(folder / "microphone.pipe") {
    std::filesystem::create_directories(folder_ / "runtime");
    // Set before any start, so that environment() can already give a client the address while the
    // server is still down.
    server_ = "unix:" + (folder_ / "runtime" / "native").string();
    if (when == Start::Now) {
        start();
    }
}

// Works in a fixed order: the daemon, its first answer, the default devices, the two threads, the
// first recorded block. A failure on the way returns with ready_ still false.
bool PulseDaemon::start() {
    ready_ = false;
    const auto socket = folder_ / "runtime" / "native";
    // The pipe source makes its pipe itself and refuses one that exists.
    daemon_.emplace(
        std::vector<std::string>{
            "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n",
            "--disallow-exit", "--log-target=file:" + (folder_ / "pulse.log").string(),
            "--load=module-null-sink sink_name=speaker rate=48000 "
            "sink_properties=device.description=speaker",
            "--load=module-pipe-source source_name=microphone file=" + pipe_.string() +
                " format=s16le rate=48000 channels=1 "
                "source_properties=device.description=microphone",
            "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()},
        std::map<std::string, std::string>{{"HOME", folder_.string()},
                                           {"XDG_RUNTIME_DIR", folder_.string()},
                                           {"PULSE_RUNTIME_PATH", (folder_ / "runtime").string()},
                                           {"PULSE_SERVER", ""}});
    const auto deadline = Clock::now() + 10s;
    bool answered = false;
    // A daemon that exits ends the wait at once instead of using up the 10 seconds.
    while (!answered && Clock::now() < deadline && daemon_->running()) {
        answered =
            std::system(("pactl --server='" + server_ + "' info >/dev/null 2>&1").c_str()) == 0;
        if (!answered) {
            std::this_thread::sleep_for(50ms);
        }
    }
    if (!answered) {
        ADD_FAILURE() << "PulseAudio did not start in " << folder_;
        return false;
    }
    if (!pactl("set-default-sink speaker") || !pactl("set-default-source microphone")) {
        return false;
    }
    // The threads start only now because each opens its end once, without a retry: a non-blocking
    // open for writing fails on a pipe that has no reader, and the recorder needs a server to
    // connect to.
    feeder_ = std::jthread([this](std::stop_token stop) { feed(stop); });
    recorder_ = std::jthread([this](std::stop_token stop) { record(stop); });
    // Counted from the present total because recording_ outlives a stop: with 96000 samples from
    // an earlier run this waits for 96480.
    ready_ = wait_recorded(recorded() + BLOCK, 10.0);
    if (!ready_) {
        ADD_FAILURE() << "nothing recorded from the speaker of " << folder_;
    }
    return ready_;
}

// Assigning an empty jthread asks the old one to stop and joins it, so neither thread runs once
// the daemon goes. Speech still in queued_ is kept and is fed after the next start. A second call
// finds nothing to end.
void PulseDaemon::stop() {
    // The feed and the recording end first: a pipe without its reader would fail the feed.
    feeder_ = {};
    recorder_ = {};
    daemon_.reset();
    ready_ = false;
}

PulseDaemon::~PulseDaemon() {
    stop();
}

std::map<std::string, std::string> PulseDaemon::environment() const {
    return {{"PULSE_SERVER", server_}};
}

// Returns at once; speech from several calls plays one after another. One second of it takes the
// feed 100 blocks.
void PulseDaemon::say(const Samples& samples) {
    const std::lock_guard lock(mutex_);
    queued_.insert(queued_.end(), samples.begin(), samples.end());
}

// Turns false when the last block leaves the queue, which is slightly before that block has passed
// through the pipe to a listener.
bool PulseDaemon::saying() const {
    const std::lock_guard lock(mutex_);
    return !queued_.empty();
}

std::size_t PulseDaemon::recorded() const {
    const std::lock_guard lock(mutex_);
    return recording_.size();
}

// `count` is a total since construction, not a number of new samples; for new ones add to
// recorded(). A total already reached returns true without a look at the clock.
bool PulseDaemon::wait_recorded(std::size_t count, double limit_seconds) const {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(limit_seconds));
    while (recorded() < count) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Windows start every 10 ms and so overlap, which keeps a short sound from being split between two
// of them. The range is cut to what is recorded, and an empty one gives 0. The recorder waits for
// the lock during the scan.
double PulseDaemon::loudest(std::size_t from, std::size_t to) const {
    const std::lock_guard lock(mutex_);
    to = std::min(to, recording_.size());
    double loudest = 0.0;
    for (std::size_t start = from; start < to; start += BLOCK) {
        const std::size_t end = std::min(start + WINDOW, to);
        double sum = 0.0;
        for (std::size_t i = start; i < end; ++i) {
            const double sample = recording_[i] / 32768.0;
            sum += sample * sample;
        }
        // Divides by the full window even at the end of the range, so a short rest counts as if
        // silence followed: 480 samples of 0.5 sum to 120, and the root of 120 / 4800 is about
        // 0.16.
        loudest = std::max(loudest, std::sqrt(sum / static_cast<double>(WINDOW)));
    }
    return loudest;
}

// The arguments reach the shell as they stand, so a value with spaces needs its own quotes. Error
// output is joined to the normal output so that a failure can show the reason.
std::optional<std::string> PulseDaemon::pactl(const std::string& arguments) const {
    const std::string command = "pactl --server='" + server_ + "' " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return std::nullopt;
    }
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        output += buffer;
    }
    if (::pclose(pipe) != 0) {
        ADD_FAILURE() << command << ": " << output;
        return std::nullopt;
    }
    return output;
}

void PulseDaemon::feed(std::stop_token stop) {
    // The source keeps its pipe open for reading, so this never waits for a reader; a full
    // pipe (nobody captures) drops the block instead of queuing stale sound.
    const int fd = ::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    std::vector<std::int16_t> block(BLOCK);
    auto next = Clock::now();
    while (!stop.stop_requested()) {
        {
            const std::lock_guard lock(mutex_);
            const std::size_t taken = std::min(BLOCK, queued_.size());
            // copy_n returns where the copy ended, and the rest becomes silence: 1000 queued
            // samples go out as 480, 480, and 40 followed by 440 zeros.
            std::fill(std::copy_n(queued_.begin(), taken, block.begin()), block.end(), 0);
            queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(taken));
        }
        // 960 bytes are below the size that a pipe takes in one piece, so a block goes in whole or
        // not at all and samples never split.
        [[maybe_unused]] const ssize_t written =
            ::write(fd, block.data(), block.size() * sizeof(std::int16_t));
        // Counted from the schedule, not from now, so that a late wake-up shortens the next sleep
        // and the pace holds.
        next += 10ms;
        if (Clock::now() - next > FEED_SLACK) {
            next = Clock::now();
        }
        std::this_thread::sleep_until(next);
    }
    ::close(fd);
}

void PulseDaemon::record(std::stop_token stop) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, PULSE_RATE, 1};
    // The value -1 leaves a setting to the server; only the last, the fragment size, is set, so
    // that sound arrives in blocks of 10 ms.
    const pa_buffer_attr attributes{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                                    static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                                    BLOCK * sizeof(std::int16_t)};
    int error = 0;
    pa_simple* stream =
        pa_simple_new(server_.c_str(), "e2e-recorder", PA_STREAM_RECORD, "speaker.monitor",
                      "speaker", &spec, nullptr, &attributes, &error);
    if (!stream) {
        ADD_FAILURE() << "cannot record the speaker: " << pa_strerror(error);
        return;
    }
    std::vector<std::int16_t> block(BLOCK);
    while (!stop.stop_requested()) {
        // Blocks until a whole block is there, so a stop request is seen between blocks and
        // recording_ grows by 480 samples at a time.
        if (pa_simple_read(stream, block.data(), block.size() * sizeof(std::int16_t), &error) < 0) {
            break;
        }
        const std::lock_guard lock(mutex_);
        recording_.insert(recording_.end(), block.begin(), block.end());
    }
    pa_simple_free(stream);
}

}  // namespace e2e
