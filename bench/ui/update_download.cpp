// The update download against the loopback HTTPS test server: throughput of a signed 64 MiB
// archive (the signature fetch and check included), and the UI thread's CPU while its
// download window follows the progress.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <FL/Fl.H>
#include <sodium.h>

#include "bench_support/stats.hpp"
#include "desktop/download_window.hpp"
#include "desktop/ui_message.hpp"
#include "desktop/update/signed_form.hpp"
#include "desktop/update_download.hpp"
#include "sections.hpp"
#include "spawn/child.hpp"

namespace bench_ui {
namespace {

namespace fs = std::filesystem;

// A multiple of 8, so the archive is filled exactly by whole 64-bit words: 8,388,608 of them.
constexpr std::size_t ARCHIVE_BYTES = 64 * 1024 * 1024;
constexpr int RUNS = 3;

// Counts the CPU time of the calling thread only. Both readings of a run must come from the UI
// thread, and the download thread's work stays out of the difference.
double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The test server as a child; stopped by its pid when the section ends.
class TestServer {
  public:
    // A child that can't be started leaves server_ empty and port_ at 0. The constructor doesn't
    // throw, so ready() must be asked before source() is used.
    TestServer(const fs::path& folder, const fs::path& served) {
        const fs::path port_file = folder / "port";
        std::vector<std::string> args = {
            std::string(PROJECT_SOURCE_DIR) + "/tools/update-test-server/update-test-server",
            "--dir",
            folder.string(),
            "--serve",
            served.string(),
            "--port-file",
            port_file.string()};
        auto started = spawn::Child::start({.argv = args});
        if (!started) {
            std::fprintf(stderr, "%s\n", started.error().message.c_str());
            return;
        }
        server_.emplace(std::move(started).value());
        // Up to 3000 tries of 10 ms, about 30 s, for the port file to appear. A server that has
        // exited ends the wait at once.
        for (int tries = 0; tries < 3000 && !fs::exists(port_file) && server_->running(); ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // If the file is missing or holds no number, port_ is 0 and ready() returns false.
        std::ifstream(port_file) >> port_;
        ca_ = (folder / "cert.pem").string();
    }
    ~TestServer() {
        if (server_) {
            server_->stop(std::chrono::seconds(10));
        }
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    bool ready() const { return server_ && port_ > 0; }
    desktop::UpdateSource source() const {
        return {"https://127.0.0.1:" + std::to_string(port_), ca_};
    }

  private:
    std::optional<spawn::Child> server_;
    int port_ = 0;
    std::string ca_;
};

struct RunFigures {
    double seconds = 0;
    double ui_cpu_seconds = 0;
    bool finished = false;
};

// One download with its window shown, the UI thread in the toolkit loop until the outcome.
RunFigures run_once(const desktop::UpdateSource& source, const fs::path& program) {
    // The result is dropped on purpose: messages still queued from an earlier run shouldn't reach
    // this one.
    desktop::take_ui_messages();
    desktop::DownloadJob job{source, "9.9.9", program};
    auto window = desktop::show_download_window(job.version, job.state);
    std::atomic<bool> done{false};
    bool finished = false;
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    // The thread refers to job, finished and done, all declared before it. A jthread joins when
    // destroyed, so they outlive it even if the function is left early.
    std::jthread download([&] {
        // finished is a plain bool: it is written before done is set and read only after the join,
        // so the two threads don't touch it at the same time.
        finished = desktop::download_update(job).kind == desktop::DownloadOutcome::Kind::Finished;
        done.store(true);
        // Wakes the loop below, which could otherwise sit out the rest of its 0.5 s wait and
        // lengthen the measured time.
        Fl::awake();
    });
    while (!done.load()) {
        Fl::wait(0.5);
    }
    // Both readings end before the join and the hiding of the window, so neither adds to the
    // figures.
    const double cpu = thread_cpu_seconds() - cpu_start;
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    download.join();
    window->hide();
    return {spent.count(), cpu, finished};
}

std::string hex(const unsigned char* data, std::size_t size) {
    // sodium_bin2hex also writes a terminating zero, hence the extra character, which pop_back
    // takes off again. A 32-byte key needs 65 characters and returns 64.
    std::string text(size * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), data, size);
    text.pop_back();
    return text;
}

// A key pair of this run: the archive's detached signature beside it, and the public key
// where the client looks for a test key.
void sign(const unsigned char* archive, const fs::path& signature_file) {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_keypair(public_key, secret_key);
    // The signature covers the header first and the archive bytes after it; a change in order,
    // version or platform gives a different signature. The version here has to agree with the
    // job's and with the archive's file name.
    const std::string header = desktop::update::signed_header("9.9.9", "linux-x64");
    crypto_sign_state state;
    crypto_sign_init(&state);
    crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(header.data()),
                       header.size());
    crypto_sign_update(&state, archive, ARCHIVE_BYTES);
    crypto_sign_final_create(&state, signature, nullptr, secret_key);
    // The secret key is needed for this one signature only, so it is wiped from the stack as soon
    // as that is made.
    sodium_memzero(secret_key, sizeof secret_key);
    std::ofstream(signature_file) << hex(signature, sizeof signature) << "\n";
    setenv("TAVRUNE_UPDATE_KEY", hex(public_key, sizeof public_key).c_str(), 1);
}

}  // namespace

void update_download() {
    // sodium_init returns 1 when the library was already set up, so only a negative value is a
    // failure.
    if (sodium_init() < 0) {
        std::printf("update download: libsodium did not start\n");
        return;
    }
    Fl::lock();  // lets the download thread wake the loop through Fl::awake
    // The process id keeps two benches running at once apart. What an earlier process with the
    // same id left behind is removed first.
    const fs::path folder =
        fs::temp_directory_path() / ("bench-update-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "served");
    fs::create_directories(folder / "program");
    {
        // The fixed seed gives the same archive bytes on each execution. The enclosing block frees
        // the 64 MiB in memory before the downloads start.
        std::mt19937_64 generator(1);
        std::vector<std::uint64_t> words(ARCHIVE_BYTES / 8);
        for (auto& word : words) {
            word = generator();
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(words.data());
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the server starts.
        std::ofstream(folder / "served" / "tavrune-v9.9.9-linux-x64.zip", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes),
                   static_cast<std::streamsize>(ARCHIVE_BYTES));
        sign(bytes, folder / "served" / "tavrune-v9.9.9-linux-x64.zip.sig");
    }
    {
        TestServer server(folder, folder / "served");
        if (!server.ready()) {
            std::printf("update download: the test server did not start\n");
            fs::remove_all(folder);
            return;
        }
        std::vector<double> throughput;
        std::vector<double> ui_cpu;
        for (int run = 0; run < RUNS; ++run) {
            const RunFigures figures = run_once(server.source(), folder / "program");
            // A failed run adds no sample, and the count printed with the median is that of the
            // finished runs.
            if (!figures.finished) {
                std::printf("update download: run %d did not finish\n", run);
                continue;
            }
            // The size is turned into MiB first: 64 MiB in 0.5 s gives 128 MiB/s.
            throughput.push_back(static_cast<double>(ARCHIVE_BYTES) / (1024.0 * 1024.0) /
                                 figures.seconds);
            // The share of one core over the run: 0.02 s of CPU in 0.5 s gives 4 %.
            ui_cpu.push_back(100.0 * figures.ui_cpu_seconds / figures.seconds);
        }
        std::printf("update download of 64 MiB over loopback HTTPS: %.1f MiB/s median (%d runs)\n",
                    bench_support::percentile(throughput, 0.5),
                    static_cast<int>(throughput.size()));
        std::printf("UI thread CPU during the download: %.2f %% median, %.2f %% max\n",
                    bench_support::percentile(ui_cpu, 0.5), bench_support::percentile(ui_cpu, 1.0));
    }
    fs::remove_all(folder);
}

}  // namespace bench_ui
