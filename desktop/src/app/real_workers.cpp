#include <cstdlib>
#include <string_view>

#include "client/network.hpp"
#include "client/screen.hpp"
#include "client/voice.hpp"
#include "desktop/workers.hpp"

namespace desktop {
namespace {

// Test hook: TAVRUNE_FAIL_WORKER_START names the worker (voice, screen or network) whose
// thread start fails as a refused thread creation would.
template <typename Body>
platform::Result<std::thread> start_worker(const char* what, Body body) {
    if (const char* refused = std::getenv("TAVRUNE_FAIL_WORKER_START");
        refused && std::string_view(refused) == what) {
        return platform::fail(std::string("cannot start the ") + what +
                              " thread: refused by TAVRUNE_FAIL_WORKER_START");
    }
    return start_thread(what, std::move(body));
}

}  // namespace

WorkerStarter real_workers() {
    WorkerStarter starter;
    starter.voice = [](VoiceWorkerEnds ends) {
        return start_worker("voice", [ends = std::move(ends)]() mutable {
            client::voice_thread_entry(client::VoiceThreadInputs{
                std::move(ends.events), std::move(ends.net), std::move(ends.commands),
                std::move(ends.meters), std::move(ends.mic_test), std::move(ends.waker)});
        });
    };
    starter.screen = [](ScreenWorkerEnds ends) {
        return start_worker("screen", [ends = std::move(ends)]() mutable {
            client::screen_thread_entry(client::ScreenThreadInputs{
                std::move(ends.events), std::move(ends.net), std::move(ends.commands),
                std::move(ends.stats), std::move(ends.output_level), std::move(ends.waker)});
        });
    };
    starter.network = [](NetworkWorkerEnds ends) {
        return start_worker("network", [ends = std::move(ends)]() mutable {
            client::network_thread_entry(client::NetworkThreadInputs{
                std::move(ends.commands), std::move(ends.events), std::move(ends.voice),
                std::move(ends.screen), std::move(ends.waker)});
        });
    };
    return starter;
}

}  // namespace desktop
