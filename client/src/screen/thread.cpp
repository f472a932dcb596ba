/*
 * Drives a screen session on its own thread until it stops running or the command channel
 * disconnects. Each turn waits for a command no longer than the session allows, handles what is
 * queued, then plays due frames and takes at most one capture step.
 */
#include "client/screen.hpp"

#include <utility>

#include "client/channels.hpp"
#include "screen/screen_session.hpp"

namespace client {

void screen_thread_entry(ScreenThreadInputs inputs) {
    ScreenSession session(std::move(inputs.events), std::move(inputs.net), std::move(inputs.stats),
                          std::move(inputs.output_level), std::move(inputs.waker),
                          std::move(inputs.services));
    // The one input used in place; the reference stays valid because `inputs` lives until the
    // function returns.
    platform::Receiver<ScreenCommand>& commands = inputs.commands;
    bool open = true;
    while (open && session.running()) {
        auto first = commands.recv_timeout(session.wait_budget());
        if (first.status == platform::RecvStatus::Disconnected) {
            break;
        }
        if (first.ok()) {
            // This command counts towards the limit, hence the loop below starts at 1.
            session.handle(std::move(*first));
            // Only what was queued already: a busy sender must not hold up the passes.
            for (std::size_t handled = 1; handled < SCREEN_COMMAND_CAPACITY && session.running();
                 ++handled) {
                auto next = commands.try_recv();
                if (next.status == platform::RecvStatus::Disconnected) {
                    // The passes below still run once before the outer loop ends.
                    open = false;
                }
                if (!next.ok()) {
                    break;
                }
                session.handle(std::move(*next));
            }
        }
        session.run_viewing_pass();
        session.run_capture_step_if_due();
    }
}

}  // namespace client
