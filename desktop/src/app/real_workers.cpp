/*
 * Supplies the starters that run the real voice, screen and network workers. Each one moves its
 * channel ends into the closure of a new thread, which moves them on into the inputs of the
 * worker's entry function, so the ends belong to that thread alone.
 */
#include "client/network.hpp"
#include "client/screen.hpp"
#include "client/voice.hpp"
#include "desktop/thread_start.hpp"
#include "desktop/workers.hpp"

namespace desktop {

WorkerStarter real_workers() {
    WorkerStarter starter;
    starter.voice = [](VoiceWorkerEnds ends) {
        // mutable, because the body moves out of its captured ends; it can therefore run only
        // once.
        return start_thread("voice", [ends = std::move(ends)]() mutable {
            // Filled by position, so the order here has to follow the members of
            // VoiceThreadInputs.
            client::voice_thread_entry(client::VoiceThreadInputs{
                std::move(ends.events), std::move(ends.net), std::move(ends.commands),
                std::move(ends.meters), std::move(ends.mic_test), std::move(ends.waker)});
        });
    };
    starter.screen = [](ScreenWorkerEnds ends) {
        return start_thread("screen", [ends = std::move(ends)]() mutable {
            client::screen_thread_entry(client::ScreenThreadInputs{
                std::move(ends.events), std::move(ends.net), std::move(ends.commands),
                std::move(ends.stats), std::move(ends.output_level), std::move(ends.waker)});
        });
    };
    starter.network = [](NetworkWorkerEnds ends) {
        return start_thread("network", [ends = std::move(ends)]() mutable {
            client::network_thread_entry(client::NetworkThreadInputs{
                std::move(ends.commands), std::move(ends.events), std::move(ends.voice),
                std::move(ends.screen), std::move(ends.waker)});
        });
    };
    return starter;
}

}  // namespace desktop
