#pragma once

// One user of a session test: the real tavrune on an X server of its own, with a PulseAudio
// daemon of its own, and what its widget dump says about the session screen.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/relay_e2e.hpp"
#include "pulse_daemon.hpp"
#include "tavrune_driver.hpp"
#include "ui/testing/x_server.hpp"

namespace e2e {

class SessionPeer {
  public:
    // `settings` is the whole settings.json; basic_settings(name, address) when empty. With
    // PulseDaemon::Start::Later the program starts before its sound server (pulse().start()).
    SessionPeer(std::string name, const std::string& relay_address, std::string settings = {},
                PulseDaemon::Start sound_server = PulseDaemon::Start::Now);

    // Connects and waits until the sidebar counts `users`; false (with the dump in the
    // failure) when it does not.
    bool join(int users);
    // Waits until the sidebar's header reads "Users: <users>".
    bool wait_for_users(int users, std::chrono::milliseconds timeout = 20s);

    const std::string& name() const { return name_; }
    PulseDaemon& pulse() { return pulse_; }
    TavruneClient& client() { return *client_; }
    // Ends the program the way a window manager's close button does; without a tray host
    // that quits.
    bool quit();

  private:
    std::string name_;
    TempFolder folder_;
    ui::testing::XServer x_;
    PulseDaemon pulse_;
    std::optional<TavruneClient> client_;
};

// Starts two peers at once, since each waits seconds for its daemon and its program.
void start_both(std::optional<SessionPeer>& first, std::optional<SessionPeer>& second,
                const std::string& first_name, const std::string& second_name,
                const std::string& relay_address);

// The sidebar rows of a dump, in display order: the records the sidebar adds (user_id, self,
// name, name_color, marker, marker_color, icon, badge, row_color) with the row's x, y, w, h.
std::vector<nlohmann::json> sidebar_rows(const nlohmann::json& dump);
std::vector<std::string> row_names(const nlohmann::json& dump);
// The row whose shown name starts with `name` (a volume suffix may follow).
std::optional<nlohmann::json> row_of(const nlohmann::json& dump, const std::string& name);
// The texts of the chat view's rows.
std::vector<std::string> chat_texts(const nlohmann::json& dump);
bool chat_has(const nlohmann::json& dump, const std::string& text);

}  // namespace e2e
